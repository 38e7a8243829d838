// The LTX-Video autoencoder: the 3-D convolution's padding and chunks against mlx's own 3-D
// convolution, the checkpoint's caches and refusals, shapes at real sizes, and both halves
// against diffusers' AutoencoderKLLTXVideo on the same weights (fixture of tests/video/reference).
#include "video/ltx_video_autoencoder.h"

#include <gtest/gtest.h>

#include "ltx_test_support.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::video {
namespace {

using namespace testing;
namespace ae = LTXVideoAutoencoder;

// Checks the 3-D convolution alone on small inputs, then whole encodes and decodes, and finally
// what happens when a weight is missing or the work is cancelled. The autoencoder tests open a
// checkpoint, take the latent statistics from it and hand their mean and deviation to encode or
// decode. The last argument of those two is a question asked during the work, whether to stop;
// counting how often it is asked shows how far a run got before it failed.
std::string fixturePath() {
    return std::string(MORAVEL_LTX_FIXTURES) + "/ltx_autoencoder.safetensors";
}

// The four frames become six after padding, and output frame i reads padded frame i + tap. In the
// causal case the padded frames are 1, 1, 1, 2, 3, 4, so tap 0 gives 1, 1, 1, 2 and tap 2 gives 1,
// 2, 3, 4.
TEST(LTXConvolution3D, PadsTimeByCopiesOfTheEndFrames) {
    // One channel, one pixel, frames 1, 2, 3, 4; a kernel of three taps with only tap `tap` set
    // reads the padded window at that offset.
    const mx::array x = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {4, 1, 1, 1});
    struct Case {
        bool causal;
        int tap;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {true, 0, {1, 1, 1, 2}},   // two copies of frame 0 in front
        {true, 2, {1, 2, 3, 4}},   // none behind
        {false, 0, {1, 1, 2, 3}},  // one copy of frame 0 in front
        {false, 2, {2, 3, 4, 4}},  // one copy of the last frame behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.causal ? "causal" : "centred") + " tap " + std::to_string(c.tap));
        std::vector<float> taps(3, 0.0f);
        taps[c.tap] = 1.0f;
        // The weight's axes are outputs, inputs, time, height, width. A 1 × 1 kernel in space and
        // a zero bias leave time as the only thing that can change a value.
        const LTXConvolution3D conv(mx::array(taps.data(), {1, 1, 3, 1, 1}), mx::zeros({1}), c.causal);
        // One frame at a time, an uneven split of 3 + 1, and all at once. Copies belong at the
        // ends of the whole clip; at the edge between two chunks the real neighbouring frames must
        // be read.
        for (int chunk : {1, 3, 4})
            EXPECT_EQ(doubles(conv.inChunks(x, chunk)), c.expected) << "chunk " << chunk;
    }
}

TEST(LTXConvolution3D, EqualsAThreeDimensionalConvolution) {
    // mlx's 3-D convolution over the time-padded input is the independent computation.
    const int t = 5, h = 6, w = 5, in = 3, out = 4;
    const mx::array x = nn::testing::randomArray({t, h, w, in}, mx::float32, 1);
    const mx::array weight = nn::testing::randomArray({out, in, 3, 3, 3}, mx::float32, 2, 0.3f);
    const mx::array bias = nn::testing::randomArray({out}, mx::float32, 3);
    // Frame i repeated n times, the building block for the padding at either end.
    auto frame = [&](int i, int n) {
        return mx::broadcast_to(mx::slice(x, {i, 0, 0, 0}, {i + 1, h, w, in}), {n, h, w, in});
    };
    for (bool causal : {true, false}) {
        SCOPED_TRACE(causal ? "causal" : "centred");
        // Two more frames either way: 5 become 7, and a kernel of three taps without padding in
        // time brings them back to 5.
        const mx::array padded = causal ? mx::concatenate({frame(0, 2), x}, 0)
                                        : mx::concatenate({frame(0, 1), x, frame(t - 1, 1)}, 0);
        // mlx wants a batch axis in front and the weight's input channels last, hence expand_dims
        // and the transpose. Time is already padded, so its padding is 0; a border of 1 in height
        // and width keeps the 6 × 5 picture size.
        const mx::array expected =
            mx::add(mx::squeeze(mx::conv3d(mx::expand_dims(padded, 0), mx::transpose(weight, {0, 2, 3, 4, 1}),
                                           {1, 1, 1}, {0, 1, 1}),
                                0),
                    bias);
        const LTXConvolution3D conv(weight, bias, causal);
        // Chunks of 2 split five frames into 2 + 2 + 1, so the last one is shorter than the
        // others.
        for (int chunk : {1, 2, 5}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const mx::array y = conv.inChunks(x, chunk);
            EXPECT_EQ(y.shape(), (mx::Shape{t, h, w, out}));
            EXPECT_TRUE(closeTo(doubles(y), doubles(expected), {1e-5, 1e-5}));
        }
    }
}

TEST(LTXConvolution3D, ChunksKeepAbout2To24Elements) {
    struct Case {
        int height, width, inputs, outputs, frames;
    };
    // The result is 2^24 divided by height × width × the larger channel count, but at least 1. In
    // the first case a single frame is already above 2^24, and the quotient 0 would make no
    // progress. In the third, counting the 16 inputs instead of the 512 outputs would give 256
    // frames instead of 8.
    const Case cases[] = {
        {640, 640, 128, 128, 1},  // 52,428,800 elements per frame
        {64, 64, 512, 512, 8},    // 2,097,152
        {64, 64, 16, 512, 8},     // the larger channel count counts
        {512, 512, 64, 64, 1},    // exactly 2^24
        {1, 1, 1, 1, 16777216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + "×" + std::to_string(c.width) + "×" +
                     std::to_string(c.inputs));
        EXPECT_EQ(LTXConvolution3D::chunkFrames(c.height, c.width, c.inputs, c.outputs), c.frames);
    }
}

TEST(LTXVideoAutoencoder, MatchesDiffusers) {
    const Checkpoint reference = Checkpoint::fixture("ltx_autoencoder.safetensors");
    struct Case {
        const char* name;
        mx::Dtype dtype;
        bool keeps;
        Tolerance tolerance;
    };
    // bfloat16 has only 8 significant bits, so its rounding adds up over the layers and needs a
    // far wider tolerance than float32.
    const Case cases[] = {{"float32", mx::float32, false, {5e-5, 5e-5}},
                          {"float32, kept", mx::float32, true, {5e-5, 5e-5}},
                          {"bfloat16", mx::bfloat16, true, {1e-1, 5e-2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ae::Checkpoint checkpoint(fixturePath(), c.dtype, c.keeps);
        const ae::Statistics s = ae::statistics(checkpoint);
        // The statistics and the encoded latents stay in float32 whatever type the weights have;
        // the decoded frames below come in the weights' type.
        EXPECT_EQ(s.mean.dtype(), mx::float32);

        const mx::array encoded = ae::encode(reference.at("input.picture"), checkpoint, s.mean, s.std, {});
        EXPECT_EQ(encoded.shape(), (mx::Shape{1, 6, 128}));
        EXPECT_EQ(encoded.dtype(), mx::float32);
        EXPECT_TRUE(closeTo(doubles(encoded), reference.values("output.encoded"), c.tolerance));

        // Twice: a kept checkpoint serves the second run from its caches.
        for (int run = 0; run < 2; ++run) {
            const mx::array decoded = ae::decode(reference.at("input.latents"), 3, 1, 2, checkpoint, s.mean,
                                                 s.std, reference.at("input.noise"), 0.025f, {});
            // Three latent frames give 8 × (3 - 1) + 1 = 17 pictures, and 1 × 2 latent pixels,
            // each 32 wide and high, give 32 × 64.
            EXPECT_EQ(decoded.shape(), (mx::Shape{17, 32, 64, 3}));
            EXPECT_EQ(decoded.dtype(), c.dtype);
            EXPECT_TRUE(closeTo(doubles(decoded), reference.values("output.decoded"), c.tolerance));
        }
    }
}

TEST(LTXVideoAutoencoder, ShapesAtRealSizes) {
    ae::Checkpoint checkpoint(fixturePath(), mx::float32, true);
    const ae::Statistics s = ae::statistics(checkpoint);
    // 512 × 320: one picture stays one latent frame of 10 × 16 through both temporal layers.
    const mx::array picture =
        mx::random::uniform(-1.0f, 1.0f, {320, 512, 3}, mx::float32, mx::random::key(4));
    // 320 / 32 = 10 by 512 / 32 = 16 makes 160 tokens, each of 128 channels.
    EXPECT_EQ(ae::encode(picture, checkpoint, s.mean, s.std, {}).shape(), (mx::Shape{1, 160, 128}));
    // 4 latent frames of 10 × 16: 25 frames of 320 × 512.
    const mx::array latents = nn::testing::randomArray({1, 640, 128}, mx::float32, 5);
    const mx::array noise = nn::testing::randomArray({1, 640, 128}, mx::float32, 6);
    // The 640 tokens are 4 × 10 × 16, in agreement with the sizes passed along; 8 × (4 - 1) + 1 =
    // 25 pictures come out.
    EXPECT_EQ(ae::decode(latents, 4, 10, 16, checkpoint, s.mean, s.std, noise, 0.025f, {}).shape(),
              (mx::Shape{25, 320, 512, 3}));
}

TEST(LTXVideoAutoencoder, CheckpointTakesOnlyTheAutoencoderAndCachesWhenKept) {
    for (bool keeps : {false, true}) {
        SCOPED_TRACE(keeps ? "kept" : "not kept");
        ae::Checkpoint checkpoint(fixturePath(), mx::bfloat16, keeps);
        for (const auto& [key, value] : checkpoint.arrays()) EXPECT_TRUE(key.starts_with("vae.")) << key;
        EXPECT_FALSE(checkpoint.arrays().empty());

        const std::string key = "vae.decoder.last_scale_shift_table";
        // rawArray gives the weight as stored, array converts it to the checkpoint's type.
        EXPECT_EQ(checkpoint.rawArray(key).dtype(), mx::float16);
        EXPECT_EQ(checkpoint.array(key).dtype(), mx::bfloat16);
        // Equal ids mean the very same mlx array, so they show a cache at work. Both arrays are
        // alive until the comparison is done; if the first had been freed, the second could reuse
        // its id by chance.
        EXPECT_EQ(checkpoint.array(key).id() == checkpoint.array(key).id(), keeps);
        const auto c1 = checkpoint.convolution("vae.decoder.conv_out", false);
        const auto c2 = checkpoint.convolution("vae.decoder.conv_out", false);
        // The kernel is split along time into one 2-D weight per tap, with axes outputs, height,
        // width, inputs, the order of mlx's 2-D convolution.
        EXPECT_EQ(c1.taps.size(), 3u);
        EXPECT_EQ(c1.taps[0].shape(), (mx::Shape{48, 3, 3, 8}));
        EXPECT_EQ(c1.taps[0].dtype(), mx::bfloat16);
        EXPECT_EQ(c1.taps[0].id() == c2.taps[0].id(), keeps);
        const std::string linear = "vae.decoder.last_time_embedder.timestep_embedder.linear_1";
        EXPECT_EQ(checkpoint.linear(linear) == checkpoint.linear(linear), keeps);
    }
}

TEST(LTXVideoAutoencoder, RefusalsComeWhereTheGraphReachesThem) {
    const Checkpoint full = Checkpoint::fixture("ltx_autoencoder.safetensors");
    const mx::array latents = full.at("input.latents");
    struct Case {
        const char* name;
        std::string erased;
        bool decoding;
        int asksBefore;  // is-cancelled questions answered before the failure
    };
    // A question comes before each block: the encoder's block 5 is reached after 6, and the
    // decoder's up_blocks.4 after 5. The output head follows all 7 of the decoder's. The
    // statistics are read before encode is called, so nothing has been asked by then.
    const Case cases[] = {
        {"decoder's first bias", "vae.decoder.conv_in.conv.bias", true, 0},
        {"table of the output head", "vae.decoder.last_scale_shift_table", true, 7},
        {"embedder of stage 2", "vae.decoder.up_blocks.4.time_embedder.timestep_embedder.linear_2.weight",
         true, 5},
        {"encoder block 5", "vae.encoder.down_blocks.5.conv.conv.weight", false, 6},
        {"latent statistics", "vae.per_channel_statistics.std-of-means", false, 0},
    };
    moravel::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one weight at a time is missing; with several gone,
        // the error would name whichever is reached first.
        Checkpoint changed = full;
        changed.arrays.erase(c.erased);
        changed.write(dir / "vae.safetensors");
        // Ends with the loop's body, so the next case doesn't rewrite the file under a checkpoint
        // that still reads from it. Nothing is kept, and the missing weight isn't noticed until it
        // is asked for.
        ae::Checkpoint checkpoint((dir / "vae.safetensors").string(), mx::float32, false);
        int asks = 0;
        auto count = [&asks] {
            ++asks;
            return false;
        };
        try {
            const ae::Statistics s = ae::statistics(checkpoint);
            // The latents double as noise when decoding: they have the required shape, and the
            // values don't matter to a run that has to fail.
            if (c.decoding)
                ae::decode(latents, 3, 1, 2, checkpoint, s.mean, s.std, latents, 0.025f, count);
            else
                ae::encode(full.at("input.picture"), checkpoint, s.mean, s.std, count);
            ADD_FAILURE() << "no error";
        } catch (const LTXVideoError& e) {
            EXPECT_EQ(e, LTXVideoError::missingWeight(c.erased)) << e.what();
        }
        EXPECT_EQ(asks, c.asksBefore);
    }

    // Noise of another shape, before any work: a checkpoint without any weight is not read.
    Checkpoint empty;
    // A name outside "vae." leaves the autoencoder with no weights, and opening such a file is
    // still no error.
    empty.arrays.emplace("other", mx::zeros({1}));
    empty.write(dir / "empty.safetensors");
    ae::Checkpoint nothing((dir / "empty.safetensors").string(), mx::float32, false);
    const mx::array zeros = mx::zeros({128});
    try {
        // 1 × 10 × 16 calls for 160 tokens, but the noise has 159. Were a weight looked up first,
        // the error would be missingWeight instead.
        ae::decode(mx::zeros({1, 160, 128}), 1, 10, 16, nothing, zeros, zeros, mx::zeros({1, 159, 128}),
                   0.025f, {});
        ADD_FAILURE() << "no error";
    } catch (const LTXVideoError& e) {
        EXPECT_EQ(e, LTXVideoError::invalidRequest("decode noise shape"));
    }
    // An absent file, unlike an absent weight, already fails when the checkpoint is opened.
    EXPECT_THROW(ae::Checkpoint((dir / "absent.safetensors").string(), mx::float32, false), std::exception);
}

TEST(LTXVideoAutoencoder, CancellationStopsBetweenBlocksAndStages) {
    const Checkpoint reference = Checkpoint::fixture("ltx_autoencoder.safetensors");
    ae::Checkpoint checkpoint(fixturePath(), mx::float32, false);
    const ae::Statistics s = ae::statistics(checkpoint);
    // The question answers yes at its stopAt-th call. That the count then stays at stopAt shows
    // that the work ended there and didn't ask again.
    for (int stopAt : {1, 4, 9}) {
        SCOPED_TRACE("encoder, ask " + std::to_string(stopAt));
        int asks = 0;
        EXPECT_THROW(ae::encode(reference.at("input.picture"), checkpoint, s.mean, s.std,
                                [&] { return ++asks == stopAt; }),
                     runtime::CancellationError);
        EXPECT_EQ(asks, stopAt);
    }
    // Four stages and three up-sampling layers: seven questions.
    for (int stopAt : {2, 7}) {
        SCOPED_TRACE("decoder, ask " + std::to_string(stopAt));
        int asks = 0;
        EXPECT_THROW(ae::decode(reference.at("input.latents"), 3, 1, 2, checkpoint, s.mean, s.std,
                                reference.at("input.noise"), 0.025f, [&] { return ++asks == stopAt; }),
                     runtime::CancellationError);
        EXPECT_EQ(asks, stopAt);
    }
}

}  // namespace
}  // namespace moravel::video
