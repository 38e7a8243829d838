// Times WanVAE::decode at the shipped widths with random weights, for bench/lance/wan.sh, which
// runs diffusers' AutoencoderKLWan on the same shapes beside it. Prints the mean seconds of the
// timed decodes (after one warm decode), mlx's peak bytes during them, the weights' bytes and the
// threads.
//   lance_wan_decode SIDE LATENT_FRAMES ITERATIONS [DECODER_BASE [tiled|oneband|untiled]]
// DECODER_BASE (256 shipped) narrows the decoder; "oneband" runs the temporal up blocks on the
// whole picture in one pass and "untiled" the spatial stage too, to show what blocks and tiles save.
// ITERATIONS 0: one cold decode, timed and measured alone (memory runs of large pictures).
#include <chrono>
#include <cstdio>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "lance/wan_vae.h"
#include "nn/row_threads.h"

namespace mx = mlx::core;
using namespace moravel::lance;

namespace {

// WanVAE::decode with the spatial stage never tiled.
mx::array decodeUntiled(const WanVAEDecoder& vae, const mx::array& z) {
    WanCausalCache cache;
    std::vector<mx::array> outputs;
    const int frames = z.shape(1);
    for (int d = 0; d < frames; ++d) {
        mx::array x = vae.conv2()(mx::slice(z, {0, d, 0, 0, 0}, {1, d + 1, z.shape(2), z.shape(3), 48}));
        cache.cursor = 0;
        x = WanVAE::decodeTemporalStage(vae.decoder(), x, cache, d == 0, frames == 1);
        x = WanVAE::decodeSpatialStage(vae.decoder(), x, cache);
        std::vector<mx::array> pending = cache.cachedArrays();
        pending.push_back(x);
        mx::eval(pending);
        outputs.push_back(x);
        mx::clear_cache();
    }
    return WanVAE::unpatchify(mx::concatenate(outputs, 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: lance_wan_decode SIDE LATENT_FRAMES ITERATIONS [DECODER_BASE [tiled|oneband|untiled]]\n");
        return 2;
    }
    const std::string mode = argc == 6 ? argv[5] : "tiled";
    if (mode != "tiled" && mode != "oneband" && mode != "untiled") {
        std::fprintf(stderr, "lance_wan_decode: unknown mode %s\n", mode.c_str());
        return 2;
    }
    auto run = [&](const WanVAEDecoder& d, const mx::array& z) {
        if (mode == "untiled") return decodeUntiled(d, z);
        return WanVAE::decode(d, z, nullptr,
                              mode == "oneband" ? std::max(z.shape(2), z.shape(3)) : WanVAE::kTemporalBlockCells);
    };
    const int side = std::atoi(argv[1]), frames = std::atoi(argv[2]), iterations = std::atoi(argv[3]);
    WanVAEDecoder decoder(WanVAEWidths{160, argc >= 5 ? std::atoi(argv[4]) : 256});
    moravel::nn::WeightMap weights;
    std::uint64_t seed = 1;
    std::size_t weightBytes = 0;
    for (const auto& [key, value] : decoder.parameters()) {
        const bool gain = key.size() > 5 && key.compare(key.size() - 5, 5, "gamma") == 0;
        const float scale = value.ndim() > 1 ? 1.0f / std::sqrt(static_cast<float>(value.size() / value.shape(0))) : 0.02f;
        weights.emplace(key, gain ? mx::ones(value.shape())
                                  : mx::random::normal(value.shape(), mx::float32, 0.0f, scale, mx::random::key(seed++)));
        weightBytes += value.nbytes();
    }
    decoder.update(weights);
    weights.clear();
    decoder.evalParameters();

    mx::set_cache_limit(268'435'456);
    const mx::array latents = mx::random::normal({1, frames, side / 16, side / 16, 48}, mx::float32, 0.0f, 1.0f,
                                                 mx::random::key(99));
    mx::eval(latents);
    if (iterations > 0) mx::eval(run(decoder, latents));
    mx::clear_cache();
    mx::reset_peak_memory();
    const int runs = std::max(iterations, 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) mx::eval(run(decoder, latents));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    std::printf("%.4f %zu %zu %d\n", seconds, mx::get_peak_memory(), weightBytes, moravel::nn::threadBudget());
    return 0;
}
