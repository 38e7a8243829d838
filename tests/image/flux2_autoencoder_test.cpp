// The Flux2 autoencoder: configuration, weight filters, row-chunked convolution, and both
// halves against diffusers' AutoencoderKLFlux2 (fixture of tests/image/reference).
#include "image/flux2_autoencoder.h"

#include <gtest/gtest.h>

#include "flux2_test_support.h"

namespace moravel::image {
namespace {

using namespace testing;

// An empty object is a complete configuration: every field checked here has a default. The batch
// norm width is not read from a key but derived, 32 latent channels × a 2 × 2 patch = 128
// statistics, so it moves with either setting.
TEST(Flux2AutoencoderConfiguration, Defaults) {
    const auto c = Flux2AutoencoderKLConfiguration::decode(nlohmann::json::object());
    EXPECT_EQ(c.inChannels, 3);
    EXPECT_EQ(c.outChannels, 3);
    EXPECT_EQ(c.blockOutChannels, (std::vector<int>{128, 256, 512, 512}));
    EXPECT_EQ(c.layersPerBlock, 2);
    EXPECT_EQ(c.latentChannels, 32);
    EXPECT_EQ(c.normNumGroups, 32);
    EXPECT_TRUE(c.midBlockAddAttention && c.useQuantConv && c.usePostQuantConv);
    EXPECT_EQ(c.patchSize, (std::pair{2, 2}));
    EXPECT_FLOAT_EQ(c.batchNormEps, 1e-4f);
    EXPECT_EQ(c.batchNormWidth(), 128);
}

TEST(Flux2AutoencoderConfiguration, PatchAndSampleSizes) {
    struct Case {
        nlohmann::json patch;
        std::pair<int, int> expected;
    };
    // A bare number serves both sides, an empty array falls back to the default pair, a single
    // entry is repeated, and entries after the second are ignored: [1, 2, 5] gives {1, 2}.
    const Case cases[] = {{2, {2, 2}}, {nlohmann::json::array(), {2, 2}}, {{3}, {3, 3}}, {{1, 2, 5}, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch.dump());
        EXPECT_EQ(Flux2AutoencoderKLConfiguration::decode({{"patch_size", c.patch}}).patchSize, c.expected);
    }
    // A string and a fractional entry are refused with the same message for both keys, so 1.5 is
    // never rounded to a patch of 1 or 2.
    for (const nlohmann::json& bad :
         {nlohmann::json{{"sample_size", "big"}}, nlohmann::json{{"patch_size", {1.5}}}}) {
        try {
            Flux2AutoencoderKLConfiguration::decode(bad);
            // Reached only when decode accepts the value; without it a configuration that slipped
            // through would pass the loop silently.
            ADD_FAILURE() << bad.dump();
        } catch (const Flux2ConfigurationError& e) {
            EXPECT_STREQ(e.what(), "Expected int or array");
        }
    }
    // Unlike the patch, the sample size stays a list as written, in its given order.
    EXPECT_EQ(Flux2AutoencoderKLConfiguration::decode({{"sample_size", {512, 768}}}).sampleSize,
              (std::vector<int>{512, 768}));
}

// Decoding and construction both happen inside each expectation, so either step may be the one
// that refuses. One unsupported entry among the up blocks is enough, and empty widths are refused
// by encoder and decoder alike.
TEST(Flux2AutoencoderConfiguration, RefusedConfigurationsBuildNothing) {
    auto with = [](nlohmann::json json) { return Flux2AutoencoderKLConfiguration::decode(json); };
    EXPECT_THROW(Flux2AutoencoderKL(with({{"act_fn", "relu"}})), Flux2ConfigurationError);
    EXPECT_THROW(Flux2AutoencoderKL(with({{"up_block_types", {"UpDecoderBlock2D", "AttnUpDecoderBlock2D"}}})),
                 Flux2ConfigurationError);
    EXPECT_THROW(Flux2VAEImageEncoder(with({{"block_out_channels", nlohmann::json::array()}})),
                 Flux2ConfigurationError);
    EXPECT_THROW(Flux2AutoencoderKL(with({{"block_out_channels", nlohmann::json::array()}})),
                 Flux2ConfigurationError);
    // 7 divides none of the default widths 128, 256 and 512, and group normalization needs equal
    // groups of channels.
    EXPECT_THROW(Flux2AutoencoderKL(with({{"norm_num_groups", 7}})), Flux2ConfigurationError);
}

// Flattens a module to its parameter paths, so that the presence of an optional part can be asked
// by the name it has in a weight file.
std::set<std::string> keys(const nn::Module& m) {
    std::set<std::string> out;
    for (const auto& [key, value] : m.parameters()) out.insert(key);
    return out;
}

TEST(Flux2Autoencoder, OptionalMembersFollowTheConfiguration) {
    // Two widths are the smallest case that has both a block with a change of resolution and one
    // without. The group count 4 divides both 8 and 16.
    const auto small = nlohmann::json{{"block_out_channels", {8, 16}},
                                      {"norm_num_groups", 4},
                                      {"latent_channels", 4},
                                      {"layers_per_block", 1}};
    auto plain = small;
    plain["mid_block_add_attention"] = false;
    plain["use_post_quant_conv"] = false;
    plain["use_quant_conv"] = false;
    const auto full = keys(Flux2AutoencoderKL(Flux2AutoencoderKLConfiguration::decode(small)));
    const auto bare = keys(Flux2AutoencoderKL(Flux2AutoencoderKLConfiguration::decode(plain)));
    EXPECT_TRUE(full.count("decoder.mid_block.attentions.0.to_out.0.weight"));
    EXPECT_TRUE(full.count("post_quant_conv.bias"));
    EXPECT_TRUE(full.count("bn.running_var"));
    // Shortcuts only where the channels change: the second up block goes from 16 to 8.
    EXPECT_FALSE(full.count("decoder.up_blocks.0.resnets.0.conv_shortcut.weight"));
    EXPECT_TRUE(full.count("decoder.up_blocks.1.resnets.0.conv_shortcut.weight"));
    // The decoder walks the widths backwards, and its last block already has the output
    // resolution, so only the first of the two has an upsampler.
    EXPECT_TRUE(full.count("decoder.up_blocks.0.upsamplers.0.conv.weight"));
    EXPECT_FALSE(full.count("decoder.up_blocks.1.upsamplers.0.conv.weight"));
    for (const auto& key : bare) {
        // The attention search covers the whole key, while rfind with position 0 can match only at
        // the start and so works as a prefix test.
        EXPECT_EQ(key.find("attentions"), std::string::npos) << key;
        EXPECT_NE(key.rfind("post_quant_conv", 0), 0u) << key;
    }
    // quant_conv belongs to the encoder, which is why its absence is checked here. Going 8 to 16,
    // the first down block halves the resolution at constant width, and the second widens and
    // needs the shortcut.
    const auto encoder = keys(Flux2VAEImageEncoder(Flux2AutoencoderKLConfiguration::decode(plain)));
    EXPECT_FALSE(encoder.count("quant_conv.weight"));
    EXPECT_TRUE(encoder.count("encoder.down_blocks.0.downsamplers.0.conv.weight"));
    EXPECT_TRUE(encoder.count("encoder.down_blocks.1.resnets.0.conv_shortcut.weight"));
}

// Both halves share one file, and each filter keeps only its own keys: the decoder takes 4, with
// the two batch norm statistics but not the batch counter, and the encoder takes 2.
TEST(Flux2Autoencoder, WeightFiltersSplitTheFile) {
    const nn::WeightMap file = {{"decoder.conv_in.weight", mx::zeros({5, 4, 3, 3})},
                                {"post_quant_conv.bias", mx::zeros({4})},
                                {"bn.running_mean", mx::zeros({16})},
                                {"bn.running_var", mx::ones({16})},
                                {"bn.num_batches_tracked", mx::zeros({1}, mx::int64)},
                                {"encoder.conv_in.weight", mx::zeros({6, 3, 3, 3})},
                                {"quant_conv.weight", mx::zeros({8, 8, 1, 1})}};
    const auto decoder = Flux2AutoencoderKL::sanitize(file);
    EXPECT_EQ(decoder.size(), 4u);
    // Kernels go from [out, in, rows, columns] to mlx's channels-last [out, rows, columns, in]:
    // {5, 4, 3, 3} becomes {5, 3, 3, 4}. One-dimensional entries have no such axes to move.
    EXPECT_EQ(decoder.at("decoder.conv_in.weight").shape(), (mx::Shape{5, 3, 3, 4}));
    EXPECT_TRUE(decoder.count("post_quant_conv.bias") && decoder.count("bn.running_mean") &&
                decoder.count("bn.running_var"));
    const auto encoder = Flux2VAEImageEncoder::sanitize(file);
    EXPECT_EQ(encoder.size(), 2u);
    EXPECT_EQ(encoder.at("encoder.conv_in.weight").shape(), (mx::Shape{6, 3, 3, 3}));
    EXPECT_EQ(encoder.at("quant_conv.weight").shape(), (mx::Shape{8, 1, 1, 8}));
}

class Flux2AutoencoderReference : public ::testing::TestWithParam<mx::Dtype> {};

TEST_P(Flux2AutoencoderReference, MatchesDiffusers) {
    const mx::Dtype dtype = GetParam();
    const Fixture fixture("flux2_autoencoder.safetensors");
    const auto config = Flux2AutoencoderKLConfiguration::decode(fixture.config());
    // One table holds the weights of both halves; each model below loads its filtered share of it.
    const nn::WeightMap file = fixture.weights(dtype);

    Flux2AutoencoderKL vae(config);
    vae.update(Flux2AutoencoderKL::sanitize(file));
    vae.eval();
    const mx::array pixels = vae.decode(mx::astype(fixture.at("input.latents"), dtype));
    EXPECT_EQ(pixels.dtype(), dtype);
    // Decoded pictures come out channels first: one picture, 3 channels, 16 × 16.
    EXPECT_EQ(pixels.shape(), (mx::Shape{1, 3, 16, 16}));
    EXPECT_TRUE(closeTo(doubles(pixels), doubles(fixture.at("output.decoded")), modelTolerance(dtype)));
    // Zero tolerance: the statistics must be exactly those of the file, after a decode has already
    // run.
    EXPECT_TRUE(closeTo(doubles(vae.batchNorm().runningVar()), doubles(file.at("bn.running_var")), {0, 0}));

    Flux2VAEImageEncoder encoder(config);
    encoder.update(Flux2VAEImageEncoder::sanitize(file));
    // Pixels go in channels last, but the means come out channels first, with 4 latent channels.
    const mx::array means = encoder.encode(mx::astype(fixture.at("input.pixels_nhwc"), dtype));
    EXPECT_EQ(means.shape(), (mx::Shape{1, 4, 8, 8}));
    EXPECT_TRUE(closeTo(doubles(means), doubles(fixture.at("output.means")), modelTolerance(dtype)));
}

INSTANTIATE_TEST_SUITE_P(Dtypes, Flux2AutoencoderReference, ::testing::Values(mx::float32, mx::bfloat16),
                         [](const auto& info) { return nn::testing::dtypeName(info.param); });

// A chunk holds up to 8,388,608 values, and the argument is the number of values in one row:
// 8,388,608 / 65,536 = 128 rows. One value over 1,048,576 would give 7, but 8 is the lower limit.
// Zero counts as one value, which avoids a division by zero.
TEST(Flux2RowChunkedConvolution, ChunkRows) {
    EXPECT_EQ(rowChunkRows(1'048'576), 8);
    EXPECT_EQ(rowChunkRows(1'048'577), 8);
    EXPECT_EQ(rowChunkRows(65'536), 128);
    EXPECT_EQ(rowChunkRows(0), 8'388'608);
}

TEST(Flux2RowChunkedConvolution, EqualsOneOrdinaryCall) {
    struct Case {
        const char* name;
        int rows, columns, channels, pictures = 1;
    };
    // 300 rows of 512 × 128 values: chunks of 128, 128 and 44 rows. 10 rows of 1,048,577 values:
    // chunks of 8 and 2. Two small pictures: one chunk each.
    const Case cases[] = {{"300 rows of 65,536", 300, 512, 128},
                          {"10 rows of 1,048,577", 10, 1'048'577, 1},
                          {"2 pictures of 5 rows", 5, 7, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With padding 1 the output has as many rows as the input, and each output row reads the
        // input rows above and below it. A chunk must therefore see its neighbours' edge rows, or
        // the rows at the cuts would differ from the plain call.
        nn::Conv2d conv(c.channels, 2, 3, nn::Conv2d::Options{{1, 1}, {1, 1}});
        conv.update({{"weight", randomArray({2, 3, 3, c.channels}, mx::float32, 4, 0.1f)},
                     {"bias", mx::array({0.5f, -0.25f})}});
        const mx::array x = randomArray({c.pictures, c.rows, c.columns, c.channels}, mx::float32, 5);
        const mx::array chunked = rowChunkedConv2d(conv, x);
        const mx::array plain = conv(x);
        EXPECT_EQ(chunked.shape(), plain.shape());
        // Sums may round differently when the rows are split, hence a small tolerance; the strided
        // case below makes the same single call and must match exactly.
        EXPECT_TRUE(closeTo(doubles(chunked), doubles(plain), {1e-5, 1e-5}));
    }
    // Not 3×3 with stride 1: one ordinary call.
    nn::Conv2d strided(2, 2, 3, nn::Conv2d::Options{{2, 2}, {0, 0}});
    const mx::array x = randomArray({1, 9, 9, 2}, mx::float32, 6);
    EXPECT_TRUE(closeTo(doubles(rowChunkedConv2d(strided, x)), doubles(strided(x)), {0, 0}));
}

TEST(Flux2Autoencoder, NearestDoubling) {
    // Layout is [pictures, rows, columns, channels]. Each value becomes a 2 × 2 block, so the row
    // 1, 2 turns into 1, 1, 2, 2 and is written twice. A shape without the picture axis is
    // refused.
    const mx::array x = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {1, 2, 2, 1});
    EXPECT_EQ(doubles(upsampleNearest2x(x)),
              (std::vector<double>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    EXPECT_THROW(upsampleNearest2x(mx::zeros({2, 2, 1})), std::invalid_argument);
}

}  // namespace
}  // namespace moravel::image
