// The job on the real segment pipeline, with a tiny LTX-Video checkpoint, T5 encoder and RIFE
// interpolator: its files as FFmpeg reads them, and a job reopened between segments (as after a
// restart of the host) ending with the same video as one that ran through.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_rife.h"
#include "fixtures/tiny_t5.h"
#include "longvideo/video_probe.h"
#include "ltx_test_support.h"
#include "support/temp_dir.h"
#include "video/ltx_video_job.h"

namespace moravel::video {
namespace {

namespace fs = std::filesystem;
using longvideo::VideoJobState;

class LTXVideoJobOnThePipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures::quietLlamaLog();
        folder_ = new moravel::testing::TempDir("ltxjob");
        fixtures::writeTinyT5Encoder(*folder_ / "t5.gguf");
        video::testing::writeTinyVideoCheckpoint(*folder_ / "ltx.safetensors");
        fixtures::writeTinyRIFE(*folder_ / "rife");
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::unique_ptr<LTXSegmentPipeline> pipeline() {
        return std::make_unique<LTXResumablePipeline>(
            LTXVideoPipeline::Files{*folder_ / "ltx.safetensors", *folder_ / "t5.gguf", *folder_ / "rife"},
            std::make_shared<LTXVideoPipeline::Resident>());
    }

    // 64 × 32, a prefix of one latent frame (two lead frames), 8 frames a segment at 12 fps.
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
        return s;
    }

    static platform::RGB8Picture opening() {
        std::vector<std::uint8_t> bytes(64 * 32 * 3);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37) % 251);
        return platform::RGB8Picture(64, 32, std::move(bytes));
    }

    static LTXVideoJob::SegmentReport next(LTXVideoJob& job) {
        return job.generateNextSegment(std::nullopt, 4, 8, {}, [] { return false; }, {}, opening);
    }

    static moravel::testing::TempDir* folder_;
};

moravel::testing::TempDir* LTXVideoJobOnThePipeline::folder_ = nullptr;

void expectVideo(const fs::path& file, std::int64_t frames) {
    SCOPED_TRACE(file.filename().string());
    const auto video = longvideo::testing::probeVideo(file);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->frames, frames);
    EXPECT_EQ(video->frameRate, "24/1");
    for (const auto& type : video->pictureTypes) EXPECT_NE(type, "B");
}

TEST_F(LTXVideoJobOnThePipeline, AReopenedJobEndsWithTheSameVideo) {
    moravel::testing::TempDir dir;
    auto straight = LTXVideoJob::create(dir / "straight", state(), pipeline());
    const auto first = next(straight);
    EXPECT_EQ(first.stepSeconds.size(), 4u);
    EXPECT_GT(first.interpolationSeconds, 0);
    // 9 frames, 2 held back: 7 doubled into the body, 2 doubled into a tail of 3.
    expectVideo(dir / "straight" / "body-0000.mp4", 14);
    expectVideo(dir / "straight" / "tail-0001.mp4", 3);
    EXPECT_EQ(fs::file_size(dir / "straight" / "lead-0001.rgb"), 2u * 64 * 32 * 3);
    next(straight);
    expectVideo(dir / "straight" / "body-0001.mp4", 16);
    EXPECT_EQ(straight.saveVideo(std::nullopt, dir / "straight.mp4"), 33);
    expectVideo(dir / "straight.mp4", 33);

    // The same job, dropped after its first segment and opened again from its folder.
    {
        auto job = LTXVideoJob::create(dir / "resumed", state(), pipeline());
        next(job);
    }
    auto reopened = LTXVideoJob::open(dir / "resumed", pipeline());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->state().doneSegments, 1);
    next(*reopened);
    EXPECT_EQ(reopened->saveVideo(std::nullopt, dir / "resumed.mp4"), 33);
    const auto expected = longvideo::testing::decodeRGB(dir / "straight.mp4");
    EXPECT_EQ(expected.size(), 33u * 64 * 32 * 3);
    EXPECT_EQ(longvideo::testing::decodeRGB(dir / "resumed.mp4"), expected);
}

}  // namespace
}  // namespace moravel::video
