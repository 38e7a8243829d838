// The SANA transformer against diffusers' SanaTransformer2DModel (fixtures of tests/sana/reference).
#include "sana/sana_transformer.h"

#include <gtest/gtest.h>

#include "../nn/nn_test_support.h"
#include "runtime/cancellation.h"
#include "sana/sana_pack.h"
#include "sana/sana_pack_error.h"
#include "sana_test_fixture.h"

namespace moravel::sana {
namespace {

using nn::testing::closeTo;
using nn::testing::doubles;
using testing::ReferenceFixture;

// Configuration and weights come from the same fixture, so their shapes agree. The weights are
// converted to dtype before they reach the model, which lets one fixture serve both float32 and
// float16 runs.
std::unique_ptr<SanaTransformer> load(const ReferenceFixture& r, mx::Dtype dtype) {
    auto model = std::make_unique<SanaTransformer>(SanaTransformerConfiguration::decode(r.config));
    SanaPack::applyQuantization(r.weights(dtype), *model, 64, 0);
    return model;
}

TEST(SanaTransformerConfiguration, ElevenRequiredKeysAndBuildableSizes) {
    const ReferenceFixture r("sana_transformer.safetensors");
    const auto configuration = SanaTransformerConfiguration::decode(r.config);
    const nlohmann::json json = configuration.encode();
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(SanaTransformerConfiguration::decode(json), configuration);
    // Takes the keys one at a time, so a key that decode treats as optional, or reads without
    // checking its type, is named in the failure trace.
    for (const auto& [key, value] : json.items()) {
        SCOPED_TRACE(key);
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(SanaTransformerConfiguration::decode(missing), nlohmann::json::exception);
        auto wrong = json;
        // An integer field gets 2.5, because the JSON library would otherwise convert it to 2
        // without complaint; a float field gets a string.
        wrong[key] = value.is_number_integer() ? nlohmann::json(2.5) : nlohmann::json("1");
        EXPECT_THROW(SanaTransformerConfiguration::decode(wrong), nlohmann::json::exception);
    }
    // Sizes the model cannot be built with are errors, never an abort in a layer's constructor.
    const std::pair<const char*, nlohmann::json> invalid[] = {
        {"num_layers", -1},
        {"num_attention_heads", 0},
        {"cross_attention_head_dim", 0},
        {"in_channels", 0},
        {"attention_head_dim", 2147483647},
        {"mlp_ratio", 0},
        {"mlp_ratio", 1e38},
        {"norm_eps", -1},
    };
    // These values have an acceptable type and are refused for their size, hence the other
    // exception. 2147483647 is the largest int, so two or more heads of it overflow; 1e38 still
    // fits a float, but a width multiplied by it does not fit an int.
    for (const auto& [key, value] : invalid) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        auto bad = json;
        bad[key] = value;
        EXPECT_THROW(SanaTransformerConfiguration::decode(bad), SanaPackError);
    }
    // The shipped width: 2.5 × 2240 in float32 is 5600.
    auto shipped = configuration;
    // 70 heads of 32 give the width of 2240.
    shipped.numAttentionHeads = 70;
    shipped.attentionHeadDim = 32;
    shipped.mlpRatio = 2.5f;
    EXPECT_EQ(shipped.feedForwardWidth(), 5600);
}

TEST(SanaTransformer, MatchesDiffusers) {
    const ReferenceFixture r("sana_transformer.safetensors");
    struct Case {
        mx::Dtype dtype;
        float timestep, guidance;
        const char* output;
        nn::testing::Tolerance tolerance;
    };
    // Guidance 0.45 is the pipeline's 4.5 × guidance_embeds_scale 0.1.
    const Case cases[] = {
        {mx::float32, 1.3f, 0.45f, "output.a", {1e-4, 1e-4}},
        {mx::float32, 0.0f, 0.0f, "output.b", {1e-4, 1e-4}},
        {mx::float16, 1.3f, 0.45f, "output.a", {2e-2, 2e-2}},
    };
    // Both outputs start from the same latents and caption states and differ only in timestep and
    // guidance. The float16 run is held to a tolerance 200 times wider.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + nn::testing::dtypeName(c.dtype));
        const auto model = load(r, c.dtype);
        const mx::array caption = model->encodeCaption(r.input("states", c.dtype));
        // Checked before the forward pass, so that a fault in the caption path shows up separately
        // from one in the blocks.
        EXPECT_TRUE(closeTo(doubles(caption), doubles(r.arrays.at("output.caption")), c.tolerance));
        const mx::array out = model->forward(r.input("latents", c.dtype), caption, c.timestep, c.guidance);
        EXPECT_EQ(out.dtype(), c.dtype);
        // The comparison of values below works on flat lists and would not notice swapped
        // dimensions.
        EXPECT_EQ(out.shape(), r.arrays.at(c.output).shape());
        EXPECT_TRUE(closeTo(doubles(out), doubles(r.arrays.at(c.output)), c.tolerance));
    }
}

TEST(SanaTransformer, SquareMapAndASingleCaptionToken) {
    // 256 × 256 pixels give an 8 × 8 latent grid; one caption token needs no mask or padding.
    const ReferenceFixture r("sana_transformer.safetensors");
    const auto model = load(r, mx::float32);
    const auto& c = model->configuration();
    const mx::array latents = nn::testing::randomArray({1, 8, 8, c.inChannels}, mx::float32, 3);
    const mx::array caption =
        model->encodeCaption(nn::testing::randomArray({1, 1, c.captionChannels}, mx::float32, 4));
    // No reference output exists for this size, so only the shape and finite values are checked.
    const mx::array out = model->forward(latents, caption, 0.7f, 0.45f);
    EXPECT_EQ(out.shape(), (mx::Shape{1, 8, 8, c.outChannels}));
    for (double v : doubles(out)) ASSERT_TRUE(std::isfinite(v));
}

TEST(SanaTransformer, SinusoidOfZeroIsOnesThenZeros) {
    const auto values = doubles(sinusoidalEmbedding(0.0f));
    ASSERT_EQ(values.size(), 256u);
    // At zero each frequency gives cos(0) = 1 in the first half and sin(0) = 0 in the second.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(values[i], i < 128 ? 1.0 : 0.0) << i;
    // cos first: at s = 1 the first entry is cos(1), the 129th sin(1).
    const auto one = doubles(sinusoidalEmbedding(1.0f));
    // The first frequency is 1, so these are about 0.5403 and 0.8415.
    EXPECT_NEAR(one[0], std::cos(1.0), 1e-6);
    EXPECT_NEAR(one[128], std::sin(1.0), 1e-6);
}

TEST(SanaTransformer, CancellationIsPolledBeforeEachBlock) {
    const ReferenceFixture r("sana_transformer.safetensors");
    const auto model = load(r, mx::float32);
    const int layers = model->configuration().numLayers;
    // With two blocks, the stops below are the first and the last poll; with one they would be the
    // same case.
    ASSERT_EQ(layers, 2);
    const mx::array caption = model->encodeCaption(r.input("states", mx::float32));
    for (const int stopAt : {1, layers}) {
        SCOPED_TRACE(stopAt);
        int polls = 0;
        // The callback answers true at poll number stopAt. An equal count afterwards shows that
        // the model stopped there and did not ask again.
        EXPECT_THROW(model->forward(r.input("latents", mx::float32), caption, 1.3f, 0.45f,
                                    [&] { return ++polls == stopAt; }),
                     runtime::CancellationError);
        EXPECT_EQ(polls, stopAt);
    }
    int polls = 0;
    // The callback stays false for the first two polls and would cancel at a third, so this run
    // finishes only if there is no poll beyond one per block.
    model->forward(r.input("latents", mx::float32), caption, 1.3f, 0.45f, [&] { return ++polls > layers; });
    EXPECT_EQ(polls, layers);
}

TEST(SanaLinearAttention, KeysAllBelowZeroGiveZeros) {
    const mx::array q = nn::testing::randomArray({1, 2, 5, 4}, mx::float32, 1);
    // No key is positive, so ReLU turns them all into zeros and the attention's normalizing sum is
    // zero as well. The result must then be exact zeros, not the NaN of 0 / 0; the random queries
    // and values show that the zeros come from the keys.
    const mx::array k = mx::negative(mx::abs(nn::testing::randomArray({1, 2, 5, 4}, mx::float32, 2)));
    const mx::array v = nn::testing::randomArray({1, 2, 5, 4}, mx::float32, 3);
    for (double value : doubles(reluLinearAttention(q, k, v))) EXPECT_EQ(value, 0.0);
}

}  // namespace
}  // namespace moravel::sana
