// The vision tower's input: aspect buckets, centred crops, the cut to 28 pixels, the patch
// order and normalisation, and the refusals.
#include "lance/qwen_vision_input.h"

#include <gtest/gtest.h>

#include "lance/lance_error.h"

namespace moravel::lance {
namespace {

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

std::vector<std::uint8_t> gray(int width, int height) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 128);
}

TEST(QwenVisionBuckets, PicturesAndTheirBuckets) {
    struct Case {
        int width, height;
        QwenVision::Bucket bucket;
        QwenVision::Crop crop;
        QwenVisionGrid grid;
    };
    const Case cases[] = {
        {1000, 1000, {672, 672, 1.0}, {0, 0, 1000, 1000}, {1, 48, 48}},
        // The same-area crop is the whole picture; cut to 756 × 560.
        {4032, 3024, {768, 576, 768.0 / 576}, {0, 0, 4032, 3024}, {1, 40, 54}},
        // Candidate 2 of 16 : 9 (ratio 1.78125) wins; cut to 896 × 504.
        {1920, 1080, {912, 512, 1.78125}, {0, 1, 1920, 1078}, {1, 36, 64}},
        {1080, 1920, {512, 912, 512.0 / 912}, {1, 0, 1078, 1920}, {1, 64, 36}},
        {3000, 1000, {1008, 432, 1008.0 / 432}, {333, 0, 2333, 1000}, {1, 30, 72}},
        // Small pictures are enlarged to the bucket.
        {640, 480, {768, 576, 768.0 / 576}, {0, 0, 640, 480}, {1, 40, 54}},
        {1, 3000, {512, 912, 512.0 / 912}, {0, 1499, 1, 2}, {1, 64, 36}},
        // The same-area crop fits: 99 columns, where keeping the height would give 98.
        {100, 42, {1008, 432, 1008.0 / 432}, {0, 0, 99, 42}, {1, 30, 72}},
        // With the ratio in single precision the same-area crop is the whole picture; in double
        // precision it would be 2896 columns.
        {2897, 2172, {768, 576, 768.0 / 576}, {0, 0, 2897, 2172}, {1, 40, 54}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const QwenVision::Bucket bucket =
            QwenVision::bucket(c.width, c.height, QwenVision::defaultResolution);
        EXPECT_EQ(bucket, c.bucket);
        EXPECT_EQ(QwenVision::crop(c.width, c.height, bucket.ratio), c.crop);
        const QwenVision::Prepared prepared =
            QwenVision::prepare(gray(c.width, c.height), c.width, c.height, QwenVision::defaultResolution);
        EXPECT_EQ(prepared.grid, c.grid);
        EXPECT_EQ(prepared.pixelValues.shape(), (mx::Shape{c.grid.h * c.grid.w, 1176}));
        EXPECT_EQ(prepared.pixelValues.dtype(), mx::float32);
    }
}

// A picture whose every byte tells where it came from: row · 7 + column · 3 + channel · 50.
std::vector<std::uint8_t> marked(int width, int height) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                out[(y * width + x) * 3 + c] = static_cast<std::uint8_t>(y * 7 + x * 3 + c * 50);
    return out;
}

float normalised(int value, int channel) {
    const float mean[] = {0.48145466f, 0.4578275f, 0.40821073f};
    const float deviation[] = {0.26862954f, 0.26130258f, 0.27577711f};
    return (static_cast<float>(value) / 255.0f - mean[channel]) / deviation[channel];
}

TEST(QwenVisionPatches, OrderCutAndNormalisation) {
    // 61 × 57: 5 columns and 1 row cut away, the cut starting at column 2 (2.5 to even) and row 0
    // (0.5 to even); 2 × 2 blocks of 28 × 28 pixels.
    const int width = 61, height = 57;
    const auto rgb = marked(width, height);
    const QwenVision::Patches p = QwenVision::patches(rgb, width, height);
    EXPECT_EQ(p.rows, 4);
    EXPECT_EQ(p.columns, 4);
    ASSERT_EQ(p.values.size(), 16u * 1176);
    struct Probe {
        int patch, channel, row, column;
        int pixelY, pixelX;
    };
    const Probe probes[] = {
        {0, 0, 0, 0, 0, 2},           // block (0, 0), top-left patch
        {1, 1, 2, 3, 2, 2 + 14 + 3},  // its right neighbour
        {2, 2, 13, 0, 14 + 13, 2},    // the patch below
        {4, 0, 5, 6, 5, 2 + 28 + 6},  // block (0, 1)
        {15, 2, 13, 13, 55, 2 + 55},  // the last patch's last pixel
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.patch);
        const float expected =
            normalised(rgb[(probe.pixelY * width + probe.pixelX) * 3 + probe.channel], probe.channel);
        const std::size_t at = probe.patch * 1176 + probe.channel * 392 + probe.row * 14 + probe.column;
        EXPECT_FLOAT_EQ(p.values[at], expected);
        // The second frame repeats the first.
        EXPECT_EQ(p.values[at + 196], p.values[at]);
    }
    for (std::size_t patch = 0; patch < 16; ++patch)
        for (int c = 0; c < 3; ++c)
            EXPECT_TRUE(std::equal(&p.values[patch * 1176 + c * 392], &p.values[patch * 1176 + c * 392 + 196],
                                   &p.values[patch * 1176 + c * 392 + 196]));
    EXPECT_FLOAT_EQ(normalised(0, 0), -1.7922625f);
    EXPECT_FLOAT_EQ(normalised(255, 2), 2.1458969f);
}

TEST(QwenVisionPrepare, Refusals) {
    struct Case {
        std::size_t bytes;
        int width, height, resolution;
        const char* text;
    };
    const Case cases[] = {
        {11, 2, 2, 672, "11 RGB bytes for a 2 x 2 picture"},
        {13, 2, 2, 672, "13 RGB bytes for a 2 x 2 picture"},
        {0, 0, 5, 672, "0 RGB bytes for a 0 x 5 picture"},
        {12, 2, 2, 27, "ViT resolution 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::uint8_t> rgb(c.bytes, 9);
        EXPECT_EQ(lanceError([&] { QwenVision::prepare(rgb, c.width, c.height, c.resolution); }),
                  LanceError::unsupported(c.text));
    }
    EXPECT_EQ(lanceError([&] { QwenVision::crop(1, 5, 100.0); }),
              LanceError::unsupported("a 1 x 5 picture is too thin for the 100 bucket"));
    EXPECT_EQ(lanceError([&] { QwenVision::crop(1, 1000, 1008.0 / 432); }),
              LanceError::unsupported("a 1 x 1000 picture is too thin for the 2.3333333333333335 bucket"));
}

}  // namespace
}  // namespace moravel::lance
