// The Wan causal 3-D autoencoder: loading, the causal convolution and its cache, chunked encoding,
// chunked and tiled decoding, and both halves against diffusers' AutoencoderKLWan on the same
// narrow random weights (fixture of tests/lance/reference).
#include "lance/wan_vae.h"

#include <gtest/gtest.h>

#include "../nn/nn_test_support.h"
#include "lance/lance_error.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::randomArray;
using nn::testing::Tolerance;

constexpr WanVAEWidths kNarrow{4, 4};

struct Fixture {
    nn::WeightMap arrays;

    Fixture() {
        arrays = mx::load_safetensors(std::string(MORAVEL_LANCE_FIXTURES) + "/wan_vae.safetensors").first;
    }
    const mx::array& at(const std::string& key) const { return arrays.at(key); }
    // The weights under their own keys, as "vae.safetensors" holds them.
    nn::WeightMap weights(mx::Dtype dtype = mx::float16) const {
        nn::WeightMap out;
        for (const auto& [key, value] : arrays)
            if (key.rfind("weight.", 0) == 0) out.emplace(key.substr(7), mx::astype(value, dtype));
        return out;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// A "vae.safetensors" of the given weights in a fresh folder.
struct WeightFile {
    testing::TempDir dir{"wan"};
    std::filesystem::path path = dir / "vae.safetensors";
    explicit WeightFile(const nn::WeightMap& weights) { mx::save_safetensors(path.string(), weights); }
};

const WanVAEDecoder& narrowDecoder() {
    static const auto decoder = [] {
        WeightFile file(fixture().weights(mx::float32));
        return WanVAE::loadDecoder(file.path, kNarrow);
    }();
    return *decoder;
}

const WanVAEEncoder& narrowEncoder() {
    static const auto encoder = [] {
        WeightFile file(fixture().weights(mx::float32));
        return WanVAE::loadEncoder(file.path, kNarrow);
    }();
    return *encoder;
}

// --- geometry -------------------------------------------------------------------------------

TEST(WanGeometry, TileCountRoundsHalfToEven) {
    struct Case {
        int h, w, tiles;
    };
    const Case cases[] = {{5, 5, 1},  {6, 6, 2},  {64, 64, 16}, {1, 1, 1}, {2, 1, 1},   {3, 6, 2},
                          {10, 4, 2}, {14, 2, 4}, {9, 9, 2},    {7, 3, 2}, {18, 18, 4}, {22, 8, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
        EXPECT_EQ(WanVAE::tileCount(c.h, c.w), c.tiles);
    }
}

TEST(WanGeometry, SplitRangeGivesTheLongerRangesFirstAndDropsEmptyOnes) {
    using R = std::vector<WanVAE::Range>;
    EXPECT_EQ(WanVAE::splitRange(10, 4), (R{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
    EXPECT_EQ(WanVAE::splitRange(8, 2), (R{{0, 4}, {4, 8}}));
    EXPECT_EQ(WanVAE::splitRange(2, 4), (R{{0, 1}, {1, 2}}));
    EXPECT_EQ(WanVAE::splitRange(5, 1), (R{{0, 5}}));
}

TEST(WanGeometry, TheDecoderHasTwoTemporalBlocks) {
    EXPECT_EQ(WanVAE::temporalBlockCount(narrowDecoder().decoder()), 2);
}

// --- layers ---------------------------------------------------------------------------------

// The convolution of x padded with zeros in front (time) and around (space), by mlx's own 3-D
// convolution.
mx::array zeroPaddedReference(const WanCausalConv3d& conv, const mx::array& x, int front) {
    const int s = conv.spatialPadding();
    const mx::array padded = mx::pad(x, {{0, 0}, {front, 0}, {s, s}, {s, s}, {0, 0}});
    const mx::array y = mx::conv3d(padded, *conv.parameter("weight"), {conv.strideT(), 1, 1});
    return mx::add(y, *conv.parameter("bias"));
}

void randomize(WanCausalConv3d& conv, std::uint64_t seed) {
    nn::WeightMap w;
    for (const auto& [key, value] : conv.parameters())
        w.emplace(key, randomArray(value.shape(), mx::float32, seed++, 0.3f));
    conv.update(w);
}

TEST(WanCausalConv3d, EqualsTheZeroPaddedConvolution) {
    struct Case {
        const char* name;
        std::shared_ptr<WanCausalConv3d> conv;
        int frames, cacheFrames;
    };
    const Case cases[] = {
        {"cube, one frame", WanCausalConv3d::cube(5, 7), 1, 0},
        {"cube, five frames", WanCausalConv3d::cube(5, 7), 5, 0},
        {"cube, one cached frame", WanCausalConv3d::cube(5, 7), 4, 1},
        {"cube, two cached frames", WanCausalConv3d::cube(5, 7), 1, 2},
        {"pointwise", WanCausalConv3d::pointwiseConv(5, 7), 3, 0},
        {"upsampling time", WanCausalConv3d::upsampleTime(6), 3, 0},
        {"upsampling time, cached", WanCausalConv3d::upsampleTime(6), 1, 2},
        {"downsampling time", WanCausalConv3d::downsampleTime(6), 5, 0},
        {"downsampling time, even", WanCausalConv3d::downsampleTime(6), 4, 0},
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        randomize(*c.conv, seed += 10);
        const int channels = c.conv->parameter("weight")->shape(4);
        const mx::array x = randomArray({2, c.frames, 6, 5, channels}, mx::float32, seed + 5);
        std::optional<mx::array> cache;
        mx::array whole = x;
        int front = c.conv->causalPadding();
        if (c.cacheFrames) {
            cache = randomArray({2, c.cacheFrames, 6, 5, channels}, mx::float32, seed + 6);
            whole = mx::concatenate({*cache, x}, 1);
            front = std::max(front - c.cacheFrames, 0);
        }
        const mx::array y = (*c.conv)(x, cache);
        const mx::array expected = zeroPaddedReference(*c.conv, whole, front);
        ASSERT_EQ(y.shape(), expected.shape());
        EXPECT_TRUE(closeTo(doubles(y), doubles(expected), {1e-5, 1e-5}));
    }
}

TEST(WanCausalConv3d, CachedStepsEqualTheWholeSequence) {
    // Chunks of 1, 4, 1 and 3 frames: a single-frame chunk after a longer one must carry the frame
    // before it, and the first chunk has no cache at all.
    auto conv = WanCausalConv3d::cube(4, 3);
    randomize(*conv, 77);
    const mx::array x = randomArray({1, 9, 5, 4, 4}, mx::float32, 78);
    WanCausalCache cache;
    std::vector<mx::array> parts;
    for (auto [start, end] : {std::pair{0, 1}, {1, 5}, {5, 6}, {6, 9}}) {
        cache.cursor = 0;
        parts.push_back(conv->cachedStep(mx::slice(x, {0, start, 0, 0, 0}, {1, end, 5, 4, 4}), cache));
        ASSERT_EQ(cache.entries.size(), 1u);
        const mx::array& kept = *cache.entries[0].frames;
        EXPECT_EQ(kept.shape(1), start == 0 ? 1 : 2);
        // Only the kept frames stay in memory, not the chunk that they were cut from.
        EXPECT_EQ(kept.buffer_size(), kept.nbytes());
    }
    const mx::array expected = zeroPaddedReference(*conv, x, 2);
    EXPECT_TRUE(closeTo(doubles(mx::concatenate(parts, 1)), doubles(expected), {1e-5, 1e-5}));

    // A run of one chunk keeps no frames, with the same result.
    WanCausalCache oneChunk;
    oneChunk.holdsFrames = false;
    EXPECT_TRUE(closeTo(doubles(conv->cachedStep(mx::slice(x, {0, 0, 0, 0, 0}, {1, 1, 5, 4, 4}), oneChunk)),
                        doubles(parts.front()), {0, 0}));
    EXPECT_EQ(oneChunk.cursor, 1);
    EXPECT_TRUE(oneChunk.cachedArrays().empty());
}

TEST(WanLayers, ShortcutAndNormEdgeCases) {
    // One frame, factorT 2: averaged with a zero frame in front; output channel 0 gathers the
    // padding frame's 2×2 block, channel 1 the picture's.
    const mx::array frame = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 6.0f}), {1, 1, 2, 2, 1});
    const mx::array down = WanAvgDown{1, 2, 2, 2}(frame);
    EXPECT_EQ(down.shape(), (mx::Shape{1, 1, 1, 1, 2}));
    EXPECT_EQ(doubles(down), (std::vector<double>{0.0, 3.0}));

    // Channels c0 … c3 spread as [c0 c0; c1 c1] in frame 0 and [c2 c2; c3 c3] in frame 1; the first
    // chunk keeps only the last frame.
    const mx::array cell = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {1, 1, 1, 1, 4});
    const WanDupUp up{4, 1, 2, 2};
    EXPECT_EQ(up(cell, false).shape(), (mx::Shape{1, 2, 2, 2, 1}));
    EXPECT_EQ(doubles(up(cell, false)), (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(doubles(up(cell, true)), (std::vector<double>{3, 3, 4, 4}));
    // As many channels out as in: each channel fills its 2 × 2 × 2 block (channel 0 of the repeats
    // goes to every position), in one frame or after the first of two; twice as many: each input
    // channel feeds two outputs.
    const mx::array pair = mx::reshape(mx::array({5.0f, 7.0f}), {1, 1, 1, 1, 2});
    const WanDupUp same{2, 2, 2, 2};
    EXPECT_EQ(same(pair, false).shape(), (mx::Shape{1, 2, 2, 2, 2}));
    EXPECT_EQ(doubles(same(pair, false)),
              (std::vector<double>{5, 7, 5, 7, 5, 7, 5, 7, 5, 7, 5, 7, 5, 7, 5, 7}));
    EXPECT_EQ(doubles(same(pair, true)), (std::vector<double>{5, 7, 5, 7, 5, 7, 5, 7}));
    EXPECT_EQ(doubles(WanDupUp{2, 4, 1, 2}(pair, false)),
              (std::vector<double>{5, 5, 7, 7, 5, 5, 7, 7, 5, 5, 7, 7, 5, 5, 7, 7}));

    // A zero channel vector stays zero; another has length √C after the norm (gain 1).
    const WanRMSNorm norm(4);
    const mx::array v = mx::array({0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f, 4.0f, 0.0f}, {2, 4});
    EXPECT_TRUE(closeTo(doubles(norm(v)), {0, 0, 0, 0, 1.2, 0, 1.6, 0}, {0, 1e-6}));
}

TEST(WanLayers, AttentionInPassesOfQueriesEqualsOnePass) {
    // 30 positions per frame, two frames: queries in passes of 7 (7, 7, 7, 7, 2) and of 1 each see
    // every key of their own frame.
    WanAttentionBlock block(8);
    nn::WeightMap weights;
    std::uint64_t seed = 40;
    for (const auto& [key, value] : block.parameters())
        weights.emplace(key, randomArray(value.shape(), mx::float32, seed++, 0.5f));
    block.update(weights);
    const mx::array x = randomArray({1, 2, 6, 5, 8}, mx::float32, 39);
    const auto whole = doubles(block(x, 30));
    for (int rows : {7, 1}) {
        SCOPED_TRACE(rows);
        EXPECT_TRUE(closeTo(doubles(block(x, rows)), whole, {1e-6, 1e-6}));
    }
}

TEST(WanLayers, NormalisationTablesRoundTrip) {
    const mx::array zeros = mx::zeros({1, 1, 1, 1, 48});
    const auto means = doubles(WanVAE::denormalize(zeros));
    EXPECT_FLOAT_EQ(means[0], -0.2289f);
    EXPECT_FLOAT_EQ(means[19], 0.5109f);
    EXPECT_FLOAT_EQ(means[47], -0.0667f);
    const auto ones = doubles(WanVAE::denormalize(mx::ones({1, 1, 1, 1, 48})));
    EXPECT_NEAR(ones[39], 1.6887 + 0.3748, 1e-6);
    const mx::array z = randomArray({1, 1, 2, 3, 48}, mx::float32, 5);
    EXPECT_TRUE(closeTo(doubles(WanVAE::normalize(WanVAE::denormalize(z))), doubles(z), {1e-6, 1e-6}));
}

// --- loading --------------------------------------------------------------------------------

TEST(WanLoading, MissingFileIsNamed) {
    testing::TempDir dir("wan");
    try {
        WanVAE::loadDecoder(dir / "vae.safetensors", kNarrow);
        FAIL() << "no error";
    } catch (const LanceError& e) {
        EXPECT_EQ(e, LanceError::missingFile("vae.safetensors"));
        EXPECT_EQ(e.description(), "Missing model file vae.safetensors.");
    }
}

TEST(WanLoading, ABadWeightFileIsRefusedWithTheKeyNamed) {
    struct Case {
        const char* name;
        bool decoder;
        std::function<void(nn::WeightMap&)> spoil;
        const char* key;
        nn::UpdateError::Kind kind;
    };
    const std::string gamma = "decoder.middle.1.norm.gamma";
    const Case cases[] = {
        {"missing", true, [&](nn::WeightMap& w) { w.erase(gamma); }, "decoder.middle.1.norm.gamma",
         nn::UpdateError::Kind::missingParameter},
        {"extra", true, [](nn::WeightMap& w) { w.emplace("decoder.middle.3.norm.gamma", mx::ones({16})); },
         "decoder.middle.3.norm.gamma", nn::UpdateError::Kind::unusedKey},
        {"extra top-level", true, [](nn::WeightMap& w) { w.emplace("conv2.scale", mx::ones({1})); },
         "conv2.scale", nn::UpdateError::Kind::unusedKey},
        {"misshapen", true,
         [](nn::WeightMap& w) {
             w.insert_or_assign("decoder.upsamples.0.upsamples.3.time_conv.weight",
                                mx::zeros({32, 3, 1, 1, 8}));
         },
         "decoder.upsamples.0.upsamples.3.time_conv.weight", nn::UpdateError::Kind::shapeMismatch},
        {"encoder missing", false, [](nn::WeightMap& w) { w.erase("conv1.bias"); }, "conv1.bias",
         nn::UpdateError::Kind::missingParameter},
        {"encoder misshapen", false,
         [](nn::WeightMap& w) {
             w.insert_or_assign("encoder.head.layer_2.weight", mx::zeros({96, 3, 3, 3, 8}));
         },
         "encoder.head.layer_2.weight", nn::UpdateError::Kind::shapeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nn::WeightMap weights = fixture().weights();
        c.spoil(weights);
        WeightFile file(weights);
        try {
            if (c.decoder)
                WanVAE::loadDecoder(file.path, kNarrow);
            else
                WanVAE::loadEncoder(file.path, kNarrow);
            ADD_FAILURE() << "accepted";
        } catch (const nn::UpdateError& e) {
            EXPECT_EQ(e.key(), c.key);
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    // Keys of the other half are not the decoder's concern, and the reverse.
    nn::WeightMap weights = fixture().weights();
    weights.emplace("encoder.unknown", mx::ones({1}));
    WeightFile file(weights);
    EXPECT_NO_THROW(WanVAE::loadDecoder(file.path, kNarrow));
    EXPECT_THROW(WanVAE::loadEncoder(file.path, kNarrow), nn::UpdateError);
}

TEST(WanLoading, WeightsKeepTheFileDtype) {
    WeightFile file(fixture().weights(mx::bfloat16));
    const auto decoder = WanVAE::loadDecoder(file.path, kNarrow);
    for (const auto& [key, value] : decoder->parameters()) EXPECT_EQ(value.dtype(), mx::bfloat16) << key;
}

// --- encoding -------------------------------------------------------------------------------

TEST(WanEncoding, ChunksOfAnyLengthAfterTheFirstFrameGiveTheSameLatents) {
    const mx::array pictures =
        mx::clip(randomArray({1, 9, 32, 32, 3}, mx::float32, 11, 0.5f), mx::array(-1.0f), mx::array(1.0f));
    const mx::array latents = WanVAE::encode(narrowEncoder(), pictures);
    ASSERT_EQ(latents.shape(), (mx::Shape{1, 3, 2, 2, 48}));

    // The whole sequence after frame 0 as one chunk, through the same cache.
    const mx::array x = WanVAE::patchify(pictures);
    WanCausalCache cache;
    const mx::array head =
        narrowEncoder().encoder()(mx::slice(x, {0, 0, 0, 0, 0}, {1, 1, 16, 16, 12}), cache);
    cache.cursor = 0;
    const mx::array rest =
        narrowEncoder().encoder()(mx::slice(x, {0, 1, 0, 0, 0}, {1, 9, 16, 16, 12}), cache);
    const mx::array moments = narrowEncoder().conv1()(mx::concatenate({head, rest}, 1));
    const mx::array whole = WanVAE::normalize(mx::slice(moments, {0, 0, 0, 0, 0}, {1, 3, 2, 2, 48}));
    EXPECT_TRUE(closeTo(doubles(latents), doubles(whole), {1e-5, 1e-5}));

    // Frames after the last whole chunk are ignored; the first latent frame sees only frame 0.
    const mx::array seven =
        WanVAE::encode(narrowEncoder(), mx::slice(pictures, {0, 0, 0, 0, 0}, {1, 7, 32, 32, 3}));
    const mx::array five =
        WanVAE::encode(narrowEncoder(), mx::slice(pictures, {0, 0, 0, 0, 0}, {1, 5, 32, 32, 3}));
    const mx::array one =
        WanVAE::encode(narrowEncoder(), mx::slice(pictures, {0, 0, 0, 0, 0}, {1, 1, 32, 32, 3}));
    EXPECT_EQ(seven.shape(), (mx::Shape{1, 2, 2, 2, 48}));
    EXPECT_EQ(doubles(seven), doubles(five));
    EXPECT_TRUE(
        closeTo(doubles(one), doubles(mx::slice(latents, {0, 0, 0, 0, 0}, {1, 1, 2, 2, 48})), {1e-6, 1e-6}));
}

// --- decoding -------------------------------------------------------------------------------

// A narrow decoder whose weights keep the activations' scale from layer to layer (the fixture's
// are small), so that a picture edge makes itself felt across the whole reach of the layers.
const WanVAEDecoder& unitScaleDecoder() {
    static const auto decoder = [] {
        auto d = std::make_shared<WanVAEDecoder>(kNarrow);
        nn::WeightMap weights;
        std::uint64_t seed = 100;
        for (const auto& [key, value] : d->parameters()) {
            const bool gain = key.size() > 5 && key.compare(key.size() - 5, 5, "gamma") == 0;
            const float scale =
                value.ndim() > 1 ? 1.0f / std::sqrt(static_cast<float>(value.size() / value.shape(0))) : 0.1f;
            weights.emplace(
                key, gain ? mx::ones(value.shape()) : randomArray(value.shape(), mx::float32, seed++, scale));
        }
        d->update(weights);
        d->evalParameters();
        return d;
    }();
    return *decoder;
}

TEST(WanDecoding, TiledEqualsUntiledWithinRounding) {
    // Latents 11 × 7: three tiles per side over a 44 × 28 stage input, rows of 15, 15 and 14 cells
    // and columns of 10, 9 and 9, margins cut at the borders; two chunks carry the tile caches from
    // frame to frame.
    const WanDecoder3d& decoder = unitScaleDecoder().decoder();
    const mx::array z = randomArray({1, 2, 11, 7, 48}, mx::float32, 21);
    ASSERT_EQ(WanVAE::tileCount(11, 7), 3);
    WanCausalCache temporal, whole;
    std::vector<WanCausalCache> tiles(9);
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        temporal.cursor = 0;
        whole.cursor = 0;
        const mx::array x = WanVAE::decodeTemporalStage(
            decoder, unitScaleDecoder().conv2()(mx::slice(z, {0, d, 0, 0, 0}, {1, d + 1, 11, 7, 48})),
            temporal, d == 0, false);
        ASSERT_EQ(x.shape(2), 44);
        const mx::array tiled = WanVAE::decodeSpatialTiles(decoder, x, tiles, 3, true, nullptr);
        const mx::array untiled = WanVAE::decodeSpatialStage(decoder, x, whole);
        ASSERT_EQ(tiled.shape(), untiled.shape());
        EXPECT_EQ(tiled.shape(1), d == 0 ? 1 : 4);
        EXPECT_TRUE(closeTo(doubles(tiled), doubles(untiled), {1e-5, 1e-5}));
    }
}

TEST(WanDecoding, TemporalBlocksEqualOnePass) {
    // Latents 24 × 17 make six tiles a side; blocks of 8 cells take two tiles a side, so three block
    // rows and three block columns: inner blocks have margins on all four sides and the margins of
    // the outer ones are cut at the picture's edges. One latent frame (block and tile caches
    // dropped) and three (the caches carried on over two more chunks).
    for (int frames : {1, 3}) {
        SCOPED_TRACE(frames);
        const mx::array z = randomArray({1, frames, 24, 17, 48}, mx::float32, 22 + frames);
        const mx::array blocked = WanVAE::decode(unitScaleDecoder(), z, nullptr, 8);
        const mx::array whole = WanVAE::decode(unitScaleDecoder(), z, nullptr, 24);
        ASSERT_EQ(blocked.shape(), (mx::Shape{1, frames == 1 ? 3 : 9, 384, 272, 3}));
        ASSERT_EQ(blocked.shape(), whole.shape());
        EXPECT_TRUE(closeTo(doubles(blocked), doubles(whole), {1e-5, 1e-5}));
    }
}

TEST(WanDecoding, CancellationIsPolledBeforeEveryChunkAndTile) {
    // Latents 6 × 7 decode in two tiles per side: each chunk polls once, then once per tile.
    const mx::array z = fixture().at("input.decode_two_tiled");
    int polls = 0;
    WanVAE::decode(narrowDecoder(), z, [&] { return ++polls < 0; });
    EXPECT_EQ(polls, 2 * (1 + 4));
    for (int stopAt : {1, 2, 6, 10}) {
        SCOPED_TRACE(stopAt);
        polls = 0;
        EXPECT_THROW(WanVAE::decode(narrowDecoder(), z, [&] { return ++polls == stopAt; }),
                     runtime::CancellationError);
        EXPECT_EQ(polls, stopAt);
    }
}

// --- against diffusers ------------------------------------------------------------------------

struct ReferenceCase {
    const char* name;
    mx::Shape shape;
};

class WanReference : public ::testing::TestWithParam<mx::Dtype> {};

// What the dtype's rounding leaves over some forty layers, relative to the values' spread.
Tolerance referenceTolerance(mx::Dtype dtype) {
    return dtype == mx::bfloat16 ? Tolerance{8e-2, 5e-2} : Tolerance{1e-5, 1e-5};
}

TEST_P(WanReference, DecodeMatchesDiffusers) {
    const mx::Dtype dtype = GetParam();
    WeightFile file(fixture().weights(dtype));
    const auto decoder = WanVAE::loadDecoder(file.path, kNarrow);
    // One latent frame gives three frames, T frames 1 + 4(T − 1); 6 × 7 and 6 × 6 are tiled.
    const ReferenceCase cases[] = {{"decode_one", {1, 3, 48, 32, 3}},
                                   {"decode_three", {1, 9, 48, 32, 3}},
                                   {"decode_two_tiled", {1, 5, 96, 112, 3}},
                                   {"decode_one_tiled", {1, 3, 96, 96, 3}}};
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const mx::array latents = mx::astype(fixture().at(std::string("input.") + c.name), dtype);
        const mx::array frames = WanVAE::decode(*decoder, latents, nullptr);
        EXPECT_EQ(frames.dtype(), mx::float32);
        ASSERT_EQ(frames.shape(), c.shape);
        EXPECT_TRUE(closeTo(doubles(frames), doubles(fixture().at(std::string("output.") + c.name)),
                            referenceTolerance(dtype)));
    }
}

TEST_P(WanReference, EncodeMatchesDiffusers) {
    const mx::Dtype dtype = GetParam();
    WeightFile file(fixture().weights(dtype));
    const auto encoder = WanVAE::loadEncoder(file.path, kNarrow);
    const ReferenceCase cases[] = {{"encode_one", {1, 1, 3, 2, 48}}, {"encode_nine", {1, 3, 2, 2, 48}}};
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const mx::array latents = WanVAE::encode(*encoder, fixture().at(std::string("input.") + c.name));
        ASSERT_EQ(latents.shape(), c.shape);
        EXPECT_TRUE(closeTo(doubles(latents), doubles(fixture().at(std::string("output.") + c.name)),
                            referenceTolerance(dtype)));
    }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, WanReference, ::testing::Values(mx::float32, mx::bfloat16),
                         [](const auto& info) { return nn::testing::dtypeName(info.param); });

}  // namespace
}  // namespace moravel::lance
