/*
 * Turns a decoded picture into the normalised square tensor that the vision model takes. The
 * picture is checked, flattened to three channels, resampled so that its shorter side fits,
 * cropped at the middle and normalised per channel. Resampling works in fixed point: taps
 * precomputes the weights for one axis, and the two passes apply them to rows and then to columns,
 * with clip8 bringing each sum back to a byte.
 */
#include "clip/clip_pixels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/rgb8_picture.h"

namespace moravel::clip {
namespace {

// This makes 22 fraction bits: a weight of 1.0 is stored as 4194304, which leaves room in 32 bits
// for the sign and for weights somewhat above 1.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kDeviation[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// The kernel is 1 at 0, reaches 0 at 1 and dips below 0 between 1 and 2: at 1.5 it gives -0.0625.
// Because of these negative weights a sum can leave the byte range, so clip8 has to clamp.
double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// For each output position: the first input index and the fixed-point weights of its taps.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;  // `stride` per output position
    int stride = 0;
};

// Shrinking stretches the kernel by the scale so that all inputs under an output pixel count;
// enlarging keeps its width of 2 on each side. Going from 4 to 2 gives scale 2, support 4 and
// stride 9; output 0 has its centre at 1.0 and takes inputs 0 to 3, the taps before the edge being
// cut off.
Taps taps(int inSize, int outSize) {
    const double scale = static_cast<double>(inSize) / outSize;
    const double filterScale = std::max(scale, 1.0);
    const double support = 2.0 * filterScale;
    Taps t;
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(outSize);
    t.count.resize(outSize);
    t.weights.assign(static_cast<std::size_t>(outSize) * t.stride, 0);
    std::vector<double> k(t.stride);
    for (int x = 0; x < outSize; ++x) {
        const double center = (x + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), inSize);
        const int n = std::min(hi - lo, t.stride);
        double total = 0;
        for (int i = 0; i < n; ++i) {
            k[i] = bicubic((i + lo - center + 0.5) / filterScale);
            total += k[i];
        }
        for (int i = 0; i < n; ++i) {
            // Dividing by the total makes the weights add up to 1 even where the edge cut some
            // taps off, so flat areas keep their brightness at the border.
            const double w = total != 0 ? k[i] / total : 0;
            const double fixed = w * (1 << kPrecisionBits);
            // The cast truncates toward zero, so half a unit is added away from zero to round to
            // the nearest.
            t.weights[static_cast<std::size_t>(x) * t.stride + i] =
                static_cast<std::int32_t>(fixed < 0 ? fixed - 0.5 : fixed + 0.5);
        }
        t.first[x] = lo;
        t.count[x] = n;
    }
    return t;
}

std::uint8_t clip8(std::int64_t value) {
    value >>= kPrecisionBits;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace

std::vector<std::uint8_t> resampleBicubic(const std::vector<std::uint8_t>& rgb, int width, int height,
                                          int outWidth, int outHeight) {
    // Rows first, then columns, rounding to bytes in between, as the imaging library does.
    const Taps across = taps(width, outWidth);
    std::vector<std::uint8_t> wide(static_cast<std::size_t>(outWidth) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < outWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                // Starts at one half in fixed point, so that the shift in clip8 rounds to the
                // nearest instead of down.
                std::int64_t sum = 1 << (kPrecisionBits - 1);
                const std::int32_t* w = &across.weights[static_cast<std::size_t>(x) * across.stride];
                for (int i = 0; i < across.count[x]; ++i)
                    sum += static_cast<std::int64_t>(
                               rgb[(static_cast<std::size_t>(y) * width + across.first[x] + i) * 3 + c]) *
                           w[i];
                wide[(static_cast<std::size_t>(y) * outWidth + x) * 3 + c] = clip8(sum);
            }
    const Taps down = taps(height, outHeight);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * outHeight * 3);
    for (int y = 0; y < outHeight; ++y) {
        const std::int32_t* w = &down.weights[static_cast<std::size_t>(y) * down.stride];
        for (int x = 0; x < outWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                std::int64_t sum = 1 << (kPrecisionBits - 1);
                for (int i = 0; i < down.count[y]; ++i)
                    sum += static_cast<std::int64_t>(
                               wide[(static_cast<std::size_t>(down.first[y] + i) * outWidth + x) * 3 + c]) *
                           w[i];
                out[(static_cast<std::size_t>(y) * outWidth + x) * 3 + c] = clip8(sum);
            }
    }
    return out;
}

mlx::core::array clipPixels(const platform::Picture& picture, int side) {
    if (side <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() !=
            static_cast<std::size_t>(picture.width) * picture.height * picture.channels())
        throw std::invalid_argument("clipPixels: an empty or malformed picture");
    // The code below steps through the pixels three bytes at a time, so alpha must be gone by
    // here.
    const platform::Picture rgb = picture.hasAlpha ? platform::flattenedOnWhite(picture) : picture;
    // The shorter side becomes `side`; the longer keeps the ratio, rounded down.
    const bool wide = rgb.width >= rgb.height;
    const int shorter = wide ? rgb.height : rgb.width;
    const int longer = wide ? rgb.width : rgb.height;
    // The product is taken in 64 bits to avoid overflow. A 640 × 480 picture with side 224 gives
    // 224 · 640 / 480 = 298, and the crop then starts at left = (298 - 224) / 2 = 37.
    const int scaledLonger =
        std::max(side, static_cast<int>(static_cast<std::int64_t>(side) * longer / shorter));
    const int outWidth = wide ? scaledLonger : side;
    const int outHeight = wide ? side : scaledLonger;
    // At an unchanged size the filter would put weight 1 on the pixel itself and 0 on its
    // neighbours, so skipping it gives the same bytes.
    const std::vector<std::uint8_t> scaled =
        (outWidth == rgb.width && outHeight == rgb.height)
            ? rgb.pixels
            : resampleBicubic(rgb.pixels, rgb.width, rgb.height, outWidth, outHeight);
    const int top = (outHeight - side) / 2;
    const int left = (outWidth - side) / 2;
    std::vector<float> values(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v =
                    scaled[(static_cast<std::size_t>(y + top) * outWidth + x + left) * 3 + c] / 255.0f;
                // In the first channel a byte of 0 becomes about -1.79 and a byte of 255 about
                // 1.93.
                values[(static_cast<std::size_t>(y) * side + x) * 3 + c] = (v - kMean[c]) / kDeviation[c];
            }
    return mlx::core::array(values.begin(), {1, side, side, 3}, mlx::core::float32);
}

}  // namespace moravel::clip
