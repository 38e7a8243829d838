// The Gemma-2 text encoder against transformers' Gemma2Model (fixtures of tests/sana/reference)
// and loaded from a tiny pack.
#include "sana/gemma2_text_encoder.h"

#include <gtest/gtest.h>

#include "../nn/nn_test_support.h"
#include "sana/sana_pack.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

using nn::testing::closeTo;
using nn::testing::doubles;

// One fixture file: its tensors, whose names start with `weight.`, `input.` or `output.`, and the
// model configuration, which is kept as JSON text in the file's metadata.
struct Reference {
    nn::WeightMap arrays;
    nlohmann::json config;
    explicit Reference(const std::string& name) {
        auto [a, m] = mx::load_safetensors(std::string(MORAVEL_SANA_FIXTURES) + "/" + name);
        arrays = std::move(a);
        config = nlohmann::json::parse(m.at("config"));
    }
    // Picks out the model's weights and cuts the seven characters of `weight.` from their names,
    // so that `weight.x` becomes `x`, the name under which the encoder knows the parameter. Inputs
    // and expected outputs are left out.
    nn::WeightMap weights(mx::Dtype dtype) const {
        nn::WeightMap out;
        for (const auto& [key, value] : arrays)
            if (key.starts_with("weight.")) out.emplace(key.substr(7), mx::astype(value, dtype));
        return out;
    }
    std::vector<std::int32_t> ids() const {
        mx::array a = mx::astype(arrays.at("input.ids"), mx::int32);
        // MLX arrays are lazy, so the cast has to be evaluated before data() can be read. The
        // values are copied into the vector because the pointer belongs to the local array.
        mx::eval(a);
        return {a.data<std::int32_t>(), a.data<std::int32_t>() + a.size()};
    }
};

// Builds an encoder from the fixture's configuration, with the attention cap replaced by
// `softcap`, so one fixture can serve several caps. The last argument of applyQuantization is the
// bit count; with 0 the layers stay dense and the weights keep `dtype`.
std::unique_ptr<Gemma2TextEncoder> load(const Reference& r, mx::Dtype dtype, float softcap = 50.0f) {
    auto config = r.config;
    config["attn_logit_softcapping"] = softcap;
    auto encoder = std::make_unique<Gemma2TextEncoder>(Gemma2Configuration::decode(config));
    SanaPack::applyQuantization(r.weights(dtype), *encoder, 64, 0);
    return encoder;
}

TEST(Gemma2Configuration, ElevenRequiredKeys) {
    const nlohmann::json json = sana::testing::tinyGemma2Configuration().encode();
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(Gemma2Configuration::decode(json), sana::testing::tinyGemma2Configuration());
    // Walks the keys that encode() wrote, so a new key is covered without touching the loop; only
    // the count above changes.
    for (const auto& [key, value] : json.items()) {
        SCOPED_TRACE(key);
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(Gemma2Configuration::decode(missing), nlohmann::json::exception);
        auto wrong = json;
        // An integer key gets 2.5, which a lenient conversion would silently cut to 2; the other
        // keys get a string.
        wrong[key] = value.is_number_integer() ? nlohmann::json(2.5) : nlohmann::json("1");
        EXPECT_THROW(Gemma2Configuration::decode(wrong), nlohmann::json::exception);
    }
    // Sizes the stack cannot be built with are refused as errors, never as an abort later.
    const std::pair<const char*, nlohmann::json> invalid[] = {
        {"num_key_value_heads", 0},
        {"num_key_value_heads", 3},
        {"num_hidden_layers", -1},
        {"head_dim", 15},
        {"hidden_size", 0},
        {"num_attention_heads", 2147483647},
        {"rms_norm_eps", 0},
        {"attn_logit_softcapping", 0},
        {"query_pre_attn_scalar", -1},
    };
    // These values have the right JSON type but cannot be used, so the refusal is a SanaPackError
    // and not a JSON exception. The head count 2147483647, for instance, is the largest 32-bit
    // int, and multiplying it by any head size above 1 overflows.
    for (const auto& [key, value] : invalid) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        auto bad = json;
        bad[key] = value;
        EXPECT_THROW(Gemma2Configuration::decode(bad), SanaPackError);
    }
}

// transformers' eager Gemma-2 attention caps the scores at attn_logit_softcapping; the fixtures'
// query and key weights push many scores past 50, so the cap shows in the outputs.
TEST(Gemma2TextEncoder, MatchesTransformers) {
    // `output` names the expected tensor that belongs to the row's cap and dtype. The float16 rows
    // get a wider tolerance because that type carries only about three decimal digits.
    struct Case {
        const char* fixture;
        mx::Dtype dtype;
        float softcap;
        const char* output;
        nn::testing::Tolerance tolerance;
    };
    const Case cases[] = {
        {"gemma2_gqa.safetensors", mx::float32, 50.0f, "output.f32", {1e-5, 1e-5}},
        {"gemma2_mha.safetensors", mx::float32, 50.0f, "output.f32", {1e-5, 1e-5}},
        {"gemma2_gqa.safetensors", mx::float32, 10.0f, "output.cap10", {1e-5, 1e-5}},
        {"gemma2_gqa.safetensors", mx::float16, 50.0f, "output.f16", {1e-2, 1e-2}},
        {"gemma2_mha.safetensors", mx::float16, 50.0f, "output.f16", {1e-2, 1e-2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.output);
        const Reference r(c.fixture);
        // The same fixture runs with caps 50 and 10 against different outputs, so an encoder that
        // ignored the configured cap would fail one of the rows.
        const auto encoder = load(r, c.dtype, c.softcap);
        const mx::array states = encoder->encode(r.ids(), c.dtype);
        const mx::array& expected = r.arrays.at(c.output);
        EXPECT_EQ(states.shape(), expected.shape());
        EXPECT_EQ(states.dtype(), c.dtype);
        // The loosest tolerance here is 1e-2, a third of the 3e-2 used below, so states equal to
        // the uncapped ones could not pass both checks.
        EXPECT_TRUE(closeTo(doubles(states), doubles(expected), c.tolerance));
        // The fixture decides: without the cap the states are far from these.
        EXPECT_FALSE(closeTo(doubles(r.arrays.at("output.nocap")), doubles(expected), {3e-2, 3e-2}));
    }
}

TEST(Gemma2TextEncoder, APrefixGivesTheSameRows) {
    // Causal attention: the rows of a prefix, down to one token, are those of the whole prompt.
    const Reference r("gemma2_gqa.safetensors");
    const auto encoder = load(r, mx::float32);
    const auto ids = r.ids();
    const mx::array& expected = r.arrays.at("output.f32");
    const int hidden = expected.shape(2);
    // Length 1 is the smallest input accepted, where a token can attend only to itself.
    for (const int length : {1, 5}) {
        SCOPED_TRACE(length);
        const mx::array states = encoder->encode({ids.begin(), ids.begin() + length}, mx::float32);
        EXPECT_EQ(states.shape(), (mx::Shape{1, length, hidden}));
        // The slice takes the first `length` rows of the full result. The tolerance is wider than
        // the 1e-5 used above, which leaves room for rounding that varies with the sequence
        // length.
        EXPECT_TRUE(closeTo(doubles(states), doubles(mx::slice(expected, {0, 0, 0}, {1, length, hidden})),
                            {2e-4, 2e-4}));
    }
}

TEST(Gemma2TextEncoder, RefusesIdsWithoutARow) {
    const Reference r("gemma2_mha.safetensors");
    const auto encoder = load(r, mx::float32);
    // Valid ids run from 0 to rows - 1. The case {2, rows} puts the bad id behind a good one, so
    // checking only the first id would not be enough, and an empty list is refused with the same
    // error.
    const int rows = r.config.at("vocab_size").get<int>();
    for (const std::vector<std::int32_t>& ids : {std::vector<std::int32_t>{}, {2, rows}, {-1}})
        EXPECT_THROW(encoder->encode(ids, mx::float32), std::out_of_range);
}

TEST(Gemma2TextEncoder, LoadsFromATinyPackWithQuantizedLayers) {
    moravel::testing::TempDir dir("sana-encoder");
    // The pack on disk holds an 8-bit text encoder, while the returned weights are the dense ones,
    // kept for the comparison at the end.
    const nn::WeightMap dense =
        sana::testing::writeTinyPack(dir.path(), {.textEncoderBits = 8, .storageDType = "float16"});
    const auto settings = SanaPack::readSettings(dir.path());
    const auto configuration =
        Gemma2Configuration::decode(SanaPack::readJson(dir.path() / "text_encoder" / "config.json"));

    // The constructor sees only the configuration. It is applyQuantization, given the pack's group
    // size and bit count, that leaves quantized embedding and linear layers in place, while the
    // norm keeps its ordinary type.
    Gemma2TextEncoder quantized(configuration);
    SanaPack::applyQuantization(
        SanaPack::loadComponentWeights(dir.path(), "text_encoder/model.safetensors", mx::float32), quantized,
        settings.groupSize, settings.textEncoderBits);
    EXPECT_EQ(quantized.module("embed_tokens")->typeName(), "QuantizedEmbedding");
    EXPECT_EQ(quantized.module("layers.1.mlp.down_proj")->typeName(), "QuantizedLinear");
    EXPECT_EQ(quantized.module("layers.1.input_layernorm")->typeName(), "GemmaRMSNorm");

    // The same stack from the unquantized weights: 8-bit weights move the states a little.
    Gemma2TextEncoder plain(configuration);
    SanaPack::applyQuantization(dense, plain, settings.groupSize, 0);
    // Each id must lie below the tiny configuration's vocabulary size, or encode() would throw.
    const std::vector<std::int32_t> ids{2, 300, 301, 302, 262, 310, 5};
    EXPECT_TRUE(closeTo(doubles(quantized.encode(ids, mx::float32)), doubles(plain.encode(ids, mx::float32)),
                        {3e-2, 3e-2}));
}

}  // namespace
}  // namespace moravel::sana
