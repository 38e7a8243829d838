/*
 * Resizes a picture one axis at a time, with integer weights computed once per axis and used for
 * every row or column. The weight builder turns a kernel into a window of input pixels and
 * normalised weights for each output position; the two passes sum pixels with them, and
 * resampleRGB picks the passes and their order. Each pass rounds to 8 bits, so swapping the order
 * can change the result.
 */
#include "lance/picture_resampling.h"

#include <algorithm>
#include <cmath>

namespace moravel::lance::detail {
namespace {

// A full pixel times a weight of 1 is 255 · 2²², about half the int32 range, which leaves room for
// sums that overshoot.
constexpr int kPrecisionBits = 22;

// The shift rounds down, so callers start their sums at one half. Negative kernel weights can push
// a sum below 0 or above 255, hence the clamp.
std::uint8_t clip8(std::int32_t sum) {
    const std::int32_t v = sum >> kPrecisionBits;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Output columns of rows [0, rows) of a picture `width` wide.
std::vector<std::uint8_t> horizontalPass(const std::uint8_t* rgb, int width, int rows,
                                         const ResampleWeights& w) {
    const int outWidth = static_cast<int>(w.first.size());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * rows * 3);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = rgb + static_cast<std::size_t>(y) * width * 3;
        std::uint8_t* target = out.data() + static_cast<std::size_t>(y) * outWidth * 3;
        for (int x = 0; x < outWidth; ++x) {
            const std::int32_t* k = &w.weights[static_cast<std::size_t>(x) * w.slots];
            const std::uint8_t* in = row + static_cast<std::size_t>(w.first[x]) * 3;
            // This is 0.5 in fixed point: a weighted sum of 10.5 becomes 11 after the shift in
            // clip8.
            std::int32_t r = 1 << (kPrecisionBits - 1), g = r, b = r;
            for (int j = 0; j < w.taps[x]; ++j) {
                r += in[3 * j] * k[j];
                g += in[3 * j + 1] * k[j];
                b += in[3 * j + 2] * k[j];
            }
            target[3 * x] = clip8(r);
            target[3 * x + 1] = clip8(g);
            target[3 * x + 2] = clip8(b);
        }
    }
    return out;
}

// Output rows of a picture `width` wide whose row `shift` is stored first.
std::vector<std::uint8_t> verticalPass(const std::uint8_t* rgb, int width, int shift,
                                       const ResampleWeights& w) {
    const int outHeight = static_cast<int>(w.first.size());
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> out(stride * outHeight);
    // Whole rows are accumulated tap by tap, so memory is read in order instead of column by
    // column.
    std::vector<std::int32_t> sums(stride);
    for (int y = 0; y < outHeight; ++y) {
        std::fill(sums.begin(), sums.end(), 1 << (kPrecisionBits - 1));
        const std::int32_t* k = &w.weights[static_cast<std::size_t>(y) * w.slots];
        for (int j = 0; j < w.taps[y]; ++j) {
            // Window positions count from the top of the full picture, so shift turns them into
            // rows of the stored part.
            const std::uint8_t* row = rgb + static_cast<std::size_t>(w.first[y] + j - shift) * stride;
            const std::int32_t weight = k[j];
            for (std::size_t i = 0; i < stride; ++i) sums[i] += row[i] * weight;
        }
        std::uint8_t* target = out.data() + static_cast<std::size_t>(y) * stride;
        for (std::size_t i = 0; i < stride; ++i) target[i] = clip8(sums[i]);
    }
    return out;
}

}  // namespace

ResampleWeights resampleWeights(int inputSize, int outputSize, double support,
                                const std::function<double(double)>& kernel) {
    const double scale = static_cast<double>(inputSize) / outputSize;
    // Shrinking widens the kernel so that every input pixel in reach counts; enlarging keeps it at
    // its own support, never narrower.
    const double filterScale = std::max(scale, 1.0);
    const double radius = support * filterScale;
    ResampleWeights w;
    w.slots = 2 * static_cast<int>(std::ceil(radius)) + 1;
    w.first.resize(outputSize);
    w.taps.resize(outputSize);
    w.weights.assign(static_cast<std::size_t>(outputSize) * w.slots, 0);
    std::vector<double> k(w.slots);
    for (int i = 0; i < outputSize; ++i) {
        const double centre = scale * (i + 0.5);
        // The window takes pixels whose centres lie near the output centre, cut off at the
        // picture's edges. For 8 to 4 with support 2, scale is 2 and radius 4; output 2 has its
        // centre at 5, giving first = 1, end = 8 and 7 taps.
        const int first = std::max(static_cast<int>(centre - radius + 0.5), 0);
        const int end = std::min(static_cast<int>(centre + radius + 0.5), inputSize);
        const int taps = std::min(end - first, w.slots);
        double sum = 0;
        for (int j = 0; j < taps; ++j) sum += k[j] = kernel((j + first - centre + 0.5) / filterScale);
        for (int j = 0; j < taps; ++j) {
            // Dividing by the sum makes the weights add up to about 1, also where an edge has cut
            // the window, so flat colour keeps its level. A zero sum leaves the raw values.
            const double value = sum != 0 ? k[j] / sum : k[j];
            w.weights[static_cast<std::size_t>(i) * w.slots + j] =
                static_cast<std::int32_t>(std::lround(value * (1 << kPrecisionBits)));
        }
        w.first[i] = first;
        w.taps[i] = taps;
    }
    return w;
}

std::vector<std::uint8_t> resampleRGB(std::span<const std::uint8_t> rgb, int width, int height,
                                      int targetWidth, int targetHeight, bool verticalFirst,
                                      const std::function<ResampleWeights(int, int)>& weights) {
    const bool widthChanges = targetWidth != width, heightChanges = targetHeight != height;
    if (!widthChanges && !heightChanges) return {rgb.begin(), rgb.end()};
    if (verticalFirst) {
        // The vertical pass has already set the height, so the horizontal one runs over
        // targetHeight rows.
        std::vector<std::uint8_t> rows = verticalPass(rgb.data(), width, 0, weights(height, targetHeight));
        if (!widthChanges) return rows;
        return horizontalPass(rows.data(), width, targetHeight, weights(width, targetWidth));
    }
    if (!widthChanges) return verticalPass(rgb.data(), width, 0, weights(height, targetHeight));
    const ResampleWeights across = weights(width, targetWidth);
    if (!heightChanges) return horizontalPass(rgb.data(), width, height, across);
    const ResampleWeights down = weights(height, targetHeight);
    // Window starts and ends never decrease from one output row to the next, so the first and last
    // windows bound the source rows needed. The same firstRow must go to verticalPass as its
    // shift, since the intermediate picture begins at that row.
    const int firstRow = down.first.front();
    const int endRow = down.first.back() + down.taps.back();
    const std::vector<std::uint8_t> rows = horizontalPass(
        rgb.data() + static_cast<std::size_t>(firstRow) * width * 3, width, endRow - firstRow, across);
    return verticalPass(rows.data(), targetWidth, firstRow, down);
}

}  // namespace moravel::lance::detail
