/*
 * Feeds small JSON manifests to `ModelCatalog::decodeAndValidate` and compares the reason it gives
 * for refusing them, or the list it returns. Most manifests come from the shared fixtures with a
 * field or two changed, so a refusal can be traced to that change. `reasonOf` turns the outcome
 * into a string for the rule tables, and `idsOf` reduces a result to its order for the replacement
 * tests. The last test runs the same call on the manifest in the source tree.
 */
#include "models/model_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "models/catalog_fixtures.h"

namespace moravel::models {
namespace {

using testing::hexDigest;
using testing::manifest;
using testing::projectorJSON;
using testing::specJSON;

// An empty result means the manifest was accepted, which lets the tables list good and bad input
// side by side. Only `ModelCatalogError` is caught, so an error of another type escapes and fails
// the test.
std::string reasonOf(const std::string& bytes) {
    try {
        ModelCatalog::decodeAndValidate(bytes);
    } catch (const ModelCatalogError& error) {
        // Checking the full text here covers it for each refused manifest, so the tables hold the
        // bare reason alone.
        EXPECT_EQ(error.errorDescription(), "The model catalog is invalid: " + error.reason());
        return error.reason();
    }
    return "";
}

// Keeps the order of the specs, because the replacement tests check positions as well as
// membership.
std::vector<std::string> idsOf(const std::vector<ModelSpec>& specs) {
    std::vector<std::string> ids;
    for (const auto& s : specs) ids.push_back(s.id);
    return ids;
}

// Each case changes a valid pair of entries, "a" and "b". Where a case breaks two rules at once,
// the expected text also fixes which check comes first.
TEST(ModelCatalogValidation, EveryReason) {
    using Change = std::function<void(nlohmann::json&)>;  // receives the models array [a, b]
    struct Case {
        const char* name;
        Change change;
        // Empty means the manifest is accepted; "*" means some reason is required but its wording
        // is left open.
        std::string reason;
    };
    // The returned function runs after this call has ended, so it captures by copy. The key is
    // copied as a pointer, which is enough for string literals.
    const auto field = [](int index, const char* key, nlohmann::json value) -> Change {
        // Indexing with a key the object lacks adds it, so the same helper can change a required
        // field or introduce an optional one.
        return [=](nlohmann::json& m) { m[index][key] = value; };
    };
    // A context of 4096 passes alone, while 8192 and 16384 also need a `kvBytesPerToken` above
    // zero; that field is not judged when no context is given. The NUL case passes its length, 7,
    // because a plain literal would end at the NUL and become "a". In the escaped URL, %61 decodes
    // to "a", so its last component equals the filename a.gguf. An asset pack name must end in
    // exactly 12 lower-case hex digits.
    const Case cases[] = {
        {"valid", [](auto&) {}, ""},
        {"duplicate id", field(1, "id", "a"), "duplicate or empty id 'a'"},
        {"empty id", field(0, "id", ""), "duplicate or empty id ''"},
        {"id with a slash", field(0, "id", "../x"), "duplicate or empty id '../x'"},
        {"id of two dots", field(0, "id", ".."), "duplicate or empty id '..'"},
        {"empty display name", field(1, "displayName", ""), "b has no display name"},
        {"negative minimum", field(0, "minimumAvailableBytes", -1), "a has an invalid size"},
        {"context 2048", field(0, "contextSize", 2048), "a has an invalid context size"},
        {"context 32768", field(0, "contextSize", 32768), "a has an invalid context size"},
        {"context 4096 alone", field(0, "contextSize", 4096), ""},
        {"context 8192 without kv", field(0, "contextSize", 8192), "a has an invalid context size"},
        {"context 8192 with kv 0",
         [](auto& m) {
             // Zero is present but not positive, so it is refused just like a missing value.
             m[0]["contextSize"] = 8192;
             m[0]["kvBytesPerToken"] = 0;
         },
         "a has an invalid context size"},
        {"context 16384 with kv 1",
         [](auto& m) {
             // One is the smallest value that satisfies the rule for the larger contexts.
             m[0]["contextSize"] = 16384;
             m[0]["kvBytesPerToken"] = 1;
         },
         ""},
        {"kv without context", field(0, "kvBytesPerToken", -5), ""},
        {"capital extension", field(0, "filename", "a.GGUF"), "a has an invalid or duplicate filename"},
        {"slash in name", field(0, "filename", "x/a.gguf"), "a has an invalid or duplicate filename"},
        {"leading dot", field(0, "filename", ".a.gguf"), "a has an invalid or duplicate filename"},
        {"NUL in name", field(0, "filename", std::string("a\0.gguf", 7)),
         "a has an invalid or duplicate filename"},
        {"second weights name", field(1, "filename", "a.gguf"), "b has an invalid or duplicate filename"},
        {"zero bytes", field(0, "bytes", 0), "a has an invalid size"},
        {"upper-case digest", field(0, "sha256", hexDigest('a').replace(10, 1, "A")),
         "a has an invalid SHA-256"},
        {"63 digits", field(0, "sha256", std::string(63, 'a')), "a has an invalid SHA-256"},
        {"65 digits", field(0, "sha256", std::string(65, 'a')), "a has an invalid SHA-256"},
        {"http url", field(0, "url", "http://h/a.gguf"), "a has an invalid download URL"},
        {"relative url", field(0, "url", "a.gguf"), "a has an invalid download URL"},
        {"other file in url", field(0, "url", "https://h/b.gguf"), "a has an invalid download URL"},
        {"url with query", field(0, "url", "https://h/x/a.gguf?download=true"), ""},
        {"escaped url", field(0, "url", "https://h/%61.gguf"), ""},
        {"pack 12 digits", field(0, "assetPack", "moravel-speed-0123456789ab"), ""},
        {"pack 11 digits", field(0, "assetPack", "moravel-speed-0123456789a"),
         "a names an unknown asset pack"},
        {"pack 13 digits", field(0, "assetPack", "moravel-speed-0123456789abc"),
         "a names an unknown asset pack"},
        {"pack upper case", field(0, "assetPack", "moravel-speed-0123456789AB"),
         "a names an unknown asset pack"},
        {"pack of row 4", field(0, "assetPack", "moravel-search-best-0123456789ab"), ""},
        {"projector named like a later weights file", field(0, "projector", projectorJSON("b.gguf")),
         "a projector has an invalid or duplicate filename"},
        {"projector with a bad digest",
         [](auto& m) {
             // The reason names the owner followed by "projector", which tells this digest apart
             // from the one of b's own weights.
             m[1]["projector"] = projectorJSON();
             m[1]["projector"]["sha256"] = "x";
         },
         "b projector has an invalid SHA-256"},
        {"shared projector", [](auto& m) { m[0]["projector"] = m[1]["projector"] = projectorJSON(); }, ""},
        {"shared projector missing its url",
         [](auto& m) {
             // Two entries may share a projector file only if everything pinned for it agrees.
             // Here a gains a URL that b lacks, and the conflict is reported on b, the second to
             // name the file.
             m[0]["projector"] = m[1]["projector"] = projectorJSON();
             m[0]["projector"]["url"] = "https://h/proj.gguf";
         },
         "b projector conflicts with another pin"},
        {"later bad field before earlier projector conflict",
         [](auto& m) {
             // The projector of a collides with a's own weights, yet b's display name is reported.
             // The entries' own fields are therefore checked through the whole list before any
             // projector is.
             m[0]["projector"] = projectorJSON("a.gguf");
             m[1]["displayName"] = "";
         },
         "b has no display name"},
        {"decoding failure", field(0, "tier", "Speed"), "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two JSON objects in braces form an array. It is built anew for each case, so no change
        // leaks into the next.
        nlohmann::json models = {specJSON("a"), specJSON("b")};
        c.change(models);
        const auto reason = reasonOf(manifest(models));
        // The decoder's own wording is not fixed here, only that it reaches the caller as a
        // catalog error with some text.
        if (c.reason == "*") {
            EXPECT_FALSE(reason.empty());
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

// An empty list decodes without error, so "no models" comes from validation. The other two inputs
// fail in decoding and must still arrive as `ModelCatalogError`, the one type `reasonOf` catches.
TEST(ModelCatalogValidation, WholeDocumentFailures) {
    EXPECT_EQ(reasonOf(R"({"models": []})"), "no models");
    EXPECT_FALSE(reasonOf("not json").empty());
    EXPECT_FALSE(reasonOf(R"({"other": []})").empty());
}

TEST(ModelCatalogValidation, KnownAssetPackReturnsRow) {
    EXPECT_EQ(ModelCatalog::knownAssetPack("moravel-video-f506a8b16296"),
              (ModelCatalog::AssetPack{"moravel-video", 2}));
    // The pack name itself contains hyphens, so the digits have to be split off at the last one.
    EXPECT_EQ(ModelCatalog::knownAssetPack("moravel-search-best-f506a8b16296"),
              (ModelCatalog::AssetPack{"moravel-search-best", 2}));
    EXPECT_FALSE(ModelCatalog::knownAssetPack("moravel-unknown-f506a8b16296"));
    // The suffix has 12 characters, but the last is a hyphen, so length alone is not enough.
    EXPECT_FALSE(ModelCatalog::knownAssetPack("moravel-video-f506a8b1629-"));
}

// The `hidden` key is written only when asked for; otherwise the entry stays as the fixture made
// it.
nlohmann::json replacing(const std::string& id, const std::string& target, bool hidden = false) {
    auto spec = specJSON(id);
    spec["replaces"] = target;
    if (hidden) spec["hidden"] = true;
    return spec;
}

TEST(ModelCatalogReplacements, NonHiddenReplacerTakesTargetsPlace) {
    // The replacer stands first and its target last. From e, a, t the result is a, t: e's own slot
    // disappears and its data moves into t's slot.
    const auto result =
        ModelCatalog::decodeAndValidate(manifest({replacing("e", "t"), specJSON("a"), specJSON("t")}));
    EXPECT_EQ(idsOf(result), (std::vector<std::string>{"a", "t"}));
    // The entry answers to the target's id but carries the replacer's file.
    EXPECT_EQ(result[1].filename, "e.gguf");
    // With the id now "t", a kept `replaces` would make the entry point at itself.
    EXPECT_FALSE(result[1].replaces);

    // With the target first, the result keeps t's leading place, so the outcome does not depend on
    // which of the two is listed earlier.
    const auto forward =
        ModelCatalog::decodeAndValidate(manifest({specJSON("t"), specJSON("a"), replacing("e", "t")}));
    EXPECT_EQ(idsOf(forward), (std::vector<std::string>{"t", "a"}));
    EXPECT_EQ(forward[0].filename, "e.gguf");
}

TEST(ModelCatalogReplacements, HiddenReplacerLeavesListAndStillClaimsTarget) {
    const auto result = ModelCatalog::decodeAndValidate(manifest({specJSON("t"), replacing("e", "t", true)}));
    // A hidden replacer is not merged: both entries stay in the result, in manifest order, and e
    // keeps its link to t.
    EXPECT_EQ(idsOf(result), (std::vector<std::string>{"t", "e"}));
    EXPECT_EQ(result[1].replaces, "t");
    // The hidden e already holds t, so the later f is the one refused.
    EXPECT_EQ(reasonOf(manifest({specJSON("t"), replacing("e", "t", true), replacing("f", "t")})),
              "f replaces an invalid entry");
}

TEST(ModelCatalogReplacements, BrokenRules) {
    // The fixture's tier is "speed", so this target differs in tier from the entry that tries to
    // replace it.
    auto otherTier = specJSON("t");
    otherTier["tier"] = "quality";
    struct Case {
        const char* name;
        std::vector<nlohmann::json> models;
    };
    // In the chained case, e targets u, which is itself a replacer of t.
    const Case cases[] = {
        {"itself", {replacing("e", "e")}},
        {"unknown id", {specJSON("t"), replacing("e", "x")}},
        {"other tier", {otherTier, replacing("e", "t")}},
        {"chained", {specJSON("t"), replacing("u", "t"), replacing("e", "u")}},
        {"same target twice", {specJSON("t"), replacing("e", "t"), replacing("f", "t")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reason = reasonOf(manifest(nlohmann::json(c.models)));
        // Only the ending is compared, since the table does not record which entry each reason
        // names.
        EXPECT_TRUE(reason.ends_with(" replaces an invalid entry")) << reason;
    }
}

TEST(ModelCatalogShipped, ManifestIsValid) {
    std::ifstream in(std::string(MORAVEL_SOURCE_DIR) + "/resources/ModelManifest.json", std::ios::binary);
    ASSERT_TRUE(in);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto specs = ModelCatalog::decodeAndValidate(text);
    // Fixes both the ids and their order, so adding, renaming or moving an entry in the manifest
    // means changing this list too.
    EXPECT_EQ(idsOf(specs), (std::vector<std::string>{"moravel-speed", "moravel-quality", "moravel-gemma"}));
    EXPECT_TRUE(specs[2].projector);
}

}  // namespace
}  // namespace moravel::models
