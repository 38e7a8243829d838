// Quantized layers against the stored layout: values packed by hand, expanded by a plain loop
// (scale × q + offset per group) and multiplied.
#include "nn/quantized.h"

#include <gtest/gtest.h>

#include <random>

#include "nn_test_support.h"

namespace moravel::nn {
namespace {

using testing::closeTo;
using testing::doubles;
using testing::randomArray;

// A packed matrix with known values: q[r][j] is stored at bit j·bits of row r, lowest bits first.
struct HandPacked {
    // inputs is a multiple of groupSize, and inputs · bits a multiple of 32, so each row has whole
    // groups and whole words.
    int rows, inputs, groupSize, bits;
    // Row-major, rows × inputs entries, each below 2^bits.
    std::vector<std::uint32_t> q;
    PackedWeights packed;
    // One entry per group, row-major, read back after rounding to the layer's dtype. Empty offsets
    // mean zero offsets.
    std::vector<double> scales, offsets;

    double value(int r, int j) const {
        // Groups are counted across rows. With 64 inputs in groups of 32, row 1 and j = 40 give 1
        // · 2 + 1 = 3.
        const int g = r * (inputs / groupSize) + j / groupSize;
        return scales[g] * q[r * inputs + j] + (offsets.empty() ? 0.0 : offsets[g]);
    }
};

// Draws the integers and packs them with plain shifts, independent of mlx's own quantizer, so that
// the layers are checked against the layout itself. The same seed gives the same matrix; scales
// and offsets use the next two seeds.
HandPacked handPacked(int rows, int inputs, int groupSize, int bits, bool withOffsets, mx::Dtype dtype,
                      std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> q(rows * inputs);
    // For 4 bits the values run from 0 to 15.
    for (auto& v : q) v = random() % (1u << bits);
    // 256 inputs at 4 bits take 256 · 4 / 32 = 32 words.
    const int wordsPerRow = inputs * bits / 32;
    std::vector<std::uint32_t> words(rows * wordsPerRow, 0);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < inputs; ++j) {
            const int bit = j * bits;
            // For j = 9 at 4 bits, bit is 36: word 1, shifted by 4. The bit counts used here
            // divide 32, so a value never crosses into the next word. The words must start at zero
            // because values are merged with OR.
            words[r * wordsPerRow + bit / 32] |= q[r * inputs + j] << (bit % 32);
        }
    const int groups = inputs / groupSize;
    mx::array scales =
        mx::astype(mx::multiply(randomArray({rows, groups}, mx::float32, seed + 1), mx::array(0.1f)), dtype);
    std::optional<mx::array> offsets;
    if (withOffsets) offsets = randomArray({rows, groups}, dtype, seed + 2, 0.2f);
    // scales and offsets are converted back from the rounded arrays, so value() uses the same
    // numbers as the layer and adds no rounding difference of its own.
    HandPacked h{rows,
                 inputs,
                 groupSize,
                 bits,
                 q,
                 PackedWeights{mx::array(words.data(), {rows, wordsPerRow}, mx::uint32), scales, offsets},
                 doubles(scales),
                 offsets ? doubles(*offsets) : std::vector<double>{}};
    return h;
}

TEST(NnQuantized, LinearEqualsDequantizedWeightsTimesInput) {
    // 256 inputs divide evenly into each group size tried: 8, 4 or 2 groups per row.
    const int rows = 24, inputs = 256;
    // A few input rows take mlx's packed product; many unpack the weight once, in slices of rows.
    for (int batch : {3, 20})
        for (int bits : {2, 4, 8})
            for (int groupSize : {32, 64, 128})
                for (bool withOffsets : {true, false})
                    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
                        SCOPED_TRACE(std::to_string(batch) + " rows, " + std::to_string(bits) +
                                     " bits, groups of " + std::to_string(groupSize) +
                                     (withOffsets ? ", offsets, " : ", no offsets, ") +
                                     testing::dtypeName(dtype));
                        HandPacked h = handPacked(rows, inputs, groupSize, bits, withOffsets, dtype,
                                                  bits * 1000 + groupSize);
                        const mx::array bias = randomArray({rows}, dtype, 5);
                        QuantizedLinear layer(h.packed, bias, groupSize, bits);
                        EXPECT_EQ(layer.inputDims(), inputs);
                        EXPECT_EQ(layer.outputDims(), rows);
                        const mx::array x = randomArray({batch, inputs}, dtype, 6);
                        const auto xv = doubles(x), bv = doubles(bias);
                        // The reference is summed in double, so the tolerance is left for the
                        // layer's own rounding.
                        std::vector<double> expected(batch * rows);
                        for (int b = 0; b < batch; ++b)
                            for (int r = 0; r < rows; ++r) {
                                double sum = bv[r];
                                for (int j = 0; j < inputs; ++j) sum += xv[b * inputs + j] * h.value(r, j);
                                expected[b * rows + r] = sum;
                            }
                        const mx::array y = layer(x);
                        EXPECT_EQ(y.shape(), (mx::Shape{batch, rows}));
                        EXPECT_TRUE(closeTo(doubles(y), expected, testing::toleranceFor(dtype)));
                        std::vector<std::string> keys;
                        for (const auto& [key, value] : layer.parameters()) keys.push_back(key);
                        const std::vector<std::string> expectedKeys =
                            withOffsets ? std::vector<std::string>{"weight", "scales", "biases", "bias"}
                                        : std::vector<std::string>{"weight", "scales", "bias"};
                        // "biases" are the offsets per group and appear only when given; "bias" is
                        // the vector added to the output, one value per row.
                        EXPECT_EQ(keys, expectedKeys);
                    }
}

// More output rows than one unpacked slice holds (as many float32 bytes as the layer has packed
// bytes): the slices' products are joined in order, the last one short.
TEST(NnQuantized, ALayerUnpackedInSeveralSlicesEqualsTheWholeProduct) {
    // 4196 rows of 256 inputs at 4 bits pack into 537,088 bytes, while one unpacked float32 row
    // takes 1,024, so the whole matrix does not fit in one slice.
    const int rows = 4096 + 100, inputs = 256, batch = 20;
    HandPacked h = handPacked(rows, inputs, 64, 4, true, mx::float32, 4064);
    QuantizedLinear layer(h.packed, std::nullopt, 64, 4);
    const mx::array x = randomArray({batch, inputs}, mx::float32, 6);
    const auto xv = doubles(x);
    std::vector<double> expected(static_cast<std::size_t>(batch) * rows);
    for (int b = 0; b < batch; ++b)
        for (int r = 0; r < rows; ++r) {
            double sum = 0;
            for (int j = 0; j < inputs; ++j) sum += xv[b * inputs + j] * h.value(r, j);
            // Indexed by batch row first, as in the output, so slices joined in the wrong order or
            // along the wrong axis would put values in the wrong places.
            expected[static_cast<std::size_t>(b) * rows + r] = sum;
        }
    const mx::array y = layer(x);
    EXPECT_EQ(y.shape(), (mx::Shape{batch, rows}));
    EXPECT_TRUE(closeTo(doubles(y), expected, testing::toleranceFor(mx::float32)));
}

TEST(NnQuantized, EmbeddingExpandsOnlyTheRowsLookedUp) {
    const int count = 10, dims = 128;
    for (int bits : {2, 4, 8})
        for (bool withOffsets : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (withOffsets ? " bits, offsets" : " bits, no offsets"));
            HandPacked h = handPacked(count, dims, 64, bits, withOffsets, mx::float32, 77 + bits);
            QuantizedEmbedding layer(h.packed, 64, bits);
            EXPECT_EQ(layer.count(), count);
            EXPECT_EQ(layer.dims(), dims);
            // The last row, the first row and a repeated one, out of order, so the result must
            // follow the ids and not the order of the table.
            const std::vector<int> ids = {9, 0, 4, 4};
            const mx::array rows = layer(mx::array(ids.data(), {2, 2}, mx::int32));
            // The shape of the ids is kept and dims is added as the last axis.
            EXPECT_EQ(rows.shape(), (mx::Shape{2, 2, dims}));
            std::vector<double> expected;
            for (int id : ids)
                for (int j = 0; j < dims; ++j) expected.push_back(h.value(id, j));
            EXPECT_TRUE(closeTo(doubles(rows), expected, testing::toleranceFor(mx::float32)));

            const mx::array x = randomArray({1, dims}, mx::float32, 8);
            const auto xv = doubles(x);
            // Starts at zero, and no bias is added: each logit is the dot product of x with one
            // expanded table row.
            std::vector<double> logits(count);
            for (int c = 0; c < count; ++c)
                for (int j = 0; j < dims; ++j) logits[c] += xv[j] * h.value(c, j);
            EXPECT_TRUE(closeTo(doubles(layer.asLinear(x)), logits, testing::toleranceFor(mx::float32)));
        }
}

TEST(NnQuantized, QuantizingAFloatLayerKeepsItsBiasAndCloseValues) {
    Linear linear(128, 16);
    auto quantized = QuantizedLinear::fromLinear(linear, 64, 8);
    // Stops the test here if the bias is gone, before the next line dereferences it.
    ASSERT_TRUE(quantized->parameter("bias"));
    // The bias is not quantized, so it must match exactly; only the weights may move, within the
    // tolerance below.
    EXPECT_EQ(doubles(*quantized->parameter("bias")), doubles(*linear.bias()));
    const mx::array x = randomArray({2, 128}, mx::float32, 9);
    EXPECT_TRUE(closeTo(doubles((*quantized)(x)), doubles(linear(x)), {1e-2, 1e-2}));

    Embedding embedding(6, 64);
    auto table = QuantizedEmbedding::fromEmbedding(embedding, 32, 8);
    const mx::array ids({5, 1}, {2});
    EXPECT_TRUE(closeTo(doubles((*table)(ids)), doubles(embedding(ids)), {1e-2, 1e-2}));
}

TEST(NnQuantized, RefusesTriplesThatDoNotFitTheLayout) {
    // A valid triple for groups of 32 at 4 bits: each row has 64 · 4 / 32 = 8 words and 2 scales.
    // The cases below each break one part of this agreement.
    HandPacked h = handPacked(4, 64, 32, 4, true, mx::float32, 3);
    struct Case {
        const char* name;
        PackedWeights packed;
        int groupSize, bits;
    };
    // With groups of 64 a row would need 1 scale, not 2. Read at 8 bits, the 8 words hold only 32
    // inputs, which is 1 group against 2 scales.
    const Case cases[] = {
        {"float weight",
         {mx::astype(h.packed.weight, mx::float32), h.packed.scales, h.packed.offsets},
         32,
         4},
        {"scales of other groups", h.packed, 64, 4},
        {"other bits", h.packed, 32, 8},
        {"offsets of another shape", {h.packed.weight, h.packed.scales, mx::zeros({4, 1})}, 32, 4},
        {"group size 16", h.packed, 16, 4},
        {"7 bits", h.packed, 32, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(QuantizedLinear(c.packed, std::nullopt, c.groupSize, c.bits), std::invalid_argument);
    }
    // The bias needs one value per output row, here 4, so 5 is refused even though the packed
    // triple fits.
    EXPECT_THROW(QuantizedLinear(h.packed, mx::zeros({5}), 32, 4), std::invalid_argument);
}

}  // namespace
}  // namespace moravel::nn
