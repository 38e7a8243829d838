// A 3×3 (or 1×1), stride-1, zero-padded convolution of float32 channels-last pictures as one custom
// mlx operation with an AVX-512 (else AVX2) CPU evaluation. Each thread keeps the three input rows an output row
// needs, transposed to [channel][column] with the padding columns in place, and computes tiles of
// 14 pixels × 32 output channels in registers: no unfolded or padded copy of the picture, no
// partial sums written back to memory, and the bias (and an optional ×2 nearest upsampling of the
// input) folded into the same pass.
#include <immintrin.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "nn/convolution.h"
#include "nn/row_threads.h"

namespace moravel::nn {
namespace {

constexpr int kTile = 14;   // pixels per tile: 14 × 2 accumulators of 16 floats, 3 registers spare
constexpr int kBlock = 32;  // output channels per tile
// AVX2 has half the registers, of half the width: 6 pixels × 2 accumulators of 8 floats.
constexpr int kTileAvx2 = 6;
constexpr int kBlockAvx2 = 16;

struct ConvShape {
    int batch, height, width, channels, outputs;  // of the input, before any upsampling
    int size;                                     // 3 or 1
    bool upsample;
    int block;  // output channels per packed weight block: kBlock, or kBlockAvx2 on the AVX2 path
    int outHeight() const { return upsample ? 2 * height : height; }
    int outWidth() const { return upsample ? 2 * width : width; }
};

// One tile: `rows[dy]` points at the tile's first padded column of the transposed row (or is null
// for a row outside the picture), `weight` at the block's [9][C][32] taps; `out` (and `residual`,
// added when given) at the tile's first pixel and block, of which `lanes` outputs exist.
__attribute__((target("avx512f"))) void tile(const float* const rows[3], int size, int stride, int channels,
                                             const float* weight, const float* bias, const float* residual,
                                             float* out, int outputs, int count, int lanes) {
    const __mmask16 m0 = lanes >= 16 ? 0xffff : (1u << lanes) - 1;
    const __mmask16 m1 = lanes >= 32 ? 0xffff : lanes <= 16 ? 0 : (1u << (lanes - 16)) - 1;
    __m512 acc[kTile][2];
    const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 14
    for (int t = 0; t < kTile; ++t) acc[t][0] = b0, acc[t][1] = b1;
    if (residual)
        for (int t = 0; t < count; ++t) {
            acc[t][0] = _mm512_add_ps(acc[t][0], _mm512_maskz_loadu_ps(m0, residual + t * outputs));
            acc[t][1] = _mm512_add_ps(acc[t][1], _mm512_maskz_loadu_ps(m1, residual + t * outputs + 16));
        }
    const int skip = size == 1 ? 1 : 0;  // a 1×1 kernel reads the column right of the padding
    for (int dy = 0; dy < size; ++dy) {
        if (!rows[dy]) {
            weight += size * channels * kBlock;
            continue;
        }
        for (int dx = 0; dx < size; ++dx) {
            const float* in = rows[dy] + dx + skip;
            for (int c = 0; c < channels; ++c, in += stride, weight += kBlock) {
                const __m512 w0 = _mm512_loadu_ps(weight), w1 = _mm512_loadu_ps(weight + 16);
#pragma GCC unroll 14
                for (int t = 0; t < kTile; ++t) {
                    const __m512 v = _mm512_set1_ps(in[t]);
                    acc[t][0] = _mm512_fmadd_ps(v, w0, acc[t][0]);
                    acc[t][1] = _mm512_fmadd_ps(v, w1, acc[t][1]);
                }
            }
        }
    }
    for (int t = 0; t < count; ++t) {
        _mm512_mask_storeu_ps(out + t * outputs, m0, acc[t][0]);
        _mm512_mask_storeu_ps(out + t * outputs + 16, m1, acc[t][1]);
    }
}

// The AVX2 tile: as `tile`, over kTileAvx2 pixels and a block of kBlockAvx2 outputs.
__attribute__((target("avx2,fma"))) void tileAvx2(const float* const rows[3], int size, int stride, int channels,
                                                  const float* weight, const float* bias, const float* residual,
                                                  float* out, int outputs, int count, int lanes) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), index);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes - 8), index);
    __m256 acc[kTileAvx2][2];
    const __m256 b0 = _mm256_loadu_ps(bias), b1 = _mm256_loadu_ps(bias + 8);
#pragma GCC unroll 6
    for (int t = 0; t < kTileAvx2; ++t) acc[t][0] = b0, acc[t][1] = b1;
    if (residual)
        for (int t = 0; t < count; ++t) {
            acc[t][0] = _mm256_add_ps(acc[t][0], _mm256_maskload_ps(residual + t * outputs, m0));
            acc[t][1] = _mm256_add_ps(acc[t][1], _mm256_maskload_ps(residual + t * outputs + 8, m1));
        }
    const int skip = size == 1 ? 1 : 0;
    for (int dy = 0; dy < size; ++dy) {
        if (!rows[dy]) {
            weight += size * channels * kBlockAvx2;
            continue;
        }
        for (int dx = 0; dx < size; ++dx) {
            const float* in = rows[dy] + dx + skip;
            for (int c = 0; c < channels; ++c, in += stride, weight += kBlockAvx2) {
                const __m256 w0 = _mm256_loadu_ps(weight), w1 = _mm256_loadu_ps(weight + 8);
#pragma GCC unroll 6
                for (int t = 0; t < kTileAvx2; ++t) {
                    const __m256 v = _mm256_broadcast_ss(in + t);
                    acc[t][0] = _mm256_fmadd_ps(v, w0, acc[t][0]);
                    acc[t][1] = _mm256_fmadd_ps(v, w1, acc[t][1]);
                }
            }
        }
    }
    for (int t = 0; t < count; ++t) {
        _mm256_maskstore_ps(out + t * outputs, m0, acc[t][0]);
        _mm256_maskstore_ps(out + t * outputs + 8, m1, acc[t][1]);
    }
}

void convolve(const float* x, const float* weight, const float* bias, const float* residual, float* out,
              const ConvShape& s) {
    const int outH = s.outHeight(), outW = s.outWidth(), C = s.channels, N = s.outputs;
    const bool wide = s.block == kBlock;
    const auto tileFunction = wide ? tile : tileAvx2;
    const int width = wide ? kTile : kTileAvx2, block = s.block;
    const int tiles = (outW + width - 1) / width;
    const int stride = tiles * width + 2;  // padded columns of a transposed row
    const std::int64_t rowsTotal = static_cast<std::int64_t>(s.batch) * outH;

    splitRows(rowsTotal, threadBudget(), [&](int, std::int64_t begin, std::int64_t end) {
        // Three transposed rows, reused while the output row moves down; slot k holds row key[k].
        std::vector<float> buffer(static_cast<std::size_t>(3) * C * stride, 0.0f);
        std::int64_t key[3] = {-1, -1, -1};
        auto row = [&](int b, int r) -> const float* {
            if (r < 0 || r >= outH) return nullptr;
            const std::int64_t k = static_cast<std::int64_t>(b) * outH + r;
            for (int slot = 0; slot < 3; ++slot)
                if (key[slot] == k) return &buffer[static_cast<std::size_t>(slot) * C * stride];
            int slot = 0;  // replace the row furthest above
            for (int j = 1; j < 3; ++j)
                if (key[j] < key[slot]) slot = j;
            key[slot] = k;
            float* dst = &buffer[static_cast<std::size_t>(slot) * C * stride];
            const int src = s.upsample ? r / 2 : r;
            const float* in = x + (static_cast<std::size_t>(b) * s.height + src) * s.width * C;
            for (int col = 0; col < outW; ++col) {
                const float* p = in + static_cast<std::size_t>(s.upsample ? col / 2 : col) * C;
                for (int c = 0; c < C; ++c) dst[static_cast<std::size_t>(c) * stride + col + 1] = p[c];
            }
            return dst;
        };
        for (std::int64_t i = begin; i < end; ++i) {
            const int b = static_cast<int>(i / outH), y = static_cast<int>(i % outH);
            const float* base[3] = {nullptr, nullptr, nullptr};
            if (s.size == 1)
                base[0] = row(b, y);
            else
                base[0] = row(b, y - 1), base[1] = row(b, y), base[2] = row(b, y + 1);
            float* o = out + static_cast<std::size_t>(i) * outW * N;
            for (int nb = 0; nb * block < N; ++nb) {
                const float* w = weight + static_cast<std::size_t>(nb) * s.size * s.size * C * block;
                for (int t = 0; t < tiles; ++t) {
                    const float* rows[3];
                    for (int dy = 0; dy < s.size; ++dy) rows[dy] = base[dy] ? base[dy] + t * width : nullptr;
                    const std::size_t at = static_cast<std::size_t>(t) * width * N + nb * block;
                    tileFunction(rows, s.size, stride, C, w, bias + nb * block,
                                 residual ? residual + static_cast<std::size_t>(i) * outW * N + at : nullptr,
                                 o + at, N, std::min(width, outW - t * width), std::min(block, N - nb * block));
                }
            }
        }
    });
}

class Conv3x3Op : public mx::UnaryPrimitive {
public:
    Conv3x3Op(mx::Stream stream, ConvShape shape) : mx::UnaryPrimitive(stream), shape_(shape) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        encoder.dispatch(
            [x = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
             b = mx::array::unsafe_weak_copy(inputs[2]),
             r = inputs.size() > 3 ? std::optional(mx::array::unsafe_weak_copy(inputs[3])) : std::nullopt,
             y = mx::array::unsafe_weak_copy(out), shape = shape_]() mutable {
                convolve(x.data<float>(), w.data<float>(), b.data<float>(), r ? r->data<float>() : nullptr,
                         y.data<float>(), shape);
            });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("conv has no GPU evaluation");
    }
    const char* name() const override { return "moravel_conv"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const Conv3x3Op&>(other).shape_;
        return shape_.batch == o.batch && shape_.height == o.height && shape_.width == o.width &&
               shape_.channels == o.channels && shape_.outputs == o.outputs && shape_.size == o.size &&
               shape_.upsample == o.upsample && shape_.block == o.block;
    }

private:
    ConvShape shape_;
};

}  // namespace

std::optional<mx::array> convKernel(const mx::array& x, const mx::array& weight,
                                    const std::optional<mx::array>& bias, bool upsample,
                                    const std::optional<mx::array>& residual) {
    if (!(hasAvx512() || hasAvx2Fma()) || mx::default_device().type != mx::Device::cpu) return std::nullopt;
    if (x.dtype() != mx::float32 || weight.dtype() != mx::float32 || x.ndim() != 4 || weight.ndim() != 4)
        return std::nullopt;
    const int outputs = weight.shape(0), channels = x.shape(3);
    const int size = weight.shape(1), taps = size * size;
    if ((size != 3 && size != 1) || weight.shape(2) != size || weight.shape(3) != channels || x.size() == 0)
        return std::nullopt;
    if (bias && (bias->dtype() != mx::float32 || bias->size() != static_cast<std::size_t>(outputs)))
        return std::nullopt;
    const int blockSize = hasAvx512() ? kBlock : kBlockAvx2;
    const ConvShape shape{x.shape(0), x.shape(1), x.shape(2), channels, outputs, size, upsample, blockSize};
    const mx::Shape outShape{shape.batch, shape.outHeight(), shape.outWidth(), outputs};
    if (residual && (residual->dtype() != mx::float32 || residual->shape() != outShape)) return std::nullopt;
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // [out, k, k, C] → [blocks, k², C, block], zero-filled to whole blocks: each tile's taps in the
    // order it reads them.
    const int blocks = (outputs + blockSize - 1) / blockSize, filled = blocks * blockSize;
    const mx::array whole =
        mx::pad(mx::reshape(weight, {outputs, taps, channels}, stream),
                {{0, filled - outputs}, {0, 0}, {0, 0}}, mx::array(0.0f), "constant", stream);
    const mx::array packed = mx::contiguous(
        mx::transpose(mx::reshape(whole, {blocks, blockSize, taps, channels}, stream), {0, 2, 3, 1}, stream),
        false, stream);
    const mx::array b = mx::pad(bias ? *bias : mx::zeros({outputs}, mx::float32, stream),
                                {{0, filled - outputs}}, mx::array(0.0f), "constant", stream);
    std::vector<mx::array> inputs{mx::contiguous(x, false, stream), packed, mx::contiguous(b, false, stream)};
    if (residual) inputs.push_back(mx::contiguous(*residual, false, stream));
    return mx::array(outShape, mx::float32, std::make_shared<Conv3x3Op>(stream, shape), std::move(inputs));
}

}  // namespace moravel::nn
