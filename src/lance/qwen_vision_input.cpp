/*
 * Turns an RGB picture into normalized pixel values and the patch grid that goes with them.
 * prepare drives the steps in order: bucket picks a target size near the picture's ratio, crop
 * finds a centred region of that ratio, the region is resized with bicubic weights, and patches
 * cuts the result into flattened patches. Target sides are multiples of 16 while patches works in
 * blocks of 28, so a few edge pixels can still be trimmed after the resize.
 */
#include "lance/qwen_vision_input.h"

#include <charconv>
#include <cmath>
#include <string>

#include "lance/lance_error.h"

namespace moravel::lance::QwenVision {
namespace {

constexpr int kPatch = 14;
constexpr int kBlock = 28;
constexpr int kValues = 3 * 2 * kPatch * kPatch;
constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kDeviation[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// Piecewise cubic kernel: 1 at distance 0, and 0 at 1 and from 2 on. Halfway between samples the
// four neighbours weigh -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1.
double cubic(double t) {
    constexpr double a = -0.5;
    t = std::abs(t);
    if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2) return (((t - 5) * t + 8) * t - 4) * a;
    return 0;
}

// The shortest decimal that reads back to the same double.
std::string shortest(double value) {
    char text[32];
    // to_chars writes no terminating zero, so the string is built from the returned end pointer.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Nearest multiple of 16; under the default rounding mode halves go to the even multiple, so 168
// gives 160 and 184 gives 192.
int at16(double value) {
    return 16 * static_cast<int>(std::rint(value / 16));
}

}  // namespace

Bucket bucket(int width, int height, int resolution) {
    const double area = static_cast<double>(resolution) * resolution;
    const double ratio = static_cast<double>(width) / height;
    Bucket best;
    double bestDistance = 0;
    for (const Ratio& r : buckets) {
        const double k = static_cast<double>(r.width) / r.height;
        // Two candidates per ratio: one rounds the width first and derives the height, the other
        // starts from the height. For 4:3 at resolution 512 both give 592 x 448.
        const int w1 = at16(std::sqrt(area * k));
        const int h1 = at16(w1 / k);
        const int h2 = at16(std::sqrt(area / k));
        const int w2 = at16(k * h2);
        const double off1 = std::abs(static_cast<double>(w1) / h1 - k);
        const double off2 = std::abs(static_cast<double>(w2) / h2 - k);
        // The candidate closer to the wanted ratio wins; on a tie, the one closer to the wanted
        // area.
        const bool second =
            off2 < off1 || (off2 == off1 && std::abs(static_cast<double>(w2) * h2 - area) <
                                                std::abs(static_cast<double>(w1) * h1 - area));
        Bucket size{second ? w2 : w1, second ? h2 : h1, 0};
        size.ratio = static_cast<double>(size.width) / size.height;
        const double distance = std::abs(ratio - size.ratio);
        // Width 0 marks that nothing is chosen yet. The strict comparison keeps the earlier bucket
        // on a tie.
        if (best.width == 0 || distance < bestDistance) {
            best = size;
            bestDistance = distance;
        }
    }
    return best;
}

Crop crop(int width, int height, double ratio) {
    const float single = std::exp(std::log(static_cast<float>(ratio)));
    const double pixels = static_cast<double>(width) * height;
    double cropWidth = std::rint(std::sqrt(pixels * single));
    double cropHeight = std::rint(std::sqrt(pixels / single));
    // A region with the picture's full area fits only if the ratios nearly agree. Otherwise one
    // side stays whole and the other shrinks: 1000 x 500 at ratio 592/448 becomes 661 x 500, with
    // left 169.
    if (!(cropWidth >= 1 && cropHeight >= 1 && cropWidth <= width && cropHeight <= height)) {
        const double own = static_cast<double>(width) / height;
        cropWidth = width;
        cropHeight = height;
        if (own < ratio)
            cropHeight = std::rint(width / ratio);
        else if (own > ratio)
            cropWidth = std::rint(ratio * height);
    }
    // Rounding can bring a side to zero: a 1 x 1 picture at ratio 3 gets height rint(1/3) = 0.
    if (!(cropWidth >= 1 && cropHeight >= 1))
        throw LanceError::unsupported("a " + std::to_string(width) + " x " + std::to_string(height) +
                                      " picture is too thin for the " + shortest(ratio) + " bucket");
    Crop c;
    c.width = static_cast<int>(cropWidth);
    c.height = static_cast<int>(cropHeight);
    c.top = (height - c.height) / 2;
    c.left = (width - c.width) / 2;
    return c;
}

ResampleWeights bicubicWeights(int inputSize, int outputSize) {
    // 2.0 is the distance from which cubic is zero.
    return detail::resampleWeights(inputSize, outputSize, 2.0, cubic);
}

Patches patches(std::span<const std::uint8_t> rgb, int width, int height) {
    // Only whole blocks are kept, centred. A 592 x 448 picture keeps 588 x 448 with left 2, giving
    // 32 rows and 42 columns of patches.
    const int keptWidth = width - width % kBlock, keptHeight = height - height % kBlock;
    const int left = static_cast<int>(std::rint((width % kBlock) / 2.0));
    const int top = static_cast<int>(std::rint((height % kBlock) / 2.0));
    float table[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            table[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kDeviation[c];

    Patches out;
    out.rows = keptHeight / kPatch;
    out.columns = keptWidth / kPatch;
    out.values.resize(static_cast<std::size_t>(out.rows) * out.columns * kValues);
    float* patch = out.values.data();
    // Patches are emitted block by block, four at a time, not in plain raster order, so the 2 x 2
    // neighbours of a block are consecutive rows of the output.
    for (int i = 0; i < keptHeight / kBlock; ++i)
        for (int j = 0; j < keptWidth / kBlock; ++j)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b, patch += kValues) {
                    const int y0 = top + kBlock * i + kPatch * a, x0 = left + kBlock * j + kPatch * b;
                    for (int row = 0; row < kPatch; ++row) {
                        const std::uint8_t* pixel =
                            &rgb[(static_cast<std::size_t>(y0 + row) * width + x0) * 3];
                        for (int column = 0; column < kPatch; ++column)
                            for (int c = 0; c < 3; ++c) {
                                // Values are stored channel first, then frame, row and column: 196
                                // is one 14 x 14 frame, 392 both frames of a channel.
                                const float value = table[c][pixel[3 * column + c]];
                                // Two equal frames.
                                patch[c * 392 + row * kPatch + column] = value;
                                patch[c * 392 + 196 + row * kPatch + column] = value;
                            }
                    }
                }
    return out;
}

mx::array pixelValues(const Patches& patches) {
    return mx::array(patches.values.begin(), {patches.rows * patches.columns, kValues}, mx::float32);
}

Prepared prepare(std::span<const std::uint8_t> rgb, int width, int height, int resolution) {
    if (width < 1 || height < 1 || rgb.size() != static_cast<std::size_t>(width) * height * 3)
        throw LanceError::unsupported(std::to_string(rgb.size()) + " RGB bytes for a " +
                                      std::to_string(width) + " x " + std::to_string(height) + " picture");
    if (resolution < kBlock) throw LanceError::unsupported("ViT resolution " + std::to_string(resolution));
    const Bucket size = bucket(width, height, resolution);
    const Crop region = crop(width, height, size.ratio);
    // The region is copied into its own tightly packed buffer, whose row length is region.width
    // instead of width.
    std::vector<std::uint8_t> cropped(static_cast<std::size_t>(region.width) * region.height * 3);
    for (int y = 0; y < region.height; ++y) {
        const auto from = rgb.begin() + (static_cast<std::size_t>(region.top + y) * width + region.left) * 3;
        std::copy(from, from + static_cast<std::size_t>(region.width) * 3,
                  cropped.begin() + static_cast<std::size_t>(y) * region.width * 3);
    }
    const std::vector<std::uint8_t> resized = detail::resampleRGB(
        cropped, region.width, region.height, size.width, size.height, false, bicubicWeights);
    const Patches cut = patches(resized, size.width, size.height);
    // The grid has one frame because both equal frames lie inside the same patch.
    return {pixelValues(cut), {1, cut.rows, cut.columns}};
}

}  // namespace moravel::lance::QwenVision
