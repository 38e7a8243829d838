// Times one LTX-Video transformer step at the 2B model's widths (D 2048, 32 heads, feed-forward
// 8192, caption 4096) with random weights, against the sum of its matrix products and attention
// timed alone at the same shapes; or one decode of the autoencoder. For bench/video/ltx.sh, which
// runs the same diffusers modules beside it.
//   video_ltx_step transformer BLOCKS FRAMES ROWS COLUMNS ITERATIONS [BITS]
//   video_ltx_step vae LATENT_FRAMES ROWS COLUMNS
// Prints the median seconds of the step and of its parts alone (or of the decode) on stdout.
#include <mlx/memory.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "video/ltx_video_autoencoder.h"
#include "video/ltx_video_transformer.h"

namespace mx = mlx::core;
using namespace moravel::video;

namespace {

// MLX builds its graphs lazily, so `run` has to end in mx::eval for the work to fall inside the
// measured time. The steady clock cannot jump when the system time is set.
template <class F>
double seconds(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One warm-up run, then the median of `iterations`.
template <class F>
double median(int iterations, F&& run) {
    run();
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) times.push_back(seconds(run));
    std::sort(times.begin(), times.end());
    // The middle of the sorted times: index 2 of 5, and of 4 the upper of the two middle ones.
    // `iterations` must be at least 1, or there is no element to read.
    return times[times.size() / 2];
}

std::filesystem::path scratch() {
    const char* dir = std::getenv("MORAVEL_BENCH_SCRATCH");
    return dir ? dir : std::filesystem::temp_directory_path();
}

// One row per output, one column per input. The spread 1/sqrt(in) keeps the sums over `in` random
// terms at about unit size: for 256 inputs it is 1/16. Drawn as float32, then narrowed to the
// stored float16.
mx::array weight(int out, int in) {
    return mx::astype(mx::random::normal({out, in}, mx::float32, 0.0f, 1.0f / std::sqrt(float(in))),
                      mx::float16);
}

mx::array vector(int n, float mean, float spread) {
    return mx::astype(mx::random::normal({n}, mx::float32, mean, spread), mx::float16);
}

// A checkpoint of the 2B transformer's shapes with `blocks` blocks, stored as float16.
std::string writeTransformer(int blocks) {
    const int d = 2048;
    const std::string p = "model.diffusion_model.";
    std::unordered_map<std::string, mx::array> w;
    // Adds the prefix p itself, so callers pass the key without it; the tables and norm weights
    // below, stored directly, prepend p themselves.
    auto linear = [&](const std::string& key, int out, int in) {
        w.emplace(p + key + ".weight", weight(out, in));
        w.emplace(p + key + ".bias", vector(out, 0.0f, 0.02f));
    };
    linear("patchify_proj", d, 128);
    linear("adaln_single.emb.timestep_embedder.linear_1", d, 256);
    linear("adaln_single.emb.timestep_embedder.linear_2", d, d);
    // Six vectors of width d, 12288 outputs, to go with the six rows of each block's
    // scale_shift_table.
    linear("adaln_single.linear", 6 * d, d);
    linear("caption_projection.linear_1", d, 4096);
    linear("caption_projection.linear_2", d, d);
    linear("proj_out", 128, d);
    w.emplace(p + "scale_shift_table",
              mx::astype(mx::random::normal({2, d}, mx::float32, 0, 0.1f), mx::float16));
    for (int n = 0; n < blocks; ++n) {
        const std::string b = "transformer_blocks." + std::to_string(n) + ".";
        for (const char* attn : {"attn1", "attn2"}) {
            // The caption is projected to d before the blocks, so the keys and values of attn2
            // take the same square matrices as those of attn1.
            for (const char* proj : {".to_q", ".to_k", ".to_v", ".to_out.0"}) linear(b + attn + proj, d, d);
            w.emplace(p + b + attn + ".q_norm.weight", vector(d, 1.0f, 0.1f));
            w.emplace(p + b + attn + ".k_norm.weight", vector(d, 1.0f, 0.1f));
        }
        linear(b + "ff.net.0.proj", 4 * d, d);
        linear(b + "ff.net.2", d, 4 * d);
        w.emplace(p + b + "scale_shift_table",
                  mx::astype(mx::random::normal({6, d}, mx::float32, 0, 0.1f), mx::float16));
    }
    const std::string path = (scratch() / ("ltx-bench-" + std::to_string(blocks) + ".safetensors")).string();
    mx::save_safetensors(path, w);
    return path;
}

int transformer(int blocks, int frames, int rows, int columns, int iterations, std::optional<int> bits) {
    const int d = 2048, tokens = frames * rows * columns, prompt = 128;
    const std::string path = writeTransformer(blocks);
    std::optional<LTXVideoTransformer> model;
    const double load = seconds([&] { model.emplace(path, mx::float32, bits, nullptr); });
    std::filesystem::remove(path);

    const mx::array latents = mx::random::normal({1, tokens, 128});
    const mx::array caption = model->projectCaption(mx::random::normal({1, prompt, 4096}));
    // Evaluated here, or the first run that uses them would also pay for the random numbers and
    // the caption projection.
    mx::eval(latents, caption);
    // These depend on the grid and not on the timestep, so they are built once, outside the
    // timing.
    const auto [cos, sin] = LTXVideoTransformer::rotaryFrequencies(frames, rows, columns, d, true,
                                                                   mx::float32, std::nullopt, 24.0f);
    // The modulation comes from the timestep, so it is computed anew in each run and counts
    // towards the step.
    const double step = median(iterations, [&] {
        const auto [modulation, embedded] = model->timestepModulation(500.0f);
        mx::eval(model->evaluate(latents, caption, modulation, embedded, cos, sin, nullptr));
    });

    // The same products and attention, alone.
    const mx::array x = mx::random::normal({tokens, d});
    const mx::array hidden = mx::random::normal({tokens, 4 * d});
    const mx::array context = mx::random::normal({prompt, d});
    const mx::array square = mx::random::normal({d, d}), up = mx::random::normal({d, 4 * d}),
                    down = mx::random::normal({4 * d, d}), in = mx::random::normal({tokens, 128}),
                    into = mx::random::normal({128, d}), out = mx::random::normal({d, 128});
    // 32 heads of 64 make up the width of 2048; the second shape has the caption's length for
    // cross attention.
    const mx::array q = mx::random::normal({1, 32, tokens, 64}), kv = mx::random::normal({1, 32, prompt, 64});
    mx::eval({x, hidden, context, square, up, down, in, into, out, q, kv});
    // Each operation gets its own eval, since a lazy result that is dropped is never computed. A
    // block costs ten products and two attentions, so 2 blocks make 22 products with the input and
    // output projections, and 4 attentions. Norms, modulation and activations are left out, so the
    // gap to the step reflects their cost and the overhead around them.
    const double parts = median(iterations, [&] {
        mx::eval(mx::matmul(in, into));
        for (int n = 0; n < blocks; ++n) {
            for (int i = 0; i < 6; ++i) mx::eval(mx::matmul(x, square));        // q, k, v, out; cross q, out
            for (int i = 0; i < 2; ++i) mx::eval(mx::matmul(context, square));  // cross k, v
            mx::eval(mx::matmul(x, up));
            mx::eval(mx::matmul(hidden, down));
            // 0.125 is 1/sqrt(64), the usual attention scale for heads of width 64.
            mx::eval(ltxAttend(q, q, q, 0.125f));
            mx::eval(ltxAttend(q, kv, kv, 0.125f));
        }
        mx::eval(mx::matmul(x, out));
    });
    std::fprintf(stderr, "loading %d blocks: %.2f s\n", blocks, load);
    std::printf("%.4f %.4f\n", step, parts);
    return 0;
}

// A random autoencoder of LTX-Video's decoder shapes (stages 1024, 512, 256, 128), decoder keys only.
std::string writeDecoder() {
    std::unordered_map<std::string, mx::array> w;
    // Weights are laid out as outputs, inputs, then the 3x3x3 kernel. Each output sums 27 * in
    // terms, hence the spread: with 128 inputs, 1/sqrt(3456), about 0.017.
    auto conv = [&](const std::string& prefix, int out, int in) {
        w.emplace(prefix + ".conv.weight", mx::astype(mx::random::normal({out, in, 3, 3, 3}, mx::float32, 0,
                                                                         1.0f / std::sqrt(27.0f * in)),
                                                      mx::float16));
        w.emplace(prefix + ".conv.bias", vector(out, 0.0f, 0.02f));
    };
    auto linear = [&](const std::string& prefix, int out, int in) {
        w.emplace(prefix + ".weight", weight(out, in));
        w.emplace(prefix + ".bias", vector(out, 0.0f, 0.02f));
    };
    w.emplace("vae.per_channel_statistics.mean-of-means", vector(128, 0.0f, 0.1f));
    w.emplace("vae.per_channel_statistics.std-of-means", vector(128, 1.0f, 0.1f));
    w.emplace("vae.decoder.timestep_scale_multiplier", mx::array(1000.0f));
    conv("vae.decoder.conv_in", 1024, 128);
    const int widths[] = {1024, 512, 256, 128};
    for (int i = 0; i < 4; ++i) {
        const int c = widths[i];
        // The residual stages take the even numbers 0, 2, 4, 6 and the upsamplers between them the
        // odd ones 1, 3, 5.
        const std::string stage = "vae.decoder.up_blocks." + std::to_string(2 * i);
        linear(stage + ".time_embedder.timestep_embedder.linear_1", 4 * c, 256);
        // 4 * c outputs match the four rows of c in the scale_shift_table of each residual block.
        linear(stage + ".time_embedder.timestep_embedder.linear_2", 4 * c, 4 * c);
        for (int k = 0; k < 5; ++k) {
            const std::string r = stage + ".res_blocks." + std::to_string(k);
            w.emplace(r + ".scale_shift_table",
                      mx::astype(mx::random::normal({4, c}, mx::float32, 0, 0.1f), mx::float16));
            conv(r + ".conv1", c, c);
            conv(r + ".conv2", c, c);
        }
        // Eight times the next width, so that folding channels into a doubling of time, height and
        // width leaves that width: 1024 channels go to 4096, then 512. The last stage has no
        // upsampler after it.
        if (i < 3) conv("vae.decoder.up_blocks." + std::to_string(2 * i + 1) + ".conv", 8 * widths[i + 1], c);
    }
    linear("vae.decoder.last_time_embedder.timestep_embedder.linear_1", 256, 256);
    linear("vae.decoder.last_time_embedder.timestep_embedder.linear_2", 256, 256);
    w.emplace("vae.decoder.last_scale_shift_table",
              mx::astype(mx::random::normal({2, 128}, mx::float32, 0, 0.1f), mx::float16));
    conv("vae.decoder.conv_out", 48, 128);
    const std::string path = (scratch() / "ltx-bench-vae.safetensors").string();
    mx::save_safetensors(path, w);
    return path;
}

int decoder(int frames, int rows, int columns) {
    const std::string path = writeDecoder();
    LTXVideoAutoencoder::Checkpoint checkpoint(path, mx::float32, true);
    const auto s = LTXVideoAutoencoder::statistics(checkpoint);
    const mx::array latents = mx::random::normal({1, frames * rows * columns, 128});
    const mx::array noise = mx::random::normal({1, frames * rows * columns, 128});
    mx::eval(latents, noise);
    // The first decode converts and keeps the weights; the timed one is warm.
    mx::eval(LTXVideoAutoencoder::decode(latents, frames, rows, columns, checkpoint, s.mean, s.std, noise,
                                         0.025f, nullptr));
    // Not removed earlier, because the first decode still converts the weights of this checkpoint.
    std::filesystem::remove(path);
    // Forgets the peak of the first decode with its weight conversion. Memory still held, such as
    // the kept weights, counts in the new peak.
    mx::reset_peak_memory();
    const double t = seconds([&] {
        mx::eval(LTXVideoAutoencoder::decode(latents, frames, rows, columns, checkpoint, s.mean, s.std, noise,
                                             0.025f, nullptr));
    });
    std::fprintf(stderr, "mlx peak memory during the decode: %.0f MiB\n", mx::get_peak_memory() / 1048576.0);
    std::printf("%.4f\n", t);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // argc includes the program name: 7 means no BITS, which passes nullopt, and 8 means BITS is
    // given.
    if (mode == "transformer" && (argc == 7 || argc == 8))
        return transformer(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                           std::atoi(argv[6]),
                           argc == 8 ? std::optional<int>(std::atoi(argv[7])) : std::nullopt);
    if (mode == "vae" && argc == 5)
        return decoder(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(
        stderr,
        "usage: video_ltx_step transformer BLOCKS FRAMES ROWS COLUMNS ITERATIONS [BITS] | vae FRAMES ROWS "
        "COLUMNS\n");
    return 2;
}
