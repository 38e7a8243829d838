/*
 * Turns a still picture into a short looping video by estimating its depth and redrawing it for
 * each frame as seen from a slowly moving camera. The render method reads the stored size, plans
 * the video, decodes the picture at about that size, runs the depth model and conditions its map,
 * then warps one frame after another into a video sink. Each warp splits the output into rows; a
 * row first solves where in the picture its pixels come from, then blends the colours found there.
 * Both steps use AVX2 for groups of eight pixels where the processor allows it and plain code for
 * the rest, so the two versions must keep the same arithmetic.
 */
#include "video/living_photo_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "nn/row_threads.h"
#include "platform/picture_codec.h"
#include "runtime/cancellation.h"
#include "video/depth_anything.h"

namespace moravel::video {
namespace {

using Case = LivingPhotoFailure::Case;
namespace fs = std::filesystem;

// Only exportFailed puts the reason into its text; the other cases have fixed wording, and their
// reason survives only in detail_.
std::string failureText(Case c, const std::string& reason) {
    switch (c) {
        case Case::exportFailed:
            return media::LivingPhotoRenderer::exportFailedPrefix + reason;
        case Case::unreadablePicture:
            return media::LivingPhotoRenderer::unreadablePictureText;
        case Case::pictureTooSmall:
            return media::LivingPhotoRenderer::pictureTooSmallText;
        case Case::depthUnavailable:
            return media::LivingPhotoRenderer::depthUnavailableText;
        case Case::gpuUnavailable:
            return media::LivingPhotoRenderer::gpuUnavailableText;
    }
    return {};
}

// Seconds on the steady clock, so a change of the system time cannot distort a duration. Only
// differences between two calls mean anything.
double uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* codecName(LivingPhotoRenderer::Codec codec) {
    return codec == LivingPhotoRenderer::Codec::hevc ? "hevc" : "h264";
}

// Linear filtering with normalised coordinates and clamp-to-edge addressing: the texel grid is
// centred on half-integers and samples beyond the edge repeat it.
struct Tap {
    // The two neighbouring texels after clamping; beyond an edge both are the edge texel, which
    // makes the fraction irrelevant.
    int i0, i1;
    float f;
};

// With size 4, u = 0.5 gives x = 1.5, so texels 1 and 2 are mixed half and half. With u = 0, x is
// -0.5 and both indices clamp to 0.
inline Tap tap(float u, int size) {
    const float x = u * static_cast<float>(size) - 0.5f;
    const float x0 = std::floor(x);
    // The clamp comes before use as an index because converting a float outside the range of int
    // is undefined. The limits -1 and size are just far enough out for both indices to land on the
    // edge.
    const int i = static_cast<int>(std::clamp(x0, -1.0f, static_cast<float>(size)));
    return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), x - x0};
}

// Blends along x on two rows, then between the rows along y. The map needs at least one value,
// since the index limits are size - 1.
inline float sampleDepth(const DepthMap& depth, float u, float v) {
    const Tap tx = tap(u, depth.width), ty = tap(v, depth.height);
    const float* row0 = depth.values.data() + static_cast<std::size_t>(ty.i0) * depth.width;
    const float* row1 = depth.values.data() + static_cast<std::size_t>(ty.i1) * depth.width;
    const float top = row0[tx.i0] + (row0[tx.i1] - row0[tx.i0]) * tx.f;
    const float bottom = row1[tx.i0] + (row1[tx.i1] - row1[tx.i0]) * tx.f;
    return top + (bottom - top) * ty.f;
}

// What the row workers share. The pointers are borrowed, so their targets must outlive the work;
// output is the only one written to, and each worker touches only its own rows.
struct WarpRows {
    const RGBImage* picture;
    const DepthMap* depth;
    // The depth with its edge values repeated once around it, so that both taps of a sample
    // are in range without clamping: (width + 2) × (height + 2).
    const std::vector<float>* padded;
    // The picture as one 32-bit RGBX word a pixel, its edge repeated the same way.
    const std::vector<std::uint32_t>* paddedPicture;
    // Shifts are fractions of the picture's side per unit of depth away from focus; dolly adds a
    // shift that grows with the distance from the centre.
    float shiftX, shiftY, dolly, zoom;
    RGBImage* output;
};

// The depth that stays in place. Normalised depths run from 0 to 1, so the difference from it lies
// between -0.5 and 0.5 and near and far parts move in opposite directions.
constexpr float focus = 0.5f;
// A fixed number of rounds with no convergence test. The scalar and AVX2 versions share it, so
// pixels on either side of their boundary match.
constexpr int iterations = 8;

// The refinement of output pixels [from, to) of the row at centre-relative height cy: for each,
// the source position whose own depth displaces it onto the pixel.
void refineScalar(const WarpRows& w, float cy, int from, int to, float* qxs, float* qys) {
    const int width = w.output->width;
    const float inverseZoom = 1.0f / w.zoom;
    for (int x = from; x < to; ++x) {
        // Pixel centres relative to the middle of the row: with width 4, x = 0 gives 0.5 / 4 - 0.5
        // = -0.375.
        const float cx = (static_cast<float>(x) + 0.5f) / static_cast<float>(width) - 0.5f;
        // The first guess applies the zoom alone, as if the whole picture lay at the focus depth.
        float qx = 0.5f + cx * inverseZoom, qy = 0.5f + cy * inverseZoom;
        // The displacement depends on the depth at the very position being sought, so each round
        // samples at the last guess and solves again from cx and cy. With shiftX 0.03, no dolly,
        // zoom 1.03 and depth 1 throughout, the middle pixel gets ox = 0.015 and settles at 0.5 -
        // 0.015 / 1.03, about 0.4854.
        for (int k = 0; k < iterations; ++k) {
            const float d = sampleDepth(*w.depth, qx, qy) - focus;
            const float ox = (w.shiftX + w.dolly * (qx - 0.5f)) * d;
            const float oy = (w.shiftY + w.dolly * (qy - 0.5f)) * d;
            qx = 0.5f + (cx - ox) * inverseZoom;
            qy = 0.5f + (cy - oy) * inverseZoom;
        }
        qxs[x] = qx;
        qys[x] = qy;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same refinement eight pixels at a time; the pixels it leaves (at most 7) are the caller's.
__attribute__((target("avx2,fma"))) int refineAVX2(const WarpRows& w, float cy, float* qxs, float* qys) {
    // wp is the row stride of the padded map, two more than the depth map's width; using dw to
    // step between rows would slant the samples.
    const int width = w.output->width, dw = w.depth->width, dh = w.depth->height, wp = dw + 2;
    const float* padded = w.padded->data();
    const __m256 half = _mm256_set1_ps(0.5f), minus = _mm256_set1_ps(-1.0f);
    const __m256 inverseZoom = _mm256_set1_ps(1.0f / w.zoom), sx = _mm256_set1_ps(w.shiftX),
                 sy = _mm256_set1_ps(w.shiftY), dolly = _mm256_set1_ps(w.dolly), f = _mm256_set1_ps(focus);
    const __m256 fdw = _mm256_set1_ps(static_cast<float>(dw)), fdh = _mm256_set1_ps(static_cast<float>(dh));
    const __m256 maxX = _mm256_set1_ps(static_cast<float>(dw - 1)), maxY = _mm256_set1_ps(static_cast<float>(dh - 1));
    const __m256 fw = _mm256_set1_ps(static_cast<float>(width));
    const __m256i rowStep = _mm256_set1_epi32(wp), oneI = _mm256_set1_epi32(1);
    const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 ccy = _mm256_set1_ps(cy);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 cx = _mm256_sub_ps(
            _mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), lanes), half), fw), half);
        __m256 qx = _mm256_add_ps(half, _mm256_mul_ps(cx, inverseZoom));
        __m256 qy = _mm256_add_ps(half, _mm256_mul_ps(ccy, inverseZoom));
        for (int k = 0; k < iterations; ++k) {
            // Linear filtering, clamp to edge: positions beyond the edge take the edge value,
            // which the padding repeats, so both taps are always in the padded map.
            const __m256 fx = _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(qx, fdw), half), minus), maxX);
            // The limits -1 and size - 1 keep the first tap between the leading padding and the
            // last real value, so the second tap reaches the trailing padding at the furthest.
            const __m256 fy = _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(qy, fdh), half), minus), maxY);
            // Floored values are already whole, so the rounding conversion to integers below
            // cannot change them.
            const __m256 x0 = _mm256_floor_ps(fx), y0 = _mm256_floor_ps(fy);
            const __m256 tx = _mm256_sub_ps(fx, x0), ty = _mm256_sub_ps(fy, y0);
            // Adding one to each coordinate skips the padding. For a map 4 wide the stride is 6,
            // so x0 = -1, y0 = 0 becomes index 6, the left padding of the first real row.
            const __m256i index = _mm256_add_epi32(
                _mm256_mullo_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(y0), oneI), rowStep),
                _mm256_add_epi32(_mm256_cvtps_epi32(x0), oneI));
            // The four gathers fetch the corners of each sample: the pointer moved by one gives
            // the right neighbour, the index plus rowStep the row below. The scale 4 is the size
            // of a float in bytes.
            const __m256 v00 = _mm256_i32gather_ps(padded, index, 4);
            const __m256 v01 = _mm256_i32gather_ps(padded + 1, index, 4);
            const __m256 v10 = _mm256_i32gather_ps(padded, _mm256_add_epi32(index, rowStep), 4);
            const __m256 v11 = _mm256_i32gather_ps(padded + 1, _mm256_add_epi32(index, rowStep), 4);
            const __m256 top = _mm256_add_ps(v00, _mm256_mul_ps(_mm256_sub_ps(v01, v00), tx));
            const __m256 bottom = _mm256_add_ps(v10, _mm256_mul_ps(_mm256_sub_ps(v11, v10), tx));
            const __m256 d = _mm256_sub_ps(_mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ty)), f);
            const __m256 ox = _mm256_mul_ps(_mm256_add_ps(sx, _mm256_mul_ps(dolly, _mm256_sub_ps(qx, half))), d);
            const __m256 oy = _mm256_mul_ps(_mm256_add_ps(sy, _mm256_mul_ps(dolly, _mm256_sub_ps(qy, half))), d);
            qx = _mm256_add_ps(half, _mm256_mul_ps(_mm256_sub_ps(cx, ox), inverseZoom));
            qy = _mm256_add_ps(half, _mm256_mul_ps(_mm256_sub_ps(ccy, oy), inverseZoom));
        }
        // Unaligned stores, because a vector's storage need not start on a 32-byte boundary.
        _mm256_storeu_ps(qxs + x, qx);
        _mm256_storeu_ps(qys + x, qy);
    }
    // The first column not done, where the scalar loop goes on; for a width of 20 this is 16.
    return x;
}

// Takes one colour channel out of eight packed pixels: shift its byte to the bottom, mask off the
// rest, convert to float.
__attribute__((target("avx2,fma"))) inline __m256 channelOf(__m256i texels, __m128i shift, __m256i byte) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(texels, shift), byte));
}

// The picture's colours at the refined positions of pixels [0, n − n mod 8) of a row; the rest
// are the caller's.
__attribute__((target("avx2,fma"))) int colourAVX2(const WarpRows& w, const float* qxs, const float* qys,
                                                    std::uint8_t* out) {
    // The stride here follows the picture, not the depth map. The refined positions are
    // normalised, so the two may differ in size.
    const int width = w.output->width, pw = w.picture->width, ph = w.picture->height, wp = pw + 2;
    // The gather takes signed integers. The packed words use only their low 24 bits, so the sign
    // never comes into play.
    const auto* texels = reinterpret_cast<const int*>(w.paddedPicture->data());
    const __m256 half = _mm256_set1_ps(0.5f), minus = _mm256_set1_ps(-1.0f), zero = _mm256_setzero_ps(),
                 top255 = _mm256_set1_ps(255.0f);
    const __m256 fpw = _mm256_set1_ps(static_cast<float>(pw)), fph = _mm256_set1_ps(static_cast<float>(ph));
    const __m256 maxX = _mm256_set1_ps(static_cast<float>(pw - 1)), maxY = _mm256_set1_ps(static_cast<float>(ph - 1));
    const __m256i rowStep = _mm256_set1_epi32(wp), oneI = _mm256_set1_epi32(1), byte = _mm256_set1_epi32(0xFF);
    // The aligned store below requires this 32-byte alignment and would fault without it.
    alignas(32) std::uint32_t packed[8];
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 fx = _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(qxs + x), fpw), half), minus), maxX);
        const __m256 fy = _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(qys + x), fph), half), minus), maxY);
        const __m256 x0 = _mm256_floor_ps(fx), y0 = _mm256_floor_ps(fy);
        const __m256 tx = _mm256_sub_ps(fx, x0), ty = _mm256_sub_ps(fy, y0);
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(y0), oneI), rowStep),
                                               _mm256_add_epi32(_mm256_cvtps_epi32(x0), oneI));
        // One gather brings all three channels of a texel, so four gathers per group are enough
        // and the channel loop only unpacks.
        const __m256i g00 = _mm256_i32gather_epi32(texels, index, 4);
        const __m256i g01 = _mm256_i32gather_epi32(texels + 1, index, 4);
        const __m256i g10 = _mm256_i32gather_epi32(texels, _mm256_add_epi32(index, rowStep), 4);
        const __m256i g11 = _mm256_i32gather_epi32(texels + 1, _mm256_add_epi32(index, rowStep), 4);
        __m256i result = _mm256_setzero_si256();
        for (int c = 0; c < 3; ++c) {
            // Channel c starts at bit 8c, the layout paddedPicture writes, and the result is
            // packed the same way.
            const __m128i shift = _mm_cvtsi32_si128(8 * c);
            const __m256 a = channelOf(g00, shift, byte), b = channelOf(g01, shift, byte);
            const __m256 p = channelOf(g10, shift, byte), q = channelOf(g11, shift, byte);
            const __m256 upper = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), tx));
            const __m256 lower = _mm256_add_ps(p, _mm256_mul_ps(_mm256_sub_ps(q, p), tx));
            // The added half turns the later truncation into rounding: 99.6 becomes 100.1 and is
            // stored as 100.
            __m256 v = _mm256_add_ps(_mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), ty)), half);
            // Without this limit a value outside 0 to 255 would spill into the neighbouring
            // channel's bits when the result is combined.
            v = _mm256_min_ps(_mm256_max_ps(v, zero), top255);
            result = _mm256_or_si256(result, _mm256_sll_epi32(_mm256_cvttps_epi32(v), shift));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(packed), result);
        // The output has three bytes a pixel, so the eight words cannot be stored as they are;
        // each cast keeps the lowest byte.
        for (int k = 0; k < 8; ++k) {
            out[(x + k) * 3] = static_cast<std::uint8_t>(packed[k]);
            out[(x + k) * 3 + 1] = static_cast<std::uint8_t>(packed[k] >> 8);
            out[(x + k) * 3 + 2] = static_cast<std::uint8_t>(packed[k] >> 16);
        }
    }
    return x;
}

// Both warp and warpRows ask here. Their answers must agree: warp fills the packed picture only
// when this is true, and colourAVX2 reads it without checking.
bool hasAVX2() {
    return nn::hasAvx2Fma();
}
#endif

// Draws the rows [begin, end). Source positions for a whole row are found first, then colours. The
// position buffers belong to this call, so ranges can run side by side without locks.
void warpRows(const WarpRows& w, std::int64_t begin, std::int64_t end) {
    const int width = w.output->width, height = w.output->height;
    const RGBImage& picture = *w.picture;
    std::vector<float> qxs(static_cast<std::size_t>(width)), qys(static_cast<std::size_t>(width));
    for (std::int64_t y = begin; y < end; ++y) {
        const float cy = (static_cast<float>(y) + 0.5f) / static_cast<float>(height) - 0.5f;
        // Stays 0 when AVX2 is not available, and the scalar code then handles the full row.
        int done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (hasAVX2()) done = refineAVX2(w, cy, qxs.data(), qys.data());
#endif
        refineScalar(w, cy, done, width, qxs.data(), qys.data());
        std::uint8_t* out = w.output->pixels.data() + static_cast<std::size_t>(y) * width * 3;
        // The colour step counts its own finished pixels, so the count from the refinement must
        // not carry over.
        done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (hasAVX2()) done = colourAVX2(w, qxs.data(), qys.data(), out);
#endif
        // Reads the original bytes with clamped indices instead of the padded copy, which is empty
        // on processors without AVX2.
        for (int x = done; x < width; ++x) {
            const Tap tx = tap(qxs[x], picture.width), ty = tap(qys[x], picture.height);
            const std::uint8_t* r0 = picture.pixels.data() + static_cast<std::size_t>(ty.i0) * picture.width * 3;
            const std::uint8_t* r1 = picture.pixels.data() + static_cast<std::size_t>(ty.i1) * picture.width * 3;
            for (int c = 0; c < 3; ++c) {
                const float a = r0[tx.i0 * 3 + c], b = r0[tx.i1 * 3 + c];
                const float p = r1[tx.i0 * 3 + c], q = r1[tx.i1 * 3 + c];
                const float top = a + (b - a) * tx.f, bottom = p + (q - p) * tx.f;
                out[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(top + (bottom - top) * ty.f + 0.5f, 0.0f, 255.0f));
            }
        }
    }
}

// Packs red into the lowest byte, then green, then blue, leaving the top byte zero. A 2 × 2
// picture becomes 4 × 4 words, each corner repeated into the padding beside it.
std::vector<std::uint32_t> paddedPicture(const RGBImage& picture) {
    const int w = picture.width, h = picture.height, wp = w + 2;
    std::vector<std::uint32_t> padded(static_cast<std::size_t>(wp) * (h + 2));
    for (int y = -1; y <= h; ++y)
        for (int x = -1; x <= w; ++x) {
            // Clamping maps -1 to the first row or column and h or w to the last, so the picture
            // must have at least one pixel.
            const auto* p = &picture.pixels[(static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)) * 3];
            padded[static_cast<std::size_t>(y + 1) * wp + (x + 1)] =
                p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16;
        }
    return padded;
}

// The same border for the depth map, whose layout refineAVX2 relies on when it adds one to each
// coordinate.
std::vector<float> paddedDepth(const DepthMap& depth) {
    const int w = depth.width, h = depth.height, wp = w + 2;
    std::vector<float> padded(static_cast<std::size_t>(wp) * (h + 2));
    for (int y = -1; y <= h; ++y)
        for (int x = -1; x <= w; ++x)
            padded[static_cast<std::size_t>(y + 1) * wp + (x + 1)] =
                depth.values[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    return padded;
}

// A filter pass along rows (horizontal) or columns (vertical) with indices clamped to the edges.
template <class Reduce>
void separablePass(DepthMap& map, int radius, bool horizontal, Reduce reduce) {
    const int w = map.width, h = map.height;
    // Results go to a separate buffer because the windows of later pixels still need the
    // unfiltered values.
    std::vector<float> out(map.values.size());
    std::vector<float> window(static_cast<std::size_t>(2 * radius + 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int k = -radius; k <= radius; ++k) {
                // Near an edge the edge value counts several times: at x = 0 with radius 3, column
                // 0 fills four of the seven places.
                const int sx = horizontal ? std::clamp(x + k, 0, w - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + k, 0, h - 1);
                window[k + radius] = map.values[static_cast<std::size_t>(sy) * w + sx];
            }
            out[static_cast<std::size_t>(y) * w + x] = reduce(window);
        }
    map.values = std::move(out);
}

// RGBImage holds three bytes a pixel, so transparency is laid on white before the pixels are taken
// over.
RGBImage thumbnailOf(platform::Picture picture) {
    if (picture.hasAlpha) picture = platform::flattenedOnWhite(std::move(picture));
    return {picture.width, picture.height, std::move(picture.pixels)};
}

}  // namespace

// The base class is built first, so the reason is still intact for the message and may be moved
// into detail_ afterwards.
LivingPhotoFailure::LivingPhotoFailure(Case c, std::string reason)
    : media::ToolFailure(failureText(c, reason)), case_(c), detail_(std::move(reason)) {}

// EXIF orientations 5 to 8 include a quarter turn, so the sides swap: 4000 × 3000 becomes 3000 ×
// 4000. Other values, even invalid ones, leave the size alone.
std::pair<std::int64_t, std::int64_t> LivingPhotoRenderer::orientedSize(std::int64_t width, std::int64_t height,
                                                                        int orientation) {
    if (orientation >= 5 && orientation <= 8) return {height, width};
    return {width, height};
}

LivingPhotoRenderer::Plan LivingPhotoRenderer::plan(std::int64_t width, std::int64_t height,
                                                    LivingPhotoMotion motion, int seconds, Codec codec) {
    // Checked on the original size first, since the scaling below never enlarges.
    if (std::min(width, height) < 64) throw LivingPhotoFailure(Case::pictureTooSmall);
    // Brings the longer side down to 1280; the cap of 1 leaves smaller pictures at their own size.
    const double r = std::min(1280.0 / static_cast<double>(std::max(width, height)), 1.0);
    const auto side = [r](std::int64_t s) {
        // Truncates, then drops to a multiple of 4: 2560 × 1930 halves to 1280 × 965 and ends as
        // 1280 × 964.
        return static_cast<std::int64_t>(r * static_cast<double>(s)) / 4 * 4;
    };
    // A long, narrow picture can pass the first test and still fail after scaling: 5120 × 240
    // comes down to 1280 × 60.
    const std::int64_t w = side(width), h = side(height);
    // A side that scaling pushed below 64 is refused, never stretched back up.
    if (std::min(w, h) < 64) throw LivingPhotoFailure(Case::pictureTooSmall);
    if (seconds < 1) throw std::invalid_argument("a living photo lasts at least one second");
    Plan plan;
    plan.width = static_cast<int>(w);
    plan.height = static_cast<int>(h);
    // The bit rate below has 30 frames a second written into it, so a change to framesPerSecond
    // must be made there too. For 1280 × 720 it gives 2764800 bits a second for HEVC and 4147200
    // for H.264.
    plan.frames = seconds * plan.framesPerSecond;
    plan.codec = codec;
    // 0.1 and 0.15 bits a pixel a frame, in integers so the product truncates exactly.
    plan.averageBitRate = codec == Codec::hevc ? w * h * 30 / 10 : w * h * 30 * 15 / 100;
    plan.motion = motion;
    return plan;
}

// The poses follow a closed path: frame n would equal frame 0, and the last frame stops one step
// short of it, so the video repeats without a jump or a doubled frame.
LivingPhotoRenderer::CameraPose LivingPhotoRenderer::cameraAt(std::int64_t frame, const Plan& plan) {
    // At least 1, so that a plan without frames does not divide by zero.
    const std::int64_t n = std::max(plan.frames, 1);
    // The double remainder also wraps negative frames: with n = 90, frame -1 is treated as 89.
    const double a = 2.0 * std::numbers::pi * static_cast<double>(((frame % n) + n) % n) / static_cast<double>(n);
    const double m = std::min(plan.width, plan.height);
    // Ties the movement to the shorter side, so that equal amplitudes cover equal pixel distances
    // on both axes. At 1280 × 720, sx is 0.5625 and 0.03 × 0.5625 × 1280 is 21.6 pixels, the same
    // as 0.03 × 720.
    const double sx = m / plan.width, sy = m / plan.height;
    switch (plan.motion) {
        case LivingPhotoMotion::orbit:
            // The zoom provides the margin for the shift. At the extreme depths the shift is at
            // most 0.03 × 0.5 = 0.015, and (0.5 + 0.015) / 1.03 = 0.5 just reaches the picture's
            // edge. A larger shift needs a larger zoom, or edge pixels will smear.
            return {std::cos(a) * 0.03 * sx, std::sin(a) * 0.018 * sy, 0, 1.03};
        case LivingPhotoMotion::sway:
            return {std::sin(a) * 0.03 * sx, 0, 0, 1.03};
        case LivingPhotoMotion::push: {
            // Runs smoothly from 0 to 1 and back, with no speed at either end. Halfway through,
            // dolly is 0.075 and zoom 1.08.
            const double t = (1 - std::cos(a)) / 2;
            return {0, t * 0.006 * sy, 0.075 * t, 1.03 + 0.05 * t};
        }
    }
    return {};
}

// Stretches the depth to 0 to 1 between the 2nd and 98th percentiles, so a few extreme values
// cannot squeeze the rest into a narrow band.
void LivingPhotoRenderer::normalizeDepth(std::vector<float>& values) {
    std::vector<float> finite;
    // Non-finite values are kept out of the statistics: a NaN has no place in a sorted order and
    // an infinity could become a limit.
    for (const float v : values)
        if (std::isfinite(v)) finite.push_back(v);
    const std::size_t a = finite.size();
    if (a < 2) {
        // With nothing to scale by, the map becomes flat at the focus depth, so the warp shows the
        // zoom but no parallax.
        std::fill(values.begin(), values.end(), 0.5f);
        return;
    }
    // Limits the cost of sorting: 50000 finite values give a stride of 2 and 25000 samples. The
    // sample count stays below 40000.
    const std::size_t stride = a < 20000 ? 1 : a / 20000;
    std::vector<float> samples;
    for (std::size_t i = 0; i < a; i += stride) samples.push_back(finite[i]);
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // With 150 samples, 149 × 0.02 = 2.98 picks index 2 and 149 × 0.98 = 146.02 picks index 146.
    const float lo = samples[static_cast<std::size_t>(static_cast<double>(n - 1) * 0.02)];
    const float hi = samples[static_cast<std::size_t>(static_cast<double>(n - 1) * 0.98)];
    // Equal limits would divide by zero below, so a uniform map is made flat as well.
    if (!(lo < hi)) {
        std::fill(values.begin(), values.end(), 0.5f);
        return;
    }
    // With limits 2 and 6, a depth of 5 becomes 0.75 and 7 is cut to 1. Non-finite values become
    // 0, the farthest depth.
    for (float& v : values) v = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) : 0.0f;
}

// A maximum over seven columns, then seven rows, equals one over a 7 × 7 square. Near depth grows
// three map pixels past an object's outline, so the outline moves with the object rather than with
// the background.
void LivingPhotoRenderer::dilate(DepthMap& map) {
    const auto maximum = [](const std::vector<float>& w) { return *std::max_element(w.begin(), w.end()); };
    separablePass(map, 3, true, maximum);
    separablePass(map, 3, false, maximum);
}

void LivingPhotoRenderer::blur(DepthMap& map) {
    const auto mean = [](const std::vector<float>& w) {
        float sum = 0;
        for (const float v : w) sum += v;
        // The divisor is the window size 2 × 4 + 1, so it must change together with the radius 4
        // below.
        return sum / 9.0f;
    };
    // Two rounds of a 9 × 9 mean turn hard depth steps into slopes. The refinement needs this:
    // where depth jumps sharply, its guesses can swing between two positions instead of settling.
    for (int pass = 0; pass < 2; ++pass) {
        separablePass(map, 4, true, mean);
        separablePass(map, 4, false, mean);
    }
}

// The output must already have its size and pixel storage, because rows are written in place. It
// must not be the source picture, which other rows are still reading.
void LivingPhotoRenderer::warp(const RGBImage& picture, const DepthMap& depth, const CameraPose& camera,
                               RGBImage& output, int threads) {
    const std::vector<float> padded = paddedDepth(depth);
    std::vector<std::uint32_t> texels;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAVX2()) texels = paddedPicture(picture);
#endif
    const WarpRows rows{&picture,
                        &depth,
                        &padded,
                        &texels,
                        static_cast<float>(camera.shiftX),
                        static_cast<float>(camera.shiftY),
                        static_cast<float>(camera.dolly),
                        static_cast<float>(camera.zoom),
                        &output};
    // The lambda and the pointers in rows refer to locals of this call, so this relies on
    // splitRows returning only after all rows are done.
    nn::splitRows(output.height, threads,
                  [&rows](int, std::int64_t begin, std::int64_t end) { warpRows(rows, begin, end); });
}

// Shrinks or enlarges the width first, into floats, then the height. Each axis has its own scale,
// so the proportions may change.
RGBImage resizeRGB(const RGBImage& source, int width, int height) {
    // One axis at a time: weights of a triangle filter whose support grows with the reduction,
    // so a large picture is averaged rather than skipped over.
    struct Weights {
        // For each output pixel, the first source index it reads; taps holds its weights from
        // there on, which add up to 1.
        std::vector<int> first;
        std::vector<std::vector<float>> taps;
    };
    const auto weights = [](int from, int to) {
        Weights result;
        const double scale = static_cast<double>(from) / to;
        // Never narrower than one source pixel, so enlarging becomes linear interpolation instead
        // of leaving pixels without weights.
        const double support = std::max(scale, 1.0);
        for (int i = 0; i < to; ++i) {
            // From 8 pixels to 4, output 0 has its centre at 1 and support 2. It reads source
            // pixels 0 to 3 with weights 0.75, 0.75, 0.25 and 0, which are then divided by their
            // sum of 1.75.
            const double centre = (i + 0.5) * scale;
            const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
            const int hi = std::min(from - 1, static_cast<int>(std::ceil(centre + support)));
            std::vector<float> taps;
            double total = 0;
            for (int j = lo; j <= hi; ++j) {
                // The window is rounded outwards and can include pixels beyond the triangle, whose
                // weight would otherwise be negative.
                const double wgt = std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support));
                taps.push_back(static_cast<float>(wgt));
                total += wgt;
            }
            // Near the borders part of the triangle is cut off; without this division the edges
            // would come out with the wrong brightness.
            for (float& t : taps) t = static_cast<float>(t / total);
            result.first.push_back(lo);
            result.taps.push_back(std::move(taps));
        }
        return result;
    };
    const Weights wx = weights(source.width, width), wy = weights(source.height, height);
    // Kept in float between the two passes, so that rounding happens once, at the end.
    std::vector<float> rows(static_cast<std::size_t>(source.height) * width * 3);
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < wx.taps[x].size(); ++k)
                    sum += wx.taps[x][k] *
                           source.pixels[(static_cast<std::size_t>(y) * source.width + wx.first[x] + k) * 3 + c];
                rows[(static_cast<std::size_t>(y) * width + x) * 3 + c] = sum;
            }
    RGBImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < wy.taps[y].size(); ++k)
                    sum += wy.taps[y][k] * rows[((wy.first[y] + k) * width + x) * 3 + c];
                out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
            }
    return out;
}

// Cheap checks come first: size and plan are settled before decoding, and decoding before the
// model loads. A cancellation is noticed between the stages and before each frame, not during the
// model's run.
LivingPhotoRenderer::Report LivingPhotoRenderer::render(const fs::path& picture, LivingPhotoMotion motion,
                                                        int seconds, const fs::path& output,
                                                        const std::function<bool()>& isCancelled) const {
    const auto checkCancelled = [&] {
        // Cancellation has its own exception type, apart from LivingPhotoFailure. An empty
        // callback means the run cannot be cancelled.
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
    };
    const double t0 = uptime();
    const platform::PictureLimits limits;
    std::optional<platform::PictureFile> file;
    std::optional<platform::PictureSize> stored;
    // A picture error here only leaves stored empty, and the test below turns that into the same
    // failure as a size of zero.
    try {
        file.emplace(picture, limits.maximumBytes);
        stored = platform::readPictureSize(file->bytes());
    } catch (const platform::PictureError&) {
    }
    if (!stored || stored->width < 1 || stored->height < 1) throw LivingPhotoFailure(Case::unreadablePicture);
    const Codec codec = preferredCodec();
    // The long side and the shorter one do not depend on the orientation, so the thumbnail's
    // size is known before the picture is decoded upright.
    const Plan stored_plan = plan(stored->width, stored->height, motion, seconds, codec);
    RGBImage thumbnail;
    try {
        thumbnail = thumbnailOf(
            platform::decodePicture(file->bytes(), std::max(stored_plan.width, stored_plan.height), limits));
    } catch (const platform::PictureError&) {
        throw LivingPhotoFailure(Case::unreadablePicture);
    }
    // The pixels are decoded, so the file's contents need not be held while the model loads and
    // runs.
    file.reset();
    if (thumbnail.width < 1 || thumbnail.height < 1) throw LivingPhotoFailure(Case::unreadablePicture);
    // The decoder turned the picture upright: a quarter turn shows as the sides trading places.
    const double upright = static_cast<double>(thumbnail.width) / thumbnail.height;
    const double asStored = static_cast<double>(stored->width) / stored->height;
    // For a stored 4000 × 3000, a decoded 960 × 1280 has ratio 0.75, which matches the inverse of
    // 1.333, so it was turned. A square picture gives a tie and counts as not turned, which
    // changes nothing.
    const bool turned = std::abs(upright - 1 / asStored) < std::abs(upright - asStored);
    // 6 stands for any quarter turn and 1 for none; orientedSize makes no finer distinction.
    const auto [sourceWidth, sourceHeight] = orientedSize(stored->width, stored->height, turned ? 6 : 1);
    // Planned again with the upright sides, so that the frames have the shape of the decoded
    // thumbnail.
    const Plan plan = LivingPhotoRenderer::plan(sourceWidth, sourceHeight, motion, seconds, codec);
    checkCancelled();

    // A loader set by the caller takes precedence over depthAnything.
    const auto load = loadDepthModel ? loadDepthModel : [](const fs::path& folder) { return depthAnything(folder); };
    const DepthModel model = load(compiledModelURL);
    const double t1 = uptime();
    checkCancelled();

    // Stretching to the model's fixed input is harmless because the warp samples depth at
    // normalised positions. The default model accepts only sides that are multiples of 14, so both
    // constants must keep to that.
    DepthMap depth = model(resizeRGB(thumbnail, depthInputWidth, depthInputHeight));
    if (depth.width < 1 || depth.height < 1 ||
        depth.values.size() != static_cast<std::size_t>(depth.width) * depth.height)
        throw LivingPhotoFailure(Case::depthUnavailable);
    // The order matters: normalising first places the focus depth within the range and removes
    // non-finite values, and blurring last smooths the edges that dilating moved.
    normalizeDepth(depth.values);
    dilate(depth);
    blur(depth);
    const double t2 = uptime();

    const int warpThreads = threads > 0 ? threads : nn::threadBudget();
    // One buffer serves all the frames; each warp overwrites it completely.
    RGBImage frame{plan.width, plan.height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(plan.width) * plan.height * 3)};
    {
        // An unfinished sink removes its temporary file, so a failure or a cancellation leaves
        // the output as it was.
        const auto sink = openVideo ? openVideo(output, plan) : openLivingPhotoVideo(output, plan);
        for (int i = 0; i < plan.frames; ++i) {
            checkCancelled();
            // Each frame is warped from the thumbnail, not from the frame before, so blur and
            // rounding do not build up.
            warp(thumbnail, depth, cameraAt(i, plan), frame, warpThreads);
            sink->append(frame.pixels.data(), i);
        }
        // Must run before the sink goes out of scope, and before the file size is read below.
        sink->finish();
    }
    const double t3 = uptime();
    std::error_code error;
    // Uses the overload that reports errors by code, so a size that cannot be read becomes 0 bytes
    // instead of failing a finished render.
    const auto size = fs::file_size(output, error);
    Report report;
    report.sourceWidth = sourceWidth;
    report.sourceHeight = sourceHeight;
    report.width = plan.width;
    report.height = plan.height;
    report.frames = plan.frames;
    report.codec = codecName(plan.codec);
    report.loadSeconds = t1 - t0;
    report.depthSeconds = t2 - t1;
    report.renderSeconds = t3 - t2;
    report.totalSeconds = t3 - t0;
    report.bytes = error ? 0 : static_cast<std::int64_t>(size);
    return report;
}

namespace {

// Adapts the video renderer to the media interface: it keeps the model folder between calls and
// drops the timing report, while exceptions pass through.
class MediaRenderer final : public media::LivingPhotoRenderer {
public:
    explicit MediaRenderer(fs::path model) { renderer_.compiledModelURL = std::move(model); }
    void render(const fs::path& picture, LivingPhotoMotion motion, int seconds, const fs::path& output,
                const media::EngineIsCancelled& isCancelled) override {
        renderer_.render(picture, motion, seconds, output, isCancelled);
    }

private:
    video::LivingPhotoRenderer renderer_;
};

}  // namespace

// Creating a renderer only stores the folder; the model is loaded inside each render call, so a
// bad folder shows up there.
media::LivingPhotoRendererFactory livingPhotoRendererFactory() {
    return [](const fs::path& model) { return std::make_unique<MediaRenderer>(model); };
}

// Found by nlohmann::json through argument-dependent lookup. The keys must stay in step with
// from_json below.
void to_json(nlohmann::json& json, const LivingPhotoRenderer::Report& r) {
    json = {{"sourceWidth", r.sourceWidth},     {"sourceHeight", r.sourceHeight},
            {"width", r.width},                 {"height", r.height},
            {"frames", r.frames},               {"codec", r.codec},
            {"loadSeconds", r.loadSeconds},     {"depthSeconds", r.depthSeconds},
            {"renderSeconds", r.renderSeconds}, {"totalSeconds", r.totalSeconds},
            {"bytes", r.bytes},                 {"peakFootprintBytes", r.peakFootprintBytes}};
}

// The at calls throw on a missing key, so every field is required, and a failure partway leaves
// the earlier fields already overwritten.
void from_json(const nlohmann::json& json, LivingPhotoRenderer::Report& r) {
    json.at("sourceWidth").get_to(r.sourceWidth);
    json.at("sourceHeight").get_to(r.sourceHeight);
    json.at("width").get_to(r.width);
    json.at("height").get_to(r.height);
    json.at("frames").get_to(r.frames);
    json.at("codec").get_to(r.codec);
    json.at("loadSeconds").get_to(r.loadSeconds);
    json.at("depthSeconds").get_to(r.depthSeconds);
    json.at("renderSeconds").get_to(r.renderSeconds);
    json.at("totalSeconds").get_to(r.totalSeconds);
    json.at("bytes").get_to(r.bytes);
    json.at("peakFootprintBytes").get_to(r.peakFootprintBytes);
}

}  // namespace moravel::video
