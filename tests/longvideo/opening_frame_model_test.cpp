// The opening frame drawn for real: SANA-Sprint on a tiny random-weight pack, Bonsai on a tiny
// model folder, and the fallback between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "bonsai_test_folder.h"
#include "image/bonsai_media_engine.h"
#include "longvideo/opening_frame.h"
#include "runtime/cancellation.h"
#include "sana/sana_media_engine.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::longvideo {
namespace {

namespace fs = std::filesystem;

// The tiny models are written once for the suite, while the counters and reported steps start
// fresh in each test, because gtest makes a new fixture object for each one. The counters show
// which engine was tried, which the finished frame alone does not.
class OpeningFrameOnTinyModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        packs = new ::moravel::testing::TempDir("opening-frame");
        sana::testing::writeTinyPack(*packs / "sana");
        image::testing::writeTinyBonsaiFolder(*packs / "bonsai");
    }
    static void TearDownTestSuite() {
        delete packs;
        packs = nullptr;
    }

    // The SANA-Sprint drawer over a pack folder, as the media work keeps it resident.
    FrameDrawer sanaDrawer(const fs::path& root) {
        return [this, root](const std::string& prompt, int width, int height, std::uint64_t seed,
                            const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled) {
            return drawFirstFrameWithSanaSprint(
                prompt, width, height, seed, progress, isCancelled, [this, root] {
                    // Counted before the factory runs, so a pipeline that fails to be made still
                    // counts as an attempt.
                    ++sanaPipelines;
                    // The cast gives a null pointer if the factory's object is not a
                    // SanaSprintPipeline.
                    return std::dynamic_pointer_cast<media::SanaSprintPipeline>(
                        sana::sanaSprintPipelineFactory()(root));
                });
        };
    }

    FrameDrawer bonsaiDrawer() {
        // Captures the fixture, so a drawer built from it must not outlive the test.
        auto make = [this](const fs::path& root) {
            ++bonsaiPipelines;
            return image::bonsaiPipelineFactory()(root);
        };
        return [make](const std::string& prompt, int width, int height, std::uint64_t seed,
                      const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled) {
            return drawVideoFrameWithBonsai(prompt, width, height, seed, progress, isCancelled,
                                            *packs / "bonsai", make);
        };
    }

    // Prompt and seed are fixed here, so two draws of one size can be compared byte for byte.
    // Bonsai is passed as the fallback in each call, and the available bytes are whatever the test
    // claims, not the machine's real memory.
    DrawnFrame draw(const FrameDrawer& primary, std::int64_t available,
                    const media::EngineIsCancelled& isCancelled, int width = 256, int height = 256) {
        return drawFirstVideoFrame(
            "a red fox in the snow", width, height, 7,
            [this](std::optional<DrawingStep> step) { steps.push_back(step); }, isCancelled, primary,
            bonsaiDrawer(), [available] { return available; });
    }

    static ::moravel::testing::TempDir* packs;
    std::atomic<int> sanaPipelines{0};
    std::atomic<int> bonsaiPipelines{0};
    std::vector<std::optional<DrawingStep>> steps;
};

::moravel::testing::TempDir* OpeningFrameOnTinyModels::packs = nullptr;

// The largest value of the type, so the memory gate cannot be what sends a frame to Bonsai.
constexpr std::int64_t plentyOfMemory = std::numeric_limits<std::int64_t>::max();

// Drops the empty reports, which mark phases without steps, and keeps the order of the rest.
std::vector<DrawingStep> denoisingSteps(const std::vector<std::optional<DrawingStep>>& steps) {
    std::vector<DrawingStep> out;
    for (const auto& step : steps)
        if (step) out.push_back(*step);
    return out;
}

TEST_F(OpeningFrameOnTinyModels, SanaSprintDrawsTheFrameAtTheVideoSize) {
    const auto frame = draw(
        sanaDrawer(*packs / "sana"), plentyOfMemory, [] { return false; }, 384, 256);
    EXPECT_EQ(sanaPipelines, 1);
    EXPECT_EQ(bonsaiPipelines, 0);
    EXPECT_EQ(frame.image.width(), 384);
    EXPECT_EQ(frame.image.height(), 256);
    EXPECT_GT(frame.peakBytes, 0u);
    EXPECT_EQ(denoisingSteps(steps), (std::vector<DrawingStep>{{1, 2}, {2, 2}}));
    EXPECT_GT(steps.size(), 2u) << "the phases without steps are reported too";
    const auto& bytes = frame.image.bytes();
    // Catches a blank result: the count reaches the full size just when all bytes are equal.
    EXPECT_NE(std::count(bytes.begin(), bytes.end(), bytes[0]), static_cast<long>(bytes.size()));
}

TEST_F(OpeningFrameOnTinyModels, BonsaiDrawsWhenSanaSprintFailsOrLacksMemory) {
    // A SANA-Sprint folder without a pack fails when its pipeline is made.
    const auto broken = draw(sanaDrawer(*packs / "no-sana"), plentyOfMemory, [] { return false; });
    EXPECT_EQ(sanaPipelines, 1);
    EXPECT_EQ(bonsaiPipelines, 1);
    EXPECT_EQ(broken.image.width(), 256);
    EXPECT_GT(broken.peakBytes, 0u);
    // Just Bonsai's four steps are here, so the failed attempt before it reported no denoising
    // step.
    EXPECT_EQ(denoisingSteps(steps), (std::vector<DrawingStep>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));

    const auto short_ =
        draw(sanaDrawer(*packs / "sana"), firstFrameMemoryGateBytes - 1, [] { return false; });
    // The counters run on from the first drawing: SANA-Sprint stays at 1 while Bonsai goes from 1
    // to 2.
    EXPECT_EQ(sanaPipelines, 1) << "SANA-Sprint is not even made below the gate";
    EXPECT_EQ(bonsaiPipelines, 2);
    EXPECT_EQ(short_.image, broken.image) << "the same seed draws the same frame";
}

TEST_F(OpeningFrameOnTinyModels, ACancelledDrawingDoesNotFallBack) {
    EXPECT_THROW(draw(sanaDrawer(*packs / "sana"), plentyOfMemory, [] { return true; }),
                 runtime::CancellationError);
    // The pipeline is made once even though the run is cancelled from the start; what must not
    // follow is a Bonsai attempt.
    EXPECT_EQ(sanaPipelines, 1);
    EXPECT_EQ(bonsaiPipelines, 0);
}

TEST_F(OpeningFrameOnTinyModels, BonsaiEditsAFrameIntoAGuideFrame) {
    // An empty primary drawer leads straight to Bonsai, so both pictures in this test come from
    // the same engine.
    const auto opening = draw({}, plentyOfMemory, [] { return false; });
    const platform::Picture frame{opening.image.width(), opening.image.height(), false,
                                  opening.image.bytes()};
    const auto guide = editVideoFrameWithBonsai(
        frame, "Seat the fox on the chair.", 256, 256, 7, nullptr, [] { return false; }, *packs / "bonsai",
        image::bonsaiPipelineFactory());
    EXPECT_EQ(guide.image.width(), 256);
    EXPECT_EQ(guide.image.height(), 256);
    EXPECT_GT(guide.peakBytes, 0u);
    // Size and seed match the opening's, so the difference comes from the new prompt and the
    // reference frame.
    EXPECT_NE(guide.image, opening.image);
}

}  // namespace
}  // namespace moravel::longvideo
