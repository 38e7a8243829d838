// The long-video run over the real LTX-Video job and segment pipeline on tiny models: the
// drawing, editing and vision callbacks are stand-ins, the job, its files and its check are real.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <numeric>

#include "../video/ltx_test_support.h"
#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_rife.h"
#include "fixtures/tiny_t5.h"
#include "longvideo/video_probe.h"
#include "longvideo/video_work.h"
#include "support/temp_dir.h"
#include "video/ltx_video_job.h"

namespace moravel::longvideo {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using platform::Picture;
using video::LTXVideoJob;

// The tiny model files are written once and shared through a static folder, while a test keeps its
// job and its video in a temporary folder of its own.
class VideoWorkOnTheJob : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the model files are just read
    // afterwards and need not be written again for each test.
    static void SetUpTestSuite() {
        fixtures::quietLlamaLog();
        folder_ = new moravel::testing::TempDir("work-ltx");
        fixtures::writeTinyT5Encoder(*folder_ / "t5.gguf");
        video::testing::writeTinyVideoCheckpoint(*folder_ / "ltx.safetensors");
        fixtures::writeTinyRIFE(*folder_ / "rife");
    }
    static void TearDownTestSuite() { delete folder_; }

    // Each call gives a new pipeline with its own Resident, so the job opened again at the end
    // does not share one with the first job.
    static std::unique_ptr<video::LTXSegmentPipeline> pipeline() {
        return std::make_unique<video::LTXResumablePipeline>(
            video::LTXVideoPipeline::Files{*folder_ / "ltx.safetensors", *folder_ / "t5.gguf",
                                           *folder_ / "rife"},
            std::make_shared<video::LTXVideoPipeline::Resident>());
    }

    // Two segments of 8 frames at 12 per second, 64 × 32; each segment ends a beat.
    static VideoJobState state() {
        VideoJobState s;
        s.prompt = "a fox runs";
        s.seed = 7;
        s.width = 64;
        s.height = 32;
        s.prefixLatentFrames = 1;
        s.crossfadeFrames = 1;
        s.targetSegments = 2;
        s.framesPerSegment = 8;
        VideoStoryboard board;
        board.openingImageDescription = "A red fox in a snowy field";
        board.identityInvariant = "the red fox";
        board.sceneInvariant = "a snowy field";
        board.cameraInvariant = "steady side view";
        board.targetSegments = 2;
        // Eight frames at 12 per second last two thirds of a second, which keeps the storyboard in
        // step with the frames per segment set above.
        board.segmentSeconds = 8.0 / 12.0;
        board.beats = {{"The fox trots", "the fox mid-stride", 1},
                       {"The fox leaps", "the fox in the air", 2}};
        s.storyboard = board;
        s.sourceIsPhoto = false;
        return s;
    }

    // Makes a repeatable pattern in which the shift tells pictures apart: byte 7 is 259 % 251 = 8
    // with shift 0 and 9 with shift 1. The 1234 returned with it is the memory figure that the
    // report must take into account later.
    static DrawnFrame painted(int width, int height, int shift) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 37 + shift) % 251);
        return {platform::RGB8Picture(width, height, std::move(bytes)), 1234};
    }

    // A pointer lets the folder be made in the suite setup and removed in its teardown, instead of
    // living as long as the program.
    static moravel::testing::TempDir* folder_;
};

moravel::testing::TempDir* VideoWorkOnTheJob::folder_ = nullptr;

// Runs a job of two segments in which the first try of segment 0 is turned down. It then checks
// the job state, the files, the saved video and the report, and opens the job again from its
// folder.
TEST_F(VideoWorkOnTheJob, AMilestoneVideoIsMadeCheckedCorrectedAndReported) {
    moravel::testing::TempDir dir;
    auto job = LTXVideoJob::create(dir / "job", state(), pipeline());
    std::vector<VideoContinuityStage> stages;
    int segmentChecks = 0;
    std::vector<Picture> candidates;
    // Stands in for the vision check and accepts by default. It is called at more than one stage,
    // so segment checks are counted apart from the rest.
    VideoWork::Observer observe = [&](const Picture&, const Picture&, const Picture& candidate,
                                      const VideoStoryboard&, std::int64_t, VideoContinuityStage stage,
                                      const std::optional<VideoSceneState>&, const IsCancelled&) {
        stages.push_back(stage);
        VideoContinuityAssessment answer{true, true, true, 0.9, {"fox", "snow", "running", "none", "none"},
                                         ""};
        if (stage == VideoContinuityStage::segment) {
            candidates.push_back(candidate);
            // The first candidate of segment 0 is turned down once.
            if (++segmentChecks == 1) answer = {true, false, true, 0.9, answer.observed, "Keep the snow"};
        }
        return answer;
    };
    int edits = 0;
    // Counting up before painting gives each guide its own shift, so the number of edits is also
    // the number of different guides.
    VideoWork::GuideEditor edit = [&](const Picture&, const std::string&, int width, int height,
                                      std::uint64_t, const DrawingProgress&,
                                      const IsCancelled&) { return painted(width, height, ++edits); };
    FrameDrawer draw = [](const std::string&, int width, int height, std::uint64_t, const DrawingProgress&,
                          const IsCancelled&) { return painted(width, height, 0); };
    std::vector<VideoRunProgress> records;
    VideoWork work(ltxVideoWorkJob(job), std::nullopt, draw, "a fox runs", edit, {}, observe, {});
    // The cancel check returns false each time, so the run goes on until both segments are done.
    work.run([&](const VideoRunProgress& r) { records.push_back(r); }, [] { return false; });

    EXPECT_EQ(job.state().doneSegments, 2);
    EXPECT_EQ(segmentChecks, 3);  // segment 0 twice, segment 1 once
    EXPECT_EQ(edits, 2);          // the accepted guide of segment 0 is reused for its second try
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0].width, 64);
    EXPECT_EQ(candidates[0].height, 32);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.note == "Correcting this section without changing the earlier video…";
    }));
    // Each of the two segments ends a beat, so each has a guide picture next to its video.
    for (const char* name :
         {"opening.png", "guide-0000.png", "guide-0001.png", "body-0000.mp4", "body-0001.mp4"})
        EXPECT_TRUE(fs::exists(dir / "job" / name)) << name;
    // The accepted segment leaves a fresh record for the next one, with the scene it saw.
    ASSERT_TRUE(job.state().continuity);
    // The record names the segment to make next, so after segments 0 and 1 it says 2. Its count of
    // corrections is zero again, although segment 0 needed one.
    EXPECT_EQ(job.state().continuity->segment, 2);
    EXPECT_EQ(job.state().continuity->segmentCorrections, 0);

    const std::int64_t frames = job.saveVideo(std::nullopt, dir / "video.mp4");
    EXPECT_EQ(frames, 33);
    const auto probed = testing::probeVideo(dir / "video.mp4");
    ASSERT_TRUE(probed.has_value());
    // The count returned by saving is compared with what is read back from the finished file.
    EXPECT_EQ(probed->frames, frames);

    VideoReportCallerFigures caller;
    caller.frames = frames;
    caller.seed = 7;
    const auto reports = work.segmentReports();
    ASSERT_EQ(reports.size(), 2u);
    const auto report = work.makeReport(caller);
    EXPECT_EQ(report.segments, 2);
    EXPECT_EQ(report.totalSegments, 2);
    EXPECT_EQ(report.guideFrames, 2);
    EXPECT_TRUE(report.drewFirstFrame);
    // The times are compared exactly, since the report, the segment reports and the job state must
    // carry the same measured values and not new ones.
    EXPECT_EQ(report.segmentSeconds, (std::vector<double>{reports[0].seconds, reports[1].seconds}));
    EXPECT_EQ(report.segmentSeconds, job.state().segmentSeconds);
    EXPECT_DOUBLE_EQ(report.textEncoderSeconds,
                     reports[0].textEncoderSeconds + reports[1].textEncoderSeconds);
    EXPECT_DOUBLE_EQ(report.decodeSeconds, reports[0].decodeSeconds + reports[1].decodeSeconds);
    EXPECT_DOUBLE_EQ(report.interpolationSeconds,
                     reports[0].interpolationSeconds + reports[1].interpolationSeconds);
    EXPECT_EQ(report.stepSeconds.size(), 2u);
    EXPECT_EQ(report.stepSeconds[0].size(), 8u);
    // The peak is the largest single figure and not a sum, and the 1234 from the drawn pictures
    // takes part. The type is spelled out because the list mixes a plain int with 64-bit values.
    EXPECT_EQ(report.peakMLXBytes,
              std::max<std::int64_t>({1234, reports[0].peakMLXBytes, reports[1].peakMLXBytes}));

    // The job opened again from its folder is finished: a new run ends at once.
    auto reopened = LTXVideoJob::open(dir / "job", pipeline());
    ASSERT_TRUE(reopened.has_value());
    // No callbacks are passed, so this run has nothing to draw, edit or check with and must see
    // from the stored state that both segments are done.
    VideoWork again(ltxVideoWorkJob(*reopened), std::nullopt, {}, "", {}, {}, {}, {});
    again.run({}, {});
    EXPECT_TRUE(again.segmentReports().empty());
}

}  // namespace
}  // namespace moravel::longvideo
