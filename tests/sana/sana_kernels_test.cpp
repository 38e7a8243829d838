// The decoder's grouped convolutions against plain loops, on the vector and the portable paths.
#include <gtest/gtest.h>

#include "../nn/nn_test_support.h"
#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "sana/depthwise_conv.h"
#include "sana/norm_kernels.h"
#include "sana/sana_layers.h"

namespace moravel::sana {
namespace {

using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::randomArray;

// out[n, y, x, o] = bias[o] + Σ in[n, y + dy − k/2, x + dx − k/2, g·ci + c] · w[o, dy, dx, c] over
// the taps inside the picture, g the group of output o.
std::vector<double> direct(const mx::array& x, const mx::array& w, const std::vector<double>& bias,
                           int groups) {
    // Pictures are laid out as batch, height, width, channels, and weights as output, height,
    // width, input within the group.
    const int batch = x.shape(0), height = x.shape(1), width = x.shape(2), channels = x.shape(3);
    // With 15 channels, 9 outputs and 3 groups, each output reads 5 inputs and each group makes 3
    // outputs. Both divisions must come out even.
    const int outputs = w.shape(0), k = w.shape(1), inputs = channels / groups, perGroup = outputs / groups;
    const auto xv = doubles(x), wv = doubles(w);
    std::vector<double> out;
    for (int n = 0; n < batch; ++n)
        for (int y = 0; y < height; ++y)
            for (int col = 0; col < width; ++col)
                for (int o = 0; o < outputs; ++o) {
                    // An empty vector stands for no bias.
                    double sum = bias.empty() ? 0.0 : bias[o];
                    for (int dy = 0; dy < k; ++dy)
                        for (int dx = 0; dx < k; ++dx) {
                            // The kernel is centred on the pixel: k = 3 reaches from y − 1 to y +
                            // 1, k = 5 from y − 2 to y + 2. Taps outside the picture are skipped,
                            // which equals padding with zeros.
                            const int iy = y + dy - k / 2, ix = col + dx - k / 2;
                            if (iy < 0 || iy >= height || ix < 0 || ix >= width) continue;
                            // The integer division has to come first, as it picks the group. With
                            // 5 inputs and 3 outputs per group, output 4 is in group 4 / 3 = 1 and
                            // reads the input channels 5 to 9.
                            for (int c = 0; c < inputs; ++c)
                                sum += xv[((n * height + iy) * width + ix) * channels +
                                          o / perGroup * inputs + c] *
                                       wv[((o * k + dy) * k + dx) * inputs + c];
                        }
                    // The loops run in the result's row-major order, so the list lines up value by
                    // value with the flattened array under test.
                    out.push_back(sum);
                }
    return out;
}

// Here the group count equals the channel count, so each output reads just the input channel of
// its own number and the weight's last axis is 1.
TEST(SanaKernels, DepthwiseConvMatchesADirectConvolution) {
    struct Case {
        const char* name;
        int batch, height, width, channels, size;
        bool bias;
    };
    // The vector path takes 32 channels at a time: 3 channels are all tail, 37 a block and a tail.
    const Case cases[] = {
        {"3x3, two pictures, tail channels only", 2, 4, 5, 3, 3, true},
        {"3x3, a block and a tail", 1, 5, 3, 37, 3, false},
        {"5x5 wider than the picture", 1, 2, 3, 64, 5, true},
        {"one pixel", 1, 1, 1, 40, 5, true},
        {"1x1", 1, 3, 2, 33, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mx::array x = randomArray({c.batch, c.height, c.width, c.channels}, mx::float32, 21);
        const mx::array w = randomArray({c.channels, c.size, c.size, 1}, mx::float32, 22);
        const mx::array b = randomArray({c.channels}, mx::float32, 23);
        const auto y = depthwiseConv(x, w, c.bias ? std::optional(b) : std::nullopt);
        // An assertion that ends the test, because the lines below dereference the optional.
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->shape(), x.shape());
        EXPECT_TRUE(closeTo(doubles(*y),
                            direct(x, w, c.bias ? doubles(b) : std::vector<double>{}, c.channels),
                            {1e-5, 1e-5}));
    }
    // An even kernel or a grouped weight is not a depthwise convolution this operation takes.
    const mx::array x = randomArray({1, 4, 4, 8}, mx::float32, 24);
    // A refusal is an empty result, not an exception, so a caller can tell it apart and go another
    // way.
    EXPECT_FALSE(depthwiseConv(x, randomArray({8, 2, 2, 1}, mx::float32, 25), std::nullopt).has_value());
    EXPECT_FALSE(depthwiseConv(x, randomArray({8, 3, 3, 2}, mx::float32, 25), std::nullopt).has_value());
}

TEST(SanaKernels, GroupedConvLayersMatchADirectConvolution) {
    struct Case {
        const char* name;
        int channels, outputs, size, groups;
        mx::Dtype dtype;
    };
    const Case cases[] = {
        {"pointwise, three groups of 5 to 3", 15, 9, 1, 3, mx::float32},
        {"depthwise 5x5", 12, 12, 5, 12, mx::float32},
        {"depthwise 3x3 in float16", 20, 20, 3, 20, mx::float16},
        {"pointwise in float16", 8, 8, 1, 2, mx::float16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Padding by half the odd kernel keeps the picture's size: at width 7 a 5x5 kernel gives 7
        // + 2 · 2 − 4 = 7. The reference always produces the input's size, so the two would not
        // line up otherwise.
        nn::Conv2d layer(c.channels, c.outputs, c.size,
                         nn::Conv2d::Options{.padding = {c.size / 2, c.size / 2}, .groups = c.groups});
        // The layer keeps the weight it was made with and gets a random bias. Both are set before
        // the type changes, and the reference later reads them back from the layer, so it works
        // with the values the layer holds in its final type.
        layer.update({{"weight", layer.weight()}, {"bias", randomArray({c.outputs}, mx::float32, 27)}});
        layer.setDtype(c.dtype);
        const mx::array x = randomArray({2, 3, 7, c.channels}, c.dtype, 26);
        const mx::array y = groupedConv(layer, x);
        EXPECT_EQ(y.dtype(), c.dtype);
        EXPECT_TRUE(closeTo(doubles(y),
                            direct(x, layer.weight(), doubles(*layer.parameter("bias")), c.groups),
                            nn::testing::toleranceFor(c.dtype)));
    }
}

// Covers the activation first, then the RMS norm with each of the eight combinations of bias,
// residual and ReLU, at both sizes. The references are computed in double from the flattened
// arrays.
TEST(SanaKernels, SiluAndNormPassesMatchPlainLoops) {
    // Sizes past the one-thread threshold run on several threads; 37 channels leave no even split.
    for (const mx::Shape& shape : {mx::Shape{2, 3, 37}, mx::Shape{1, 64, 33, 37}}) {
        SCOPED_TRACE(shape.size());
        const mx::array y = randomArray(shape, mx::float32, 31, 2.0f);
        const mx::array r = randomArray(shape, mx::float32, 32);
        const mx::array w = randomArray({37}, mx::float32, 33);
        const mx::array b = randomArray({37}, mx::float32, 34);
        const auto yv = doubles(y), rv = doubles(r), wv = doubles(w), bv = doubles(b);
        std::vector<double> silu;
        // SiLU is v times the sigmoid of v: 0 stays 0, and 1 becomes 1 / (1 + 0.3679) ≈ 0.731.
        for (double v : yv) silu.push_back(v / (1.0 + std::exp(-v)));
        EXPECT_TRUE(closeTo(doubles(nn::silu(y)), silu, {1e-6, 1e-6}));
        // Half-precision pictures keep their type, computed in float32 and rounded once.
        for (const mx::Dtype half : {mx::float16, mx::bfloat16}) {
            // The reference starts from the values after this cast, so the rounding of the input
            // does not count as an error of the kernel.
            const mx::array h = mx::astype(y, half);
            std::vector<double> expected;
            for (double v : doubles(h)) expected.push_back(v / (1.0 + std::exp(-v)));
            const mx::array out = nn::silu(h);
            EXPECT_EQ(out.dtype(), half);
            EXPECT_TRUE(closeTo(doubles(out), expected, nn::testing::toleranceFor(half)));
        }
        for (const bool withBias : {false, true})
            for (const bool withResidual : {false, true})
                for (const bool relu : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << withBias << withResidual << relu);
                    std::vector<double> expected;
                    // Everything but the last axis is treated as a list of rows: the shape 2 × 3 ×
                    // 37 has 222 / 37 = 6 of them, each normalized by itself.
                    for (std::size_t row = 0; row < yv.size() / 37; ++row) {
                        double squares = 0;
                        for (int i = 0; i < 37; ++i) squares += yv[row * 37 + i] * yv[row * 37 + i];
                        // The mean of the squares, not their sum, goes under the root. A row of 2s
                        // has mean 4 and scale about 0.5, so it becomes about 1 before the weight.
                        // The small term keeps a row of zeros from dividing by zero.
                        const double scale = 1.0 / std::sqrt(squares / 37 + 1e-5);
                        for (int i = 0; i < 37; ++i) {
                            // The order matters: the weight scales the normalized value, bias and
                            // residual are added unscaled, and ReLU comes last, so it clips the
                            // sum with the residual in it.
                            double v = yv[row * 37 + i] * scale * wv[i] + (withBias ? bv[i] : 0.0) +
                                       (withResidual ? rv[row * 37 + i] : 0.0);
                            expected.push_back(relu ? std::max(v, 0.0) : v);
                        }
                    }
                    const mx::array out =
                        affineRmsNorm(y, w, withBias ? std::optional(b) : std::nullopt, 1e-5f,
                                      withResidual ? std::optional(r) : std::nullopt, relu);
                    EXPECT_TRUE(closeTo(doubles(out), expected, {1e-5, 1e-5}));
                    // Half precision takes mlx's operations, in its own type.
                    const mx::array half = affineRmsNorm(
                        mx::astype(y, mx::float16), w, withBias ? std::optional(b) : std::nullopt, 1e-5f,
                        withResidual ? std::optional(mx::astype(r, mx::float16)) : std::nullopt, relu);
                    EXPECT_EQ(half.dtype(), mx::float16);
                    // The expected values come from the float32 inputs before their cast to half
                    // precision, so the tolerance is a thousand times wider than above.
                    EXPECT_TRUE(closeTo(doubles(half), expected, {1e-2, 1e-2}));
                }
    }
}

}  // namespace
}  // namespace moravel::sana
