// The vision model asset and the pictures handed to the vision models.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "llm/picture_bitmap.h"
#include "llm/vision_model_asset.h"
#include "platform/picture_samples.h"

namespace moravel::llm {
namespace {

using Kind = PictureBitmap::Failure::Kind;
using platform::Picture;
namespace samples = platform::testing;

TEST(VisionModelAsset, StandardValue) {
    const VisionModelAsset& a = VisionModelAsset::standard();
    EXPECT_EQ(a.pinned.id, "qwen3-vl-4b-instruct-q4_k_m");
    EXPECT_EQ(a.maximumImageEdge, 1024);
    EXPECT_EQ(a.imageMaxTokens, 1024);
    // This is 700 MiB: 700 * 1,048,576.
    EXPECT_EQ(a.workingBytes, 734'003'200);
    EXPECT_EQ(a.contextSize, 2048);
    EXPECT_EQ(a.maximumOutputTokens, 384);
    // Temperature 0 with topK 1 leaves just the likeliest token at each step, so the same input is
    // meant to give the same answer.
    EXPECT_EQ(a.temperature, 0.0f);
    EXPECT_EQ(a.topK, 1);
    EXPECT_EQ(a.topP, 1.0f);
    EXPECT_EQ(a.minP, 0.0f);
    EXPECT_EQ(a.repeatPenalty, 1.05f);

    // Fatal, unlike the EXPECT lines, because the next two lines dereference the pointer.
    ASSERT_NE(a.modelFile(), nullptr);
    EXPECT_EQ(a.modelFile()->path, "Qwen3VL-4B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(a.modelFile()->bytes, 2'497'281'664);
    ASSERT_NE(a.projectorFile(), nullptr);
    EXPECT_EQ(a.projectorFile()->path, "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf");
    EXPECT_EQ(a.projectorFile()->bytes, 453'974'304);
}

TEST(VisionModelAsset, EqualityAndLookups) {
    VisionModelAsset other = VisionModelAsset::standard();
    EXPECT_EQ(other, VisionModelAsset::standard());
    other.repeatPenalty = 1.1f;
    EXPECT_NE(other, VisionModelAsset::standard());

    // Starts again from the standard value, so the changed penalty plays no part. A projector path
    // that names none of the pinned files gives null, and the model lookup is not affected by it.
    other = VisionModelAsset::standard();
    other.projectorPath = "elsewhere.gguf";
    EXPECT_EQ(other.projectorFile(), nullptr);
    EXPECT_NE(other.modelFile(), nullptr);
}

// Compares addresses, not values: the set shrinks eight equal pointers to one entry, so a second
// instance made by a racing first call would show. Each thread writes its own slot, and the joins
// come before the read, so no lock is needed.
TEST(VisionModelAsset, StandardIsOneValueAcrossThreads) {
    std::vector<const VisionModelAsset*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &VisionModelAsset::standard(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
}

// Gives the kind of failure the constructor throws. Other exception types are not caught here and
// fail the test by themselves. An accepted picture is reported with ADD_FAILURE, which, unlike
// FAIL, may be used in a function that returns a value; the kind returned after it is only a
// filler.
Kind failureOf(const std::vector<std::uint8_t>& bytes) {
    try {
        PictureBitmap bitmap(bytes, 1024);
    } catch (const PictureBitmap::Failure& f) {
        return f.kind();
    }
    ADD_FAILURE() << "the picture was accepted";
    return Kind::unreadable;
}

TEST(PictureBitmap, BadPicturesGiveTheirSentence) {
    std::vector<std::uint8_t> truncated = samples::jpegFile(samples::quadrants(64, 64));
    truncated.resize(truncated.size() / 3);
    const std::string gif = "GIF89a\x10\x00\x10\x00\x80\x00\x00";
    std::vector<std::uint8_t> png = samples::pngFile(samples::quadrants(16, 16));
    // The PNG signature and its IHDR chunk take 33 bytes, so 7 bytes of what follows remain.
    png.resize(40);  // the header and a few bytes of the data

    // The size cases separate the rules. 9000 by 6000 is 54 million pixels with both sides below
    // 16384; 20000 by 100 is just 2 million pixels but has one long side; 16384 squared has no
    // side over 16384, yet about 268 million pixels.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Kind kind;
    } cases[] = {
        {"empty", {}, Kind::unreadable},
        {"gif", {gif.begin(), gif.end()}, Kind::unreadable},
        {"truncated jpeg", truncated, Kind::unreadable},
        {"png cut after its header", png, Kind::unreadable},
        {"0x0 header", samples::pngHeaderClaiming(0, 0), Kind::unreadable},
        {"54 megapixels", samples::pngHeaderClaiming(9000, 6000), Kind::tooLarge},
        {"side over 16384", samples::pngHeaderClaiming(20000, 100), Kind::tooLarge},
        {"16384 squared", samples::pngHeaderClaiming(16384, 16384), Kind::tooLarge},
        // The byte limit is checked before anything else; exactly the limit goes on to the check.
        {"20 MiB of zeros", std::vector<std::uint8_t>(20'971'520, 0), Kind::unreadable},
        {"20 MiB and a byte", std::vector<std::uint8_t>(20'971'521, 0), Kind::tooLarge},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.bytes), c.kind) << c.name;

    EXPECT_STREQ(PictureBitmap::Failure(Kind::tooLarge).what(), "The photo is too large to look at.");
    EXPECT_STREQ(PictureBitmap::Failure(Kind::unreadable).what(), "The photo could not be read.");
}

// The longer side is brought down to the edge and the other follows: 1024 / 4000 is 0.256, and
// 3000 * 0.256 is 768. A picture already within the edge keeps its size and is not enlarged.
TEST(PictureBitmap, SizesFollowTheMaximumEdge) {
    const PictureBitmap big(samples::jpegFile(samples::quadrants(4000, 3000)), 1024);
    EXPECT_EQ(big.width, 1024);
    EXPECT_EQ(big.height, 768);
    // Three bytes for each pixel, with no padding at the end of a row.
    EXPECT_EQ(big.rgb.size(), 1024u * 768 * 3);

    const PictureBitmap small(samples::pngFile(samples::quadrants(640, 480)), 1024);
    EXPECT_EQ(small.width, 640);
    EXPECT_EQ(small.height, 480);
    EXPECT_EQ(small.rgb.size(), 640u * 480 * 3);
}

TEST(PictureBitmap, TurnedJpegComesOutUpright) {
    // Stored 64 wide and 32 high, tagged as turned by 90 degrees clockwise.
    const PictureBitmap bitmap(samples::jpegFile(samples::quadrants(64, 32), 6), 1024);
    // Fatal because the index below counts rows of 32 pixels; with another width it would land on
    // a different pixel or outside the buffer.
    ASSERT_EQ(bitmap.width, 32);
    ASSERT_EQ(bitmap.height, 64);
    // Shown turned, the stored bottom-left (blue) quadrant is at the top left.
    const std::uint8_t* topLeft = &bitmap.rgb[(4 * 32 + 4) * 3];
    // Loose bounds, because JPEG is lossy and the blue does not come back exactly. The sampled
    // pixel, column 4 of row 4, lies well inside its quadrant, away from blurred edges.
    EXPECT_GT(topLeft[2], 200);
    EXPECT_LT(topLeft[0], 60);
}

TEST(PictureBitmap, TransparencyIsWhite) {
    Picture picture{8, 4, true, std::vector<std::uint8_t>(8 * 4 * 4, 0)};
    for (int i = 0; i < 8 * 4; ++i) {
        if (i % 8 >= 4) {  // right half opaque black, left half fully transparent red
            picture.pixels[i * 4 + 3] = 255;
        } else {
            // Red under zero alpha: if the alpha were merely dropped, the first pixel would come
            // out red instead of white.
            picture.pixels[i * 4] = 255;
        }
    }
    const PictureBitmap bitmap(samples::pngFile(picture), 1024);
    ASSERT_EQ(bitmap.rgb.size(), 8u * 4 * 3);
    EXPECT_EQ(std::vector<std::uint8_t>(bitmap.rgb.begin(), bitmap.rgb.begin() + 3),
              (std::vector<std::uint8_t>{255, 255, 255}));
    // Bytes 15 to 17 are pixel 5 of the first row, in the opaque half that starts at pixel 4.
    EXPECT_EQ(std::vector<std::uint8_t>(bitmap.rgb.begin() + 15, bitmap.rgb.begin() + 18),
              (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(PictureBitmap, HeicDecodes) {
    const std::vector<std::uint8_t> heic = samples::heicFile(samples::quadrants(64, 48));
    // An empty result means the sample could not be encoded on this machine, which says nothing
    // about decoding, so the test is skipped and not failed.
    if (heic.empty()) GTEST_SKIP() << "this libheif has no HEVC encoder";
    // An edge of 32 halves the 64 by 48 picture to 32 by 24, so scaling is covered for this format
    // as well.
    const PictureBitmap bitmap(heic, 32);
    EXPECT_EQ(bitmap.width, 32);
    EXPECT_EQ(bitmap.height, 24);
}

}  // namespace
}  // namespace moravel::llm
