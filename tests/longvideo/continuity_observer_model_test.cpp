// A whole continuity check on a generated vision model and projector: the real model answers
// both questions under the observation grammar, and what comes back is a valid record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/llama_quiet.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "llm/checkpoint_key.h"
#include "longvideo/video_continuity_observer.h"
#include "models/verification_cache.h"
#include "support/temp_dir.h"

namespace moravel::longvideo::VideoContinuityObserver {
namespace {

namespace fs = std::filesystem;
namespace fx = moravel::fixtures;

platform::Picture picture(int width, int height, std::uint32_t seed) {
    auto made = fx::makeTestPicture(width, height, seed);
    return {made.width, made.height, false, std::move(made.pixels)};
}

// Each answer is one token of a scripted model. Greedy decoding would give the description
// both times; under the judgment's grammar the description is refused and the model's second
// choice, the judgment, is taken.
const std::string describeAnswer =
    R"({"subject":"a red fox","scene":"snowy forest","pose":"sitting by a log","objects":"a fallen log",)"
    R"("completedAction":"at the log"})";
const std::string judgmentAnswer =
    R"({"identityConsistent":true,"sceneConsistent":true,"stateSatisfied":false,"confidence":0.82,)"
    R"("correction":"move the fox onto the log"})";

TEST(ContinuityObserverModel, ObservesAndJudgesWithATinyVisionModel) {
    fx::quietLlamaLog();
    moravel::testing::TempDir dir;
    const fs::path folder = dir / "vision";
    fs::create_directories(folder);
    fx::TokenScript script;
    script.pieces = {describeAnswer};
    script.secondChoices = {{"\n", judgmentAnswer}};
    script.contextLength = 4096;
    const auto model = fx::writeScriptedQwen2(folder / "text.gguf", script);
    fx::writeTinyMlpProjector(folder / "mmproj.gguf",
                              static_cast<int>((model.vocabularySize + 31) / 32 * 32));

    auto asset = llm::VisionModelAsset::standard();
    asset.modelPath = "text.gguf";
    asset.projectorPath = "mmproj.gguf";
    asset.pinned.files.clear();
    for (const auto* name : {"text.gguf", "mmproj.gguf"}) {
        const auto bytes = moravel::testing::readFile(folder / name);
        asset.pinned.files.push_back({name, static_cast<std::int64_t>(bytes.size()), llm::sha256Hex(bytes)});
    }
    // The tiny vocabulary spends a token on nearly every byte: the judgment prompt alone is
    // about two thousand of them.
    asset.contextSize = 4096;
    models::VerificationCache verifier(dir / "verified.json");
    const Environment environment{&asset, &verifier, {}};

    const VideoStoryboard storyboard{
        "a fox sits in snow",
        "a red fox",
        "a snowy forest",
        "wide shot",
        0,
        4,
        2.0,
        {{"runs to the log", "fox at the log", 2}, {"jumps", "fox on the log", 4}}};
    const VideoSceneState last{"a red fox", "snowy forest", "sitting", "a log", "none"};

    std::optional<VideoContinuityAssessment> assessment;
    std::exception_ptr error;
    std::thread([&] {
        try {
            assessment = observe(
                picture(96, 64, 1), picture(96, 64, 2), picture(160, 120, 3), storyboard, 1,
                VideoContinuityStage::guide, last, folder, [] { return std::int64_t{64} << 30; },
                [] { return false; }, environment);
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error) {
        for (const auto& line : fx::takeLlamaWarnings()) std::fprintf(stderr, "llama: %s", line.c_str());
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    ASSERT_TRUE(assessment);
    const VideoSceneState seen{"a red fox", "snowy forest", "sitting by a log", "a fallen log", "at the log"};
    EXPECT_EQ(*assessment,
              (VideoContinuityAssessment{true, true, false, 0.82, seen, "move the fox onto the log"}));
    // The record as the job stores it reads back, and reading validates it.
    EXPECT_EQ(nlohmann::json(*assessment).get<VideoContinuityAssessment>(), *assessment);
}

}  // namespace
}  // namespace moravel::longvideo::VideoContinuityObserver
