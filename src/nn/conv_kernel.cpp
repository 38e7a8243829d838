// A 3×3 (or 1×1), stride-1, zero-padded convolution of float32 channels-last pictures as one custom
// mlx operation with an AVX-512 or AVX2 CPU evaluation. Each thread keeps the three input rows an
// output row needs, transposed to [channel][column] with the padding columns in place, and computes
// tiles of pixels × output channels in registers (14 × 32 with AVX-512, 6 × 16 with AVX2), a chunk
// of input channels at a time: no unfolded or padded copy of the picture, and the bias (and an
// optional ×2 nearest upsampling of the input) folded into the same pass. A 3×3 convolution of
// enough channels goes by Winograd's F(2×2, 3×3) on the same tiles instead.
#include <immintrin.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "nn/convolution.h"
#include "nn/row_threads.h"

namespace moravel::nn {
namespace {

struct ConvShape {
    int batch, height, width, channels, outputs;  // of the input, before any upsampling
    int size;                                     // 3 or 1
    bool upsample;
    int outHeight() const { return upsample ? 2 * height : height; }
    int outWidth() const { return upsample ? 2 * width : width; }
};

// One tile's work: `rows[dy]` points at the tile's panel of the transposed row at the chunk's
// first channel, `stride` floats a channel (or is null for a row outside the picture), `weight` at
// the block's taps of that channel, the taps `tapStride` floats apart. The accumulators start from `out` when
// `accumulate`, else from the bias plus the `residual` when given; `out` (and `residual`) point at
// the tile's first pixel and block, of which `lanes` outputs exist.
struct TileArgs {
    const float* rows[3];
    int size, stride, channels;
    int offset;  // columns into the panel of the first tap
    const float* weight;
    std::size_t tapStride;
    const float* bias;
    const float* residual;
    float* out;
    int outputs, count, lanes;
    bool accumulate;
};

__attribute__((target("avx512f"))) void tileAvx512(const TileArgs& a) {
    constexpr int kTile = 14;  // 14 × 2 accumulators of 16 floats, 3 registers spare
    const int lanes = a.lanes;
    const __mmask16 m0 = lanes >= 16 ? 0xffff : (1u << lanes) - 1;
    const __mmask16 m1 = lanes >= 32 ? 0xffff : lanes <= 16 ? 0 : (1u << (lanes - 16)) - 1;
    __m512 acc[kTile][2];
    if (a.accumulate) {
#pragma GCC unroll 14
        for (int t = 0; t < kTile; ++t) acc[t][0] = acc[t][1] = _mm512_setzero_ps();
        for (int t = 0; t < a.count; ++t) {
            acc[t][0] = _mm512_maskz_loadu_ps(m0, a.out + t * a.outputs);
            acc[t][1] = _mm512_maskz_loadu_ps(m1, a.out + t * a.outputs + 16);
        }
    } else {
        const __m512 b0 = _mm512_loadu_ps(a.bias), b1 = _mm512_loadu_ps(a.bias + 16);
#pragma GCC unroll 14
        for (int t = 0; t < kTile; ++t) acc[t][0] = b0, acc[t][1] = b1;
        if (a.residual)
            for (int t = 0; t < a.count; ++t) {
                acc[t][0] = _mm512_add_ps(acc[t][0], _mm512_maskz_loadu_ps(m0, a.residual + t * a.outputs));
                acc[t][1] =
                    _mm512_add_ps(acc[t][1], _mm512_maskz_loadu_ps(m1, a.residual + t * a.outputs + 16));
            }
    }
    for (int dy = 0; dy < a.size; ++dy) {
        if (!a.rows[dy]) continue;
        for (int dx = 0; dx < a.size; ++dx) {
            const float* in = a.rows[dy] + dx + a.offset;
            const float* weight = a.weight + (dy * a.size + dx) * a.tapStride;
            for (int c = 0; c < a.channels; ++c, in += a.stride, weight += 32) {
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
    for (int t = 0; t < a.count; ++t) {
        _mm512_mask_storeu_ps(a.out + t * a.outputs, m0, acc[t][0]);
        _mm512_mask_storeu_ps(a.out + t * a.outputs + 16, m1, acc[t][1]);
    }
}

// The same for 16 ymm registers: 6 pixels × 16 outputs in 12 accumulators. Every loop over the
// pixels is unrolled with constant indices, else the accumulators live on the stack.
__attribute__((target("avx2,fma"))) void tileAvx2(const TileArgs& a) {
    constexpr int kTile = 6;
    const int count = a.count, outputs = a.outputs, stride = a.stride, channels = a.channels;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(a.lanes), lane);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(a.lanes - 8), lane);
    __m256 acc[kTile][2];
    if (a.accumulate) {
#pragma GCC unroll 6
        for (int t = 0; t < kTile; ++t) {
            const bool in = t < count;
            acc[t][0] = in ? _mm256_maskload_ps(a.out + t * outputs, m0) : _mm256_setzero_ps();
            acc[t][1] = in ? _mm256_maskload_ps(a.out + t * outputs + 8, m1) : _mm256_setzero_ps();
        }
    } else {
        const __m256 b0 = _mm256_loadu_ps(a.bias), b1 = _mm256_loadu_ps(a.bias + 8);
#pragma GCC unroll 6
        for (int t = 0; t < kTile; ++t) {
            acc[t][0] = b0, acc[t][1] = b1;
            if (a.residual && t < count) {
                acc[t][0] = _mm256_add_ps(acc[t][0], _mm256_maskload_ps(a.residual + t * outputs, m0));
                acc[t][1] = _mm256_add_ps(acc[t][1], _mm256_maskload_ps(a.residual + t * outputs + 8, m1));
            }
        }
    }
    for (int dy = 0; dy < a.size; ++dy) {
        if (!a.rows[dy]) continue;
        for (int dx = 0; dx < a.size; ++dx) {
            const float* in = a.rows[dy] + dx + a.offset;
            const float* weight = a.weight + (dy * a.size + dx) * a.tapStride;
            for (int c = 0; c < channels; ++c, in += stride, weight += 16) {
                const __m256 w0 = _mm256_loadu_ps(weight), w1 = _mm256_loadu_ps(weight + 8);
#pragma GCC unroll 6
                for (int t = 0; t < kTile; ++t) {
                    const __m256 v = _mm256_broadcast_ss(in + t);
                    acc[t][0] = _mm256_fmadd_ps(v, w0, acc[t][0]);
                    acc[t][1] = _mm256_fmadd_ps(v, w1, acc[t][1]);
                }
            }
        }
    }
#pragma GCC unroll 6
    for (int t = 0; t < kTile; ++t)
        if (t < count) {
            _mm256_maskstore_ps(a.out + t * outputs, m0, acc[t][0]);
            _mm256_maskstore_ps(a.out + t * outputs + 8, m1, acc[t][1]);
        }
}

// A tile function with its shape: `pixels` per tile, `block` outputs, and the input channels
// taken per pass (`chunk`), so that a pass's taps stay in the first-level cache while the tiles
// of a row go by.
struct TileKernel {
    void (*run)(const TileArgs&);
    int pixels, block, chunk;
};

std::optional<TileKernel> tileKernel() {
    if (hasAvx512()) return TileKernel{tileAvx512, 14, 32, 64};
    if (hasAvx2Fma()) return TileKernel{tileAvx2, 6, 16, 64};
    return std::nullopt;
}

// Aᵀ M A for one tile: `m` holds its sixteen products of N outputs `step` floats apart; the four
// outputs, plus the bias and the residual where given, go where `inside` says.
__attribute__((target("avx2,fma"))) void outputTransform(const float* m, std::size_t step, const float* bias,
                                                         const float* const res[4], float* const o[4],
                                                         const bool inside[4], int N) {
    auto value = [&](int n, int k, float y) {
        if (inside[k]) o[k][n] = y + bias[n] + (res[k] ? res[k][n] : 0.0f);
    };
    int n = 0;
    for (; n + 8 <= N; n += 8) {
        __m256 t[2][4];
        for (int q = 0; q < 4; ++q) {
            const __m256 m0 = _mm256_loadu_ps(m + q * step + n), m1 = _mm256_loadu_ps(m + (4 + q) * step + n);
            const __m256 m2 = _mm256_loadu_ps(m + (8 + q) * step + n),
                         m3 = _mm256_loadu_ps(m + (12 + q) * step + n);
            t[0][q] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
            t[1][q] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
        }
        const __m256 bv = _mm256_loadu_ps(bias + n);
        for (int r = 0; r < 2; ++r) {
            const __m256 y[2] = {_mm256_add_ps(_mm256_add_ps(t[r][0], t[r][1]), t[r][2]),
                                 _mm256_sub_ps(_mm256_sub_ps(t[r][1], t[r][2]), t[r][3])};
            for (int c = 0; c < 2; ++c) {
                const int k = r * 2 + c;
                if (!inside[k]) continue;
                __m256 v = _mm256_add_ps(y[c], bv);
                if (res[k]) v = _mm256_add_ps(v, _mm256_loadu_ps(res[k] + n));
                _mm256_storeu_ps(o[k] + n, v);
            }
        }
    }
    for (; n < N; ++n) {
        float t[2][4];
        for (int q = 0; q < 4; ++q) {
            t[0][q] = m[q * step + n] + m[(4 + q) * step + n] + m[(8 + q) * step + n];
            t[1][q] = m[(4 + q) * step + n] - m[(8 + q) * step + n] - m[(12 + q) * step + n];
        }
        for (int r = 0; r < 2; ++r) {
            value(n, r * 2, t[r][0] + t[r][1] + t[r][2]);
            value(n, r * 2 + 1, t[r][1] - t[r][2] - t[r][3]);
        }
    }
}

// Bᵀ d B for one tile: `p` are its 4 × 4 input pixels (a zero row outside the picture), C
// channels each; the sixteen values of channel c go to dst[ξ · step + c · P].
__attribute__((target("avx2,fma"))) void inputTransform(const float* const p[16], float* dst,
                                                        std::size_t step, int P, int C) {
    int c = 0;
    alignas(32) float lanes[16][8];
    for (; c + 8 <= C; c += 8) {
        __m256 t[4][4];
        for (int q = 0; q < 4; ++q) {
            const __m256 d0 = _mm256_loadu_ps(p[q] + c), d1 = _mm256_loadu_ps(p[4 + q] + c);
            const __m256 d2 = _mm256_loadu_ps(p[8 + q] + c), d3 = _mm256_loadu_ps(p[12 + q] + c);
            t[0][q] = _mm256_sub_ps(d0, d2);
            t[1][q] = _mm256_add_ps(d1, d2);
            t[2][q] = _mm256_sub_ps(d2, d1);
            t[3][q] = _mm256_sub_ps(d1, d3);
        }
        for (int r = 0; r < 4; ++r) {
            _mm256_store_ps(lanes[r * 4 + 0], _mm256_sub_ps(t[r][0], t[r][2]));
            _mm256_store_ps(lanes[r * 4 + 1], _mm256_add_ps(t[r][1], t[r][2]));
            _mm256_store_ps(lanes[r * 4 + 2], _mm256_sub_ps(t[r][2], t[r][1]));
            _mm256_store_ps(lanes[r * 4 + 3], _mm256_sub_ps(t[r][1], t[r][3]));
        }
        for (int xi = 0; xi < 16; ++xi)
            for (int k = 0; k < 8; ++k) dst[xi * step + static_cast<std::size_t>(c + k) * P] = lanes[xi][k];
    }
    for (; c < C; ++c) {
        float t[4][4];
        for (int q = 0; q < 4; ++q) {
            t[0][q] = p[q][c] - p[8 + q][c];
            t[1][q] = p[4 + q][c] + p[8 + q][c];
            t[2][q] = p[8 + q][c] - p[4 + q][c];
            t[3][q] = p[4 + q][c] - p[12 + q][c];
        }
        float* o = dst + static_cast<std::size_t>(c) * P;
        for (int r = 0; r < 4; ++r) {
            o[(r * 4 + 0) * step] = t[r][0] - t[r][2];
            o[(r * 4 + 1) * step] = t[r][1] + t[r][2];
            o[(r * 4 + 2) * step] = t[r][2] - t[r][1];
            o[(r * 4 + 3) * step] = t[r][1] - t[r][3];
        }
    }
}

// G g Gᵀ of one block of packed kernels ([9][C][block] at block `nb`) into [16][nb][C][block], eight
// outputs at a time: a memory-bound pass, made once per convolution over every weight.
__attribute__((target("avx2,fma"))) void transformKernels(const float* weight, float* u, std::size_t perXi,
                                                          int nb, int C, int block) {
    const __m256 half = _mm256_set1_ps(0.5f);
    for (int c = 0; c < C; ++c)
        for (int j = 0; j < block; j += 8) {
            __m256 g[9];
            for (int t = 0; t < 9; ++t)
                g[t] = _mm256_loadu_ps(weight + ((static_cast<std::size_t>(nb) * 9 + t) * C + c) * block + j);
            __m256 h[4][3];
            for (int q = 0; q < 3; ++q) {
                h[0][q] = g[q];
                h[1][q] = _mm256_mul_ps(half, _mm256_add_ps(_mm256_add_ps(g[q], g[3 + q]), g[6 + q]));
                h[2][q] = _mm256_mul_ps(half, _mm256_add_ps(_mm256_sub_ps(g[q], g[3 + q]), g[6 + q]));
                h[3][q] = g[6 + q];
            }
            float* at = u + (static_cast<std::size_t>(nb) * C + c) * block + j;
            for (int r = 0; r < 4; ++r) {
                _mm256_storeu_ps(at + (r * 4 + 0) * perXi, h[r][0]);
                _mm256_storeu_ps(
                    at + (r * 4 + 1) * perXi,
                    _mm256_mul_ps(half, _mm256_add_ps(_mm256_add_ps(h[r][0], h[r][1]), h[r][2])));
                _mm256_storeu_ps(
                    at + (r * 4 + 2) * perXi,
                    _mm256_mul_ps(half, _mm256_add_ps(_mm256_sub_ps(h[r][0], h[r][1]), h[r][2])));
                _mm256_storeu_ps(at + (r * 4 + 3) * perXi, h[r][2]);
            }
        }
}

// Input channels a Winograd product takes per pass: its taps stay in the first-level cache.
constexpr int kWinogradChunk = 256;
// Pictures at most this many tiles wide, whose transformed rows all fit in kNarrowBytes, are
// transformed whole before their products.
constexpr int kNarrowTiles = 32;
constexpr std::size_t kNarrowBytes = std::size_t{64} << 20;

// A 3×3 convolution by Winograd's F(2×2, 3×3): each 4 × 4 input patch and each 3 × 3 kernel go
// to 4 × 4 transformed values, whose sixteen position-wise products over the channels (the tile
// kernels' 1 × 1 form) give 2 × 2 outputs after the output transform: 16 multiplications for 36.
// Each thread takes rows of tiles (output row pairs); the transforms cost a few per cent.
void winograd(const float* x, const float* weight, const float* bias, const float* residual, float* out,
              const ConvShape& s, const TileKernel& kernel) {
    const int outH = s.outHeight(), outW = s.outWidth(), C = s.channels, N = s.outputs;
    const int P = kernel.pixels, block = kernel.block;
    const int nBlocks = (N + block - 1) / block;
    const int tilesX = (outW + 1) / 2, tilesY = (outH + 1) / 2;
    const int tileBlocks = (tilesX + P - 1) / P;
    // Kernels [16][n block][C][block] from the packed [n block][9][C][block]: U = G g Gᵀ.
    // Every value is written below: no clearing pass first.
    const std::unique_ptr<float[]> u(new float[static_cast<std::size_t>(16) * nBlocks * C * block]);
    const std::size_t perXi = static_cast<std::size_t>(nBlocks) * C * block;
    splitRows(nBlocks, threadBudget(), [&](int, std::int64_t first, std::int64_t last) {
        for (int nb = static_cast<int>(first); nb < last; ++nb)
            transformKernels(weight, u.get(), perXi, nb, C, block);
    });
    const std::vector<float> zeros(block, 0.0f), zeroRow(C, 0.0f);
    const std::size_t vPerXi = static_cast<std::size_t>(tileBlocks) * C * P;
    const std::size_t mPerXi = static_cast<std::size_t>(tilesX) * N;
    const std::int64_t rowsTotal = static_cast<std::int64_t>(s.batch) * tilesY;

    // Transformed inputs [16][tile block][C][P] of row of tiles i (tiles past the row's end stay zero).
    auto transformRow = [&](std::int64_t i, float* v) {
        const int b = static_cast<int>(i / tilesY), ty = static_cast<int>(i % tilesY);
        const float* rows[4];
        for (int r = 0; r < 4; ++r) {
            const int y = 2 * ty - 1 + r;
            rows[r] =
                y < 0 || y >= outH
                    ? nullptr
                    : x + (static_cast<std::size_t>(b) * s.height + (s.upsample ? y / 2 : y)) * s.width * C;
        }
        for (int tx = 0; tx < tilesX; ++tx) {
            const float* p[16];
            for (int r = 0; r < 4; ++r)
                for (int q = 0; q < 4; ++q) {
                    const int col = 2 * tx - 1 + q;
                    p[r * 4 + q] = rows[r] && col >= 0 && col < outW
                                       ? rows[r] + static_cast<std::size_t>(s.upsample ? col / 2 : col) * C
                                       : zeroRow.data();
                }
            inputTransform(p, v + static_cast<std::size_t>(tx / P) * C * P + tx % P, vPerXi, P, C);
        }
    };
    // Products [tile][N] at position xi of one row of tiles, for the output blocks [nbFirst, nbLast).
    auto productsRow = [&](const float* v, float* m, int xi, int nbFirst, int nbLast) {
        for (int c0 = 0; c0 < C; c0 += kWinogradChunk)
            for (int nb = nbFirst; nb < nbLast; ++nb) {
                TileArgs a{};
                a.size = 1;
                a.stride = P;
                a.offset = 0;
                a.channels = std::min(kWinogradChunk, C - c0);
                a.weight = u.get() + xi * perXi + (static_cast<std::size_t>(nb) * C + c0) * block;
                a.tapStride = 0;
                a.bias = zeros.data();
                a.residual = nullptr;
                a.outputs = N;
                a.lanes = std::min(block, N - nb * block);
                a.accumulate = c0 > 0;
                for (int tb = 0; tb < tileBlocks; ++tb) {
                    a.rows[0] = v + xi * vPerXi + (static_cast<std::size_t>(tb) * C + c0) * P;
                    a.out = m + xi * mPerXi + static_cast<std::size_t>(tb) * P * N + nb * block;
                    a.count = std::min(P, tilesX - tb * P);
                    kernel.run(a);
                }
            }
    };
    // Aᵀ M A, plus the bias and the residual, into the 2 × 2 outputs inside the picture.
    auto outputRow = [&](std::int64_t i, const float* m) {
        const int b = static_cast<int>(i / tilesY), ty = static_cast<int>(i % tilesY);
        for (int tx = 0; tx < tilesX; ++tx) {
            const int y0 = 2 * ty, x0 = 2 * tx;
            const std::size_t pixel = (static_cast<std::size_t>(b) * outH + y0) * outW + x0;
            const std::size_t rowStep = static_cast<std::size_t>(outW) * N;
            float* o[4] = {out + pixel * N, out + pixel * N + N, out + pixel * N + rowStep,
                           out + pixel * N + rowStep + N};
            const bool inside[4] = {true, x0 + 1 < outW, y0 + 1 < outH, x0 + 1 < outW && y0 + 1 < outH};
            const float* res[4] = {nullptr, nullptr, nullptr, nullptr};
            if (residual)
                for (int k = 0; k < 4; ++k) res[k] = residual + (o[k] - out);
            outputTransform(m + static_cast<std::size_t>(tx) * N, mPerXi, bias, res, o, inside, N);
        }
    };

    // A narrow picture does little work per row of tiles against the transformed kernels (16/9 of the
    // weights) that each row reads: those would come from memory row after row. Then every row is
    // transformed first and the products go kernel block by kernel block over all rows.
    const std::size_t vRow = 16 * vPerXi, mRow = 16 * mPerXi;
    const std::size_t wholeBytes = static_cast<std::size_t>(rowsTotal) * (vRow + mRow) * sizeof(float);
    if (tilesX <= kNarrowTiles && rowsTotal > 1 && wholeBytes <= kNarrowBytes) {
        std::vector<float> v(static_cast<std::size_t>(rowsTotal) * vRow, 0.0f);
        const std::unique_ptr<float[]> m(new float[static_cast<std::size_t>(rowsTotal) * mRow]);
        const int threads = threadBudget();
        splitRows(rowsTotal, threads, [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) transformRow(i, v.data() + i * vRow);
        });
        // Items of (position, four kernel blocks): a row's input panel is reused across the blocks.
        constexpr int group = 4;
        const int groups = (nBlocks + group - 1) / group;
        splitRows(16 * static_cast<std::int64_t>(groups), threads,
                  [&](int, std::int64_t begin, std::int64_t end) {
                      for (std::int64_t item = begin; item < end; ++item) {
                          const int xi = static_cast<int>(item / groups), g = static_cast<int>(item % groups);
                          for (std::int64_t i = 0; i < rowsTotal; ++i)
                              productsRow(v.data() + i * vRow, m.get() + i * mRow, xi, g * group,
                                          std::min(nBlocks, (g + 1) * group));
                      }
                  });
        splitRows(rowsTotal, threads, [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) outputRow(i, m.get() + i * mRow);
        });
        return;
    }

    splitRows(rowsTotal, threadBudget(), [&](int, std::int64_t begin, std::int64_t end) {
        // One row of tiles at a time: its transformed inputs and products.
        std::vector<float> v(vRow, 0.0f), m(mRow);
        for (std::int64_t i = begin; i < end; ++i) {
            transformRow(i, v.data());
            for (int xi = 0; xi < 16; ++xi) productsRow(v.data(), m.data(), xi, 0, nBlocks);
            outputRow(i, m.data());
        }
    });
}

void convolve(const float* x, const float* weight, const float* bias, const float* residual, float* out,
              const ConvShape& s, const TileKernel& kernel) {
    const int outH = s.outHeight(), outW = s.outWidth(), C = s.channels, N = s.outputs;
    const int tilePixels = kernel.pixels, block = kernel.block;
    const int tiles = (outW + tilePixels - 1) / tilePixels;
    // A transposed row is laid out tile by tile, [tile][channel][panel]: the tile's columns and the
    // padding or neighbour column on each side, so a tile reads its inputs in one sequential run.
    const int panel = tilePixels + 2;
    const std::size_t rowFloats = static_cast<std::size_t>(tiles) * C * panel;
    const std::int64_t rowsTotal = static_cast<std::int64_t>(s.batch) * outH;
    const std::size_t tapStride = static_cast<std::size_t>(C) * block;

    splitRows(rowsTotal, threadBudget(), [&](int, std::int64_t begin, std::int64_t end) {
        // Three transposed rows, reused while the output row moves down; slot k holds row key[k].
        // Padding stays zero: every row writes the same places.
        std::vector<float> buffer(3 * rowFloats, 0.0f);
        std::int64_t key[3] = {-1, -1, -1};
        auto row = [&](int b, int r) -> const float* {
            if (r < 0 || r >= outH) return nullptr;
            const std::int64_t k = static_cast<std::int64_t>(b) * outH + r;
            for (int slot = 0; slot < 3; ++slot)
                if (key[slot] == k) return &buffer[slot * rowFloats];
            int slot = 0;  // replace the row furthest above
            for (int j = 1; j < 3; ++j)
                if (key[j] < key[slot]) slot = j;
            key[slot] = k;
            float* dst = &buffer[slot * rowFloats];
            const int src = s.upsample ? r / 2 : r;
            const float* in = x + (static_cast<std::size_t>(b) * s.height + src) * s.width * C;
            for (int t = 0; t < tiles; ++t)
                for (int j = 0; j < panel; ++j) {
                    const int col = t * tilePixels + j - 1;
                    if (col < 0 || col >= outW) continue;
                    const float* p = in + static_cast<std::size_t>(s.upsample ? col / 2 : col) * C;
                    float* d = dst + static_cast<std::size_t>(t) * C * panel + j;
                    for (int c = 0; c < C; ++c) d[static_cast<std::size_t>(c) * panel] = p[c];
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
            for (int c0 = 0; c0 < C; c0 += kernel.chunk) {
                for (int nb = 0; nb * block < N; ++nb) {
                    TileArgs a{};
                    a.size = s.size;
                    a.stride = panel;
                    a.offset = s.size == 1 ? 1 : 0;  // a 1×1 kernel reads the column right of the padding
                    a.channels = std::min(kernel.chunk, C - c0);
                    a.weight = weight + static_cast<std::size_t>(nb) * s.size * s.size * tapStride +
                               static_cast<std::size_t>(c0) * block;
                    a.tapStride = tapStride;
                    a.bias = bias + nb * block;
                    a.outputs = N;
                    a.lanes = std::min(block, N - nb * block);
                    a.accumulate = c0 > 0;
                    for (int t = 0; t < tiles; ++t) {
                        for (int dy = 0; dy < s.size; ++dy)
                            a.rows[dy] = base[dy] ? base[dy] + (static_cast<std::size_t>(t) * C + c0) * panel
                                                  : nullptr;
                        const std::size_t at = static_cast<std::size_t>(t) * tilePixels * N + nb * block;
                        a.residual = residual && c0 == 0
                                         ? residual + static_cast<std::size_t>(i) * outW * N + at
                                         : nullptr;
                        a.out = o + at;
                        a.count = std::min(tilePixels, outW - t * tilePixels);
                        kernel.run(a);
                    }
                }
            }
        }
    });
}

// Winograd's form pays for its transforms once a tile's products span enough channels; a few
// inputs or outputs (a picture's colours) go the direct way.
bool useWinograd(const ConvShape& s) {
    return s.size == 3 && s.channels >= 16 && s.outputs >= 16;
}

class Conv3x3Op : public mx::UnaryPrimitive {
public:
    Conv3x3Op(mx::Stream stream, ConvShape shape, TileKernel kernel)
        : mx::UnaryPrimitive(stream), shape_(shape), kernel_(kernel) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        encoder.dispatch(
            [x = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
             b = mx::array::unsafe_weak_copy(inputs[2]),
             r = inputs.size() > 3 ? std::optional(mx::array::unsafe_weak_copy(inputs[3])) : std::nullopt,
             y = mx::array::unsafe_weak_copy(out), shape = shape_, kernel = kernel_]() mutable {
                const auto run = useWinograd(shape) ? winograd : convolve;
                run(x.data<float>(), w.data<float>(), b.data<float>(), r ? r->data<float>() : nullptr,
                    y.data<float>(), shape, kernel);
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
               shape_.upsample == o.upsample;
    }

private:
    ConvShape shape_;
    TileKernel kernel_;
};

}  // namespace

std::optional<mx::array> convKernel(const mx::array& x, const mx::array& weight,
                                    const std::optional<mx::array>& bias, bool upsample,
                                    const std::optional<mx::array>& residual) {
    const std::optional<TileKernel> kernel = tileKernel();
    if (!kernel || mx::default_device().type != mx::Device::cpu) return std::nullopt;
    if (x.dtype() != mx::float32 || weight.dtype() != mx::float32 || x.ndim() != 4 || weight.ndim() != 4)
        return std::nullopt;
    const int outputs = weight.shape(0), channels = x.shape(3);
    const int size = weight.shape(1), taps = size * size;
    if ((size != 3 && size != 1) || weight.shape(2) != size || weight.shape(3) != channels || x.size() == 0)
        return std::nullopt;
    if (bias && (bias->dtype() != mx::float32 || bias->size() != static_cast<std::size_t>(outputs)))
        return std::nullopt;
    const ConvShape shape{x.shape(0), x.shape(1), x.shape(2), channels, outputs, size, upsample};
    const mx::Shape outShape{shape.batch, shape.outHeight(), shape.outWidth(), outputs};
    if (residual && (residual->dtype() != mx::float32 || residual->shape() != outShape)) return std::nullopt;
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    // [out, k, k, C] → [blocks, k², C, block], zero-filled to whole blocks: each tile's taps in the
    // order it reads them.
    const int kBlock = kernel->block;
    const int blocks = (outputs + kBlock - 1) / kBlock, filled = blocks * kBlock;
    const mx::array whole =
        mx::pad(mx::reshape(weight, {outputs, taps, channels}, stream),
                {{0, filled - outputs}, {0, 0}, {0, 0}}, mx::array(0.0f), "constant", stream);
    const mx::array packed = mx::contiguous(
        mx::transpose(mx::reshape(whole, {blocks, kBlock, taps, channels}, stream), {0, 2, 3, 1}, stream),
        false, stream);
    const mx::array b = mx::pad(bias ? *bias : mx::zeros({outputs}, mx::float32, stream),
                                {{0, filled - outputs}}, mx::array(0.0f), "constant", stream);
    std::vector<mx::array> inputs{mx::contiguous(x, false, stream), packed, mx::contiguous(b, false, stream)};
    if (residual) inputs.push_back(mx::contiguous(*residual, false, stream));
    return mx::array(outShape, mx::float32, std::make_shared<Conv3x3Op>(stream, shape, *kernel),
                     std::move(inputs));
}

}  // namespace moravel::nn
