// Float layers against plain loops over the same (dtype-rounded) inputs and weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/normalization.h"
#include "nn/row_threads.h"
#include "nn/vector_exp.h"
#include "nn_test_support.h"

namespace moravel::nn {
namespace {

using testing::closeTo;
using testing::doubles;
using testing::randomArray;

// Tests loop over these and take the tolerance from the dtype, since the half types round far more
// coarsely.
const mx::Dtype kDtypes[] = {mx::float32, mx::float16, mx::bfloat16};

// Fills a module with random values of the dtype; returns them by key.
std::map<std::string, std::vector<double>> fillRandom(Module& module, mx::Dtype dtype, std::uint64_t seed) {
    // The returned values are read back after rounding to the dtype, so the reference loops
    // compute with exactly the numbers the layer holds. Each parameter gets the next seed, so a
    // weight and a bias never share their random values.
    WeightMap weights;
    std::map<std::string, std::vector<double>> values;
    for (const auto& [key, value] : module.parameters()) {
        mx::array a = randomArray(value.shape(), dtype, seed++, 0.5f);
        weights.emplace(key, a);
        values[key] = doubles(a);
    }
    module.update(weights);
    return values;
}

TEST(NnLayers, LinearIsXTimesWeightTransposedPlusBias) {
    const int in = 96, out = 40, rows = 5;
    for (mx::Dtype dtype : kDtypes) {
        for (bool bias : {true, false}) {
            SCOPED_TRACE(testing::dtypeName(dtype) + (bias ? " with bias" : " without bias"));
            Linear layer(in, out, bias);
            auto p = fillRandom(layer, dtype, 10);
            const mx::array x = randomArray({rows, in}, dtype, 1);
            const auto xv = doubles(x);
            // Plain sums in double precision. The weight is laid out as [out, in], so output `o`
            // reads the 96 values from `o * in` onwards.
            std::vector<double> expected(rows * out);
            for (int r = 0; r < rows; ++r)
                for (int o = 0; o < out; ++o) {
                    double sum = bias ? p["bias"][o] : 0.0;
                    for (int i = 0; i < in; ++i) sum += xv[r * in + i] * p["weight"][o * in + i];
                    expected[r * out + o] = sum;
                }
            const mx::array y = layer(x);
            EXPECT_EQ(y.shape(), (mx::Shape{rows, out}));
            // The result keeps the dtype of its input instead of widening to float32.
            EXPECT_EQ(y.dtype(), dtype);
            EXPECT_TRUE(closeTo(doubles(y), expected, testing::toleranceFor(dtype)));
        }
    }
}

TEST(NnLayers, EmbeddingLooksUpRowsAndServesAsTiedProjection) {
    const int count = 12, dims = 8;
    for (mx::Dtype dtype : kDtypes) {
        SCOPED_TRACE(testing::dtypeName(dtype));
        Embedding layer(count, dims);
        auto p = fillRandom(layer, dtype, 20);
        // Takes in the first and the last of the 12 rows, 0 and 11, and asks for row 3 twice. The
        // result has the shape of the ids plus an axis of `dims`.
        const mx::array ids({3, 0, 11, 3, 7, 1}, {2, 3});
        const mx::array rows = layer(ids);
        EXPECT_EQ(rows.shape(), (mx::Shape{2, 3, dims}));
        std::vector<double> expected;
        // Row `id` starts at `id * dims`: id 3 copies the values 24 to 31.
        for (int id : {3, 0, 11, 3, 7, 1})
            expected.insert(expected.end(), p["weight"].begin() + id * dims,
                            p["weight"].begin() + (id + 1) * dims);
        // A lookup does no arithmetic, so the values have to be equal, not just close.
        EXPECT_EQ(doubles(rows), expected);

        const mx::array x = randomArray({2, dims}, dtype, 2);
        const auto xv = doubles(x);
        // One score for each table row, the dot product of the input with that row, and no bias.
        // The sums start from the vector's zeros.
        std::vector<double> logits(2 * count);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < count; ++c)
                for (int d = 0; d < dims; ++d)
                    logits[r * count + c] += xv[r * dims + d] * p["weight"][c * dims + d];
        EXPECT_TRUE(closeTo(doubles(layer.asLinear(x)), logits, testing::toleranceFor(dtype)));
    }
}

TEST(NnLayers, Conv2dMatchesADirectConvolution) {
    struct Case {
        const char* name;
        int in, out, kh, kw;
        // The braces below fill stride, padding, dilation, groups and bias, in that order.
        Conv2d::Options options;
    };
    const Case cases[] = {
        {"3x3 padded", 4, 6, 3, 3, {{1, 1}, {1, 1}, {1, 1}, 1, true}},
        {"strided, no bias", 4, 4, 3, 3, {{2, 2}, {1, 1}, {1, 1}, 1, false}},
        {"1x1", 5, 3, 1, 1, {}},
        {"grouped, uneven kernel", 6, 4, 1, 3, {{1, 1}, {0, 1}, {1, 1}, 2, true}},
        {"dilated", 2, 2, 3, 3, {{1, 1}, {2, 2}, {2, 2}, 1, true}},
    };
    const int batch = 2, height = 7, width = 6;
    for (mx::Dtype dtype : kDtypes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::dtypeName(dtype) + " " + c.name);
            Conv2d layer(c.in, c.out, {c.kh, c.kw}, c.options);
            auto p = fillRandom(layer, dtype, 30);
            const mx::array x = randomArray({batch, height, width, c.in}, dtype, 3);
            const auto xv = doubles(x);
            const auto& o = c.options;
            // The usual output size, rounded down by the integer division. The strided case gives
            // (7 + 2 - 2 - 1) / 2 + 1 = 4 rows and (6 + 2 - 2 - 1) / 2 + 1 = 3 columns.
            const int oh =
                (height + 2 * o.padding.first - o.dilation.first * (c.kh - 1) - 1) / o.stride.first + 1;
            const int ow =
                (width + 2 * o.padding.second - o.dilation.second * (c.kw - 1) - 1) / o.stride.second + 1;
            // The grouped case splits 6 inputs and 4 outputs into two groups of 3 and 2.
            const int inPerGroup = c.in / o.groups, outPerGroup = c.out / o.groups;
            std::vector<double> expected;
            for (int b = 0; b < batch; ++b)
                for (int y = 0; y < oh; ++y)
                    for (int x0 = 0; x0 < ow; ++x0)
                        for (int f = 0; f < c.out; ++f) {
                            double sum = o.bias ? p["bias"][f] : 0.0;
                            // Filter 2 of the grouped case falls into group 1 and so reads input
                            // channels 3 to 5 only.
                            const int g = f / outPerGroup;
                            for (int ky = 0; ky < c.kh; ++ky)
                                for (int kx = 0; kx < c.kw; ++kx) {
                                    // Where kernel row `ky` lands in the input. In the strided
                                    // case output row 3 starts at 3 · 2 - 1 = 5 and reaches row 7,
                                    // one past the end.
                                    const int iy =
                                        y * o.stride.first - o.padding.first + ky * o.dilation.first;
                                    const int ix =
                                        x0 * o.stride.second - o.padding.second + kx * o.dilation.second;
                                    // Padding counts as zeros, so positions outside the picture
                                    // add nothing.
                                    if (iy < 0 || iy >= height || ix < 0 || ix >= width) continue;
                                    // Channels come last in the input, [batch, row, column,
                                    // channel]. The weight is [output, row, column, channel within
                                    // the group], so its last index runs over `inPerGroup` and not
                                    // over all inputs.
                                    for (int ci = 0; ci < inPerGroup; ++ci)
                                        sum += xv[((b * height + iy) * width + ix) * c.in + g * inPerGroup +
                                                  ci] *
                                               p["weight"][((f * c.kh + ky) * c.kw + kx) * inPerGroup + ci];
                                }
                            // Filters vary fastest, which is the channels-last order in which the
                            // layer's output is read.
                            expected.push_back(sum);
                        }
            const mx::array out = layer(x);
            EXPECT_EQ(out.shape(), (mx::Shape{batch, oh, ow, c.out}));
            EXPECT_TRUE(closeTo(doubles(out), expected, testing::toleranceFor(dtype)));
        }
    }
}

TEST(NnLayers, NormsNormaliseOverTheirAxes) {
    const int rows = 6, dims = 16, groups = 4;
    for (mx::Dtype dtype : kDtypes) {
        SCOPED_TRACE(testing::dtypeName(dtype));
        // The shift by 1.5 gives the rows a mean away from zero; without it a norm that wrongly
        // did or did not subtract the mean would hardly show.
        const mx::array x =
            mx::astype(mx::add(randomArray({rows, dims}, mx::float32, 4, 2.0f), mx::array(1.5f)), dtype);
        const auto xv = doubles(x);
        // The loops use this for every norm, but only `plain` is given it, so the defaults of the
        // others have to stay close to it.
        const double eps = 1e-5;

        RMSNorm rms(dims);
        auto rp = fillRandom(rms, dtype, 40);
        LayerNorm layer(dims);
        auto lp = fillRandom(layer, dtype, 50);
        LayerNorm plain(dims, 1e-5f, false);
        std::vector<double> rmsExpected, layerExpected, plainExpected;
        for (int r = 0; r < rows; ++r) {
            double squares = 0, sum = 0;
            for (int d = 0; d < dims; ++d)
                squares += xv[r * dims + d] * xv[r * dims + d], sum += xv[r * dims + d];
            const double mean = sum / dims;
            double var = 0;
            for (int d = 0; d < dims; ++d) var += (xv[r * dims + d] - mean) * (xv[r * dims + d] - mean);
            // Divided by the number of values, not by one less: the variance of the row itself,
            // not an estimate from a sample.
            var /= dims;
            for (int d = 0; d < dims; ++d) {
                const double v = xv[r * dims + d];
                // RMS norm divides by the root of the mean square and leaves the mean in; the
                // layer norm below takes it out first.
                rmsExpected.push_back(v / std::sqrt(squares / dims + eps) * rp["weight"][d]);
                const double n = (v - mean) / std::sqrt(var + eps);
                plainExpected.push_back(n);
                layerExpected.push_back(n * lp["weight"][d] + lp["bias"][d]);
            }
        }
        EXPECT_TRUE(closeTo(doubles(rms(x)), rmsExpected, testing::toleranceFor(dtype)));
        EXPECT_TRUE(closeTo(doubles(layer(x)), layerExpected, testing::toleranceFor(dtype)));
        EXPECT_TRUE(closeTo(doubles(plain(x)), plainExpected, testing::toleranceFor(dtype)));
        // Without the affine part there is nothing to load, so no keys may be offered to a weight
        // table.
        EXPECT_TRUE(plain.parameters().empty());

        // Group norm on [batch 2, 3 rows, 1 column, dims]: group g is channels g·4 ... g·4+3 of
        // every position of one batch item.
        GroupNorm group(groups, dims);
        auto gp = fillRandom(group, dtype, 60);
        // The six rows become two batch items of three positions, so `xv` can still be indexed as
        // it was.
        const mx::array image = mx::reshape(x, {2, 3, 1, dims});
        // Four channels to a group and three positions make 12 values behind each mean and
        // variance.
        const int perGroup = dims / groups, positions = 3;
        std::vector<double> groupExpected(xv.size());
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < groups; ++g) {
                double sum = 0, squares = 0;
                const int n = positions * perGroup;
                for (int pos = 0; pos < positions; ++pos)
                    for (int c = 0; c < perGroup; ++c)
                        sum += xv[(b * positions + pos) * dims + g * perGroup + c];
                const double mean = sum / n;
                for (int pos = 0; pos < positions; ++pos)
                    for (int c = 0; c < perGroup; ++c) {
                        const double d = xv[(b * positions + pos) * dims + g * perGroup + c] - mean;
                        squares += d * d;
                    }
                const double var = squares / n;
                for (int pos = 0; pos < positions; ++pos)
                    for (int c = 0; c < perGroup; ++c) {
                        // Channels lie next to each other, positions `dims` apart: item 1,
                        // position 2, group 3, channel 1 is at (3 + 2) · 16 + 12 + 1 = 93.
                        const int i = (b * positions + pos) * dims + g * perGroup + c;
                        groupExpected[i] =
                            (xv[i] - mean) / std::sqrt(var + eps) * gp["weight"][g * perGroup + c] +
                            gp["bias"][g * perGroup + c];
                    }
            }
        const mx::array grouped = group(image);
        EXPECT_EQ(grouped.shape(), image.shape());
        EXPECT_EQ(grouped.dtype(), dtype);
        EXPECT_TRUE(closeTo(doubles(grouped), groupExpected, testing::toleranceFor(dtype)));
    }
}

// Pictures large enough to be normalised on several threads, each batch item with its own
// statistics (the second one shifted by 3), with and without the affine part, and then SiLU.
// The thread budget, which the 3×3 kernel follows; tests run it on one thread.
void setMatrixThreads(int n) {
    // The setting outlasts the call, so each test puts it back to 1 straight after the kernel has
    // run, before a failed check or a skip can leave the test.
    setThreadBudget(n);
}

TEST(NnLayers, ConvKernelMatchesADirectConvolution) {
    struct Case {
        const char* name;
        int batch, height, width, in, out;
        // `upsample` doubles both sides of the picture before the kernel is applied; `residual` is
        // a picture of the output's shape that is added to the result.
        bool upsample, bias, residual;
        int size = 3;
    };
    // Tiles are 14 pixels by 32 outputs with AVX-512, 6 by 16 with AVX2: widths of 17 and 9 end in
    // a partial tile, 3, 20, 40 and 44 outputs in a partial block; 70 input channels take two passes of
    // 64, the second adding to the first. From 16 inputs and outputs a 3×3 kernel goes by Winograd's
    // 2 × 2 output tiles: odd sides end in a partial tile, channels past a multiple of 8 take the
    // transforms' scalar tail, 260 inputs two passes of 256; a picture up to 64 wide has all its rows
    // of tiles transformed before the products (80 outputs: kernel blocks in two groups), a wider
    // one goes row by row.
    const Case cases[] = {
        {"two pictures, partial tile", 2, 5, 17, 3, 32, false, true, false},
        {"upsampled, two output blocks, no bias", 1, 4, 9, 8, 64, true, false, false},
        {"one pixel", 1, 1, 1, 2, 32, false, true, false},
        {"two upsampled pictures plus a residual", 2, 3, 2, 4, 32, true, true, true},
        {"three outputs plus a residual", 1, 6, 15, 5, 3, false, true, true},
        {"a block and a part, no bias", 2, 2, 3, 4, 40, false, false, true},
        {"blocks and a part of 12 plus a residual", 1, 3, 7, 5, 44, false, true, true},
        {"1x1, two pictures, partial tile", 2, 3, 16, 5, 40, false, true, false, 1},
        {"1x1 upsampled plus a residual", 1, 2, 3, 4, 32, true, false, true, 1},
        {"two channel passes plus a residual", 2, 3, 9, 70, 20, false, true, true},
        {"Winograd, odd sides, tails", 1, 7, 9, 21, 40, false, true, false},
        {"Winograd, upsampled odd side, plus a residual", 2, 3, 5, 16, 17, true, true, true},
        {"Winograd, one pixel", 1, 1, 1, 16, 16, false, false, false},
        {"Winograd in two channel passes plus a residual", 1, 4, 6, 260, 33, false, false, true},
        {"Winograd, five output blocks over all rows of tiles", 2, 5, 6, 16, 80, false, true, true},
        {"Winograd, rows too wide to transform whole", 1, 3, 67, 16, 20, false, true, true},
        {"1x1 in two channel passes", 1, 2, 17, 130, 40, false, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mx::array x = randomArray({c.batch, c.height, c.width, c.in}, mx::float32, 11);
        // Half the kernel size keeps the sides as they are: 1 for a 3×3 kernel, 0 for a 1×1.
        const int k = c.size, pad = k / 2;
        const mx::array w = randomArray({c.out, k, k, c.in}, mx::float32, 12);
        const mx::array b = randomArray({c.out}, mx::float32, 13);
        const int scale = c.upsample ? 2 : 1, oh = c.height * scale, ow = c.width * scale;
        // Already in the output size, so twice the input's sides when upsampling.
        const mx::array r = randomArray({c.batch, oh, ow, c.out}, mx::float32, 14);
        const auto xv = doubles(x), wv = doubles(w), bv = doubles(b), rv = doubles(r);
        std::vector<double> expected;
        for (int n = 0; n < c.batch; ++n)
            for (int y = 0; y < oh; ++y)
                for (int x0 = 0; x0 < ow; ++x0)
                    for (int f = 0; f < c.out; ++f) {
                        // The bias is one value per output channel, the residual one per output
                        // value.
                        double sum = (c.bias ? bv[f] : 0.0) +
                                     (c.residual ? rv[((n * oh + y) * ow + x0) * c.out + f] : 0.0);
                        for (int ky = 0; ky < k; ++ky)
                            for (int kx = 0; kx < k; ++kx) {
                                // These are positions in the upsampled picture, and the bounds and
                                // the padding apply there. Dividing by `scale` then finds the
                                // source pixel: rows 2 and 3 both read row 1.
                                const int iy = y + ky - pad, ix = x0 + kx - pad;
                                if (iy < 0 || iy >= oh || ix < 0 || ix >= ow) continue;
                                for (int ci = 0; ci < c.in; ++ci)
                                    sum +=
                                        xv[((n * c.height + iy / scale) * c.width + ix / scale) * c.in + ci] *
                                        wv[((f * k + ky) * k + kx) * c.in + ci];
                            }
                        expected.push_back(sum);
                    }
        // Shares of one and of three threads must give the same picture.
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            setMatrixThreads(threads);
            const auto y = convKernel(x, w, c.bias ? std::optional(b) : std::nullopt, c.upsample,
                                      c.residual ? std::optional(r) : std::nullopt);
            setMatrixThreads(1);
            // An empty result means that the kernel declines on this machine. That says nothing
            // about the cases, so the test is skipped and not failed.
            if (!y)
                GTEST_SKIP() << "neither AVX-512 nor AVX2 with FMA on this CPU, or the portable path forced";
            EXPECT_EQ(y->shape(), (mx::Shape{c.batch, oh, ow, c.out}));
            EXPECT_TRUE(closeTo(doubles(*y), expected, testing::toleranceFor(mx::float32)));
        }
    }
    // Other types, and a residual of another shape, are left to the ordinary operations.
    EXPECT_FALSE(convKernel(mx::zeros({1, 2, 2, 4}), mx::zeros({32, 3, 3, 4}), std::nullopt, false,
                            mx::zeros({1, 2, 2, 16})));
    EXPECT_FALSE(convKernel(mx::zeros({1, 2, 2, 4}, mx::float16), mx::zeros({32, 3, 3, 4}, mx::float16),
                            std::nullopt, false));
}

TEST(NnLayers, GroupNormOfLargePicturesAndItsSilu) {
    const int batch = 2, positions = 4096, dims = 64, groups = 8, perGroup = dims / groups;
    for (mx::Dtype dtype : {mx::float32, mx::float16})
        for (bool affine : {true, false}) {
            SCOPED_TRACE(testing::dtypeName(dtype) + (affine ? " affine" : " plain"));
            GroupNorm group(groups, dims, 1e-6f, affine);
            // The plain norm has no parameters to fill, and `p` is then never read.
            auto p = affine ? fillRandom(group, dtype, 70) : std::map<std::string, std::vector<double>>{};
            // Shaped to broadcast over positions and channels: item 0 stays, item 1 moves up by 3.
            // Statistics taken over both items together would be plainly off.
            const mx::array shift = mx::reshape(mx::array({0.0f, 3.0f}), {batch, 1, 1});
            const mx::array x = mx::astype(
                mx::add(randomArray({batch, positions, dims}, mx::float32, 7, 2.0f), shift), dtype);
            const auto xv = doubles(x);
            std::vector<double> expected(xv.size()), silu(xv.size());
            for (int b = 0; b < batch; ++b)
                for (int g = 0; g < groups; ++g) {
                    // Index of channel `c` of group `g` at one position of item `b`; the loops
                    // below use it for reading and for writing.
                    auto at = [&](int pos, int c) { return (b * positions + pos) * dims + g * perGroup + c; };
                    double sum = 0, squares = 0;
                    for (int pos = 0; pos < positions; ++pos)
                        for (int c = 0; c < perGroup; ++c) sum += xv[at(pos, c)];
                    // 4096 positions of 8 channels, so 32768 values behind each mean.
                    const double mean = sum / (positions * perGroup);
                    for (int pos = 0; pos < positions; ++pos)
                        for (int c = 0; c < perGroup; ++c) squares += std::pow(xv[at(pos, c)] - mean, 2);
                    // The epsilon is the one given to the constructor and is added to the variance
                    // inside the root.
                    const double rstd = 1.0 / std::sqrt(squares / (positions * perGroup) + 1e-6);
                    for (int pos = 0; pos < positions; ++pos)
                        for (int c = 0; c < perGroup; ++c) {
                            double v = (xv[at(pos, c)] - mean) * rstd;
                            if (affine) v = v * p["weight"][g * perGroup + c] + p["bias"][g * perGroup + c];
                            expected[at(pos, c)] = v;
                            // SiLU is v times the sigmoid of v, and it is applied after the weight
                            // and the bias.
                            silu[at(pos, c)] = v / (1.0 + std::exp(-v));
                        }
                }
            const mx::array y = group(x);
            EXPECT_EQ(y.dtype(), dtype);
            EXPECT_TRUE(closeTo(doubles(y), expected, testing::toleranceFor(dtype)));
            // Norm and SiLU in one call must agree with the two steps taken one after the other.
            const mx::array z = group.withSilu(x);
            EXPECT_EQ(z.dtype(), dtype);
            EXPECT_TRUE(closeTo(doubles(z), silu, testing::toleranceFor(dtype)));
        }
}

TEST(NnLayers, SoftmaxOverTheLastAxis) {
    const float inf = std::numeric_limits<float>::infinity();
    // 37 values a row: two whole groups of sixteen and a part. Rows far from zero, a masked entry
    // and a row with nothing left.
    const int n = 37;
    // Back to float without loss, as the doubles were widened from float32.
    auto floats = [](const mx::array& a) {
        const auto d = doubles(a);
        return std::vector<float>(d.begin(), d.end());
    };
    std::vector<float> values = floats(randomArray({4, n}, mx::float32, 21, 3.0f));
    // Row 1: e^1000 overflows even a double, so the result is finite only if the row's largest
    // value is taken off first.
    for (int i = 0; i < n; ++i) values[n + i] += 1000.0f;
    // Row 2: one masked entry, which must come out as 0 while the others still add up to 1.
    values[2 * n + 5] = -inf;
    // Row 3: everything is masked, so the sum is zero and the result NaN.
    for (int i = 0; i < n; ++i) values[3 * n + i] = -inf;
    // Enough rows for several threads.
    const std::vector<float> many = floats(randomArray({3000, n}, mx::float32, 22, 8.0f));
    values.insert(values.end(), many.begin(), many.end());
    // 4 special rows and 3000 random ones give 3004, an even number, which the shape {1502, 2, 37}
    // below needs.
    const int rows = static_cast<int>(values.size()) / n;
    std::vector<double> expected;
    for (int r = 0; r < rows; ++r) {
        const float* row = &values[r * n];
        const double top = *std::max_element(row, row + n);
        double sum = 0;
        // With the largest value taken off, each term is at most 1 and one of them is exactly 1,
        // so the sum lies between 1 and 37.
        for (int i = 0; i < n; ++i) sum += std::exp(row[i] - top);
        for (int i = 0; i < n; ++i) expected.push_back(r == 3 ? NAN : std::exp(row[i] - top) / sum);
    }
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        setMatrixThreads(threads);
        const auto y = doubles(softmaxLastAxis(mx::array(values.data(), {rows / 2, 2, n})));
        setMatrixThreads(1);
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            // NaN is not near anything, itself included, so it needs a check of its own.
            if (std::isnan(expected[i])) {
                EXPECT_TRUE(std::isnan(y[i])) << i;
                continue;
            }
            // The relative part follows large shares and the absolute part keeps tiny ones from
            // demanding the impossible: a share of 0.5 may be off by 6·10⁻⁶.
            EXPECT_NEAR(y[i], expected[i], 1e-6 + 1e-5 * expected[i]) << i;
        }
    }
    // Other types: mlx's own.
    const mx::array half = mx::astype(mx::array(many.data(), {3000, n}), mx::bfloat16);
    // The results have to be equal bit for bit, as the same operation is meant to run on both
    // sides.
    EXPECT_EQ(doubles(softmaxLastAxis(half)), doubles(mx::softmax(half, -1, true)));
}

// The eight-wide exponential that softmax and the gates use: within 3·10⁻⁷ of e^x relative over its
// whole range (a sample of its floats and the bounds), 0 below it, +∞ above, NaN kept.
__attribute__((target("avx2,fma"))) float expEight(float x) {
    // All eight lanes get the same input, so any one of them can stand for the result. The array
    // has no special alignment, hence the unaligned store.
    float out[8];
    _mm256_storeu_ps(out, exp8(_mm256_set1_ps(x)));
    return out[3];
}

TEST(NnLayers, ExpEightAgainstStdExp) {
    // `expEight` is compiled for AVX2 and FMA whatever the rest of the file is built for, and
    // would stop on an illegal instruction elsewhere. The check has to come before the first call.
    if (!hasAvx2Fma()) GTEST_SKIP() << "no AVX2 and FMA here";
    std::vector<float> xs{kExp8Lowest, kExp8Highest, 0.0f, -0.0f, 1.0f, -1.0f};
    // Copying the bytes is the defined way to read a float's bits; a pointer cast would break the
    // aliasing rules.
    const auto bitsOf = [](float x) {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    // Every 997th float by bit pattern from 0 to each bound: small and large magnitudes alike.
    for (const float bound : {kExp8Lowest, kExp8Highest})
        for (std::uint32_t b = 0; b <= (bitsOf(bound) & 0x7fffffffu); b += 997) {
            float x;
            // `b` holds the magnitude and the bound lends its sign. Among floats of one sign the
            // bit patterns grow with the magnitude, so the loop walks from zero out to the bound.
            const std::uint32_t signed_ = b | (bitsOf(bound) & 0x80000000u);
            std::memcpy(&x, &signed_, sizeof x);
            xs.push_back(x);
        }
    double worst = 0;
    float worstAt = 0;
    for (float x : xs) {
        const double expected = std::exp(static_cast<double>(x));
        // Relative to the double result, which is above zero for every sampled value, so the
        // division holds.
        const double error = std::abs(expEight(x) - expected) / expected;
        if (error > worst) worst = error, worstAt = x;
    }
    EXPECT_LE(worst, 3e-7) << "at " << worstAt;
    const float inf = std::numeric_limits<float>::infinity();
    // Just past the bound the result is exactly 0, not a tiny number: e^-88 is about 6·10⁻³⁹,
    // which a float could hold only as a subnormal.
    for (float x : {std::nextafter(kExp8Lowest, -100.0f), -88.0f, -1e9f, -inf})
        EXPECT_EQ(expEight(x), 0.0f) << x;
    // e^89 is about 4.5·10³⁸, more than the largest float, about 3.4·10³⁸.
    for (float x : {std::nextafter(kExp8Highest, 100.0f), 89.0f, 1e9f, inf}) EXPECT_EQ(expEight(x), inf) << x;
    EXPECT_TRUE(std::isnan(expEight(std::numeric_limits<float>::quiet_NaN())));
}

TEST(NnLayers, SiluGatedHalves) {
    // Halves of 37: two whole groups of sixteen and a part; far-out gates saturate to 0 and to the
    // value itself. Enough rows for several threads.
    const int n = 37, rows = 4000;
    const auto xv = doubles(randomArray({rows, 2 * n}, mx::float32, 23, 4.0f));
    std::vector<float> values(xv.begin(), xv.end());
    // Entries 0 to 2 lie in the gate half of the first row: they give almost 0, 100 times the
    // other half, and 0.
    values[0] = -100.0f, values[1] = 100.0f, values[2] = 0.0f;
    std::vector<double> expected;
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) {
            // A row is 74 wide. Entry `i` of the first half is the gate, which goes through SiLU,
            // and entry 37 + `i` is the value it multiplies.
            const double a = values[r * 2 * n + i], b = values[r * 2 * n + n + i];
            expected.push_back(a / (1.0 + std::exp(-a)) * b);
        }
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        setMatrixThreads(threads);
        // Only the last axis is halved, from 74 to 37; the leading axes are kept as they are.
        const mx::array y = swigluLastAxis(mx::array(values.data(), {2, rows / 2, 2 * n}));
        setMatrixThreads(1);
        EXPECT_EQ(y.shape(), (mx::Shape{2, rows / 2, n}));
        EXPECT_TRUE(closeTo(doubles(y), expected, {1e-5, 1e-5}));
    }
    // The reference still comes from the unrounded floats, so the bfloat16 tolerance has to cover
    // the rounding of the inputs as well.
    const mx::array half = mx::astype(mx::array(values.data(), {rows, 2 * n}), mx::bfloat16);
    EXPECT_TRUE(closeTo(doubles(swigluLastAxis(half)), expected, testing::toleranceFor(mx::bfloat16)));
    // A last axis of 3 has no two equal halves.
    EXPECT_THROW(swigluLastAxis(mx::zeros({2, 3})), std::invalid_argument);
}

TEST(NnLayers, ScaledNormOfRowsWithAndWithoutSilu) {
    // Rows of 37 scaled to unit length times a gain per entry, then SiLU when asked; a row of zeros
    // stays zero (the length is taken as at least 1e-12). Enough rows for several threads.
    const int n = 37, rows = 3000;
    const auto xv = doubles(randomArray({rows, n}, mx::float32, 31, 3.0f));
    std::vector<float> values(xv.begin(), xv.end());
    // Row 1 becomes the row of zeros.
    std::fill(values.begin() + n, values.begin() + 2 * n, 0.0f);
    const auto gv = doubles(randomArray({n}, mx::float32, 32));
    const std::vector<float> gains(gv.begin(), gv.end());
    for (const bool silu : {false, true}) {
        std::vector<double> expected;
        for (int r = 0; r < rows; ++r) {
            double squares = 0;
            // Widened before multiplying, so the squares are not rounded to float on the way into
            // the sum.
            for (int i = 0; i < n; ++i) squares += static_cast<double>(values[r * n + i]) * values[r * n + i];
            // For the row of zeros this divides 0 by 1e-12 and gives 0, where the true length
            // would give NaN.
            const double length = std::max(std::sqrt(squares), 1e-12);
            for (int i = 0; i < n; ++i) {
                const double v = values[r * n + i] / length * gains[i];
                // The gain is applied before SiLU, so it moves where on the curve a value lands
                // and is not a mere factor of the result.
                expected.push_back(silu ? v / (1.0 + std::exp(-v)) : v);
            }
        }
        const mx::array gain(gains.data(), {n}, mx::float32);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(silu ? "with" : "without") + " SiLU, " + std::to_string(threads) +
                         " threads");
            setMatrixThreads(threads);
            const mx::array y = scaledNorm(mx::array(values.data(), {2, rows / 2, n}), gain, silu);
            setMatrixThreads(1);
            EXPECT_EQ(y.shape(), (mx::Shape{2, rows / 2, n}));
            EXPECT_TRUE(closeTo(doubles(y), expected, {1e-5, 1e-5}));
        }
        // The input is in half precision while the gain stays float32; the result must follow the
        // input's type.
        for (const mx::Dtype type : {mx::bfloat16, mx::float16}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(silu ? "with" : "without") + " SiLU, half precision, " +
                             std::to_string(threads) + " threads");
                setMatrixThreads(threads);
                const mx::array y =
                    scaledNorm(mx::astype(mx::array(values.data(), {rows, n}), type), gain, silu);
                setMatrixThreads(1);
                EXPECT_EQ(y.dtype(), type);
                EXPECT_TRUE(closeTo(doubles(y), expected, testing::toleranceFor(type)));
            }
        }
    }
}

TEST(NnLayers, BatchNormHoldsItsStatistics) {
    BatchNorm stats(8, 1e-4f);
    // Before any weights are loaded the mean is 0 and the variance 1, which normalises to almost
    // the same values.
    EXPECT_EQ(doubles(stats.runningMean()), std::vector<double>(8, 0.0));
    EXPECT_EQ(doubles(stats.runningVar()), std::vector<double>(8, 1.0));
    // The keys have to be spelled exactly like this, since `update` matches them by name.
    WeightMap weights{{"running_mean", mx::full({8}, 0.25f)}, {"running_var", mx::full({8}, 4.0f)}};
    stats.update(weights);
    EXPECT_EQ(doubles(stats.runningVar()), std::vector<double>(8, 4.0));
    EXPECT_FLOAT_EQ(stats.eps(), 1e-4f);
}

TEST(NnLayers, RefuseImpossibleShapes) {
    // A layer without inputs is refused when it is built, not at its first call.
    EXPECT_THROW(Linear(0, 4), std::invalid_argument);
    // 16 channels cannot be split into 3 equal groups.
    EXPECT_THROW(GroupNorm(3, 16), std::invalid_argument);
    // The 4 outputs would divide by 4 groups, the 6 inputs do not; both have to.
    EXPECT_THROW(Conv2d(6, 4, 3, Conv2d::Options{.groups = 4}), std::invalid_argument);
    // The layer itself is sound here. It is the call that throws, as the input has 8 channels and
    // not 16.
    EXPECT_THROW(GroupNorm(4, 16)(mx::zeros({2, 3, 8})), std::invalid_argument);
}

}  // namespace
}  // namespace moravel::nn
