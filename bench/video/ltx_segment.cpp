// Seconds per LTX-Video segment at 512 × 320 through the whole segment pipeline, with random
// weights at the 2B model's shapes (transformer width 2048, caption 4096; the full autoencoder
// at LTX-Video's widths): prompt and picture encoding, every denoising step, the decode, and
// mlx's peak memory of each phase. The transformer has BLOCKS of its 28 blocks. Segment 0 starts
// from a picture (24 frames + 1), segment 1 from its tail (prefix of 2 latent frames). The
// resident models are loaded by a warm-up segment first, timed apart. Beside it, the bare
// transformer's evaluation on the same tokens, for the ratio of a pipeline step to it.
//   video_ltx_segment BLOCKS STEPS BITS ITERATIONS T5_GGUF
#include <llama.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "video/ltx_video_pipeline.h"

namespace mx = mlx::core;
using namespace moravel::video;

namespace {

using Map = std::unordered_map<std::string, mx::array>;

// The checkpoint is large, so an environment variable can move it to another disk than the
// system's temporary folder.
std::filesystem::path scratch() {
    const char* dir = std::getenv("MORAVEL_BENCH_SCRATCH");
    return dir ? dir : std::filesystem::temp_directory_path();
}

// Wall time of one call. Arrays from mlx must be evaluated inside run, or their cost falls outside
// the measurement.
template <class F>
double seconds(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Draws in float32 and then halves the precision. The eval at once settles each tensor by itself,
// so that no long graph and no pile of float32 intermediates builds up while the checkpoint is put
// together.
mx::array halfNormal(const mx::Shape& shape, float mean, float spread) {
    mx::array a = mx::astype(mx::random::normal(shape, mx::float32, mean, spread), mx::float16);
    mx::eval(a);
    return a;
}

// The weight is stored as outputs by inputs, and its deviation of one over the root of the inputs
// keeps the signal at a steady size: 1/64 for the 4096 inputs of the caption. insert_or_assign is
// used because mx::array has no default constructor, which operator[] would need.
void linear(Map& w, const std::string& key, int out, int in) {
    w.insert_or_assign(key + ".weight", halfNormal({out, in}, 0.0f, 1.0f / std::sqrt(float(in))));
    w.insert_or_assign(key + ".bias", halfNormal({out}, 0.0f, 0.02f));
}

// An output value sums over 3 × 3 × 3 positions of every input channel, so the fan-in is 27 times
// the channels: for 128 channels 3456, a deviation of about 0.017. The shape puts the channels
// before the kernel sizes.
void conv(Map& w, const std::string& prefix, int out, int in) {
    w.insert_or_assign(prefix + ".conv.weight", halfNormal({out, in, 3, 3, 3}, 0.0f, 1.0f / std::sqrt(27.0f * in)));
    w.insert_or_assign(prefix + ".conv.bias", halfNormal({out}, 0.0f, 0.02f));
}

// Fills the map with the transformer's tensors under the names the pipeline looks up when it loads
// the checkpoint. Only the number of blocks varies; each block has the same shapes, so the cost of
// a step can be studied at a fraction of the full depth.
void transformer(Map& w, int blocks) {
    const int d = 2048;
    const std::string p = "model.diffusion_model.";
    linear(w, p + "patchify_proj", d, 128);
    linear(w, p + "adaln_single.emb.timestep_embedder.linear_1", d, 256);
    linear(w, p + "adaln_single.emb.timestep_embedder.linear_2", d, d);
    // Six vectors of width d from one timestep, the same layout as the 6 × d table that each block
    // adds of its own.
    linear(w, p + "adaln_single.linear", 6 * d, d);
    linear(w, p + "caption_projection.linear_1", d, 4096);
    linear(w, p + "caption_projection.linear_2", d, d);
    linear(w, p + "proj_out", 128, d);
    w.insert_or_assign(p + "scale_shift_table", halfNormal({2, d}, 0.0f, 0.1f));
    for (int n = 0; n < blocks; ++n) {
        const std::string b = p + "transformer_blocks." + std::to_string(n) + ".";
        // Both attentions use d inputs throughout: the caption has already been brought from 4096
        // to d by caption_projection.
        for (const char* attn : {"attn1", "attn2"}) {
            for (const char* proj : {".to_q", ".to_k", ".to_v", ".to_out.0"}) linear(w, b + attn + proj, d, d);
            // The norm scales lie around one, unlike the projection weights around zero, so
            // queries and keys keep their size.
            w.insert_or_assign(b + attn + ".q_norm.weight", halfNormal({d}, 1.0f, 0.1f));
            w.insert_or_assign(b + attn + ".k_norm.weight", halfNormal({d}, 1.0f, 0.1f));
        }
        linear(w, b + "ff.net.0.proj", 4 * d, d);
        linear(w, b + "ff.net.2", d, 4 * d);
        w.insert_or_assign(b + "scale_shift_table", halfNormal({6, d}, 0.0f, 0.1f));
    }
}

// LTX-Video's encoder: widths 128, 256, 512, 1024, 2048 with 4, 6, 6, 2, 2 residual layers
// between spatial, temporal and two spatio-temporal down-sampling layers.
void encoder(Map& w) {
    conv(w, "vae.encoder.conv_in", 128, 48);
    const int widths[] = {128, 256, 512, 1024, 2048};
    const int layers[] = {4, 6, 6, 2, 2};
    // A down-sampling layer folds this many neighbouring cells into channels, so its convolution
    // yields only the next width divided by the factor: 256/4 = 64, 512/2 = 256, 1024/8 = 128 and
    // 2048/8 = 256.
    const int factors[] = {4, 2, 8, 8};  // a·b·c of the down-sampling layers
    for (int i = 0; i < 5; ++i) {
        // Residual stages take the even block numbers 0 to 8 and the samplers between them the odd
        // ones 1 to 7, so the last stage has no sampler after it.
        const std::string block = "vae.encoder.down_blocks." + std::to_string(2 * i);
        for (int k = 0; k < layers[i]; ++k) {
            const std::string r = block + ".res_blocks." + std::to_string(k);
            conv(w, r + ".conv1", widths[i], widths[i]);
            conv(w, r + ".conv2", widths[i], widths[i]);
        }
        if (i < 4)
            conv(w, "vae.encoder.down_blocks." + std::to_string(2 * i + 1) + ".conv", widths[i + 1] / factors[i],
                 widths[i]);
    }
    conv(w, "vae.encoder.conv_out", 129, 2048);
}

// LTX-Video's timestep-conditioned decoder: stages 1024, 512, 256, 128 of five residual layers.
void decoder(Map& w) {
    w.insert_or_assign("vae.per_channel_statistics.mean-of-means", halfNormal({128}, 0.0f, 0.1f));
    // Centred on one with a small spread, so the deviations stay well clear of zero.
    w.insert_or_assign("vae.per_channel_statistics.std-of-means", halfNormal({128}, 1.0f, 0.1f));
    w.insert_or_assign("vae.decoder.timestep_scale_multiplier", mx::array(1000.0f));
    conv(w, "vae.decoder.conv_in", 1024, 128);
    const int widths[] = {1024, 512, 256, 128};
    for (int i = 0; i < 4; ++i) {
        const int c = widths[i];
        const std::string stage = "vae.decoder.up_blocks." + std::to_string(2 * i);
        // The embedding is 4 × c wide because each residual layer below has a table of 4 rows of
        // c. For the first stage that is 4096 values.
        linear(w, stage + ".time_embedder.timestep_embedder.linear_1", 4 * c, 256);
        linear(w, stage + ".time_embedder.timestep_embedder.linear_2", 4 * c, 4 * c);
        for (int k = 0; k < 5; ++k) {
            const std::string r = stage + ".res_blocks." + std::to_string(k);
            w.insert_or_assign(r + ".scale_shift_table", halfNormal({4, c}, 0.0f, 0.1f));
            conv(w, r + ".conv1", c, c);
            conv(w, r + ".conv2", c, c);
        }
        // The reverse of the encoder's folding: eight times the next width is unfolded into 2 × 2
        // × 2 cells. From 1024 channels the convolution makes 8 × 512 = 4096, which leaves 512 for
        // the next stage.
        if (i < 3) conv(w, "vae.decoder.up_blocks." + std::to_string(2 * i + 1) + ".conv", 8 * widths[i + 1], c);
    }
    // 256 outputs are two vectors of 128, matching the 2 × 128 table of the last layer.
    linear(w, "vae.decoder.last_time_embedder.timestep_embedder.linear_1", 256, 256);
    linear(w, "vae.decoder.last_time_embedder.timestep_embedder.linear_2", 256, 256);
    w.insert_or_assign("vae.decoder.last_scale_shift_table", halfNormal({2, 128}, 0.0f, 0.1f));
    conv(w, "vae.decoder.conv_out", 48, 128);
}

void quietLlama(ggml_log_level, const char*, void*) {}

double mib(std::int64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

double sum(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0);
}

// A fixed pattern without random numbers, so each run encodes the same picture. A row has 640 × 3
// = 1920 bytes, so i / 1920 is the row number and shifts the pattern from row to row. At 640 × 400
// it has the proportions of the 512 × 320 segment but not its size.
moravel::platform::RGB8Picture picture() {
    std::vector<std::uint8_t> bytes(640 * 400 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 1920) % 256);
    return {640, 400, std::move(bytes)};
}

// The total also contains the time for loading the transformer, which has no column of its own, so
// it can exceed the sum of the printed phases. The divisor is at least 1, so a result without
// steps prints 0 for each.
void print(const char* label, const LTXVideoPipeline::Result& r) {
    const double encode = r.textEncoderSeconds + r.pictureEncoderSeconds;
    std::printf("%s: encode %.2f s (prompt %.2f, picture %.2f), steps %.2f s (%zu, %.2f s each), decode %.2f s, "
                "total %.2f s; mlx peak MiB: picture %.0f, denoise %.0f, decode %.0f\n",
                label, encode, r.textEncoderSeconds, r.pictureEncoderSeconds, sum(r.stepSeconds), r.stepSeconds.size(),
                sum(r.stepSeconds) / std::max<std::size_t>(1, r.stepSeconds.size()), r.decodeSeconds,
                encode + r.transformerLoadSeconds + sum(r.stepSeconds) + r.decodeSeconds, mib(r.pictureEncoderPeakBytes),
                mib(r.denoisePeakBytes), mib(r.decodePeakBytes));
}

}  // namespace

// The order matters: the checkpoint is written first, a warm-up segment loads it into the resident
// models, and only then do the measured rounds run. The bare transformer comes last in a round
// because it borrows the resident model and the prompt length of segment 0.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: video_ltx_segment BLOCKS STEPS BITS ITERATIONS T5_GGUF\n");
        return 2;
    }
    llama_log_set(quietLlama, nullptr);
    // Each figure shows as soon as it is measured; a run takes many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // At least one round runs, even for a zero or for text that is no number.
    const int blocks = std::atoi(argv[1]), steps = std::atoi(argv[2]), bits = std::atoi(argv[3]),
              iterations = std::max(1, std::atoi(argv[4]));
    const std::filesystem::path checkpoint = scratch() / ("ltx-segment-bench-" + std::to_string(blocks) + ".safetensors");

    // The map lives only inside this lambda, so its weights are released before the pipeline loads
    // its own copy from the file.
    const double writing = seconds([&] {
        Map w;
        transformer(w, blocks);
        encoder(w);
        decoder(w);
        mx::save_safetensors(checkpoint.string(), w, {});
    });
    std::fprintf(stderr, "writing the random checkpoint: %.1f s\n", writing);

    // Shared with the pipeline, so that this function can reach the loaded transformer for the
    // bare measurement.
    auto resident = std::make_shared<LTXVideoPipeline::Resident>();
    LTXVideoPipeline pipeline({checkpoint, argv[5], scratch() / "no-rife"}, resident);
    LTXVideoPipeline::Request request;
    request.prompt = "a fox runs through fresh snow at dawn";
    request.width = 512;
    request.height = 320;
    request.plan = {2, 2, 0, 24};
    request.frameRate = 24;
    request.steps = steps;
    request.seed = 42;
    request.bits = bits;
    request.dtype = mx::float32;

    // Warm-up: loads and keeps the transformer and the decoder.
    {
        auto resume = LTXVideoPipeline::ResumeState::init();
        LTXVideoPipeline::Result warm;
        const double t = seconds([&] {
            warm = pipeline.generateSegment(request, 0, picture(), std::nullopt, 0, 1, resume, std::nullopt, nullptr,
                                            nullptr);
        });
        std::fprintf(stderr, "warm-up segment with loading: %.1f s (transformer load %.2f s)\n", t,
                     warm.transformerLoadSeconds);
    }
    for (int i = 0; i < iterations; ++i) {
        // One state serves both segments of a round, and each round begins with a new one.
        auto resume = LTXVideoPipeline::ResumeState::init();
        const LTXVideoPipeline::Result first =
            pipeline.generateSegment(request, 0, picture(), std::nullopt, 0, 1, resume, std::nullopt, nullptr, nullptr);
        print("segment 0 (25 frames, 640 tokens)", first);
        // data() below needs evaluated arrays. Settling the tail here also keeps work left over
        // from segment 0 out of the time of segment 1.
        mx::eval(first.tail, first.decodeNoiseTail);
        std::vector<float> noise(first.decodeNoiseTail.size());
        std::copy(first.decodeNoiseTail.data<float>(), first.decodeNoiseTail.data<float>() + noise.size(), noise.begin());
        // The noise travels as raw bytes in a string, 4 for each float, so the string is a plain
        // byte buffer and not text.
        std::string carried(noise.size() * sizeof(float), '\0');
        std::memcpy(carried.data(), noise.data(), carried.size());
        const LTXVideoPipeline::Result second =
            pipeline.generateSegment(request, 1, first.tail, std::nullopt, 0, 1, resume, carried, nullptr, nullptr);
        print("segment 1 (33 frames, 800 tokens)", second);

        // The bare transformer on segment 0's tokens, one timestep for all: what a step costs
        // without the pipeline's per-token conditioning around it.
        const auto& model = *resident->transformer->model;
        // 640 tokens are 4 latent frames of 10 × 16 cells, as 320/32 = 10 and 512/32 = 16. The 25
        // frames give (25 - 1)/8 + 1 = 4 latent frames; 33 frames give 5, hence 800 tokens in
        // segment 1.
        const mx::array tokens = mx::random::normal({1, 640, 128});
        const mx::array caption = model.projectCaption(mx::random::normal({1, static_cast<int>(first.promptTokens), 4096}));
        // Evaluated ahead of the clock, so that neither the random draw nor the caption projection
        // is charged to the transformer.
        mx::eval(tokens, caption);
        const std::pair<mx::array, mx::array> rotary =
            LTXVideoTransformer::rotaryFrequencies(4, 10, 16, model.innerDim, model.causalTemporalPositions,
                                                   model.dtype, std::nullopt, 24.0f);
        std::vector<double> bare;
        for (int k = 0; k < 3; ++k)
            bare.push_back(seconds([&] {
                // The timestep's embedding is computed inside the timed span, as a part of the
                // evaluation.
                const auto [modulation, embedded] = model.timestepModulation(500.0f);
                mx::eval(model.evaluate(tokens, caption, modulation, embedded, rotary.first, rotary.second, nullptr));
            }));
        std::sort(bare.begin(), bare.end());
        // The mean of the pipeline's steps is set against the median of three bare runs. With 3.0
        // s for a step and 2.5 s bare the ratio is 1.20, so a fifth comes on top.
        const double step = sum(first.stepSeconds) / std::max<std::size_t>(1, first.stepSeconds.size());
        std::printf("bare transformer evaluation, 640 tokens: %.2f s; pipeline step / bare = %.2f\n", bare[1],
                    step / bare[1]);
    }
    // Deleted only after the last segment, because the pipeline holds the path until then.
    std::filesystem::remove(checkpoint);
    return 0;
}
