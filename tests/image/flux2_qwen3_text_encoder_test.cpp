// The streamed Qwen3 text encoder against transformers' Qwen3Model (fixture of
// tests/image/reference), its consumption of the weight table, and its memory high-water mark.
#include "image/flux2_qwen3_text_encoder.h"

#include <gtest/gtest.h>

#include "flux2_test_support.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

using namespace testing;

// The last two arguments are the group size and bits of the packed weights; they must agree with
// how the fixture's table was quantized.
Flux2Qwen3TextEncoder fixtureEncoder(const Fixture& fixture, std::vector<int> layers) {
    return {Flux2Qwen3Configuration::decode(fixture.config()), std::move(layers), 32, 4};
}

// Each call builds a fresh table, because encoding removes the entries it uses. The prefix leaves
// out the fixture's inputs and expected outputs.
nn::WeightMap modelWeights(const Fixture& fixture) {
    nn::WeightMap out;
    for (const auto& [key, value] : fixture.arrays)
        if (key.rfind("model.", 0) == 0) out.emplace(key, value);
    return out;
}

// The rows of one output slice k of [B, L, n·hidden].
mx::array slice(const mx::array& states, int k, int hidden) {
    // Wanted states lie side by side on the last axis: with hidden 64, slice 1 covers columns 64
    // up to, but not including, 128.
    return mx::slice(states, {0, 0, k * hidden}, {states.shape(0), states.shape(1), (k + 1) * hidden});
}

TEST(Flux2Qwen3Configuration, RequiredKeysAndDefaults) {
    const nlohmann::json json = {{"hidden_size", 64},        {"num_hidden_layers", 2},
                                 {"intermediate_size", 96},  {"num_attention_heads", 4},
                                 {"rms_norm_eps", 1e-6},     {"vocab_size", 10},
                                 {"num_key_value_heads", 2}, {"head_dim", 16}};
    const auto c = Flux2Qwen3Configuration::decode(json);
    EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    auto missing = json;
    missing.erase("head_dim");
    // An absent required key surfaces as the JSON library's own exception, whereas a value that is
    // present but unusable gives the configuration error.
    EXPECT_THROW(Flux2Qwen3Configuration::decode(missing), nlohmann::json::exception);
    auto uneven = json;
    // Each key/value head serves an equal number of query heads, and 4 cannot be shared out evenly
    // among 3.
    uneven["num_key_value_heads"] = 3;
    EXPECT_THROW(Flux2Qwen3Configuration::decode(uneven), Flux2ConfigurationError);
}

TEST(Flux2Qwen3TextEncoder, MatchesTransformers) {
    const Fixture fixture("flux2_qwen3.safetensors");
    // Layers 1 and 3 and the embedding; the fourth layer is never run.
    const auto encoder = fixtureEncoder(fixture, {1, 3, 0});
    EXPECT_EQ(encoder.layersToRun(), 3);
    nn::WeightMap weights = modelWeights(fixture);
    const mx::array states = encoder.encode(fixture.at("input.ids"), fixture.at("input.mask"), weights, {});
    EXPECT_EQ(states.shape(), (mx::Shape{2, 8, 3 * 64}));
    EXPECT_EQ(states.dtype(), mx::float32);
    // The outputs follow the order of the request, not their depth, so the embedding comes last
    // here.
    const int order[] = {1, 3, 0};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("output " + std::to_string(order[k]));
        EXPECT_TRUE(closeTo(doubles(slice(states, k, 64)),
                            doubles(fixture.at("output." + std::to_string(order[k]))), {2e-4, 2e-4}));
    }
    // The embedding and layers 0 to 2 were consumed; layer 3 stays.
    for (const auto& [key, value] : weights) EXPECT_EQ(key.rfind("model.layers.3.", 0), 0u) << key;
    // What is left is one whole layer: 7 projections with weight, scales and biases each, plus 4
    // norms, 25 entries.
    EXPECT_EQ(weights.size(), 7u * 3 + 4);
}

TEST(Flux2Qwen3TextEncoder, PaddingIsNeverSeenByRealTokens) {
    const Fixture fixture("flux2_qwen3.safetensors");
    const auto encoder = fixtureEncoder(fixture, {2});
    // The same first prompt with other padding ids: the real tokens' states do not change.
    const mx::array ids = fixture.at("input.ids");
    // Keeps the 5 real ids of the first prompt and replaces the 3 padding ids; the mask stays the
    // same for both runs.
    const mx::array otherPadding =
        mx::concatenate({mx::slice(ids, {0, 0}, {1, 5}), mx::array({44, 45, 46}, {1, 3}, mx::int32)}, 1);
    const mx::array mask = mx::slice(fixture.at("input.mask"), {0, 0}, {1, 8});
    // Two tables, since the first run takes its entries out of the one it is given.
    nn::WeightMap a = modelWeights(fixture), b = modelWeights(fixture);
    const mx::array first = encoder.encode(mx::slice(ids, {0, 0}, {1, 8}), mask, a, {});
    const mx::array second = encoder.encode(otherPadding, mask, b, {});
    // Only the 5 real positions are compared, with zero tolerance: the states at padding positions
    // may well differ, but nothing of them may leak into the real ones.
    EXPECT_TRUE(closeTo(doubles(mx::slice(first, {0, 0, 0}, {1, 5, 64})),
                        doubles(mx::slice(second, {0, 0, 0}, {1, 5, 64})), {0, 0}));
}

TEST(Flux2Qwen3TextEncoder, Failures) {
    const Fixture fixture("flux2_qwen3.safetensors");
    const mx::array ids = fixture.at("input.ids");
    const mx::array mask = fixture.at("input.mask");
    using E = Flux2Qwen3TextEncoderError;
    // Takes the weights by value so that each case can spoil or consume its own table. The error
    // is returned for comparison; an exception of another type leaves the lambda and fails the
    // test.
    auto run = [&](std::vector<int> layers, nn::WeightMap weights, const mx::array& i, const mx::array& m) {
        try {
            fixtureEncoder(fixture, std::move(layers)).encode(i, m, weights, {});
        } catch (const E& e) {
            return e;
        }
        // The return below only satisfies the signature, and it would even equal what the shape
        // cases expect, so this failure is what exposes a run that did not throw.
        ADD_FAILURE() << "no error";
        return E::invalidInputShape();
    };
    // The ids must have two axes, and the mask must have their exact shape: 7 mask columns for 8
    // tokens are refused.
    EXPECT_EQ(run({1}, modelWeights(fixture), mx::flatten(ids), mx::flatten(mask)), E::invalidInputShape());
    EXPECT_EQ(run({1}, modelWeights(fixture), ids, mx::slice(mask, {0, 0}, {2, 7})), E::invalidInputShape());
    auto noScales = modelWeights(fixture);
    noScales.erase("model.embed_tokens.scales");
    EXPECT_EQ(run({1}, noScales, ids, mask), E::missingWeight("model.embed_tokens.scales"));
    // The fixture has four layers, so 4 is the deepest valid number. One bad number refuses the
    // whole request, even beside a valid one, and negative numbers are reported the same way.
    EXPECT_EQ(run({1, 5}, modelWeights(fixture), ids, mask), E::missingWeight("layer 5"));
    EXPECT_EQ(run({-1}, modelWeights(fixture), ids, mask), E::missingWeight("layer -1"));

    // A missing or surplus layer weight is refused before the layer runs.
    auto missing = modelWeights(fixture);
    // All three parts go, so the layer lacks a whole projection rather than one piece of it.
    missing.erase("model.layers.0.mlp.up_proj.scales");
    missing.erase("model.layers.0.mlp.up_proj.biases");
    missing.erase("model.layers.0.mlp.up_proj.weight");
    EXPECT_THROW(fixtureEncoder(fixture, {1}).encode(ids, mask, missing, {}), nn::UpdateError);
    auto surplus = modelWeights(fixture);
    surplus.emplace("model.layers.0.mlp.extra.weight", mx::zeros({2}));
    EXPECT_THROW(fixtureEncoder(fixture, {1}).encode(ids, mask, surplus, {}), nn::UpdateError);

    // An id without a row never reaches the gather; a table of another height is refused.
    const int rows = Flux2Qwen3Configuration::decode(fixture.config()).vocabularySize;
    // Valid ids are 0 to rows - 1. The first value past the end, a negative one and a huge one are
    // tried because mlx does not check bounds when it gathers rows.
    for (const int id : {rows, -1, 200'000'000}) {
        auto weights = modelWeights(fixture);
        const mx::array outside = mx::full(ids.shape(), id, mx::int32);
        EXPECT_THROW(fixtureEncoder(fixture, {1}).encode(outside, mask, weights, {}), std::out_of_range) << id;
    }
    auto taller = fixtureEncoder(fixture, {1});
    // The configuration is changed after construction, so the comparison with the table's real
    // height has to happen in encode.
    taller.configuration.vocabularySize = rows + 1;
    auto weights = modelWeights(fixture);
    EXPECT_THROW(taller.encode(ids, mask, weights, {}), nn::UpdateError);
}

TEST(Flux2Qwen3TextEncoder, CancelledBeforeALayerKeepsTheRestOfTheTable) {
    const Fixture fixture("flux2_qwen3.safetensors");
    nn::WeightMap weights = modelWeights(fixture);
    int polls = 0;
    // The callback answers true on its second call. By then layer 0 has been taken from the table
    // while layer 1 is untouched, so a cancelled run leaves a partly consumed table that cannot be
    // encoded again from the start.
    EXPECT_THROW(
        fixtureEncoder(fixture, {3})
            .encode(fixture.at("input.ids"), fixture.at("input.mask"), weights, [&] { return ++polls == 2; }),
        runtime::CancellationError);
    EXPECT_EQ(polls, 2);
    EXPECT_FALSE(weights.count("model.layers.0.self_attn.q_proj.weight"));
    EXPECT_TRUE(weights.count("model.layers.1.self_attn.q_proj.weight"));
}

// A random 4-bit layer table of the configuration's shapes, quantized by mlx; scales float32.
nn::WeightMap randomTable(const Flux2Qwen3Configuration& c, int layers, int groupSize, bool offsets) {
    nn::WeightMap out;
    std::uint64_t seed = 1;
    auto add = [&](const std::string& key, int rows, int cols) {
        // A new seed for each matrix keeps them all different. Quantization groups values along a
        // row, so the column count must be a multiple of the group size.
        auto parts = mx::quantize(randomArray({rows, cols}, mx::float32, seed++, 0.05f), groupSize, 4);
        out.emplace(key + ".weight", parts[0]);
        out.emplace(key + ".scales", parts[1]);
        if (offsets) out.emplace(key + ".biases", parts[2]);
    };
    add("model.embed_tokens", c.vocabularySize, c.hiddenSize);
    // Projection widths are heads × head size. With hidden 32 that is 4 × 8 = 32 for queries but 2
    // × 8 = 16 for keys and values, as two query heads share one key/value head.
    const int q = c.attentionHeads * c.headDim, kv = c.kvHeads * c.headDim;
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        add(p + "self_attn.q_proj", q, c.hiddenSize);
        add(p + "self_attn.k_proj", kv, c.hiddenSize);
        add(p + "self_attn.v_proj", kv, c.hiddenSize);
        add(p + "self_attn.o_proj", c.hiddenSize, q);
        add(p + "mlp.gate_proj", c.intermediateSize, c.hiddenSize);
        add(p + "mlp.up_proj", c.intermediateSize, c.hiddenSize);
        add(p + "mlp.down_proj", c.hiddenSize, c.intermediateSize);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm"})
            out.emplace(p + norm + ".weight", mx::ones({c.hiddenSize}));
        // These two norms act on a single head, so they have the head size and not the hidden
        // size.
        for (const char* norm : {"self_attn.q_norm", "self_attn.k_norm"})
            out.emplace(p + norm + ".weight", mx::ones({c.headDim}));
    }
    // mlx computes lazily; evaluating here keeps the quantization work out of whatever the caller
    // runs next.
    mx::eval([&] {
        std::vector<mx::array> all;
        for (auto& [k, v] : out) all.push_back(v);
        return all;
    }());
    return out;
}

Flux2Qwen3Configuration smallConfiguration(int layers, int hidden, int intermediate) {
    Flux2Qwen3Configuration c;
    c.hiddenSize = hidden;
    c.hiddenLayers = layers;
    c.intermediateSize = intermediate;
    c.attentionHeads = 4;
    c.kvHeads = 2;
    // A quarter of the hidden size for each of 4 heads makes the query width equal the hidden
    // size. Callers must pass a multiple of 4.
    c.headDim = hidden / 4;
    c.rmsNormEps = 1e-6f;
    c.vocabularySize = 64;
    return c;
}

TEST(Flux2Qwen3TextEncoder, RunsOnlyToTheDeepestWantedLayer) {
    const auto c = smallConfiguration(36, 32, 64);
    nn::WeightMap weights = randomTable(c, 36, 32, false);  // no offsets: dequantized as scale × q
    const Flux2Qwen3TextEncoder encoder{c, {9, 18, 27}, 32, 4};
    EXPECT_EQ(encoder.layersToRun(), 27);
    const mx::array ids = mx::array({1, 2, 3, 4}, {1, 4}, mx::int32);
    const mx::array states = encoder.encode(ids, mx::ones({1, 4}, mx::int32), weights, {});
    EXPECT_EQ(states.shape(), (mx::Shape{1, 4, 96}));
    for (const auto& [key, value] : weights) {
        // std::stoi stops at the dot after the layer number. An embedding key left in the table
        // would have no digits at that position and throw, so this also checks that the embedding
        // was consumed.
        const int layer = std::stoi(key.substr(std::string("model.layers.").size()));
        EXPECT_GE(layer, 27) << key;
    }
    // Layers 27 to 35 remain, 9 of them, each with 7 projections of weight and scales plus 4
    // norms: 18 entries without offsets.
    EXPECT_EQ(weights.size(), 9u * 18);
    // An empty request still runs every layer.
    EXPECT_EQ((Flux2Qwen3TextEncoder{c, {}, 32, 4}.layersToRun()), 36);
}

TEST(Flux2Qwen3TextEncoder, PeakMemoryStaysNearOneLayer) {
    // Layers of 4 MB of float32 weights (about 0.6 MB packed) from a file, loaded lazily as the
    // pipeline loads them: the high-water mark must not grow with the number of layers.
    const auto c = smallConfiguration(8, 512, 1536);
    ::moravel::testing::TempDir dir;
    const std::string path = (dir / "encoder.safetensors").string();
    mx::save_safetensors(path, randomTable(c, 8, 64, true));
    nn::WeightMap weights = mx::load_safetensors(path).first;

    std::size_t layerBytes = 0, tableBytes = 0, largestPacked = 0;
    for (const auto& [key, value] : weights) {
        // Sizes follow from shape and type alone, so adding them up does not load the lazy arrays.
        if (key.rfind("model.layers.0.", 0) == 0) layerBytes += value.nbytes();
        // The packed matrices are the uint32 entries. The largest is an mlp projection: 1536 × 512
        // values at 4 bits, 393,216 bytes.
        if (key.rfind("model.layers.0.", 0) == 0 && value.dtype() == mx::uint32)
            largestPacked = std::max(largestPacked, value.nbytes());
        if (key.rfind("model.embed_tokens.", 0) == 0) tableBytes += value.nbytes();
    }
    const int length = 16;
    // Activations: a few [L, intermediate] float32 arrays, the mask and one attention map.
    const std::size_t activations =
        8 * length * (c.intermediateSize + c.hiddenSize) * 4 + 4 * c.attentionHeads * length * length * 4;
    const std::size_t rows = length * c.hiddenSize * 4 * 2;  // the dequantized rows and their outputs
    // A product unpacks its weight in float32 slices no larger than the packed weight with its
    // scales and offsets.
    const std::size_t slice = largestPacked + largestPacked / 2;

    // Cached buffers and the earlier peak are cleared first, then the memory still in use is
    // noted, so that the difference below counts only what encoding adds.
    mx::clear_cache();
    mx::reset_peak_memory();
    const std::size_t before = mx::get_active_memory();
    // Asking for state 8 makes all 8 layers run; a shallower request would not show whether memory
    // grows with depth.
    const Flux2Qwen3TextEncoder encoder{c, {2, 8}, 64, 4};
    const mx::array ids = mx::reshape(mx::arange(0, length, mx::int32), {1, length});
    const mx::array states = encoder.encode(ids, mx::ones({1, length}, mx::int32), weights, {});
    // Forces any work still pending, which would otherwise run after the peak is read.
    mx::eval(states);
    const std::size_t peak = mx::get_peak_memory() - before;
    // The packed table is read whole for its row lookup, then dropped before the first layer.
    const std::size_t bound = std::max(layerBytes, tableBytes) + rows + activations + slice;
    EXPECT_LT(peak, bound) << "one layer " << layerBytes << " bytes, table " << tableBytes;
    EXPECT_LT(peak, 2 * layerBytes);
}

}  // namespace
}  // namespace moravel::image
