// The Flux2 embeddings, rotary operation, layers and transformer, against hand values and
// against the diffusers modules (fixtures of tests/image/reference).
#include "image/flux2_transformer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "flux2_test_support.h"
#include "runtime/cancellation.h"

namespace moravel::image {
namespace {

using namespace testing;

TEST(Flux2Embeddings, TimestepProjection) {
    // t = 0: cosines of 0 then sines of 0.
    EXPECT_EQ(doubles(Flux2Timesteps(8)(mx::array({0.0f}))), (std::vector<double>{1, 1, 1, 1, 0, 0, 0, 0}));
    // Odd channel counts end with a zero column; frequencies exp(−k·ln 10000 / half).
    const auto odd = doubles(Flux2Timesteps(5)(mx::array({2.0f})));
    // Five channels leave half = 2, so k = 0 has frequency 1 and k = 1 has exp(−ln 10000 / 2) =
    // 0.01. For t = 2 the angles are therefore 2 and 0.02.
    const double f1 = std::exp(-std::log(10000.0) / 2);
    EXPECT_TRUE(
        closeTo(odd, {std::cos(2.0), std::cos(2 * f1), std::sin(2.0), std::sin(2 * f1), 0}, {1e-6, 1e-6}));
    // Timesteps come as a one-dimensional array; a [2, 1] column is refused rather than flattened.
    EXPECT_THROW(Flux2Timesteps(4)(mx::zeros({2, 1})), std::invalid_argument);
}

TEST(Flux2Embeddings, RotaryTableRotatesOnlyTheAxesAPositionUses) {
    // dim 4, theta 100: ω = [1, 0.1]; each angle twice.
    const RotaryTable one = rotaryFrequencies1D(4, mx::array({2.0f}), 100.0f);
    // ω of the second pair is 100^(−2/4) = 0.1, so position 2 gives the angles 2 and 0.2. The two
    // copies lie side by side because the rotation pairs adjacent features: columns 0 and 1 share
    // one angle, 2 and 3 the next.
    EXPECT_TRUE(closeTo(doubles(one.cos), {std::cos(2.0), std::cos(2.0), std::cos(0.2), std::cos(0.2)},
                        {1e-6, 1e-6}));
    EXPECT_TRUE(closeTo(doubles(one.sin), {std::sin(2.0), std::sin(2.0), std::sin(0.2), std::sin(0.2)},
                        {1e-6, 1e-6}));

    // Four axes of 4 columns make a table of 16, in the order of the id: block b covers columns 4b
    // to 4b + 3 and depends on id[b] alone. Position 0 gives angle 0 and so sine 0, which means no
    // rotation.
    const Flux2PosEmbed embed(2000.0f, {4, 4, 4, 4});
    struct Case {
        const char* name;
        std::vector<int> id;
        std::vector<bool> rotatedBlocks;
    };
    const Case cases[] = {{"prompt token 3", {0, 0, 0, 3}, {false, false, false, true}},
                          {"picture cell (2, 5)", {0, 2, 5, 0}, {false, true, true, false}},
                          {"reference cell (1, 1)", {10, 1, 1, 0}, {true, true, true, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RotaryTable t = embed(mx::reshape(mx::array(c.id.data(), {4}, mx::int32), {1, 1, 4}));
        EXPECT_EQ(t.cos.shape(), (mx::Shape{1, 1, 16}));
        const auto sin = doubles(t.sin);
        for (int block = 0; block < 4; ++block) {
            bool rotated = false;
            // The absolute value matters, since sin 5 and sin 10 are negative. The first column of
            // a block has frequency 1, and the smallest sine a used axis shows there, sin 3 ≈
            // 0.14, is far above the threshold.
            for (int i = 0; i < 4; ++i) rotated |= std::abs(sin[block * 4 + i]) > 1e-7;
            EXPECT_EQ(rotated, c.rotatedBlocks[block]) << "block " << block;
        }
    }
    EXPECT_THROW(embed(mx::zeros({1, 2, 3}, mx::int32)), std::invalid_argument);
    // An axis size must be even because its features rotate in pairs, so the 3 is refused at
    // construction.
    EXPECT_THROW(Flux2PosEmbed(2000.0f, {4, 3}), std::invalid_argument);
}

TEST(Flux2Rotary, ArrayFormRotatesAdjacentPairs) {
    // One token, one head, d = 4: pairs (1, 2) by 90° and (3, 4) by 0°.
    const mx::array x = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {1, 1, 1, 4});
    // Rotation takes (a, b) to (a·cos − b·sin, b·cos + a·sin). With cos 0 and sin 1 the pair (1,
    // 2) becomes (0 − 2, 0 + 1) = (−2, 1); with cos 1 and sin 0 the pair (3, 4) stays.
    const mx::array cos = mx::array({0.0f, 0.0f, 1.0f, 1.0f}, {1, 4});
    const mx::array sin = mx::array({1.0f, 1.0f, 0.0f, 0.0f}, {1, 4});
    EXPECT_TRUE(closeTo(doubles(applyRotaryEmbedding(x, cos, sin)), {-2, 1, 3, 4}, {1e-6, 0}));
    EXPECT_TRUE(closeTo(doubles(*applyRotaryKernel(x, cos, sin)), {-2, 1, 3, 4}, {1e-6, 0}));
}

TEST(Flux2Rotary, KernelEqualsTheArrayForm) {
    const int batch = 2, seq = 7, heads = 6, dim = 8;  // 6 heads: the last group of four is short
    const Flux2PosEmbed embed(2000.0f, {2, 2, 2, 2});
    const mx::array ids =
        mx::astype(mx::random::randint(0, 9, {batch, seq, 4}, mx::int32, mx::random::key(3)), mx::int32);
    // The embedding yields [B, S, d]; taking batch item 0 drops the first dimension and leaves an
    // [S, d] table that serves both items. The four axes of 2 add up to the head dimension 8, as
    // the rotation needs.
    const RotaryTable perItem = embed(ids);
    const RotaryTable shared{mx::take(perItem.cos, 0, 0), mx::take(perItem.sin, 0, 0)};
    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
        for (const RotaryTable* table : {&shared, &perItem}) {
            SCOPED_TRACE(nn::testing::dtypeName(dtype) + (table == &shared ? " [S, d]" : " [B, S, d]"));
            const mx::array x = randomArray({batch, seq, heads, dim}, dtype, 7);
            const auto kernel = applyRotaryKernel(x, table->cos, table->sin);
            ASSERT_TRUE(kernel.has_value());
            EXPECT_EQ(kernel->dtype(), dtype);
            EXPECT_EQ(kernel->shape(), x.shape());
            // The two round to the dtype at the same point; at most one unit of rounding apart.
            EXPECT_TRUE(closeTo(doubles(*kernel), doubles(applyRotaryEmbedding(x, table->cos, table->sin)),
                                nn::testing::toleranceFor(dtype)));
        }
    }
    // A strided view (heads and tokens swapped back) is read as its values.
    const mx::array base = randomArray({batch, heads, seq, dim}, mx::float32, 9);
    // The transpose restores the shape [B, S, heads, d] without reordering the memory, so a kernel
    // that walked the buffer in order would mix up heads and tokens.
    const mx::array view = mx::transpose(base, {0, 2, 1, 3});
    EXPECT_TRUE(closeTo(doubles(*applyRotaryKernel(view, shared.cos, shared.sin)),
                        doubles(applyRotaryEmbedding(view, shared.cos, shared.sin)), {1e-6, 1e-6}));
}

TEST(Flux2Rotary, KernelDeclinesInputsItDoesNotTake) {
    const mx::array x = mx::zeros({1, 3, 2, 4});
    const mx::array table = mx::zeros({3, 4});
    // An empty optional is how the kernel declines. The calls below each depart from float32
    // features of [1, 3, 2, 4] with a [3, 4] table: half-precision tables, no batch dimension,
    // integer features, an odd head dimension of 3, and four table rows for three tokens.
    EXPECT_FALSE(applyRotaryKernel(x, mx::astype(table, mx::float16), mx::astype(table, mx::float16)));
    EXPECT_FALSE(applyRotaryKernel(mx::zeros({3, 2, 4}), table, table));
    EXPECT_FALSE(applyRotaryKernel(mx::zeros({1, 3, 2, 4}, mx::int32), table, table));
    EXPECT_FALSE(applyRotaryKernel(mx::zeros({1, 3, 2, 3}), mx::zeros({3, 3}), mx::zeros({3, 3})));
    EXPECT_FALSE(applyRotaryKernel(x, mx::zeros({4, 4}), mx::zeros({4, 4})));
    // Declined float16 tables still rotate through the array form.
    EXPECT_EQ(applyRotary(x, mx::astype(table, mx::float16), mx::astype(table, mx::float16)).shape(),
              x.shape());
}

TEST(Flux2TransformerConfiguration, DefaultsAndRefusals) {
    const auto c = Flux2TransformerConfiguration::decode({{"num_layers", 5}, {"num_single_layers", 20}});
    EXPECT_EQ(c.numLayers, 5);
    EXPECT_EQ(c.numSingleLayers, 20);
    EXPECT_EQ(c.innerDim(), 6144);
    EXPECT_EQ(c.attentionHeadDim, 128);
    EXPECT_EQ(c.numAttentionHeads, 48);
    EXPECT_FLOAT_EQ(c.eps, 1e-6f);
    EXPECT_EQ(c.axesDimsRope, (std::vector<int>{32, 32, 32, 32}));
    EXPECT_EQ(c.ropeTheta, 2000);
    // Without out_channels the count resolves to 128, yet encode writes no such key, so a decoded
    // copy compares equal to the original.
    EXPECT_EQ(c.resolvedOutChannels(), 128);
    EXPECT_FALSE(c.encode().contains("out_channels"));
    EXPECT_EQ(Flux2TransformerConfiguration::decode(c.encode()), c);
    EXPECT_EQ(Flux2TransformerConfiguration::decode({{"out_channels", 64}}).resolvedOutChannels(), 64);

    // The sizes 31 + 33 + 32 + 32 still add up to 128, so parity alone refuses them. In the
    // overflow case 65536 × 65536 = 2^32 does not fit in a 32-bit int.
    const nlohmann::json refused[] = {
        {{"axes_dims_rope", {32, 32, 32}}},                               // sums to 96, not 128
        {{"axes_dims_rope", {31, 33, 32, 32}}},                           // odd axis
        {{"attention_head_dim", 65536}, {"num_attention_heads", 65536}},  // width overflows
        {{"mlp_ratio", 0.0}},                                             // no feed-forward
        {{"num_attention_heads", 0}},
    };
    for (const auto& json : refused) {
        SCOPED_TRACE(json.dump());
        EXPECT_THROW(Flux2TransformerConfiguration::decode(json), Flux2ConfigurationError);
    }
    // A value of the wrong JSON type surfaces as the JSON library's own exception, so a caller of
    // decode has two exception types to handle.
    EXPECT_THROW(Flux2TransformerConfiguration::decode({{"num_layers", "eight"}}), nlohmann::json::exception);
    // A configuration built field by field does not pass through decode, so the model's
    // constructor has to check it as well: 16 + 16 = 32 does not match the head dimension 128.
    Flux2TransformerConfiguration bad;
    bad.axesDimsRope = {16, 16};
    EXPECT_THROW(Flux2Transformer2DModel model(bad), Flux2ConfigurationError);
}

TEST(Flux2Transformer, KeyPaths) {
    Flux2TransformerConfiguration c;
    c.numLayers = 1;
    c.numSingleLayers = 1;
    c.numAttentionHeads = 2;
    c.attentionHeadDim = 8;
    c.axesDimsRope = {2, 2, 2, 2};
    c.guidanceEmbeds = false;
    c.jointAttentionDim = 12;
    Flux2Transformer2DModel model(c);
    std::map<std::string, mx::Shape> shapes;
    for (const auto& [key, value] : model.parameters()) shapes.emplace(key, value.shape());
    // Two heads of 8 give d = 16, and the default feed-forward ratio makes f = 3 × 16 = 48.
    // linear_in is 2f wide but linear_out takes f, as one half gates the other. The single block
    // projects q, k, v and both feed-forward halves at once, 3·16 + 2·48 = 144, and its to_out
    // takes 16 + 48 = 64. No biases appear, and no guidance keys since guidanceEmbeds is off.
    const int d = 16, f = 48;
    const std::map<std::string, mx::Shape> expected = {
        {"x_embedder.weight", {d, 128}},
        {"context_embedder.weight", {d, 12}},
        {"time_guidance_embed.timestep_embedder.linear_1.weight", {d, 256}},
        {"time_guidance_embed.timestep_embedder.linear_2.weight", {d, d}},
        {"double_stream_modulation_img.linear.weight", {6 * d, d}},
        {"double_stream_modulation_txt.linear.weight", {6 * d, d}},
        {"single_stream_modulation.linear.weight", {3 * d, d}},
        {"transformer_blocks.0.attn.to_q.weight", {d, d}},
        {"transformer_blocks.0.attn.to_k.weight", {d, d}},
        {"transformer_blocks.0.attn.to_v.weight", {d, d}},
        {"transformer_blocks.0.attn.norm_q.weight", {8}},
        {"transformer_blocks.0.attn.norm_k.weight", {8}},
        {"transformer_blocks.0.attn.to_out.0.weight", {d, d}},
        {"transformer_blocks.0.attn.add_q_proj.weight", {d, d}},
        {"transformer_blocks.0.attn.add_k_proj.weight", {d, d}},
        {"transformer_blocks.0.attn.add_v_proj.weight", {d, d}},
        {"transformer_blocks.0.attn.norm_added_q.weight", {8}},
        {"transformer_blocks.0.attn.norm_added_k.weight", {8}},
        {"transformer_blocks.0.attn.to_add_out.weight", {d, d}},
        {"transformer_blocks.0.ff.linear_in.weight", {2 * f, d}},
        {"transformer_blocks.0.ff.linear_out.weight", {d, f}},
        {"transformer_blocks.0.ff_context.linear_in.weight", {2 * f, d}},
        {"transformer_blocks.0.ff_context.linear_out.weight", {d, f}},
        {"single_transformer_blocks.0.attn.to_qkv_mlp_proj.weight", {3 * d + 2 * f, d}},
        {"single_transformer_blocks.0.attn.norm_q.weight", {8}},
        {"single_transformer_blocks.0.attn.norm_k.weight", {8}},
        {"single_transformer_blocks.0.attn.to_out.weight", {d, d + f}},
        {"norm_out.linear.weight", {2 * d, d}},
        {"proj_out.weight", {128, d}},
    };
    EXPECT_EQ(shapes, expected);
}

class Flux2TransformerReference : public ::testing::TestWithParam<mx::Dtype> {};

TEST_P(Flux2TransformerReference, MatchesDiffusers) {
    const mx::Dtype dtype = GetParam();
    const Fixture fixture("flux2_transformer.safetensors");
    const nn::WeightMap all = fixture.weights(dtype);
    // Each pair counts the double and the single blocks. Running one kind without the other, from
    // the same weights, shows which of them departs from the reference when the full model fails.
    for (const auto& [variant, layers] : std::vector<std::pair<std::string, std::pair<int, int>>>{
             {"full", {2, 2}}, {"double", {2, 0}}, {"single", {0, 2}}}) {
        SCOPED_TRACE(variant + " " + nn::testing::dtypeName(dtype));
        auto c = Flux2TransformerConfiguration::decode(fixture.config());
        c.numLayers = layers.first;
        c.numSingleLayers = layers.second;
        Flux2Transformer2DModel model(c);
        nn::WeightMap weights;
        // The fixture holds weights for the full model, so just the keys this variant has are
        // picked. at() throws for a key the fixture lacks instead of leaving a parameter at its
        // initial value.
        for (const auto& [key, value] : model.parameters()) weights.emplace(key, all.at(key));
        model.update(weights);
        model.eval();

        const Flux2Transformer2DModel::Inputs in{mx::astype(fixture.at("input.hidden_states"), dtype),
                                                 mx::astype(fixture.at("input.encoder_hidden_states"), dtype),
                                                 fixture.at("input.timestep"),
                                                 fixture.at("input.img_ids"),
                                                 fixture.at("input.txt_ids"),
                                                 fixture.at("input.guidance"),
                                                 AttentionMask::none()};
        // The callback counts its calls and returns false, as ++polls is not negative here, so the
        // pass runs to its end. One poll per block gives 4 for the full model and 2 for each of
        // the others.
        int polls = 0;
        const mx::array out = model(in, [&] { return ++polls < 0; });
        EXPECT_EQ(polls, layers.first + layers.second);
        EXPECT_EQ(out.dtype(), dtype);
        EXPECT_EQ(out.shape(), fixture.at("output." + variant).shape());
        EXPECT_TRUE(closeTo(doubles(out), doubles(fixture.at("output." + variant)), modelTolerance(dtype)));
    }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, Flux2TransformerReference,
                         ::testing::Values(mx::float32, mx::float16, mx::bfloat16),
                         [](const auto& info) { return nn::testing::dtypeName(info.param); });

TEST(Flux2Transformer, CancelAfterTheFirstBlockStopsThePass) {
    const Fixture fixture("flux2_transformer.safetensors");
    Flux2Transformer2DModel model(Flux2TransformerConfiguration::decode(fixture.config()));
    model.update(fixture.weights(mx::float32));
    const Flux2Transformer2DModel::Inputs in{fixture.at("input.hidden_states"),
                                             fixture.at("input.encoder_hidden_states"),
                                             fixture.at("input.timestep"),
                                             fixture.at("input.img_ids"),
                                             fixture.at("input.txt_ids"),
                                             std::nullopt,
                                             AttentionMask::none()};
    // The callback asks to stop on its first call. A count of exactly 1 shows that the pass threw
    // there and did not go on to poll at a second block.
    int polls = 0;
    EXPECT_THROW(model(in, [&] { return ++polls == 1; }), runtime::CancellationError);
    EXPECT_EQ(polls, 1);
}

TEST(Flux2Transformer, HalfPrecisionStreamsAreClipped) {
    // The largest finite float16 is 65504, so the cast already turns 1e9 into infinity. The clip
    // brings infinities back to the finite limits, since later arithmetic such as inf − inf would
    // give NaN, and leaves 3 alone.
    const mx::array big = mx::astype(mx::array({1e9f, -1e9f, 3.0f}), mx::float16);  // ±inf in float16
    EXPECT_EQ(doubles(clipForHalfPrecision(big)), (std::vector<double>{65504, -65504, 3}));
    // bfloat16 has the exponent range of float32, so 1e9 is finite there and must not be cut to
    // 65504. The bound of 9e8 leaves room for its coarse rounding.
    const mx::array wide = mx::astype(mx::array({1e9f}), mx::bfloat16);
    EXPECT_GT(doubles(clipForHalfPrecision(wide))[0], 9e8);
}

TEST(Flux2Attention, WithoutContextProjectsEveryToken) {
    // One attention object serves both calls. With 3 context tokens beside 5 hidden ones, the
    // joint result is split again into two streams of their own lengths; without a context the
    // optional stays empty. No weights are loaded, so just the shapes are checked.
    Flux2Attention attention(16, 8, 1e-6f, true);
    const auto out =
        attention(randomArray({1, 5, 16}, mx::float32, 1), std::nullopt, AttentionMask::none(), std::nullopt);
    EXPECT_FALSE(out.context.has_value());
    EXPECT_EQ(out.hidden.shape(), (mx::Shape{1, 5, 16}));
    const auto joint =
        attention(randomArray({1, 5, 16}, mx::float32, 1), randomArray({1, 3, 16}, mx::float32, 2),
                  AttentionMask::none(), std::nullopt);
    ASSERT_TRUE(joint.context.has_value());
    EXPECT_EQ(joint.context->shape(), (mx::Shape{1, 3, 16}));
    EXPECT_EQ(joint.hidden.shape(), (mx::Shape{1, 5, 16}));
}

// Half-precision attention is taken in float32 on the CPU: the result keeps the inputs' type, a
// boolean mask still selects (it is no additive 0/1) and an additive one still adds.
TEST(Flux2Attention, HalfPrecisionKeepsTypeAndMaskMeaning) {
    const int heads = 2, length = 5, dims = 8;
    const float scale = 0.35f;
    // Causal, with the last key open to each query: query 0 sees keys 0 and 4, query 2 sees 0, 1,
    // 2 and 4. Key 0 is open to every query, so no softmax row is empty.
    std::vector<bool> allowed(length * length);
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < length; ++j) allowed[i * length + j] = j <= i || j == length - 1;
    std::vector<float> additive(allowed.size());
    for (std::size_t i = 0; i < allowed.size(); ++i) additive[i] = allowed[i] ? 0.0f : -INFINITY;
    // std::vector<bool> packs its bits and has no bool pointer to hand over, so the flags are
    // copied into a plain array.
    bool flags[length * length];
    for (std::size_t i = 0; i < allowed.size(); ++i) flags[i] = allowed[i];
    const mx::array boolMask(flags, {1, 1, length, length}, mx::bool_);

    for (mx::Dtype dtype : {mx::float16, mx::bfloat16}) {
        const mx::array q = randomArray({1, heads, length, dims}, dtype, 1);
        const mx::array k = randomArray({1, heads, length, dims}, dtype, 2);
        const mx::array v = randomArray({1, heads, length, dims}, dtype, 3);
        const auto qv = doubles(q), kv = doubles(k), vv = doubles(v);
        // softmax(q·kᵀ·scale over the allowed keys)·v, in doubles.
        auto expected = [&](bool masked) {
            std::vector<double> out(heads * length * dims);
            for (int h = 0; h < heads; ++h)
                for (int i = 0; i < length; ++i) {
                    std::vector<double> w(length, 0.0);
                    double top = -INFINITY, total = 0;
                    for (int j = 0; j < length; ++j) {
                        // A masked key must stay out of top as well as out of the sum; its
                        // untouched score of 0 could otherwise be the largest.
                        if (masked && !allowed[i * length + j]) continue;
                        for (int d = 0; d < dims; ++d)
                            w[j] += qv[(h * length + i) * dims + d] * kv[(h * length + j) * dims + d];
                        w[j] *= scale;
                        top = std::max(top, w[j]);
                    }
                    // Subtracting the top score cancels in the quotient and keeps exp in range.
                    // The best key contributes exp(0) = 1, so total is at least 1 and the division
                    // is defined.
                    for (int j = 0; j < length; ++j) {
                        w[j] = masked && !allowed[i * length + j] ? 0.0 : std::exp(w[j] - top);
                        total += w[j];
                    }
                    for (int j = 0; j < length; ++j)
                        for (int d = 0; d < dims; ++d)
                            out[(h * length + i) * dims + d] +=
                                w[j] / total * vv[(h * length + j) * dims + d];
                }
            return out;
        };
        // The boolean and the additive mask describe the same rule, so both are held against one
        // expected result. Read as additive, the boolean mask would add 1 to allowed scores and
        // exclude nothing.
        const struct {
            const char* name;
            AttentionMask mask;
            bool masked;
        } cases[] = {
            {"none", AttentionMask::none(), false},
            {"boolean", AttentionMask::fromArray(boolMask), true},
            {"additive",
             AttentionMask::fromArray(mx::astype(mx::array(additive.data(), {1, 1, length, length}), dtype)),
             true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(nn::testing::dtypeName(dtype) + " with mask " + c.name);
            const mx::array o = fusedAttention(q, k, v, scale, c.mask);
            EXPECT_EQ(o.dtype(), dtype);
            EXPECT_TRUE(closeTo(doubles(o), expected(c.masked), nn::testing::toleranceFor(dtype)));
        }
    }
}

}  // namespace
}  // namespace moravel::image
