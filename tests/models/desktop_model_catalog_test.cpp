/*
 * Checks how the desktop catalog turns chat model specs into download packages, and how image
 * model assets turn into download URLs. The catalog tests build small specs with fake sizes and
 * hashes, pass them to the catalog, and compare ids, files and dependency order with literal
 * values. The fixed media packages are compared with pinned paths, hashes and revisions, so a
 * changed pin has to be changed here too. The asset tests use hand-built values and one shared
 * pinned asset. No test touches the network.
 */
#include "models/desktop_model_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/image_model_asset.h"

namespace moravel::models {
namespace {

using DesktopModelCatalog::Package;

// Everything is derived from the id, so a test can predict the output: "moravel-speed" gives the
// file "moravel-speed.gguf" and a URL ending in "/abc/moravel-speed.gguf". The repeated letters
// stand in for 64-character hashes, 'a' for the weights and 'b' for the projector, so a mix-up of
// the two files would show.
ModelSpec chatSpec(std::string id, bool withProjector = false, std::optional<bool> hidden = std::nullopt) {
    ModelSpec spec;
    spec.id = id;
    spec.displayName = id + " title";
    spec.summary = id + " summary";
    spec.filename = id + ".gguf";
    spec.bytes = 10;
    spec.sha256 = std::string(64, 'a');
    spec.url = CatalogURL::parse("https://huggingface.co/o/r/resolve/abc/" + id + ".gguf");
    spec.hidden = hidden;
    // The projector is 5 bytes against 10 for the weights and has no URL, which lets a test check
    // that a missing source is carried into the package.
    if (withProjector)
        spec.projector = ModelProjector{id + "-mmproj.gguf", 5, std::string(64, 'b'), std::nullopt, {}};
    return spec;
}

std::vector<std::string> ids(const std::vector<Package>& packages) {
    std::vector<std::string> out;
    for (const auto& p : packages) out.push_back(p.id);
    return out;
}

// Starts with an empty visited set and result on each call, so one closure can't affect the next.
// Tests that need shared state call dependencyClosure directly.
std::vector<Package> closure(const std::string& id, const std::vector<Package>& packages) {
    std::set<std::string> visited;
    std::vector<Package> result;
    DesktopModelCatalog::dependencyClosure(id, visited, packages, result);
    return result;
}

// Of the three specs, only the one with hidden set to true is left out; unset and false both stay
// listed. That gives two chat packages at indexes 0 and 1 and eight media packages at 2 to 9, and
// the fixed indexes below rely on this order.
TEST(DesktopModelCatalog, ChatPackagesThenTheEightMediaPackages) {
    const auto packages = DesktopModelCatalog::packages(
        {chatSpec("moravel-speed"), chatSpec("secret", false, true), chatSpec("moravel-gemma", true, false)});
    EXPECT_EQ(ids(packages), (std::vector<std::string>{
                                 "moravel-speed", "moravel-gemma", "qwen3-vl-4b-instruct-q4_k_m",
                                 "sana-sprint-0.6b-q6", "bonsai-image-4b-ternary",
                                 "ltx-video-2b-0.9.8-distilled-8bit", "ltx-video-13b-0.9.8-distilled-6bit",
                                 "depth-anything-v2-small-f16", "lance-3b-bf16", "clip-vit-base-patch32"}));
    const Package& speed = packages[0];
    EXPECT_EQ(speed.title, "moravel-speed title");
    EXPECT_EQ(speed.hardware,
              "16 GB unified memory recommended for chat; other apps and conversation length affect usage.");
    // ASSERT rather than EXPECT, because a wrong count must end the test before the indexing below
    // reads past the vector.
    ASSERT_EQ(speed.files.size(), 1u);
    EXPECT_EQ(speed.files[0].path, "moravel-speed.gguf");
    EXPECT_EQ(speed.files[0].sourceURL, "https://huggingface.co/o/r/resolve/abc/moravel-speed.gguf");
    const Package& gemma = packages[1];
    // The projector becomes a second file after the weights, in the same package.
    ASSERT_EQ(gemma.files.size(), 2u);
    EXPECT_EQ(gemma.files[1], (DesktopModelCatalog::File{"moravel-gemma-mmproj.gguf", 5, std::string(64, 'b'),
                                                         std::nullopt}));

    // Starts at 2 to skip the chat packages, whose files sit at the top level with no "media/"
    // prefix. The trace adds the package id to a failure message.
    for (std::size_t i = 2; i < packages.size(); ++i) {
        SCOPED_TRACE(packages[i].id);
        for (const auto& file : packages[i].files)
            EXPECT_TRUE(file.path.starts_with("media/" + packages[i].id + "/"));
    }
    const Package& video = packages[5];
    EXPECT_EQ(video.title, "Video (compact)");
    EXPECT_EQ(video.dependencies, (std::vector<std::string>{"sana-sprint-0.6b-q6", "bonsai-image-4b-ternary",
                                                            "qwen3-vl-4b-instruct-q4_k_m", "moravel-speed"}));
    ASSERT_EQ(video.files.size(), 4u);
    EXPECT_EQ(video.files[1].sourceURL, std::nullopt);  // import-only
    EXPECT_EQ(video.files[2].path, "media/ltx-video-2b-0.9.8-distilled-8bit/t5-v1_1-xxl-encoder-Q4_K_M.gguf");
    EXPECT_EQ(video.files[2].sourceURL,
              "https://huggingface.co/city96/t5-v1_1-xxl-encoder-gguf/resolve/"
              "005a6ea51a7d0b84d677b3e633bb52a8c85a83d9/t5-v1_1-xxl-encoder-Q4_K_M.gguf");
    EXPECT_EQ(packages[2].files[0].sourceURL,
              "https://huggingface.co/Qwen/Qwen3-VL-4B-Instruct-GGUF/resolve/"
              "1cd86afb9a95c410a6038ab3b40d8b578c892266/Qwen3VL-4B-Instruct-Q4_K_M.gguf");
    // The picture check: weights from the revision that carries them, the rest from the row's.
    const Package& check = packages.back();
    EXPECT_EQ(check.title, "Picture check");
    EXPECT_TRUE(check.dependencies.empty());
    ASSERT_EQ(check.files.size(), 6u);
    EXPECT_EQ(check.files[0],
              (DesktopModelCatalog::File{"media/clip-vit-base-patch32/model.safetensors", 605157884,
                                         "99d28a652e6ec46629ab7047a0ac82c69b1fe11e0ce672c43af65d3a9a3fc05d",
                                         "https://huggingface.co/openai/clip-vit-base-patch32/resolve/"
                                         "b33cedfd0df4e43b8238760678fcc89e1a0d38b3/model.safetensors"}));
    EXPECT_EQ(check.files[5].sourceURL,
              "https://huggingface.co/openai/clip-vit-base-patch32/resolve/"
              "3d74acf9a28c67741b2f4f2ea7635f0aaf6f0268/merges.txt");
    for (const auto& file : packages[3].files)
        EXPECT_FALSE(file.sourceURL) << file.path;  // drawing: import-only
}

// Dependencies come out before the package that needs them, in the order it lists them, with the
// requested package last.
TEST(DesktopModelCatalog, DependencyClosureIsAPostOrderOfKnownPackages) {
    const auto withSpeed = DesktopModelCatalog::packages({chatSpec("moravel-speed")});
    EXPECT_EQ(ids(closure("ltx-video-2b-0.9.8-distilled-8bit", withSpeed)),
              (std::vector<std::string>{"sana-sprint-0.6b-q6", "bonsai-image-4b-ternary",
                                        "qwen3-vl-4b-instruct-q4_k_m", "moravel-speed",
                                        "ltx-video-2b-0.9.8-distilled-8bit"}));
    // With no chat specs there is no "moravel-speed" package, so that id is dropped from the
    // result instead of causing a failure.
    const auto withoutSpeed = DesktopModelCatalog::packages({});
    EXPECT_EQ(
        ids(closure("ltx-video-13b-0.9.8-distilled-6bit", withoutSpeed)),
        (std::vector<std::string>{"sana-sprint-0.6b-q6", "bonsai-image-4b-ternary",
                                  "qwen3-vl-4b-instruct-q4_k_m", "ltx-video-13b-0.9.8-distilled-6bit"}));
    EXPECT_EQ(ids(closure("lance-3b-bf16", withSpeed)), (std::vector<std::string>{"lance-3b-bf16"}));
    EXPECT_TRUE(closure("unknown", withSpeed).empty());

    // Both calls share visited and result: the first adds four dependencies and its own package,
    // the second only its own, so 5 + 1 = 6.
    std::set<std::string> visited;
    std::vector<Package> result;
    DesktopModelCatalog::dependencyClosure("ltx-video-2b-0.9.8-distilled-8bit", visited, withSpeed, result);
    DesktopModelCatalog::dependencyClosure("ltx-video-13b-0.9.8-distilled-6bit", visited, withSpeed, result);
    EXPECT_EQ(result.size(), 6u);  // shared dependencies once
}

TEST(DesktopModelCatalog, JsonFormLeavesOutAnAbsentSource) {
    const DesktopModelCatalog::File importOnly{"media/x/pack.json", 3, std::string(64, 'c'), std::nullopt};
    const auto json = DesktopModelCatalog::encodeJSON(importOnly);
    // The key itself must be missing; a null value would still count as contained. Decoding then
    // has to turn the missing key back into an empty optional.
    EXPECT_FALSE(json.contains("sourceURL"));
    EXPECT_EQ(DesktopModelCatalog::decodeFile(json), importOnly);
    const auto packages = DesktopModelCatalog::packages({chatSpec("moravel-speed", true)});
    for (const auto& package : packages)
        EXPECT_EQ(DesktopModelCatalog::decodePackage(DesktopModelCatalog::encodeJSON(package)), package);
}

// Without an origin, the URL uses the asset's repository and revision and the file's own path. An
// origin replaces all three.
TEST(ImageModelAsset, DownloadURLTakesTheOriginAndEncodesThePath) {
    ImageModelAsset asset{"a", "A", "owner/model", "r1", "MIT", {}, std::nullopt};
    const ImageModelAsset::File plain{"vae/config.json", 1, std::string(64, 'd'), std::nullopt, false};
    EXPECT_EQ(ImageModelAsset::downloadURL(asset, plain),
              "https://huggingface.co/owner/model/resolve/r1/vae/config.json");
    ImageModelAsset::File moved = plain;
    moved.origin = ImageModelAsset::Origin{"other/repo", "r2", "weights/v.safetensors"};
    EXPECT_EQ(ImageModelAsset::downloadURL(asset, moved),
              "https://huggingface.co/other/repo/resolve/r2/weights/v.safetensors");
    // A space becomes %20 and '#' becomes %23; a raw '#' would start a URL fragment and cut the
    // file name short. Slashes between folders stay as they are, as "vae/config.json" shows above.
    const ImageModelAsset::File spaced{"my file#1.json", 1, std::string(64, 'd'), std::nullopt, false};
    EXPECT_EQ(ImageModelAsset::downloadURL(asset, spaced),
              "https://huggingface.co/owner/model/resolve/r1/my%20file%231.json");
    ImageModelAsset::File flagged = plain;
    flagged.importOnly = true;
    // Equality must take importOnly into account, since the two files differ in nothing else.
    EXPECT_NE(flagged, plain);
}

TEST(ImageModelAsset, VisionModelAssetIsPinned) {
    const auto& vision = visionModelPinnedAsset();
    EXPECT_EQ(vision.assetPack, "moravel-seeing-78bd96dcb98f");
    ASSERT_EQ(vision.files.size(), 2u);
    // This size is above 2147483647, so it doesn't fit a signed 32-bit integer.
    EXPECT_EQ(vision.files[0].bytes, 2497281664);
    EXPECT_EQ(vision.files[1].path, "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf");
    // Compares addresses, not contents: repeated calls must return the same object, so a reference
    // kept by a caller refers to that one instance.
    EXPECT_EQ(&visionModelPinnedAsset(), &vision);
}

}  // namespace
}  // namespace moravel::models
