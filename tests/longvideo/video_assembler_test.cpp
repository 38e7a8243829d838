/*
 * Checks VideoAssembler::assemble by writing short clips, joining them and reading the result back
 * with a probe and a decoder. The tests cover frame counts and times, unchanged pixels, the
 * orientation taken over from the pieces, and the error case for each kind of bad input. Failed
 * and cancelled runs must also leave the output path as it was. Some inputs are made by running
 * ffmpeg, so that program has to be available to the tests.
 */
#include "videobase/video_assembler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "videobase/video_frame_writer.h"
#include "longvideo/video_probe.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::longvideo {
namespace {

using moravel::testing::readFile;
using moravel::testing::TempDir;
using testing::decodeRGB;
using testing::probeVideo;
using testing::runProgram;
using testing::testFrames;
using AssemblerError = VideoAssembler::AssemblerError;
using Piece = VideoAssembler::Piece;

// Height of every clip and default width. One decoded RGB frame is therefore 64 * 64 * 3 = 12288
// bytes, the unit used for cutting decoded data below.
constexpr int side = 64;

// The seed varies the picture content, so pieces with different seeds can be told apart after a
// join. Rate and width can be overridden to get clips that differ from the 24 per second, 64 pixel
// default.
std::filesystem::path writePiece(const TempDir& dir, const std::string& name, int frames, std::uint32_t seed,
                                 int frameRate = 24, int width = side) {
    const auto file = dir / name;
    VideoFrameWriter::write(testFrames(frames, width, side, seed), frames, width, side, frameRate, file);
    return file;
}

AssemblerError::Case failureCase(const std::vector<Piece>& pieces, const std::filesystem::path& out) {
    try {
        VideoAssembler::assemble(pieces, 24, out);
    } catch (const AssemblerError& error) {
        return error.errorCase();
    }
    // Reached only when the join succeeded. The failure is recorded here, and the value returned
    // below merely satisfies the signature.
    ADD_FAILURE() << "assembled";
    return AssemblerError::Case::exportFailed;
}

TEST(VideoAssembler, KeepsEachPiecesFramesAsAskedAndCountsThem) {
    TempDir dir;
    const auto piece = writePiece(dir, "piece.mp4", 48, 1);
    struct Case {
        const char* name;
        std::optional<std::int64_t> frames;
        std::int64_t expected;
    };
    // The requested count is an upper limit: asking for 100 of 48 frames yields 48 and is no
    // error, and no value means the whole piece.
    const Case cases[] = {{"all", std::nullopt, 48}, {"first 30", 30, 30}, {"more than it has", 100, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = dir / "joined.mp4";
        EXPECT_EQ(VideoAssembler::assemble({{piece, c.frames}}, 24, out), c.expected);
        const auto video = probeVideo(out);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->frames, c.expected);
        EXPECT_EQ(video->frameRate, "24/1");
        ASSERT_FALSE(video->times.empty());
        // Frame n starts at n / 24, so the last of 48 frames starts at 47 / 24, about 1.958
        // seconds. The tolerance is far below one frame, which lasts about 0.042 seconds.
        EXPECT_NEAR(video->times.back(), double(c.expected - 1) / 24, 1e-4);
    }
}

// Ten pieces joined by copying: every frame decodes to what the pieces decode to, in order,
// with time running on across the seams; a piece keeping nothing adds nothing.
TEST(VideoAssembler, JoinsPiecesWithoutReencoding) {
    TempDir dir;
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 10; ++i) {
        const auto file = writePiece(dir, "p" + std::to_string(i) + ".mp4", 12, 10 + i);
        // Piece 3 keeps nothing and piece 5 is cut to 7 frames; the other eight keep all 12, which
        // gives 12 * 8 + 7 = 103.
        const std::int64_t keep = i == 3 ? 0 : (i == 5 ? 7 : 12);
        pieces.push_back({file, keep});
        const auto decoded = decodeRGB(file);
        // The decoded data is cut by bytes: 7 kept frames are 7 * 12288 = 86016 bytes, and a keep
        // of 0 inserts an empty range.
        expected.insert(expected.end(), decoded.begin(), decoded.begin() + keep * side * side * 3);
    }
    const auto out = dir / "joined.mp4";
    EXPECT_EQ(VideoAssembler::assemble(pieces, 24, out), 12 * 8 + 7);
    const auto video = probeVideo(out);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frames, 103);
    ASSERT_EQ(video->times.size(), 103u);
    // Checking each time, not just the last, exposes a gap or overlap at a seam: frame 12, the
    // first of the second piece, must start at exactly 0.5 seconds.
    for (std::size_t i = 0; i < video->times.size(); ++i)
        EXPECT_NEAR(video->times[i], double(i) / 24, 1e-4) << i;
    // Compared as a bool so that a mismatch prints the short message, not values out of two
    // vectors of 1265664 bytes.
    EXPECT_TRUE(decodeRGB(out) == expected) << "frames changed in the join";
}

TEST(VideoAssembler, CountsFramesFromTheTrackDurationRoundingHalvesUp) {
    TempDir dir;
    // 97 frames at 48 per second last 97/48 s: 48.5 frames at 24 per second.
    const auto piece = writePiece(dir, "piece.mp4", 97, 2, 48);
    // The count comes from duration times the asked rate, not from the 97 stored frames.
    // Truncating 48.5, or rounding it to the even neighbour, would give 48.
    EXPECT_EQ(VideoAssembler::assemble({{piece, std::nullopt}}, 24, dir / "joined.mp4"), 49);
}

TEST(VideoAssembler, KeepsTheOrientationOfTheFirstContributingPiece) {
    TempDir dir;
    const auto plain = writePiece(dir, "plain.mp4", 6, 1);
    const auto rotated = dir / "rotated.mp4";
    ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", plain.string(), "-c", "copy",
                            "-metadata:s:v", "rotate=90", rotated.string()}));
    // If the tool had written no rotation, the checks below would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(probeVideo(rotated)->rotation);

    const auto out = dir / "joined.mp4";
    // The unrotated piece comes first but keeps 0 frames, so it does not count as contributing and
    // the rotated piece decides.
    VideoAssembler::assemble({{plain, 0}, {rotated, std::nullopt}, {plain, std::nullopt}}, 24, out);
    const auto video = probeVideo(out);
    ASSERT_TRUE(video && video->rotation);
    // Compares with what the probe reads from the rotated piece itself, so the test does not
    // depend on how the angle's sign is stored.
    EXPECT_EQ(*video->rotation, *probeVideo(rotated)->rotation);

    // With the unrotated piece contributing first, the output has no rotation even though a later
    // piece carries one.
    VideoAssembler::assemble({{plain, std::nullopt}, {rotated, std::nullopt}}, 24, out);
    EXPECT_FALSE(probeVideo(out)->rotation);
}

// Damaged and foreign files are refused with an error and leave the older output as it was.
TEST(VideoAssembler, RefusesDamagedAndForeignPieces) {
    TempDir dir;
    const auto good = writePiece(dir, "good.mp4", 12, 1);
    const std::string bytes = readFile(good);
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    };
    const auto audioOnly = dir / "audio.mp4";
    ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=duration=0.5",
                            "-c:a", "aac", audioOnly.string()}));
    const auto otherCodec = dir / "mpeg4.mp4";
    ASSERT_TRUE(runProgram(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", good.string(), "-c:v", "mpeg4", otherCodec.string()}));
    // Same codec and height but 128 pixels wide, so the size alone makes it incompatible with the
    // first piece.
    const auto otherSize = writePiece(dir, "wide.mp4", 12, 1, 24, 2 * side);
    // In an MP4 file the letters stsz are followed by 4 bytes of version and flags, 4 of sample
    // size and then the 4-byte entry count, hence the offset of 12. The big-endian value written
    // is 1073741823. The file keeps its length, so only the claimed count disagrees with the data.
    std::string hugeClaim = bytes;
    // Every sample-size table claims a billion entries.
    for (std::size_t at = 0; (at = hugeClaim.find("stsz", at)) != std::string::npos; at += 4)
        if (at + 16 <= hugeClaim.size()) hugeClaim.replace(at + 12, 4, std::string("\x3f\xff\xff\xff", 4));

    struct Case {
        const char* name;
        std::filesystem::path file;
        AssemblerError::Case expected;
    };
    const Case cases[] = {
        {"truncated", write("truncated.mp4", bytes.substr(0, bytes.size() / 2)),
         AssemblerError::Case::unreadablePiece},
        {"empty", write("empty.mp4", ""), AssemblerError::Case::unreadablePiece},
        {"not a video", write("text.mp4", "hello, this is no video at all"),
         AssemblerError::Case::unreadablePiece},
        {"a playlist", write("list.mp4", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n"),
         AssemblerError::Case::unreadablePiece},
        {"no video track", audioOnly, AssemblerError::Case::noVideoTrack},
        {"another codec", otherCodec, AssemblerError::Case::incompatiblePiece},
        {"another size", otherSize, AssemblerError::Case::incompatiblePiece},
        {"huge claimed tables", write("huge.mp4", hugeClaim), AssemblerError::Case::unreadablePiece},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The older content is written anew for each row, and the inner block closes the stream so
        // the text is on disk before the assembler runs.
        const auto out = dir / "out.mp4";
        { std::ofstream(out) << "older video"; }
        // The good piece goes first, so the failure comes from a later piece, and codec and size
        // have something to be incompatible with.
        EXPECT_EQ(failureCase({{good, std::nullopt}, {c.file, std::nullopt}}, out), c.expected);
        EXPECT_EQ(readFile(out), "older video");
    }
}

TEST(VideoAssembler, NoVideoTrackNamesThePieceAndWritesNothing) {
    TempDir dir;
    const auto good = writePiece(dir, "good.mp4", 12, 1);
    const auto audioOnly = dir / "audio.mp4";
    ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=duration=0.5",
                            "-c:a", "aac", audioOnly.string()}));
    try {
        // The audio file is asked for 0 frames and is still refused: keeping nothing does not
        // exempt a piece from having a video track.
        VideoAssembler::assemble({{good, std::nullopt}, {audioOnly, 0}}, 24, dir / "out.mp4");
        ADD_FAILURE() << "assembled";
    } catch (const AssemblerError& error) {
        EXPECT_EQ(error.errorCase(), AssemblerError::Case::noVideoTrack);
        EXPECT_EQ(error.url(), audioOnly);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
}

TEST(VideoAssembler, ReplacesAnExistingOutputAndStopsWhenCancelled) {
    TempDir dir;
    const auto piece = writePiece(dir, "piece.mp4", 12, 1);
    const auto out = dir / "out.mp4";
    { std::ofstream(out) << "older video"; }
    // The callback reports cancellation from its first call, so the join must throw and leave the
    // older output in place.
    EXPECT_THROW(VideoAssembler::assemble({{piece, std::nullopt}}, 24, out, [] { return true; }),
                 runtime::CancellationError);
    EXPECT_EQ(readFile(out), "older video");
    // The same call without the callback succeeds over the existing file, which shows that only
    // the cancellation stopped the first one.
    EXPECT_EQ(VideoAssembler::assemble({{piece, std::nullopt}}, 24, out), 12);
    EXPECT_EQ(probeVideo(out)->frames, 12);
}

}  // namespace
}  // namespace moravel::longvideo
