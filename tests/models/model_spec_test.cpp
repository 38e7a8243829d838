/*
 * Covers the layer below catalog validation: turning manifest JSON into `ModelSpec` values and
 * back, and what those values do afterwards. Decoding is strict about types and required keys but
 * ignores keys it does not know, and it remembers whether an optional key was present. That
 * distinction runs through the equality, hashing and encoding tests, while load targets
 * deliberately lose it by filling in the default layout. The last test covers the URL type that
 * the specs hold.
 */
#include "models/model_spec.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "models/catalog_fixtures.h"
#include "models/model_catalog.h"

namespace moravel::models {
namespace {

using testing::manifest;
using testing::projectorJSON;
using testing::specJSON;

// Calls `decodeManifest` directly, so the catalog's rules on ids, sizes and file names do not
// apply here. `at(0)` throws instead of reading past the end if nothing was decoded.
ModelSpec decodeOne(const nlohmann::json& spec) {
    return decodeManifest(manifest({spec})).models.at(0);
}

TEST(ModelSpecDecode, EmptyModelsArrayDecodes) {
    // Decoding accepts an empty list and an unknown top-level key; refusing a catalog without
    // models is left to validation.
    EXPECT_TRUE(decodeManifest(R"({"models": [], "other": 1})").models.empty());
}

// Each case spoils one value of a valid entry, so the throw can only come from that value.
TEST(ModelSpecDecode, RejectsMissingNullOrMistypedValues) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    // The 64-bit case uses 2^64 - 1, which fits an unsigned integer but not the signed byte count.
    // A layout is "legacy" or "stablePrefix", optionally followed by a single "+compact". Matching
    // is case-sensitive, and an empty piece on either side of the plus is not accepted.
    const Case cases[] = {
        {"missing minimumAvailableBytes", [](auto& j) { j.erase("minimumAvailableBytes"); }},
        {"null bytes", [](auto& j) { j["bytes"] = nullptr; }},
        {"string bytes", [](auto& j) { j["bytes"] = "10"; }},
        {"fractional bytes", [](auto& j) { j["bytes"] = 10.5; }},
        {"bytes beyond 64 bits", [](auto& j) { j["bytes"] = 18446744073709551615ULL; }},
        {"capitalised tier", [](auto& j) { j["tier"] = "Speed"; }},
        {"unknown tier", [](auto& j) { j["tier"] = "fast"; }},
        {"hidden as a string", [](auto& j) { j["hidden"] = "true"; }},
        {"url with a space", [](auto& j) { j["url"] = "https://host/a b.gguf"; }},
        {"empty url", [](auto& j) { j["url"] = ""; }},
        {"projector without sha256",
         [](auto& j) {
             // A projector is optional, but once present its own required keys must be there.
             j["projector"] = projectorJSON();
             j["projector"].erase("sha256");
         }},
        {"layout compact alone", [](auto& j) { j["promptLayout"] = "compact"; }},
        {"layout compact twice", [](auto& j) { j["promptLayout"] = "legacy+compact+compact"; }},
        {"layout other case", [](auto& j) { j["promptLayout"] = "Legacy"; }},
        {"layout empty second piece", [](auto& j) { j["promptLayout"] = "legacy+"; }},
        {"layout empty", [](auto& j) { j["promptLayout"] = ""; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = specJSON("m");
        c.change(spec);
        EXPECT_THROW(decodeManifest(manifest({spec})), ManifestDecodingError);
    }
    // These fail on the shape of the document before any entry is read: an array at the root, an
    // object where the list belongs, and text that ends too early.
    EXPECT_THROW(decodeManifest("[]"), ManifestDecodingError);
    EXPECT_THROW(decodeManifest(R"({"models": {}})"), ManifestDecodingError);
    EXPECT_THROW(decodeManifest("{"), ManifestDecodingError);
}

TEST(ModelSpecDecode, UnknownPromptLayoutNamesTheText) {
    auto spec = specJSON("m");
    spec["promptLayout"] = "compact";
    // `EXPECT_THROW` checks the type alone; catching the error here gives access to its
    // description.
    try {
        decodeManifest(manifest({spec}));
        // Reached only when decoding accepts the layout, which would otherwise let the test pass
        // without comparing anything.
        FAIL();
    } catch (const ManifestDecodingError& error) {
        EXPECT_EQ(error.description(), "Unknown prompt layout compact");
    }
}

TEST(ModelSpecDecode, PromptLayoutForms) {
    struct Case {
        const char* text;
        PromptLayout::Order order;
        bool compact;
    };
    const Case cases[] = {
        {"legacy", PromptLayout::Order::legacy, false},
        {"legacy+compact", PromptLayout::Order::legacy, true},
        {"stablePrefix", PromptLayout::Order::stablePrefix, false},
        {"stablePrefix+compact", PromptLayout::Order::stablePrefix, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto spec = specJSON("m");
        spec["promptLayout"] = c.text;
        const auto decoded = decodeOne(spec);
        // Stops this test before the optional is dereferenced below.
        ASSERT_TRUE(decoded.promptLayout);
        EXPECT_EQ(decoded.promptLayout->order, c.order);
        EXPECT_EQ(decoded.promptLayout->compactToolSchemas, c.compact);
        // Writing the layout back must give the very text it was read from, which encoding depends
        // on.
        EXPECT_EQ(decoded.promptLayout->text(), c.text);
    }
}

TEST(ModelSpecDecode, OptionalsAndUnknownKeys) {
    auto spec = specJSON("m");
    spec["tier"] = "speed";
    // A null in an optional key counts as the key being absent, whereas a null in a required one,
    // such as `bytes`, is refused.
    spec["warning"] = nullptr;
    // An unknown key is skipped whatever its value, here an array.
    spec["somethingElse"] = {1, 2};
    const auto decoded = decodeOne(spec);
    EXPECT_EQ(decoded.tier, ModelTier::speed);
    EXPECT_FALSE(decoded.warning);
    EXPECT_FALSE(decoded.url);
    EXPECT_FALSE(decoded.projector);
}

// The four specs differ only in how an optional key is written: left out, null, `false`, and the
// default layout spelled out.
TEST(ModelSpecEquality, AbsentDiffersFromPresentDefault) {
    auto base = specJSON("m");
    auto nullHidden = base;
    nullHidden["hidden"] = nullptr;
    auto falseHidden = base;
    falseHidden["hidden"] = false;
    auto legacy = base;
    legacy["promptLayout"] = "legacy";

    const auto a = decodeOne(base), b = decodeOne(nullHidden), c = decodeOne(falseHidden),
               d = decodeOne(legacy);
    // Null and missing decode to the same state, so the specs are equal and must share a hash.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashValue(), b.hashValue());
    // An explicit `false` is kept as a present value, so the specs differ although `isHidden()`
    // answers the same for all three.
    EXPECT_NE(a, c);
    EXPECT_FALSE(a.isHidden() || b.isHidden() || c.isHidden());
    EXPECT_NE(a, d);

    // Both entries still load the same target for the same weights.
    const std::filesystem::path weights = "/models/m.gguf";
    // `value_or` replaces a missing layout with the default one, which is the same as "legacy".
    // The difference between a and d therefore ends here.
    const ModelLoadTarget ta{weights, a.promptLayout.value_or(PromptLayout{})};
    const ModelLoadTarget td{weights, d.promptLayout.value_or(PromptLayout{})};
    EXPECT_EQ(ta, td);
    EXPECT_EQ(ta.hashValue(), td.hashValue());
    // The compact flag is part of the target, so the same weights with another layout are a
    // different load.
    EXPECT_NE(ta, (ModelLoadTarget{weights, PromptLayout{PromptLayout::Order::legacy, true}}));
    // Equal targets hash alike: the location is compared by its text, as it is hashed.
    const ModelLoadTarget doubled{"/models//m.gguf", PromptLayout{}};
    // Standard path comparison goes by components and treats a doubled slash as one, while a hash
    // of the text would differ. This line requires equality and hash to agree.
    EXPECT_EQ(ta == doubled, ta.hashValue() == doubled.hashValue());
    // ta and td collapse into one element and the doubled slash stays separate, giving 2. This
    // settles that the text decides.
    EXPECT_EQ((std::unordered_set<ModelLoadTarget>{ta, td, doubled}.size()), 2u);

    // Only a and b are equal, so four specs leave three elements.
    std::unordered_set<ModelSpec> set{a, b, c, d};
    EXPECT_EQ(set.size(), 3u);
}

TEST(ModelSpecFiles, WeightsFirstThenProjector) {
    auto spec = specJSON("m");
    spec["url"] = "https://h/m.gguf";
    spec["assetPack"] = "moravel-speed-0123456789ab";
    // A URL and an asset pack are two ways to get the same weights, so they do not add a file.
    EXPECT_EQ(decodeOne(spec).files().size(), 1u);

    spec["projector"] = projectorJSON();
    const auto files = decodeOne(spec).files();
    // Needed before indexing, since a missing projector would leave only one element.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename, "m.gguf");
    EXPECT_EQ(files[0].url->text(), "https://h/m.gguf");
    EXPECT_EQ(files[0].assetPack, "moravel-speed-0123456789ab");
    // The projector does not inherit the URL or asset pack of the weights; both stay empty unless
    // it names its own.
    EXPECT_EQ(files[1], (ModelFile{"proj.gguf", 5, testing::hexDigest('b'), std::nullopt, std::nullopt}));
}

TEST(ModelSpecFiles, WithIDDropsReplaces) {
    auto json = specJSON("new");
    json["replaces"] = "old";
    // An explicit `false` differs from a missing key in comparison, so this also shows that
    // renaming keeps it.
    json["hidden"] = false;
    const auto spec = decodeOne(json);
    const auto renamed = spec.withID("old");
    EXPECT_EQ(renamed.id, "old");
    EXPECT_FALSE(renamed.replaces);
    // Starting from a copy of the whole spec means that any other compared field lost in `withID`
    // breaks the equality.
    auto expected = spec;
    expected.id = "old";
    expected.replaces.reset();
    EXPECT_EQ(renamed, expected);
}

TEST(ModelSpecEncode, RoundTripsAndLeavesAbsentOut) {
    auto json = specJSON("m");
    json["promptLayout"] = "stablePrefix+compact";
    json["projector"] = projectorJSON();
    // The escape has to survive as written; decoding it on the way would put a space in the URL,
    // which decoding refuses.
    json["projector"]["url"] = "https://h/p%20q.gguf";
    json["contextSize"] = 8192;
    json["kvBytesPerToken"] = 1;
    json["sourceURL"] = "https://example.org/x";
    const ModelCatalog::Document document = decodeManifest(manifest({json}));
    const auto encoded = encodeJSON(document);
    EXPECT_EQ(encoded["models"][0]["tier"], "speed");
    EXPECT_EQ(encoded["models"][0]["promptLayout"], "stablePrefix+compact");
    // `contains` is also true for a null, so these lines require that absent fields are left out
    // altogether.
    EXPECT_FALSE(encoded["models"][0].contains("hidden"));
    EXPECT_FALSE(encoded["models"][0].contains("url"));
    EXPECT_FALSE(encoded["models"][0]["projector"].contains("assetPack"));
    // Equality tells absent from present, so the round trip fails if encoding adds or drops an
    // optional key.
    EXPECT_EQ(decodeManifest(encoded.dump()), document);
}

TEST(CatalogURL, SchemeAndLastPathComponent) {
    struct Case {
        const char* text;
        std::optional<std::string> scheme;
        std::string last;
    };
    // The query and fragment are cut before the last component is taken, and percent escapes are
    // decoded. A trailing slash yields the directory name, and a URL with only a host yields an
    // empty string. The scheme keeps its original case, so callers comparing it must allow for
    // "HTTPS".
    const Case cases[] = {
        {"https://host/dir/file.gguf", "https", "file.gguf"},
        {"https://host/dir/file.gguf?download=1#top", "https", "file.gguf"},
        {"https://host/dir/a%20b.gguf", "https", "a b.gguf"},
        {"https://host/dir/", "https", "dir"},
        {"HTTPS://host/f.gguf", "HTTPS", "f.gguf"},
        {"file.gguf", std::nullopt, "file.gguf"},
        {"https://host", "https", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = CatalogURL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->lastPathComponent(), c.last);
    }
    // "%zz" is not a hex escape, and a raw newline may not appear in a URL; both are refused at
    // parsing.
    EXPECT_FALSE(CatalogURL::parse("https://h/%zz"));
    EXPECT_FALSE(CatalogURL::parse("https://h/a\nb"));
}

}  // namespace
}  // namespace moravel::models
