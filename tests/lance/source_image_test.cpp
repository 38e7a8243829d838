// Source pictures: drawing into RGB, reading files upright and capped, the Lanczos-3 resize
// (against Pillow's, fixture of tests/lance/reference) and the autoencoder's float array.
#include "lance/source_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../nn/nn_test_support.h"
#include "lance/lance_error.h"
#include "lance/qwen_vision_input.h"
#include "platform/picture_samples.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using ::moravel::testing::TempDir;
namespace samples = platform::testing;

// Runs f and hands back the LanceError it throws, so a test can compare the error or its text. An
// exception of another type passes through to gtest. When nothing is thrown the failure is
// recorded without stopping the test, and an error is still returned because the signature needs
// one.
template <class F>
LanceError lanceError(F&& f) {
    try {
        f();
    } catch (const LanceError& e) {
        return e;
    }
    ADD_FAILURE() << "no LanceError";
    return LanceError::unsupported("");
}

std::vector<std::uint8_t> bytesOf(const mx::array& a) {
    // The raw pointer below ignores strides, so a sliced or transposed view would be read in the
    // wrong order without this row-major copy. mlx is also lazy: data() may be read only after
    // eval.
    const mx::array c = mx::contiguous(a);
    mx::eval(c);
    return {c.data<std::uint8_t>(), c.data<std::uint8_t>() + c.size()};
}

::testing::AssertionResult sameBytes(const std::vector<std::uint8_t>& actual,
                                     const std::vector<std::uint8_t>& expected) {
    // Sizes are compared first because the loop indexes both vectors by the length of actual.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size();
    std::size_t differing = 0, first = 0;
    // Walks from the end so that first is left at the lowest differing index: with differences at
    // 9 and 2 it is set to 9, then to 2.
    for (std::size_t i = actual.size(); i-- > 0;)
        if (actual[i] != expected[i]) ++differing, first = i;
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " bytes differ, the first at " << first << ": "
                                         << int(actual[first]) << " vs " << int(expected[first]);
}

// A seeded noise picture.
std::vector<std::uint8_t> noise(int width, int height, std::uint32_t seed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    for (auto& b : out) {
        // A linear congruential step; unsigned overflow wraps modulo 2^32, so one seed gives the
        // same picture on every platform.
        seed = seed * 1664525u + 1013904223u;
        // The high byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

TEST(SourceImageResize, MatchesPillowsConvolutionResize) {
    const auto [arrays, metadata] =
        mx::load_safetensors(std::string(MORAVEL_LANCE_FIXTURES) + "/resize_reference.safetensors");
    const std::vector<std::uint8_t> picture = bytesOf(arrays.at("input.picture"));
    const int width = 61, height = 47;
    ASSERT_EQ(picture.size(), static_cast<std::size_t>(width * height * 3));
    // The fixture lists its target sizes as JSON pairs of width and height in the metadata. The
    // "WxH" name built from each pair is also the key of the expected arrays, so at() throws if
    // the two disagree.
    for (const auto& size : nlohmann::json::parse(metadata.at("sizes"))) {
        const int w = size[0], h = size[1];
        const std::string name = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(name);
        EXPECT_TRUE(sameBytes(SourceImage::resize(picture, width, height, w, h),
                              bytesOf(arrays.at("output.lanczos." + name))));
        // The bicubic check passes its weight function straight to the resampler, on the same
        // picture and sizes.
        EXPECT_TRUE(
            sameBytes(detail::resampleRGB(picture, width, height, w, h, false, QwenVision::bicubicWeights),
                      bytesOf(arrays.at("output.bicubic." + name))));
    }
}

TEST(SourceImageResize, SameSizeGivesTheBytesBack) {
    const auto picture = noise(5, 4, 1);
    EXPECT_EQ(SourceImage::resize(picture, 5, 4, 5, 4), picture);
}

TEST(SourceImageResize, OnlyVeryTallPicturesThatGetShorterGoDownFirst) {
    const auto down = [](const std::vector<std::uint8_t>& rgb, int w, int h, int tw, int th) {
        return SourceImage::resize(rgb, w, h, tw, th);
    };
    // One direction at a time is one pass, so composing them gives either order.
    const auto verticalThenHorizontal = [&](const std::vector<std::uint8_t>& rgb, int w, int h, int tw,
                                            int th) { return down(down(rgb, w, h, w, th), w, th, tw, th); };
    // For 3x301 to 2x40 this goes through 2x301, the other order through 3x40. Each step returns
    // whole bytes, so the rounding in between makes the two results differ.
    const auto horizontalThenVertical = [&](const std::vector<std::uint8_t>& rgb, int w, int h, int tw,
                                            int th) { return down(down(rgb, w, h, tw, h), tw, h, tw, th); };
    struct Case {
        int width, height, targetWidth, targetHeight;
        bool verticalFirst;
    };
    const Case cases[] = {
        {3, 301, 2, 40, true},    // more than 100 times taller, getting shorter
        {3, 300, 2, 40, false},   // exactly 100 times taller
        {3, 301, 2, 400, false},  // getting taller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " → " + std::to_string(c.targetHeight));
        const auto picture = noise(c.width, c.height, 7);
        const auto vertical =
            verticalThenHorizontal(picture, c.width, c.height, c.targetWidth, c.targetHeight);
        const auto horizontal =
            horizontalThenVertical(picture, c.width, c.height, c.targetWidth, c.targetHeight);
        // If both orders gave the same bytes, the check below would pass whichever one resize
        // took.
        ASSERT_NE(vertical, horizontal) << "the orders must differ on this picture";
        EXPECT_EQ(down(picture, c.width, c.height, c.targetWidth, c.targetHeight),
                  c.verticalFirst ? vertical : horizontal);
    }
}

TEST(SourceImageResize, WeightSlots) {
    // 2·⌈support⌉ + 1 slots: Lanczos support 3 × the scale when shrinking, bicubic 2 ×.
    EXPECT_EQ(SourceImage::lanczosWeights(8, 16).slots, 7);
    // The scale is 10 / 4 = 2.5, so the support is 7.5, rounded up to 8, giving 17 slots.
    // Enlarging 8 to 16 keeps the support at 3, hence 7.
    EXPECT_EQ(SourceImage::lanczosWeights(10, 4).slots, 17);
    EXPECT_EQ(QwenVision::bicubicWeights(10, 4).slots, 11);
    const ResampleWeights w = SourceImage::lanczosWeights(10, 4);
    // Output 3 is centred at 3.5 × 2.5 = 8.75 and reaches 7.5 to each side, so it starts at input
    // 1 and is cut at 10, leaving 9 taps. Output 0, centred at 1.25, is cut at 0 and ends after
    // input 8.
    EXPECT_EQ(w.first, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(w.taps, (std::vector<int>{9, 10, 10, 9}));
    for (int i = 0; i < 4; ++i) {
        std::int64_t sum = 0;
        // Each output owns a row of w.slots weights. The sum runs over the whole row, so slots
        // beyond the taps must add nothing noticeable.
        for (int j = 0; j < w.slots; ++j) sum += w.weights[i * w.slots + j];
        // Weights are fixed point with 1 << 22 as one. Rounding up to 10 taps to the nearest
        // integer can shift the sum by at most 5, inside the tolerance of 8.
        EXPECT_NEAR(sum, 1 << 22, 8) << i;
    }
}

TEST(SourceImagePixelArray, ScalesBytesToPlusMinusOne) {
    // 51 / 127.5 − 1 = −0.6 and 204 / 127.5 − 1 = 0.6; 127 and 128 fall just either side of zero.
    const std::vector<std::uint8_t> rgb{0, 255, 51, 204, 127, 128};
    const mx::array a = SourceImage::pixelArray(rgb, 2, 1);
    // The last three axes are height, width and channels; a 2x1 picture shows up a swap of width
    // and height.
    EXPECT_EQ(a.shape(), (mx::Shape{1, 1, 1, 2, 3}));
    EXPECT_EQ(a.dtype(), mx::float32);
    EXPECT_TRUE(nn::testing::closeTo(nn::testing::doubles(a),
                                     {-1.0, 1.0, -0.6, 0.6, 127 / 127.5 - 1, 128 / 127.5 - 1}, {1e-7, 0}));
}

TEST(SourceImageRGB, DrawsPicturesIntoRGB) {
    platform::Picture rgb{2, 1, false, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(SourceImage::rgbPixels(rgb), (SourceImage::RGBPixels{{1, 2, 3, 4, 5, 6}, 2, 1}));
    // Alpha is drawn over the cleared bitmap.
    platform::Picture rgba{2, 1, true, {200, 100, 50, 255, 200, 100, 50, 0}};
    // The opaque pixel keeps its colour, while the one with alpha 0 leaves the black of the
    // cleared bitmap and not its own 200, 100, 50.
    EXPECT_EQ(SourceImage::rgbPixels(rgba).bytes, (std::vector<std::uint8_t>{200, 100, 50, 0, 0, 0}));
    EXPECT_TRUE(SourceImage::rgbPixels(platform::Picture{}).bytes.empty());
    // A 3x2 RGB picture needs 18 bytes and this one has 3, which must raise an error, unlike the
    // empty picture above.
    platform::Picture broken{3, 2, false, {1, 2, 3}};
    EXPECT_EQ(lanceError([&] { SourceImage::rgbPixels(broken); }).description(),
              "Unsupported request: cannot draw a 3x2 picture.");
}

TEST(SourceImageFile, RefusesMissingAndUndecodableFiles) {
    TempDir dir;
    // The error carries the bare file name, not the path of the temporary folder.
    EXPECT_EQ(lanceError([&] { SourceImage::loadFile(dir / "gone.jpg"); }),
              LanceError::missingFile("gone.jpg"));
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
    // closed before loadFile opens it.
    std::ofstream(dir / "notes.jpg") << "not a picture";
    EXPECT_EQ(lanceError([&] { SourceImage::loadFile(dir / "notes.jpg"); }),
              LanceError::unsupported("cannot decode the picture notes.jpg"));
}

TEST(SourceImageFile, ATurnedPhotoComesOutUprightAndCapped) {
    // Stored 4000 × 6000 with EXIF orientation 6 (turn clockwise to view): a 6000 × 4000 photo.
    const auto jpeg = samples::jpegFile(samples::quadrants(4000, 6000), 6);
    TempDir dir;
    std::ofstream(dir / "photo.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    const SourceImage::RGBPixels p = SourceImage::loadFile(dir / "photo.jpg");
    // The longer side is capped at 2048, and the other follows: 4000 × 2048 / 6000 = 1365.3,
    // giving 1365.
    EXPECT_EQ(p.width, 2048);
    EXPECT_EQ(p.height, 1365);
    ASSERT_EQ(p.bytes.size(), static_cast<std::size_t>(p.width) * p.height * 3);
    // Stored red top-left, green top-right, blue bottom-left, white bottom-right; turned: blue,
    // red on top, white, green below.
    struct Probe {
        int x, y;
        std::array<int, 3> rgb;
    };
    // One point well inside each quadrant, away from the seams near x = 1024 and y = 682 where
    // scaling and JPEG mix the colours.
    const Probe probes[] = {{300, 300, {0, 0, 255}},
                            {1700, 300, {255, 0, 0}},
                            {300, 1000, {255, 255, 255}},
                            {1700, 1000, {0, 255, 0}}};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(std::to_string(probe.x) + ", " + std::to_string(probe.y));
        // Rows are packed without padding, three bytes a pixel; the tolerance of 8 leaves room for
        // JPEG loss.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p.bytes[(static_cast<std::size_t>(probe.y) * p.width + probe.x) * 3 + c],
                        probe.rgb[c], 8);
    }
}

}  // namespace
}  // namespace moravel::lance
