// The DC-AE decoder against diffusers' AutoencoderDC decoder (fixtures of tests/sana/reference),
// and its tiled decode.
#include "sana/dcae_decoder.h"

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

std::unique_ptr<DCAEDecoder> load(const ReferenceFixture& r, mx::Dtype dtype) {
    auto decoder = std::make_unique<DCAEDecoder>(DCAEConfiguration::decode(r.config));
    SanaPack::applyQuantization(r.weights(dtype), *decoder, 64, 0);
    return decoder;
}

TEST(DCAEConfiguration, SixRequiredKeysAndBuildableDecoders) {
    const ReferenceFixture r("dcae_decoder.safetensors");
    const auto configuration = DCAEConfiguration::decode(r.config);
    const nlohmann::json json = configuration.encode();
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(DCAEConfiguration::decode(json), configuration);
    for (const auto& [key, value] : json.items()) {
        SCOPED_TRACE(key);
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(DCAEConfiguration::decode(missing), nlohmann::json::exception);
        auto wrong = json;
        wrong[key] = value.is_array() ? nlohmann::json({1.5}) : nlohmann::json("1");
        EXPECT_THROW(DCAEConfiguration::decode(wrong), nlohmann::json::exception);
    }
    const std::pair<const char*, nlohmann::json> invalid[] = {
        {"decoder_block_out_channels", nlohmann::json::array()},
        {"decoder_block_out_channels", {8, 16}},
        {"decoder_block_types", {"ResBlock"}},
        {"decoder_layers_per_block", {1, -1, 1}},
        {"decoder_block_out_channels", {8, 16, 0}},
        {"decoder_block_out_channels", {8, 16, 18}},  // not a multiple of the latent channels
        {"decoder_block_out_channels", {8, 12, 16}},  // the head size 4 divides 12, but 4 × 8 not by 12
        {"attention_head_dim", 0},
        {"attention_head_dim", 3},
        {"latent_channels", 0},
        {"scaling_factor", 0},
    };
    for (const auto& [key, value] : invalid) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        auto bad = json;
        bad[key] = value;
        EXPECT_THROW(DCAEConfiguration::decode(bad), SanaPackError);
    }
}

TEST(DCAEDecoder, LevelsUpBlocksAndBlockKinds) {
    DCAEConfiguration c{4, 4, {8, 16, 16}, {"ResBlock", "anything", "EfficientViT"}, {0, 1, 2}, 1.0f};
    const DCAEDecoder decoder(c);
    // A level without blocks still brings the coarser features up.
    EXPECT_EQ(decoder.module("up_blocks.0.layers.0")->typeName(), "DCUpBlock");
    EXPECT_EQ(decoder.module("up_blocks.0.layers.1"), nullptr);
    EXPECT_EQ(decoder.module("up_blocks.1.layers.1")->typeName(), "EfficientViTBlock");
    EXPECT_EQ(decoder.module("up_blocks.2.layers.0")->typeName(), "EfficientViTBlock");
    EXPECT_EQ(decoder.module("up_blocks.2.layers.1")->typeName(), "EfficientViTBlock");
    EXPECT_EQ(c.upscale(), 4);
    const mx::array out = decoder.decode(nn::testing::randomArray({1, 3, 5, 4}, mx::float32, 1));
    EXPECT_EQ(out.shape(), (mx::Shape{1, 12, 20, 3}));
}

TEST(DCAEDecoder, MatchesDiffusers) {
    const ReferenceFixture r("dcae_decoder.safetensors");
    for (const auto& [dtype, tolerance] : {std::pair{mx::float32, nn::testing::Tolerance{1e-4, 1e-4}},
                                           std::pair{mx::float16, nn::testing::Tolerance{2e-2, 2e-2}}}) {
        SCOPED_TRACE(nn::testing::dtypeName(dtype));
        const auto decoder = load(r, dtype);
        const mx::array out = decoder->decode(r.input("latents", dtype));
        EXPECT_EQ(out.dtype(), dtype);
        EXPECT_EQ(out.shape(), r.arrays.at("output.pixels").shape());
        EXPECT_TRUE(closeTo(doubles(out), doubles(r.arrays.at("output.pixels")), tolerance));
        // A tile at least as large as the grid is the whole decode, in the decoder's precision.
        const mx::array whole = decoder->decodeTiled(r.input("latents", dtype), 5, 8, nullptr);
        EXPECT_EQ(whole.dtype(), dtype);
        EXPECT_EQ(doubles(whole), doubles(out));
    }
}

TEST(DCAEDecoder, TileStarts) {
    struct Case {
        int n, tile, overlap;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {64, 20, 8, {0, 12, 24, 36, 44}},
        {40, 20, 8, {0, 12, 20}},
        {20, 20, 8, {0}},
        {7, 64, 8, {0}},
        {21, 20, 8, {0, 1}},
        {10, 4, 2, {0, 2, 4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.tile));
        EXPECT_EQ(decoderTileStarts(c.n, c.tile, c.overlap), c.starts);
    }
    // The middle tile of 0, 12, 20 overlaps its predecessor by 8 cells and its successor by 12;
    // at two pixels per cell the ramps run over 16 and 24 pixels.
    const std::vector<float> ramp = decoderTileRamp({0, 12, 20}, 1, 20, 2);
    ASSERT_EQ(ramp.size(), 40u);
    for (int k = 0; k < 40; ++k) {
        float expected = 1.0f;
        if (k < 16) expected = (k + 1) / 17.0f;
        if (k >= 16) expected = std::min(expected, (24 - (k - 16)) / 25.0f);
        EXPECT_FLOAT_EQ(ramp[k], expected) << k;
    }
    const std::vector<float> first = decoderTileRamp({0, 12, 20}, 0, 20, 1);
    EXPECT_EQ(first[0], 1.0f);
    EXPECT_FLOAT_EQ(first[12], 8 / 9.0f);
    EXPECT_FLOAT_EQ(first[19], 1 / 9.0f);
    // The walk only advances when the tile is larger than the overlap.
    EXPECT_THROW(decoderTileStarts(64, 8, 8), std::invalid_argument);
    EXPECT_THROW(decoderTileStarts(64, 4, 8), std::invalid_argument);
}

// A decoder whose every convolution only reads its centre tap and without attention maps each
// latent cell to its own pixels: its tiles decode exactly the pixels of the whole picture, so
// the blend must give the whole decode back, at every pixel.
TEST(DCAEDecoder, TiledDecodeOfAPointwiseDecoderIsTheWholeDecode) {
    const DCAEConfiguration c{4, 4, {8, 16}, {"ResBlock", "ResBlock"}, {1, 1}, 1.0f};
    DCAEDecoder decoder(c);
    nn::WeightMap weights;
    for (const auto& [key, value] : decoder.parameters()) {
        mx::array v = nn::testing::randomArray(value.shape(), mx::float32, weights.size() + 1, 0.3f);
        if (value.ndim() == 4 && value.shape(1) == 3) {
            std::vector<float> centre(9, 0.0f);
            centre[4] = 1.0f;
            v = mx::multiply(v, mx::reshape(mx::array(centre.data(), {3, 3}), {1, 3, 3, 1}));
        }
        weights.emplace(key, v);
    }
    decoder.update(weights);
    const mx::array latents = nn::testing::randomArray({1, 10, 7, 4}, mx::float32, 99);
    const mx::array whole = decoder.decode(latents);
    int polls = 0;
    const mx::array tiled = decoder.decodeTiled(latents, 4, 2, [&] { return ++polls < 0; });
    EXPECT_EQ(tiled.dtype(), mx::float32);
    EXPECT_EQ(tiled.shape(), whole.shape());
    EXPECT_TRUE(closeTo(doubles(tiled), doubles(whole), {1e-5, 1e-5}));
    // Four row starts by three column starts; each tile polls once, then once per level.
    EXPECT_EQ(polls, 4 * 3 * (1 + 2));
    // Constant tiles stay constant: only the output bias speaks.
    nn::WeightMap constant;
    for (const auto& [key, value] : decoder.parameters())
        constant.emplace(key, key == "conv_out.bias" ? mx::array({0.25f, -0.5f, 0.75f}) : mx::zeros_like(value));
    decoder.update(constant);
    const auto values = doubles(decoder.decodeTiled(latents, 4, 2, nullptr));
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_NEAR(values[i], (std::array{0.25, -0.5, 0.75})[i % 3], 1e-6) << i;
}

TEST(DCAEDecoder, CancellationBeforeALevelOrATile) {
    const ReferenceFixture r("dcae_decoder.safetensors");
    const auto decoder = load(r, mx::float32);
    const mx::array latents = r.input("latents", mx::float32);
    for (const int stopAt : {1, 3}) {
        int polls = 0;
        EXPECT_THROW(decoder->decode(latents, [&] { return ++polls == stopAt; }), runtime::CancellationError);
        EXPECT_EQ(polls, stopAt);
    }
    int polls = 0;
    EXPECT_THROW(decoder->decodeTiled(latents, 2, 1, [&] { return ++polls == 1; }), runtime::CancellationError);
    EXPECT_EQ(polls, 1);
}

}  // namespace
}  // namespace moravel::sana
