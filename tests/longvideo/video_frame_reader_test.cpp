// The first frame of a video as FFmpeg's own program shows it: same size, same turn, same
// pixels within the codec's loss.
#include "videobase/video_frame_reader.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "video_probe.h"
#include "videobase/video_frame_writer.h"

namespace moravel::longvideo {
namespace {

namespace fs = std::filesystem;

TEST(VideoFrameReader, ReadsTheFirstFrameTurnedAsAPlayerShowsIt) {
    ::moravel::testing::TempDir dir("frame-reader");
    // Two different frames: only the first may come back.
    const auto frames = testing::testFrames(2, 64, 32);
    VideoFrameWriter::write(frames, 2, 64, 32, 24, dir / "plain.mp4");
    struct Case {
        std::string rotate;  // the container's rotation tag, as ffmpeg writes it; empty: none
        int width, height;
    };
    for (const Case& c : {Case{"", 64, 32}, Case{"90", 32, 64}, Case{"180", 64, 32}, Case{"270", 32, 64}}) {
        SCOPED_TRACE(c.rotate);
        fs::path video = dir / "plain.mp4";
        if (!c.rotate.empty()) {
            video = dir / ("turned-" + c.rotate + ".mp4");
            ASSERT_TRUE(
                testing::runProgram({"ffmpeg", "-v", "error", "-y", "-i", (dir / "plain.mp4").string(), "-c",
                                     "copy", "-metadata:s:v:0", "rotate=" + c.rotate, video.string()}));
        }
        const fs::path shown = dir / ("shown-" + c.rotate + ".png");
        ASSERT_TRUE(testing::runProgram(
            {"ffmpeg", "-v", "error", "-y", "-i", video.string(), "-frames:v", "1", shown.string()}));
        const auto expected = platform::loadPicture(shown);
        const auto frame = readFirstVideoFrame(video);
        ASSERT_EQ(frame.width, c.width);
        ASSERT_EQ(frame.height, c.height);
        ASSERT_EQ(expected.width, c.width);
        ASSERT_EQ(expected.height, c.height);
        // The two differ by their chroma upsampling; a wrong turn or frame lands far below.
        EXPECT_GT(testing::psnr(expected.pixels, frame.pixels), 24.0);
        if (c.rotate.empty()) {
            const std::vector<std::uint8_t> first(frames.begin(), frames.begin() + 64 * 32 * 3);
            EXPECT_GT(testing::psnr(first, frame.pixels), 25.0);
        }
    }
    EXPECT_THROW(readFirstVideoFrame(dir / "missing.mp4"), VideoFrameReadError);
}

}  // namespace
}  // namespace moravel::longvideo
