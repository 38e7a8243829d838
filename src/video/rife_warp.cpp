// The backward warp of the RIFE network as one custom mlx operation. Each output pixel of each
// batch item samples its source bilinearly at the position its flow points to, clamped to the
// border. The CPU evaluation splits the rows over threads; on CPUs with AVX2 and FMA eight pixels
// go together, gathering their four neighbours per channel.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Compiles the eight-pixel path in. Whether it runs is still decided at run time, by hasWideWarp.
#define MORAVEL_RIFE_AVX2 1
#endif

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "nn/row_threads.h"
#include "video/rife_interpolator.h"

namespace moravel::video::rife {
namespace {

// Fewer output values than this run on one thread.
constexpr std::int64_t kWarpParallelValues = 1 << 16;

// Copied by value into the primitive and its queued task; the equality serves is_equivalent.
struct WarpShape {
    int batch, height, width, channels;
    friend bool operator==(const WarpShape&, const WarpShape&) = default;
};

// The frame's position ↔ flow mapping in float32, as the kernel defines it: the pixel is taken to
// [−1, 1] grid coordinates, moved by the flow in those units, and taken back.
struct Axis {
    // The last index, the grid units per pixel and the pixels per grid unit: 4, 0.5 and 2 for a
    // side of 5. max must stay declared first, because the other two are initialized from it.
    float max, step, half;
    explicit Axis(int size)
        : max(static_cast<float>(size - 1)), step(size > 1 ? 2.0f / max : 0.0f), half(max / 2.0f) {}
    // Clamped to [0, max]; NaN goes to 0, a side of one pixel always reads it.
    float source(int at, float moved) const {
        // Comes before the division, since half is 0 here.
        if (max <= 0.0f) return 0.0f;
        const float g = static_cast<float>(at) * step - 1.0f;
        // On a side of 5, pixel 1 moved by 1.5 gives g = −0.5, then (−0.5 + 0.75 + 1) · 0.5 · 4 =
        // 2.5. Shortening this to at + moved could change the last bits of the result.
        float s = (g + moved / half + 1.0f) * 0.5f * max;
        // A comparison with NaN is false, so NaN takes the 0 branch; swapping the operands of the
        // choice would let it through to the index casts.
        s = s > 0.0f ? s : 0.0f;
        return s < max ? s : max;
    }
};

// Pixels [from, width) of row y of item b.
void warpRowPortable(const float* src, const float* flow, float* out, const WarpShape& s, int b, int y,
                     int from) {
    const Axis ax(s.width), ay(s.height);
    const int c = s.channels;
    // Offset of the item in pixels, used for source and output. The flow has a single batch item,
    // so its index p goes without it.
    const std::size_t item = static_cast<std::size_t>(b) * s.height * s.width;
    for (int x = from; x < s.width; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * s.width + x;
        // The four flow channels are interleaved per pixel: item 0 reads channels 0 and 1 as x and
        // y, item 1 reads 2 and 3.
        const float sx = ax.source(x, flow[4 * p + 2 * b]), sy = ay.source(y, flow[4 * p + 2 * b + 1]);
        const float fx0 = std::floor(sx), fy0 = std::floor(sy);
        const float wx = sx - fx0, wy = sy - fy0;
        const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
        // At the last column or row the second neighbour would lie outside, so it falls back to
        // the first. The position is clamped, so its weight is 0 there and the value does not
        // change.
        const int x1 = std::min(x0 + 1, s.width - 1), y1 = std::min(y0 + 1, s.height - 1);
        // The four weights sum to 1 up to rounding. A position of column 2.5, row 1 gives w00 =
        // w01 = 0.5 and w10 = w11 = 0.
        const float w00 = (1.0f - wy) * (1.0f - wx), w01 = (1.0f - wy) * wx, w10 = wy * (1.0f - wx),
                    w11 = wy * wx;
        const float* r0 = src + (item + static_cast<std::size_t>(y0) * s.width) * c;
        const float* r1 = src + (item + static_cast<std::size_t>(y1) * s.width) * c;
        float* o = out + (item + p) * c;
        for (int k = 0; k < c; ++k)
            o[k] = r0[static_cast<std::size_t>(x0) * c + k] * w00 +
                   r0[static_cast<std::size_t>(x1) * c + k] * w01 +
                   r1[static_cast<std::size_t>(x0) * c + k] * w10 +
                   r1[static_cast<std::size_t>(x1) * c + k] * w11;
    }
}

#ifdef MORAVEL_RIFE_AVX2
bool hasWideWarp() { return nn::hasAvx2Fma(); }

// Axis::source for eight positions, with the operations in the same order so that both paths agree
// closely. It has no branch for a side of one pixel, so a.max must be above 0; warpRowWide makes
// sure of that.
__attribute__((target("avx2,fma"))) __m256 sourceWide(__m256 at, __m256 moved, const Axis& a) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 g = _mm256_sub_ps(_mm256_mul_ps(at, _mm256_set1_ps(a.step)), one);
    const __m256 s = _mm256_mul_ps(
        _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(g, _mm256_div_ps(moved, _mm256_set1_ps(a.half))), one),
                      _mm256_set1_ps(0.5f)),
        _mm256_set1_ps(a.max));
    // max_ps answers its second operand for NaN, as the portable loop does.
    return _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), _mm256_set1_ps(a.max));
}

// Row y of item b in runs of eight pixels; returns how many pixels it did. Offsets within the item
// are 32-bit (the caller checks that they fit).
__attribute__((target("avx2,fma"))) int warpRowWide(const float* src, const float* flow, float* out,
                                                    const WarpShape& s, int b, int y) {
    const Axis ax(s.width), ay(s.height);
    // With 0 pixels reported done, the portable loop takes the whole row, including its one-pixel
    // case.
    if (ax.max <= 0.0f || ay.max <= 0.0f) return 0;
    const int c = s.channels;
    const std::size_t item = static_cast<std::size_t>(b) * s.height * s.width;
    const float* base = src + item * c;
    // Starts at this item's x channel, so the gathers need just 4 · x as offset and the y channel
    // sits one float further.
    const float* flowRow = flow + static_cast<std::size_t>(y) * s.width * 4 + 2 * b;
    float* outRow = out + (item + static_cast<std::size_t>(y) * s.width) * c;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i lastX = _mm256_set1_epi32(s.width - 1), lastY = _mm256_set1_epi32(s.height - 1);
    const __m256i width = _mm256_set1_epi32(s.width), chans = _mm256_set1_epi32(c),
                  ones = _mm256_set1_epi32(1);
    const __m256 one = _mm256_set1_ps(1.0f), ys = _mm256_set1_ps(static_cast<float>(y));
    // AVX2 can gather but not scatter, so results are stored here and then copied out c floats
    // apart.
    alignas(32) float values[8];
    int x = 0;
    // Stops before a run that would pass the end of the row: a width of 20 gives 16 pixels done
    // and leaves 4 to the portable loop.
    for (; x + 8 <= s.width; x += 8) {
        const __m256i xi = _mm256_add_epi32(_mm256_set1_epi32(x), lanes);
        const __m256i at = _mm256_slli_epi32(xi, 2);
        const __m256 fx = _mm256_i32gather_ps(flowRow, at, 4), fy = _mm256_i32gather_ps(flowRow + 1, at, 4);
        const __m256 sx = sourceWide(_mm256_cvtepi32_ps(xi), fx, ax), sy = sourceWide(ys, fy, ay);
        const __m256 fx0 = _mm256_floor_ps(sx), fy0 = _mm256_floor_ps(sy);
        const __m256 wx = _mm256_sub_ps(sx, fx0), wy = _mm256_sub_ps(sy, fy0);
        // The positions are already clamped to [0, max], so the conversion cannot give a negative
        // index.
        const __m256i x0 = _mm256_cvttps_epi32(fx0), y0 = _mm256_cvttps_epi32(fy0);
        const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(x0, ones), lastX);
        const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, ones), lastY);
        const __m256 vx = _mm256_sub_ps(one, wx), vy = _mm256_sub_ps(one, wy);
        const __m256 w00 = _mm256_mul_ps(vy, vx), w01 = _mm256_mul_ps(vy, wx), w10 = _mm256_mul_ps(wy, vx),
                     w11 = _mm256_mul_ps(wy, wx);
        const __m256i row0 = _mm256_mullo_epi32(y0, width), row1 = _mm256_mullo_epi32(y1, width);
        // Float offsets of the four neighbours' first channel, (row · width + column) · c. They
        // are the same for each channel, since the loop below shifts the base pointer by k
        // instead.
        const __m256i i00 = _mm256_mullo_epi32(_mm256_add_epi32(row0, x0), chans);
        const __m256i i01 = _mm256_mullo_epi32(_mm256_add_epi32(row0, x1), chans);
        const __m256i i10 = _mm256_mullo_epi32(_mm256_add_epi32(row1, x0), chans);
        const __m256i i11 = _mm256_mullo_epi32(_mm256_add_epi32(row1, x1), chans);
        float* o = outRow + static_cast<std::size_t>(x) * c;
        for (int k = 0; k < c; ++k) {
            const float* plane = base + k;
            __m256 v = _mm256_mul_ps(_mm256_i32gather_ps(plane, i00, 4), w00);
            // A fused multiply-add rounds once where separate operations round twice, so the last
            // bits may differ from the portable loop.
            v = _mm256_fmadd_ps(_mm256_i32gather_ps(plane, i01, 4), w01, v);
            v = _mm256_fmadd_ps(_mm256_i32gather_ps(plane, i10, 4), w10, v);
            v = _mm256_fmadd_ps(_mm256_i32gather_ps(plane, i11, 4), w11, v);
            _mm256_store_ps(values, v);
            for (int j = 0; j < 8; ++j) o[static_cast<std::size_t>(j) * c + k] = values[j];
        }
    }
    return x;
}
#endif

void warp(const float* src, const float* flow, float* out, const WarpShape& s, bool portable) {
    // The rows of all items form one range, so two items can be shared out over threads like one
    // taller image.
    const std::int64_t rows = static_cast<std::int64_t>(s.batch) * s.height;
    const std::int64_t values = rows * s.width * s.channels;
    bool wide = false;
#ifdef MORAVEL_RIFE_AVX2
    const std::int64_t perItem = static_cast<std::int64_t>(s.height) * s.width * s.channels;
    // The gathers take signed 32-bit offsets, which stay below the values of one item. A larger
    // item goes through the portable loop, whose offsets are size_t.
    wide = !portable && hasWideWarp() && perItem <= std::numeric_limits<std::int32_t>::max();
#endif
    nn::splitRows(rows, values < kWarpParallelValues ? 1 : nn::threadBudget(),
                  [&](int, std::int64_t begin, std::int64_t end) {
                      for (std::int64_t r = begin; r < end; ++r) {
                          // With a height of 64, row 70 is row 6 of item 1. Each row writes its
                          // own part of the output, so the threads need no locking.
                          const int b = static_cast<int>(r / s.height), y = static_cast<int>(r % s.height);
                          int done = 0;
#ifdef MORAVEL_RIFE_AVX2
                          if (wide) done = warpRowWide(src, flow, out, s, b, y);
#endif
                          // Finishes the pixels from done onwards: none when the wide path covered
                          // the width, the whole row when it did not run.
                          warpRowPortable(src, flow, out, s, b, y, done);
                      }
                  });
}

// Holds just the sizes and the path choice; source and flow arrive as inputs 0 and 1, already
// float32 and row-contiguous, as backwardWarp prepares them.
class BackwardWarp : public mx::UnaryPrimitive {
public:
    BackwardWarp(mx::Stream stream, WarpShape shape, bool portable)
        : mx::UnaryPrimitive(stream), shape_(shape), portable_(portable) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        // The output buffer must exist before the task is queued, as the task writes straight into
        // it.
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        // The task may run after this method has returned, so it captures shape and flag by value
        // instead of reading them through the primitive. The weak copies give access to the
        // buffers without owning them.
        encoder.dispatch([src = mx::array::unsafe_weak_copy(inputs[0]),
                          flow = mx::array::unsafe_weak_copy(inputs[1]), y = mx::array::unsafe_weak_copy(out),
                          shape = shape_, portable = portable_]() mutable {
            warp(src.data<float>(), flow.data<float>(), y.data<float>(), shape, portable);
        });
    }
    // backwardWarp puts the operation on a CPU stream, so its graphs do not come here even when
    // the default device is the GPU.
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("rife_backward_warp has no GPU evaluation");
    }
    const char* name() const override { return "rife_backward_warp"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        // The cast relies on the caller having matched the primitive types first, as mlx does. The
        // flag counts too, because the two paths may differ in the last bits.
        const auto& o = static_cast<const BackwardWarp&>(other);
        return shape_ == o.shape_ && portable_ == o.portable_;
    }

private:
    WarpShape shape_;
    bool portable_;
};

}  // namespace

mx::array backwardWarp(const mx::array& src, const mx::array& flow, bool portable) {
    // Four flow channels hold two displacements, hence at most two items.
    if (src.ndim() != 4 || src.shape(0) < 1 || src.shape(0) > 2 || src.shape(3) < 1)
        throw std::invalid_argument("backwardWarp: the source must be [1 or 2, H, W, C]");
    if (flow.shape() != mx::Shape{1, src.shape(1), src.shape(2), 4})
        throw std::invalid_argument("backwardWarp: the flow must be [1, H, W, 4] at the source's size");
    const WarpShape shape{src.shape(0), src.shape(1), src.shape(2), src.shape(3)};
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // The warp indexes raw float pointers in row-major order. The cast gives it the type, and
    // contiguous with false for column-major lays out slices and transposed views that way;
    // without it their strides would be ignored.
    std::vector<mx::array> inputs{mx::contiguous(mx::astype(src, mx::float32, stream), false, stream),
                                  mx::contiguous(mx::astype(flow, mx::float32, stream), false, stream)};
    // Nothing is computed yet: the warp runs when the result is evaluated.
    return mx::array(src.shape(), mx::float32, std::make_shared<BackwardWarp>(stream, shape, portable),
                     std::move(inputs));
}

}  // namespace moravel::video::rife
