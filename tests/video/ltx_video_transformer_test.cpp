// The LTX-Video transformer: loading and its refusals, the rotary tables and timestep features
// against hand values, and whole denoising evaluations against diffusers'
// LTXVideoTransformer3DModel on the same weights (fixtures of tests/video/reference).
#include "video/ltx_video_transformer.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>

#include <cmath>
#include <numbers>

#include "ltx_test_support.h"
#include "nn/quantized.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"
#include "video/ltx_gelu.h"

namespace moravel::video {
namespace {

using namespace testing;

// The checkpoint stores its keys under this prefix, but the loader's errors name them without it.
// The tests therefore add it when they change a checkpoint and leave it out of the keys they
// expect.
const std::string kPrefix = "model.diffusion_model.";

// Modulation and embedded timestep for the reference's two cases: one timestep for all tokens,
// or the leading frame's tokens at 0 and the rest at 700.
struct Conditioning {
    // Six times the inner width on the last axis, for instance {1, 18, 384} at width 64; axis 1 is
    // 1 when one timestep serves the whole sequence, or the token count.
    mx::array modulation;
    // Same token axis as the modulation, but one inner width on the last axis, {1, 18, 64} in the
    // same example.
    mx::array embedded;
};

// Computes two timesteps once each and repeats the results along the token axis. The leading
// tokens must come first, since the rotary table also puts the leading frame's rows first; in any
// other order tokens would get the wrong timestep.
Conditioning perToken(const LTXVideoTransformer& t, int leadingTokens, int otherTokens) {
    auto [m0, e0] = t.timestepModulation(0.0f);
    auto [m1, e1] = t.timestepModulation(700.0f);
    // Broadcasting from 1 to n works only because timestepModulation returns a token axis of size
    // 1.
    auto spread = [](const mx::array& a, int n) { return mx::broadcast_to(a, {1, n, a.shape(2)}); };
    return {mx::concatenate({spread(m0, leadingTokens), spread(m1, otherTokens)}, 1),
            mx::concatenate({spread(e0, leadingTokens), spread(e1, otherTokens)}, 1)};
}

// The reference's plain case (latent frames 0, 8 of 2 × 3 cells) and leading case (a leading
// frame at 80, then causal positions, per-token timesteps), run on the host's transformer.
mx::array plainCase(const LTXVideoTransformer& t, const Checkpoint& reference) {
    // The caption goes through its projection once, outside evaluate, which takes the projected
    // text rather than the raw input.
    const mx::array caption = t.projectCaption(reference.at("input.text"));
    const auto [modulation, embedded] = t.timestepModulation(700.0f);
    // Two frames of 2 × 3 cells give 12 rows, one per token of the hidden input. The table is
    // built at the model's own dtype, so the bfloat16 case runs in bfloat16 here too.
    const auto [cos, sin] =
        LTXVideoTransformer::rotaryFrequencies(2, 2, 3, t.innerDim, false, t.dtype, std::nullopt, 24.0f);
    return t.evaluate(reference.at("input.hidden_plain"), caption, modulation, embedded, cos, sin, {});
}

mx::array leadingCase(const LTXVideoTransformer& t, const Checkpoint& reference) {
    const mx::array caption = t.projectCaption(reference.at("input.text"));
    // One leading frame has 2 × 3 = 6 cells and the two latent frames have 12, which gives the 18
    // tokens that the table below also covers.
    const Conditioning c = perToken(t, 6, 12);
    const auto [cos, sin] =
        LTXVideoTransformer::rotaryFrequencies(2, 2, 3, t.innerDim, true, t.dtype, 80, 24.0f);
    return t.evaluate(reference.at("input.hidden_leading"), caption, c.modulation, c.embedded, cos, sin, {});
}

// MORAVEL_LTX_FIXTURES has to be defined by the build as a string literal naming the fixture
// folder.
std::string fixturePath(const std::string& name) {
    return std::string(MORAVEL_LTX_FIXTURES) + "/" + name;
}

// Loads the model in four ways and, for each, checks the structure first and the two evaluations
// after it, so a wrong layer type shows up as such beside any numeric mismatch.
TEST(LTXVideoTransformer, MatchesDiffusersOnTheSameWeights) {
    struct Case {
        const char* name;
        const char* file;
        // What the caller asks for, not what the model must end up with: the pre-quantized case
        // passes 8 and expects 4 in projectionBits.
        std::optional<int> bits;
        mx::Dtype dtype;
        // The file with the expected outputs. The pre-quantized model has outputs of its own and
        // is held to 2e-4, while the model quantized at load is held to the float outputs, hence
        // its wider 3e-2.
        const char* reference;
        Tolerance tolerance;
        int projectionBits;  // 0: plain linear layers
        // Expected value of the flag read at load. The evaluations pass their own causal argument
        // to rotaryFrequencies, so this flag has no effect on the numbers compared.
        bool causal;
    };
    const Case cases[] = {
        {"float",
         "ltx_transformer.safetensors",
         std::nullopt,
         mx::float32,
         "ltx_transformer.safetensors",
         {2e-4, 2e-4},
         0,
         true},
        {"float in bfloat16",
         "ltx_transformer.safetensors",
         std::nullopt,
         mx::bfloat16,
         "ltx_transformer.safetensors",
         {6e-2, 5e-2},
         0,
         true},
        // The stored bits win over the caller's.
        {"pre-quantized at 4 bits",
         "ltx_transformer_q4.safetensors",
         8,
         mx::float32,
         "ltx_transformer_q4.safetensors",
         {2e-4, 2e-4},
         4,
         false},
        // Quantized while loading: close to the float model.
        {"quantized at load to 8 bits",
         "ltx_transformer.safetensors",
         8,
         mx::float32,
         "ltx_transformer.safetensors",
         {3e-2, 3e-2},
         8,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty last argument is the cancellation callback; loading runs to the end without
        // one.
        const LTXVideoTransformer t(fixturePath(c.file), c.dtype, c.bits, {});
        EXPECT_EQ(t.innerDim, 64);
        EXPECT_EQ(t.layerCount, 2);
        EXPECT_EQ(t.causalTemporalPositions, c.causal);
        // Only the eight projections of each block are quantized.
        for (const LTXLinear& l : {t.blocks[1].selfAttention.query, t.blocks[0].crossAttention.output,
                                   t.blocks[1].feedForwardIn, t.blocks[0].feedForwardOut}) {
            // The cast gives null for a plain linear layer, which then counts as 0 bits. Both
            // kinds are thus checked by one comparison, and a float model with a quantized
            // projection fails as surely as the reverse.
            const auto* q = dynamic_cast<const nn::QuantizedLinear*>(l.get());
            EXPECT_EQ(q ? q->bits() : 0, c.projectionBits);
            if (q) {
                EXPECT_EQ(q->groupSize(), 64);
            }
        }
        // These layers outside the blocks must stay plain even when the blocks are at 4 or 8 bits.
        for (const LTXLinear& l : {t.patchifyProjection, t.adaLinear, t.captionLinear1, t.outputProjection})
            EXPECT_EQ(l->typeName(), "Linear");

        const Checkpoint reference = Checkpoint::fixture(c.reference);
        const mx::array plain = plainCase(t, reference);
        // 2 frames × 2 rows × 3 columns = 12 tokens, with 128 channels each.
        EXPECT_EQ(plain.shape(), (mx::Shape{1, 12, 128}));
        // Checked on the raw output because doubles() hides the type: a bfloat16 model that
        // slipped into float32 on the way would still pass the numeric comparison.
        EXPECT_EQ(plain.dtype(), c.dtype);
        EXPECT_TRUE(closeTo(doubles(plain), reference.values("output.plain"), c.tolerance));
        EXPECT_TRUE(
            closeTo(doubles(leadingCase(t, reference)), reference.values("output.leading"), c.tolerance));
    }
}

// Compares the caption projection, the timestep modulation and the rotary table one by one. When
// the whole evaluation differs from the reference, the results here tell which input to the blocks
// is already off.
TEST(LTXVideoTransformer, PartsMatchDiffusers) {
    const LTXVideoTransformer t(fixturePath("ltx_transformer.safetensors"), mx::float32, std::nullopt, {});
    const Checkpoint reference = Checkpoint::fixture("ltx_transformer.safetensors");
    const mx::array caption = t.projectCaption(reference.at("input.text"));
    // Five text tokens, brought to the inner width of 64.
    EXPECT_EQ(caption.shape(), (mx::Shape{1, 5, 64}));
    EXPECT_TRUE(closeTo(doubles(caption), reference.values("output.caption"), {1e-5, 1e-5}));

    const auto [modulation, embedded] = t.timestepModulation(700.0f);
    // 384 = 6 × 64, six values per channel of the inner width, while the embedded timestep below
    // has one.
    EXPECT_EQ(modulation.shape(), (mx::Shape{1, 1, 384}));
    EXPECT_EQ(embedded.shape(), (mx::Shape{1, 1, 64}));
    EXPECT_TRUE(closeTo(doubles(modulation), reference.values("output.modulation_700"), {1e-4, 1e-4}));
    EXPECT_TRUE(closeTo(doubles(embedded), reference.values("output.embedded_700"), {1e-4, 1e-4}));

    // 18 tokens: the leading frame at 80, then causal positions 0 and 1. Angles reach
    // 10000 · π/2, where one float rounding of ω moves the cosine by about 1e-3.
    const auto [cos, sin] = LTXVideoTransformer::rotaryFrequencies(2, 2, 3, 64, true, mx::float32, 80, 24.0f);
    EXPECT_EQ(cos.shape(), (mx::Shape{18, 64}));
    // 10000 · π/2 is about 15708, and a relative rounding of 2^-24 on it moves the angle by about
    // 0.00094. The bound of 2e-3 has room for about two such roundings; a tighter one would fail
    // on float arithmetic alone.
    EXPECT_TRUE(closeTo(doubles(cos), reference.values("output.cos_leading"), {2e-3, 0}));
    EXPECT_TRUE(closeTo(doubles(sin), reference.values("output.sin_leading"), {2e-3, 0}));
}

TEST(LTXVideoTransformer, AttentionInPiecesEqualsTheFusedKernel) {
    // 3 heads of 10 queries over 7 keys: 210 scores in one go, whole heads (70 each) or rows of
    // one head (budget below 70).
    const mx::array q = nn::testing::randomArray({1, 3, 10, 4}, mx::float32, 11);
    // Seven keys against ten queries, so that swapping the two axes when cutting into pieces
    // cannot go unnoticed.
    const mx::array k = nn::testing::randomArray({1, 3, 7, 4}, mx::float32, 12);
    const mx::array v = nn::testing::randomArray({1, 3, 7, 4}, mx::float32, 13);
    // The scale 0.5 is 1/√4 for heads of width 4. Both routes take it as an argument, so it has to
    // be the same in the two calls.
    const auto expected = doubles(mx::fast::scaled_dot_product_attention(q, k, v, 0.5f));
    // 140 has room for two heads of 70 scores, 20 for two rows of 7, and 1 for less than a single
    // row. That last budget must still make progress and give the same result.
    for (std::int64_t budget : {210, 140, 70, 20, 1}) {
        SCOPED_TRACE(budget);
        EXPECT_TRUE(closeTo(doubles(ltxAttend(q, k, v, 0.5f, budget)), expected, {1e-6, 1e-6}));
    }
}

TEST(LTXVideoTransformer, GeluIsTheTanhApproximation) {
    // Enough values to be split over threads, and a few in bfloat16.
    for (const auto& [shape, dtype] :
         {std::pair{mx::Shape{300, 301}, mx::float32}, std::pair{mx::Shape{5}, mx::float32},
          std::pair{mx::Shape{7, 3}, mx::bfloat16}}) {
        SCOPED_TRACE(nn::testing::dtypeName(dtype));
        // The input is created in the type under test, so its values are already rounded when the
        // expected results are worked out from them.
        const mx::array x = nn::testing::randomArray(shape, dtype, 21, 3.0f);
        const mx::array y = ltxGeluTanh(x);
        EXPECT_EQ(y.shape(), shape);
        EXPECT_EQ(y.dtype(), dtype);
        // Evaluates the formula in double on the very values ltxGeluTanh received. Rounding of the
        // input is therefore no part of the error, and the tolerance has to cover only the
        // function's own arithmetic.
        std::vector<double> expected;
        for (double v : doubles(x))
            expected.push_back(0.5 * v *
                               (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v))));
        EXPECT_TRUE(closeTo(doubles(y), expected, nn::testing::toleranceFor(dtype)));
    }
}

// At timestep 0 each angle is 0, so the cosines are exactly 1 and the sines exactly 0. That allows
// an exact comparison and shows where the two halves of 128 lie.
TEST(LTXVideoTransformer, TimestepFeaturesAtZeroAreCosinesThenSines) {
    const auto zero = doubles(ltxTimestepFeatures(0.0f));
    ASSERT_EQ(zero.size(), 256u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(zero[i], i < 128 ? 1.0 : 0.0) << i;
    // f_i = exp(−i · ln 10000 / 128).
    const auto two = doubles(ltxTimestepFeatures(2.0f));
    // f5 is about 0.698, so timestep 2 gives an angle of about 1.396. The timestep enters
    // unscaled: any extra factor would change this angle, though it would go unseen at timestep 0.
    const double f5 = std::exp(-5 * std::log(10000.0) / 128);
    EXPECT_NEAR(two[5], std::cos(2 * f5), 1e-6);
    EXPECT_NEAR(two[128 + 5], std::sin(2 * f5), 1e-6);
}

// Each frame's rows of a table, as a table of its own.
std::vector<double> frameRows(const mx::array& table, int frame, int tokensPerFrame) {
    // Rows run frame by frame; with four tokens per frame, frame 1 is rows 4 to 7.
    return doubles(
        mx::slice(table, {frame * tokensPerFrame, 0}, {(frame + 1) * tokensPerFrame, table.shape(1)}));
}

// Builds a table of several latent frames and compares each frame with a table made for one known
// position. This checks which position a frame gets without repeating the angle formula.
TEST(LTXVideoTransformer, TemporalPositionsOfLatentFrames) {
    // A frame at position P is laid out as a lone leading frame at P.
    const int rows = 2, columns = 2, width = 64, perFrame = rows * columns;
    // Zero latent frames plus a leading position leave only the leading frame's rows. The causal
    // flag is false here for both cases, since a leading position is not shifted by it.
    auto single = [&](int position) {
        return doubles(LTXVideoTransformer::rotaryFrequencies(0, rows, columns, width, false, mx::float32,
                                                              position, 24.0f)
                           .first);
    };
    struct Case {
        bool causal;
        std::vector<int> positions;
    };
    // Plain frame k stands at 8k. Causal frame k stands at max(0, 8k − 7): frame 0 would be at −7
    // and is held at 0, frame 1 is at 1 and frame 2 at 9.
    for (const Case& c : {Case{false, {0, 8, 16}}, Case{true, {0, 1, 9, 17}}}) {
        SCOPED_TRACE(c.causal ? "causal" : "plain");
        const int frames = static_cast<int>(c.positions.size());
        const mx::array cos = LTXVideoTransformer::rotaryFrequencies(frames, rows, columns, width, c.causal,
                                                                     mx::float32, std::nullopt, 24.0f)
                                  .first;
        ASSERT_EQ(cos.shape(), (mx::Shape{frames * perFrame, width}));
        // Both tables come from the same routine, so equal positions agree to 1e-6 even at the
        // highest frequency, where hand values need 2e-3.
        for (int k = 0; k < frames; ++k)
            EXPECT_TRUE(closeTo(frameRows(cos, k, perFrame), single(c.positions[k]), {1e-6, 0}))
                << "frame " << k;
    }
    // And the positions are told apart.
    EXPECT_FALSE(closeTo(single(1), single(8), {1e-3, 0}));
}

TEST(LTXVideoTransformer, LeadingFrameTakesItsPositionAsIs) {
    // D = 12: two frequencies π/2 and 10000·π/2, no padding; per token (m, axis) pairs, each twice.
    const double time = static_cast<double>(80.0f / 24.0f / 20.0f);
    // The time is 80 / 24 / 20 = 1/6, so 2 · time − 1 is −2/3. The angles are then −π/3 ≈ −1.047
    // for the first frequency and about −10472 for the second.
    const double omega[2] = {std::numbers::pi / 2, 10000 * std::numbers::pi / 2};
    // The causal shift applies to latent frames only: position 80 must stay 80 under both flags,
    // not become 73.
    for (bool causal : {false, true}) {
        SCOPED_TRACE(causal ? "causal" : "plain");
        const auto [cos, sin] =
            LTXVideoTransformer::rotaryFrequencies(1, 2, 3, 12, causal, mx::float32, 80, 24.0f);
        // The leading frame and one latent frame of 2 × 3 cells make 12 rows. The loops below look
        // at the first six, which belong to the leading frame.
        ASSERT_EQ(cos.shape(), (mx::Shape{12, 12}));
        const auto c = doubles(cos), s = doubles(sin);
        for (int token = 0; token < 6; ++token)
            for (int m = 0; m < 2; ++m)
                for (int copy = 0; copy < 2; ++copy) {
                    // A frequency takes six channels, three axes of two copies, with time first.
                    // For token 1, frequency 1, copy 0 the index is 12 + 6 + 0 = 18.
                    const int at = token * 12 + m * 6 + copy;  // the time axis of frequency m
                    const double angle = (2 * time - 1) * omega[m];
                    // The wider bound for m = 1 is due to the angle's size: a float rounding that
                    // is invisible at −1.047 is ten thousand times larger there.
                    EXPECT_NEAR(c[at], std::cos(angle), m == 0 ? 1e-6 : 2e-3) << token << " " << m;
                    EXPECT_NEAR(s[at], std::sin(angle), m == 0 ? 1e-6 : 2e-3) << token << " " << m;
                }
    }
}

TEST(LTXVideoTransformer, WidthsNotAMultipleOfSixArePaddedInFront) {
    // D = 2048: 341 frequencies per axis (2046 channels) after two padding channels.
    const auto [cos, sin] =
        LTXVideoTransformer::rotaryFrequencies(1, 1, 2, 2048, false, mx::bfloat16, std::nullopt, 24.0f);
    // One frame of one row and two columns gives two tokens, enough for the second to have a
    // column other than 0.
    EXPECT_EQ(cos.shape(), (mx::Shape{2, 2048}));
    EXPECT_EQ(cos.dtype(), mx::bfloat16);
    const auto c = doubles(cos), s = doubles(sin);
    // A cosine of 1 and a sine of 0 is the identity rotation, so the padding channels pass through
    // attention unturned. Padding at the back instead would shift the frequencies by two channels
    // and fail here.
    for (int token = 0; token < 2; ++token) {
        EXPECT_EQ(c[token * 2048], 1.0);
        EXPECT_EQ(c[token * 2048 + 1], 1.0);
        EXPECT_EQ(s[token * 2048], 0.0);
        EXPECT_EQ(s[token * 2048 + 1], 0.0);
        // The first frequency's time angle at time 0 is −π/2.
        EXPECT_NEAR(s[token * 2048 + 2], -1.0, 1e-2);
    }
    // The last frequency is 10000·π/2 on the width axis; the second token's column is 32/2048.
    const double angle = (2 * (32.0 / 2048) - 1) * 10000 * std::numbers::pi / 2;
    // Index 2048 + 2047 is the last channel of the second token. The angle is −0.96875 × 15708,
    // about −15217; the bound also covers the rounding of the result to bfloat16, which has 8
    // significant bits.
    EXPECT_NEAR(c[2048 + 2047], std::cos(angle), 2e-2);
}

TEST(LTXVideoTransformer, MetadataReading) {
    struct Bits {
        // Null means that the key is absent from the metadata, which is a different case from an
        // empty text.
        std::optional<std::string> text;
        std::optional<int> bits;
    };
    // The whole text must be a decimal integer that fits an int, with an optional sign. A trailing
    // space, a hex prefix or an overflow gives no value rather than a partial one such as 4 or 0.
    // Range is not judged here: −3 comes back as it is.
    const Bits bits[] = {{std::nullopt, std::nullopt},
                         {"4", 4},
                         {"+8", 8},
                         {"-3", -3},
                         {"", std::nullopt},
                         {"4 ", std::nullopt},
                         {"four", std::nullopt},
                         {"0x4", std::nullopt},
                         {"99999999999", std::nullopt},
                         {"+", std::nullopt}};
    for (const Bits& b : bits) {
        SCOPED_TRACE(b.text.value_or("<absent>"));
        std::unordered_map<std::string, std::string> metadata;
        if (b.text) metadata["moravel.quantization.bits"] = *b.text;
        EXPECT_EQ(LTXVideoTransformer::readQuantizationBits(metadata), b.bits);
    }
    struct Config {
        std::optional<std::string> text;
        bool causal;
    };
    // Only the JSON boolean true, inside a "transformer" object at the top level, turns the flag
    // on. A string, a number, a wrong nesting or broken JSON reads as false and does not throw.
    const Config configs[] = {{std::nullopt, false},
                              {R"({"transformer": {"causal_temporal_positioning": true}})", true},
                              {R"({"transformer": {"causal_temporal_positioning": false}})", false},
                              {R"({"transformer": {"causal_temporal_positioning": "true"}})", false},
                              {R"({"transformer": {"causal_temporal_positioning": 1}})", false},
                              {R"({"transformer": true})", false},
                              {R"({"causal_temporal_positioning": true})", false},
                              {R"([{"transformer": {"causal_temporal_positioning": true}}])", false},
                              {R"({"transformer": {"causal_temporal_positioning": tru)", false}};
    for (const Config& c : configs) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        std::unordered_map<std::string, std::string> metadata;
        if (c.text) metadata["config"] = *c.text;
        EXPECT_EQ(LTXVideoTransformer::readCausalPositioning(metadata), c.causal);
    }
}

// The pre-quantized fixture with blocks 2 and 3 copied from 0 and 1.
Checkpoint fourBlocks() {
    Checkpoint c = Checkpoint::fixture("ltx_transformer_q4.safetensors");
    const std::string blocks = kPrefix + "transformer_blocks.";
    // The copies are gathered first because adding to the map inside its own loop could invalidate
    // the iterator, or visit a new block 2 and copy it on to block 4.
    std::vector<std::pair<std::string, mx::array>> copies;
    for (const auto& [key, value] : c.arrays)
        if (key.rfind(blocks, 0) == 0) {
            // Finds the dot that ends the block number. In "transformer_blocks.1.attn1.to_q.bias"
            // the number is 1, the copy gets 3, and the tail ".attn1.to_q.bias" keeps its dot.
            const std::size_t dot = key.find('.', blocks.size());
            const int n = std::stoi(key.substr(blocks.size(), dot - blocks.size()));
            copies.emplace_back(blocks + std::to_string(n + 2) + key.substr(dot), value);
        }
    for (auto& [key, value] : copies) c.arrays.emplace(key, value);
    return c;
}

// Each case takes a complete checkpoint, changes one thing, writes it and expects the constructor
// to throw missingWeight with one particular key.
TEST(LTXVideoTransformer, MissingWeightsNameTheirKey) {
    using Change = std::function<void(Checkpoint&)>;
    // The inner lambda captures the key by value because it outlives the call that made it; a
    // reference to the parameter would dangle.
    auto erase = [](std::string key) { return [key](Checkpoint& c) { c.arrays.erase(kPrefix + key); }; };
    struct Case {
        const char* name;
        // A function rather than a checkpoint, so each case starts from a fresh one and no change
        // carries over.
        std::function<Checkpoint()> base;
        Change change;
        std::string key;
    };
    auto floatFixture = [] { return Checkpoint::fixture("ltx_transformer.safetensors"); };
    const Case cases[] = {
        {"keys under another prefix", floatFixture,
         [](Checkpoint& c) {
             // Keys of a map cannot be changed in place, so the arrays move into a new one. Keys
             // that lack the prefix keep their name.
             nn::WeightMap moved;
             for (auto& [key, value] : c.arrays)
                 moved.emplace(key.starts_with(kPrefix) ? "model.other." + key.substr(kPrefix.size()) : key,
                               value);
             c.arrays = std::move(moved);
         },
         "patchify_proj.bias"},
        {"no arrays", floatFixture, [](Checkpoint& c) { c.arrays.clear(); }, "patchify_proj.bias"},
        {"no block", floatFixture,
         [](Checkpoint& c) {
             // The patchify bias itself is still in the file here, yet the expected error names
             // it, just as for an empty file.
             std::erase_if(c.arrays,
                           [](const auto& entry) { return entry.first.ends_with(".attn1.to_q.bias"); });
         },
         "patchify_proj.bias"},
        {"width 2056", floatFixture,
         [](Checkpoint& c) { c.arrays.insert_or_assign(kPrefix + "patchify_proj.bias", mx::zeros({2056})); },
         "patchify_proj.bias"},
        {"top-level weight", floatFixture, erase("proj_out.weight"), "proj_out.weight"},
        {"block bias", floatFixture, erase("transformer_blocks.1.ff.net.2.bias"),
         "transformer_blocks.1.ff.net.2.bias"},
        {"block norm", floatFixture, erase("transformer_blocks.0.attn2.k_norm.weight"),
         "transformer_blocks.0.attn2.k_norm.weight"},
        {"scales of block 3", fourBlocks, erase("transformer_blocks.3.attn2.to_k.scales"),
         "transformer_blocks.3.attn2.to_k.scales"},
    };
    moravel::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Checkpoint checkpoint = c.base();
        c.change(checkpoint);
        checkpoint.write(dir / "changed.safetensors");
        try {
            // Asks for 4 bits, so the float cases are refused on the path that quantizes while
            // loading.
            LTXVideoTransformer((dir / "changed.safetensors").string(), mx::float32, 4, {});
            ADD_FAILURE() << "loaded";
        } catch (const LTXVideoError& e) {
            // Compares the whole error, key included. An exception of another type is not caught
            // here and fails the test by itself.
            EXPECT_EQ(e, LTXVideoError::missingWeight(c.key)) << e.what();
        }
    }
    // Whole, the four-block copy loads.
    fourBlocks().write(dir / "four.safetensors");
    // The counterpart to the case with the missing scales: it shows that the refusal comes from
    // the erased key and not from the copied blocks.
    EXPECT_EQ(
        LTXVideoTransformer((dir / "four.safetensors").string(), mx::float32, std::nullopt, {}).layerCount,
        4);
    // An unreadable file is the array library's error.
    EXPECT_THROW(LTXVideoTransformer((dir / "absent.safetensors").string(), mx::float32, std::nullopt, {}),
                 std::exception);
}

// The fixture has two blocks, so a callback that says yes at its second call lets the first block
// through and stops before the second. Loading and evaluation are both held to this.
TEST(LTXVideoTransformer, CancellationIsAskedBeforeEachBlock) {
    int asks = 0;
    auto cancelAtSecond = [&asks] { return ++asks == 2; };
    EXPECT_THROW(LTXVideoTransformer(fixturePath("ltx_transformer.safetensors"), mx::float32, std::nullopt,
                                     cancelAtSecond),
                 runtime::CancellationError);
    // The count stays at 2, so nothing asks again once the answer was yes.
    EXPECT_EQ(asks, 2);

    // Loaded without the callback, as the cancelled construction above left no model to evaluate.
    const LTXVideoTransformer t(fixturePath("ltx_transformer.safetensors"), mx::float32, std::nullopt, {});
    const Checkpoint reference = Checkpoint::fixture("ltx_transformer.safetensors");
    const auto [modulation, embedded] = t.timestepModulation(700.0f);
    const auto [cos, sin] =
        LTXVideoTransformer::rotaryFrequencies(2, 2, 3, 64, false, mx::float32, std::nullopt, 24.0f);
    // The callback compares with exactly 2; without this reset the count would go on from 3 and
    // the evaluation would not be cancelled.
    asks = 0;
    EXPECT_THROW(t.evaluate(reference.at("input.hidden_plain"), t.projectCaption(reference.at("input.text")),
                            modulation, embedded, cos, sin, cancelAtSecond),
                 runtime::CancellationError);
    EXPECT_EQ(asks, 2);
}

}  // namespace
}  // namespace moravel::video
