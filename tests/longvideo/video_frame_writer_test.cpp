#include "videobase/video_frame_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "longvideo/video_probe.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::longvideo {
namespace {

using moravel::testing::readFile;
using moravel::testing::TempDir;
using testing::decodeRGB;
using testing::probeVideo;
using testing::psnr;
using testing::testFrames;
using WriterError = VideoFrameWriter::WriterError;

std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path().filename());
    return entries;
}

TEST(VideoFrameWriter, AverageBitRateFollowsThePixelCount) {
    EXPECT_EQ(VideoFrameWriter::averageBitRate(768, 512), 16'800'000);
    EXPECT_EQ(VideoFrameWriter::averageBitRate(32, 32), 43'750);
    EXPECT_EQ(VideoFrameWriter::averageBitRate(1, 1), 42);  // 42.72 truncated
}

// The file as an independent reader sees it: H.264 High with CABAC, every frame, one key
// frame a second or more often, no B-frames, the bit rate asked for, BT.709 tags, and
// pictures close to what was written.
TEST(VideoFrameWriter, WritesH264HighThatFFprobeReadsBack) {
    struct Case {
        int width, height, count, frameRate;
        bool checkBitRate;
    };
    const Case cases[] = {
        {768, 512, 48, 24, true},  // a segment file of the long-video road
        {64, 96, 30, 24, false},   // 30 frames: times 0 … 29/24, key frames at most 24 apart
        {128, 64, 25, 12, false},  // another frame rate: key frames at most 12 apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " @" +
                     std::to_string(c.frameRate));
        TempDir dir;
        const auto file = dir / "segment.mp4";
        const auto frames = testFrames(c.count, c.width, c.height);
        VideoFrameWriter::write(frames, c.count, c.width, c.height, c.frameRate, file);

        const auto video = probeVideo(file);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->codec, "h264");
        EXPECT_EQ(video->profile, "High");
        EXPECT_TRUE(video->cabac);
        EXPECT_EQ(video->width, c.width);
        EXPECT_EQ(video->height, c.height);
        EXPECT_EQ(video->frames, c.count);
        EXPECT_EQ(video->frameRate, std::to_string(c.frameRate) + "/1");
        EXPECT_EQ(video->colorPrimaries, "bt709");
        EXPECT_EQ(video->colorTransfer, "bt709");
        EXPECT_EQ(video->colorSpace, "bt709");
        ASSERT_EQ(video->times.size(), std::size_t(c.count));
        for (int i = 0; i < c.count; ++i) EXPECT_NEAR(video->times[i], double(i) / c.frameRate, 1e-4) << i;
        int sinceKey = 0;
        ASSERT_TRUE(video->keyFrames[0]);
        for (bool key : video->keyFrames) {
            sinceKey = key ? 0 : sinceKey + 1;
            EXPECT_LT(sinceKey, c.frameRate);
        }
        for (const auto& type : video->pictureTypes) EXPECT_NE(type, "B");
        if (c.checkBitRate) {
            const double wanted = double(*VideoFrameWriter::averageBitRate(c.width, c.height));
            EXPECT_NEAR(double(video->bitRate), wanted, wanted * 0.10);
        }
        // Limited-range 4:2:0 at these rates keeps the pictures well above 30 dB.
        EXPECT_GT(psnr(frames, decodeRGB(file)), 30.0);
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::filesystem::path>{"segment.mp4"});
    }
}

TEST(VideoFrameWriter, OneFrameIsAValidVideoAtTimeZero) {
    TempDir dir;
    const auto frames = testFrames(1, 32, 32);
    VideoFrameWriter::write(frames, 1, 32, 32, 24, dir / "one.mp4");
    const auto video = probeVideo(dir / "one.mp4");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frames, 1);
    ASSERT_EQ(video->times.size(), 1u);
    EXPECT_EQ(video->times[0], 0.0);
    EXPECT_TRUE(video->keyFrames[0]);
}

TEST(VideoFrameWriter, RefusesBadInputBeforeTouchingAnyFile) {
    struct Case {
        const char* name;
        std::int64_t count, width, height;
        std::int32_t frameRate;
        std::ptrdiff_t byteDelta;
    };
    const Case cases[] = {
        {"no frames", 0, 32, 32, 24, 0},
        {"zero width", 1, 0, 32, 24, 0},
        {"zero height", 1, 32, 0, 24, 0},
        {"zero frame rate", 1, 32, 32, 0, 0},
        {"negative count", -1, 32, 32, 24, 0},
        {"one byte short", 2, 32, 32, 24, -1},
        {"one byte over", 2, 32, 32, 24, 1},
        {"sizes whose byte count overflows", 1, std::int64_t(1) << 40, std::int64_t(1) << 40, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "kept.mp4";
        { std::ofstream(file) << "older video"; }
        // Sizes whose byte count overflows are given a 1 MiB buffer, like any other large one.
        std::int64_t bytes = 0;
        const bool overflows = __builtin_mul_overflow(c.count, c.width, &bytes) ||
                               __builtin_mul_overflow(bytes, c.height, &bytes) ||
                               __builtin_mul_overflow(bytes, std::int64_t(3), &bytes);
        const std::int64_t wanted =
            overflows ? 1 << 20 : std::max<std::int64_t>(0, std::min<std::int64_t>(bytes, 1 << 20));
        const std::vector<std::uint8_t> frames(std::size_t(std::max<std::int64_t>(0, wanted + c.byteDelta)),
                                               0);
        try {
            VideoFrameWriter::write(frames, c.count, c.width, c.height, c.frameRate, file);
            ADD_FAILURE() << "accepted";
        } catch (const WriterError& error) {
            EXPECT_EQ(error.errorCase(), WriterError::Case::invalidInput);
        }
        EXPECT_EQ(readFile(file), "older video");
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::filesystem::path>{"kept.mp4"});
    }
}

TEST(VideoFrameWriter, ReplacesAnExistingFile) {
    TempDir dir;
    const auto file = dir / "video.mp4";
    VideoFrameWriter::write(testFrames(10, 64, 64), 10, 64, 64, 24, file);
    VideoFrameWriter::write(testFrames(3, 32, 32), 3, 32, 32, 24, file);
    const auto video = probeVideo(file);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frames, 3);
    EXPECT_EQ(video->width, 32);
}

// A resumed video job writes its part again and must end with the same file: the same frames
// always give the same bytes. Noise is what rate control struggles with most.
TEST(VideoFrameWriter, TheSameFramesGiveTheSameFile) {
    TempDir dir;
    constexpr int count = 72, side = 384;
    std::vector<std::uint8_t> frames(static_cast<std::size_t>(count) * side * side * 3);
    std::uint32_t state = 12345;
    for (auto& byte : frames) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    VideoFrameWriter::write(frames, count, side, side, 24, dir / "first.mp4");
    for (int again = 0; again < 3; ++again) {
        VideoFrameWriter::write(frames, count, side, side, 24, dir / "again.mp4");
        ASSERT_TRUE(readFile(dir / "first.mp4") == readFile(dir / "again.mp4")) << again;
    }
}

// 4:2:0 needs even sides: an odd size is refused before a frame is encoded, leaving the older
// file and no temporary behind.
TEST(VideoFrameWriter, AnOddSizeIsRefusedAndKeepsTheOlderFile) {
    TempDir dir;
    const auto file = dir / "video.mp4";
    { std::ofstream(file) << "older video"; }
    EXPECT_THROW(VideoFrameWriter::write(testFrames(2, 33, 32), 2, 33, 32, 24, file), WriterError);
    EXPECT_EQ(readFile(file), "older video");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::filesystem::path>{"video.mp4"});
}

// The output fails once the encoder is running: the process may write no more than 64 KiB
// to a file, so the encoded frames run out of room. The failure is reported as the writer's,
// and the older file stays with no temporary beside it. Run in a child process, which the
// limit then binds alone.
TEST(VideoFrameWriter, AFailureWhileEncodingKeepsTheOlderFile) {
    TempDir dir;
    const auto file = dir / "video.mp4";
    { std::ofstream(file) << "older video"; }
    const auto frames = testFrames(48, 256, 256);
    auto writeUnderLimit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit limit{64 << 10, 64 << 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        try {
            VideoFrameWriter::write(frames, 48, 256, 256, 24, file);
        } catch (const WriterError& error) {
            // Frames before the failing one went out: the encoder was running.
            const bool whileEncoding =
                error.errorCase() == WriterError::Case::appendFailed && error.frameIndex() > 0;
            const bool kept = readFile(file) == "older video" &&
                              folderEntries(dir.path()) == std::vector<std::filesystem::path>{"video.mp4"};
            std::fprintf(stderr, "%s\n", error.what());
            std::_Exit(!whileEncoding ? 4 : kept ? 0 : 5);
        }
        std::_Exit(2);  // written whole within the limit
    };
    EXPECT_EXIT(writeUnderLimit(), ::testing::ExitedWithCode(0),
                "appending frame [0-9]+ failed .*File too large");
}

TEST(VideoFrameWriter, CancellationStopsTheWritingAndKeepsTheOlderFile) {
    TempDir dir;
    const auto file = dir / "video.mp4";
    { std::ofstream(file) << "older video"; }
    int polls = 0;
    EXPECT_THROW(
        VideoFrameWriter::write(testFrames(20, 64, 64), 20, 64, 64, 24, file, [&] { return ++polls > 5; }),
        runtime::CancellationError);
    EXPECT_EQ(polls, 6);
    EXPECT_EQ(readFile(file), "older video");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::filesystem::path>{"video.mp4"});
}

}  // namespace
}  // namespace moravel::longvideo
