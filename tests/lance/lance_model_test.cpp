/*
 * Checks the model's parts without a stored checkpoint. Configuration tests write config.json text
 * to a temporary folder and read it back as a LanceConfig, covering defaults, refusals and syntax
 * errors. The layer, timestep and head tests then build modules from such sizes and compare
 * shapes, or values worked out by hand, with what the modules return.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lance/lance_error.h"
#include "lance/lance_model.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

namespace mx = mlx::core;

std::filesystem::path writeConfig(const std::filesystem::path& folder, const std::string& text) {
    const auto path = folder / "config.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned. An earlier config.json in the folder is
    // replaced.
    std::ofstream(path) << text;
    return path;
}

// Has no braces, so a case can append more keys; each addition therefore starts with its own
// comma.
const std::string kRequired =
    R"("hidden_size": 2048, "num_hidden_layers": 36, "num_attention_heads": 16, "num_key_value_heads": 2, "intermediate_size": 11008)";

// An optional key of the wrong type is treated as absent and takes its default, unlike a required
// key, which is refused.
TEST(LanceConfig, ReadsSizesAndDefaultsTheOptionalKeys) {
    struct Case {
        std::string name;
        std::string extra;
        std::vector<int> section;
        float eps, theta;
    };
    const std::vector<Case> cases{
        {"only the required keys", "", {16, 24, 24}, 1e-6f, 1'000'000.0f},
        {"rope_scaling without a section", R"(, "rope_scaling": {"type": "mrope"})", {16, 24, 24}, 1e-6f, 1'000'000.0f},
        {"a section holding a non-integer", R"(, "rope_scaling": {"mrope_section": [16, 24.5, 24]})", {16, 24, 24},
         1e-6f, 1'000'000.0f},
        {"a section that is not a list", R"(, "rope_scaling": {"mrope_section": "16,24,24"})", {16, 24, 24}, 1e-6f,
         1'000'000.0f},
        {"a given section", R"(, "rope_scaling": {"mrope_section": [8, 28, 28]})", {8, 28, 28}, 1e-6f, 1'000'000.0f},
        {"given eps and theta", R"(, "rms_norm_eps": 1e-5, "rope_theta": 10000)", {16, 24, 24}, 1e-5f, 10000.0f},
        {"eps as a string", R"(, "rms_norm_eps": "1e-5")", {16, 24, 24}, 1e-6f, 1'000'000.0f},
    };
    moravel::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LanceConfig config(writeConfig(dir.path(), "{" + kRequired + c.extra + "}"));
        EXPECT_EQ(config.hiddenSize, 2048);
        EXPECT_EQ(config.layerCount, 36);
        EXPECT_EQ(config.headCount, 16);
        EXPECT_EQ(config.kvHeadCount, 2);
        EXPECT_EQ(config.intermediateSize, 11008);
        // 2048 hidden units over 16 heads give 128 per head. The accepted sections add up to half
        // of that: 16 + 24 + 24 and 8 + 28 + 28 are both 64.
        EXPECT_EQ(config.headDim(), 128);
        EXPECT_EQ(config.mropeSection, c.section);
        EXPECT_FLOAT_EQ(config.rmsNormEps, c.eps);
        EXPECT_FLOAT_EQ(config.ropeTheta, c.theta);
        EXPECT_EQ(config.latentChannels, 48);
        EXPECT_EQ(config.latentGridSide, 64);
    }
    const LanceConfig defaults;
    // A default-constructed configuration equals one read from the required keys alone, so the
    // built-in sizes and kRequired must change together.
    EXPECT_EQ(defaults, LanceConfig(writeConfig(dir.path(), "{" + kRequired + "}")));
}

TEST(LanceConfig, RefusesWhatCannotMakeAModel) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A wrong type or a zero counts as lacking the key, and refusing zero heads keeps the head
    // size from being divided by zero. When several keys are absent the error names hidden_size
    // first. The last case has valid numbers, but 16 + 24 + 16 is 56 where the head size calls for
    // 64.
    const std::vector<Case> cases{
        {"[1, 2]", "config.json is not an object"},
        {R"({"hidden_size": "2048", "num_hidden_layers": 36, "num_attention_heads": 16, "num_key_value_heads": 2, "intermediate_size": 11008})",
         "config.json lacks hidden_size"},
        {R"({"hidden_size": 2048, "num_hidden_layers": 36, "num_attention_heads": 16, "intermediate_size": 11008})",
         "config.json lacks num_key_value_heads"},
        {R"({"num_hidden_layers": 36})", "config.json lacks hidden_size"},
        {R"({"hidden_size": 2048, "num_hidden_layers": 36, "num_attention_heads": 0, "num_key_value_heads": 2, "intermediate_size": 11008})",
         "config.json lacks num_attention_heads"},
        {"{" + kRequired + R"(, "rope_scaling": {"mrope_section": [16, 24, 16]}})",
         "config.json sizes do not fit together"},
    };
    moravel::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            LanceConfig config(writeConfig(dir.path(), c.text));
            ADD_FAILURE() << "accepted";
        } catch (const LanceError& e) {
            EXPECT_EQ(e, LanceError::badWeights(c.error));
            EXPECT_EQ(e.description(), "Unusable model weights: " + c.error + ".");
        }
    }
    // Text that is not JSON leaves as the parser's own exception, so a handler for LanceError
    // alone does not catch it.
    EXPECT_THROW(LanceConfig(writeConfig(dir.path(), "{not json")), nlohmann::json::parse_error);
}

TEST(LanceExpert, RawValuesInOrder) {
    ASSERT_EQ(allLanceExperts().size(), 2u);
    EXPECT_EQ(rawValue(allLanceExperts()[0]), "understanding");
    EXPECT_EQ(rawValue(allLanceExperts()[1]), "generation");
    EXPECT_EQ(lanceExpert("generation"), LanceExpert::generation);
    EXPECT_EQ(lanceExpert("Generation"), std::nullopt);
}

TEST(LanceLayer, ProjectionsHaveTheShippedShapes) {
    const LanceConfig config;
    const LanceLayer layer(config);
    // Returns an empty shape for an unknown key, which is how the check on o_proj.bias below shows
    // that this projection has no bias.
    const auto shapeOf = [&](const char* key) {
        for (const auto& [k, v] : layer.parameters())
            if (k == key) return v.shape();
        return mx::Shape{};
    };
    EXPECT_EQ(shapeOf("self_attn.q_proj.weight"), (mx::Shape{2048, 2048}));
    // Weights are stored as outputs by inputs. Two key-value heads of 128 give 256 outputs,
    // against 16 x 128 = 2048 for the queries.
    EXPECT_EQ(shapeOf("self_attn.k_proj.weight"), (mx::Shape{256, 2048}));
    EXPECT_EQ(shapeOf("self_attn.v_proj.bias"), (mx::Shape{256}));
    EXPECT_EQ(shapeOf("self_attn.o_proj.weight"), (mx::Shape{2048, 2048}));
    // The norm is 128 wide, the size of one head, not of the whole query.
    EXPECT_EQ(shapeOf("self_attn.q_norm.weight"), (mx::Shape{128}));
    EXPECT_EQ(shapeOf("mlp.down_proj.weight"), (mx::Shape{2048, 11008}));
    EXPECT_EQ(shapeOf("self_attn.o_proj.bias"), mx::Shape{});

    const LanceQKV qkv = layer.projectQKV(mx::zeros({1, 7, 2048}));
    // The axes are batch, heads, tokens, head size. Keys and values keep their 2 heads here and
    // are not repeated to match the 16 query heads.
    EXPECT_EQ(qkv.queries.shape(), (mx::Shape{1, 16, 7, 128}));
    EXPECT_EQ(qkv.keys.shape(), (mx::Shape{1, 2, 7, 128}));
    EXPECT_EQ(qkv.values.shape(), (mx::Shape{1, 2, 7, 128}));
}

TEST(TimestepEmbedder, FeaturesAreCosinesThenSines) {
    const mx::array t = mx::array({0.0f, 0.37f});
    const mx::array f = TimestepEmbedder::features(t);
    ASSERT_EQ(f.shape(), (mx::Shape{2, 256}));
    // Arrays are lazy in mlx, so the values must be computed before the raw pointer is read.
    mx::eval(f);
    const float* v = f.data<float>();
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(v[i], 1.0f);
        EXPECT_EQ(v[128 + i], 0.0f);
        // Frequencies fall from 1 at i = 0 through 0.01 at i = 64 towards 1/10000. The time is
        // multiplied in as it stands, with no extra scale. Row 0 has time 0, hence exact ones and
        // zeros; row 1 starts at offset 256.
        const double frequency = std::exp(-std::log(10000.0) * i / 128.0);
        EXPECT_NEAR(v[256 + i], std::cos(0.37 * frequency), 1e-6);
        EXPECT_NEAR(v[256 + 128 + i], std::sin(0.37 * frequency), 1e-6);
    }
}

TEST(LanceHeads, EmbedLatentsSumsProjectionPositionsAndTime) {
    LanceConfig config;
    config.hiddenSize = 64;
    config.headCount = 2;
    config.kvHeadCount = 1;
    // The small sizes still have to fit together: 64 / 2 is 32 per head, and 4 + 6 + 6 is half of
    // it.
    config.mropeSection = {4, 6, 6};
    LanceHeads heads(config, 10, 4096);
    // Zero projection and time weights leave the position rows and the biases.
    nn::WeightMap w;
    // Starts from all of the parameters, so the update gets a complete set of keys with the right
    // shapes.
    for (const auto& [k, v] : heads.parameters()) w.insert_or_assign(k, mx::zeros(v.shape(), mx::float32));
    w.insert_or_assign("latent_pos_embed.pos_embed",
                       mx::reshape(mx::astype(mx::arange(4096 * 64), mx::float32), {4096, 64}));
    w.insert_or_assign("vae_in_proj.vae2llm.bias", mx::full({64}, 0.5f));
    w.insert_or_assign("time_embedder.proj_out.bias", mx::full({64}, 0.25f));
    heads.update(w);
    const mx::array e =
        heads.embedLatents(mx::ones({1, 2, 48}), mx::array({0.5f}), mx::array({65, 3}, mx::int32));
    ASSERT_EQ(e.shape(), (mx::Shape{1, 2, 64}));
    mx::eval(e);
    const float* v = e.data<float>();
    // Position 65 gives 65 x 64 = 4160 in column 0, plus 0.5 from the projection bias and 0.25
    // from the time bias. The single time value reaches both tokens.
    EXPECT_FLOAT_EQ(v[0], 65 * 64 + 0.75f);
    EXPECT_FLOAT_EQ(v[64 + 5], 3 * 64 + 5 + 0.75f);
}

}  // namespace
}  // namespace moravel::lance
