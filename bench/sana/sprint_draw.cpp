// One 1024 × 1024 SANA-Sprint picture at the shipped transformer and decoder shapes with random
// float32 weights, for bench/sana/sprint.sh: two transformer passes over the 32 × 32 latent grid
// with a 300-row caption, then the whole DC-AE decode (or tiles of TILE cells when given):
//   sana_sprint_draw LAYERS ITERATIONS [TILE]
// prints the median seconds per picture, of its transformer passes and of its decode, and mlx's
// peak bytes.
// The prompt encoder is left out (benchmarked by gemma2.sh); so are the loading times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sana/dcae_decoder.h"
#include "sana/sana_transformer.h"

namespace mx = mlx::core;
using namespace moravel::sana;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sana_sprint_draw LAYERS ITERATIONS [TILE]\n");
        return 2;
    }
    const int layers = std::atoi(argv[1]);
    const int iterations = std::atoi(argv[2]);
    const int tile = argc > 3 ? std::atoi(argv[3]) : 0;
    const SanaTransformerConfiguration shipped{32, 32, 70, 32, layers, 20, 112, 2304, 2.5f, 1e-6f, 0.1f};
    const DCAEConfiguration decoderShape{32,
                                         32,
                                         {128, 256, 512, 512, 1024, 1024},
                                         {"ResBlock", "ResBlock", "ResBlock", "EfficientViTBlock",
                                          "EfficientViTBlock", "EfficientViTBlock"},
                                         {3, 3, 3, 3, 3, 3},
                                         0.41407f};
    SanaTransformer transformer(shipped);
    DCAEDecoder decoder(decoderShape);
    transformer.evalParameters();
    decoder.evalParameters();
    const mx::array latents = mx::random::normal({1, 32, 32, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array states = mx::random::normal({1, 300, 2304}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    mx::eval(latents, states);

    std::vector<double> seconds, passes, decodes;
    for (int i = 0; i <= iterations; ++i) {
        mx::reset_peak_memory();
        const auto start = std::chrono::steady_clock::now();
        const mx::array caption = transformer.encodeCaption(states);
        mx::array x = latents;
        for (const float tau : {0.99999f, 0.78f}) {
            x = transformer.forward(x, caption, tau, 0.45f);
            mx::eval(x);
        }
        const auto decodeStart = std::chrono::steady_clock::now();
        const mx::array pixels = tile > 0 ? decoder.decodeTiled(x, tile, 8, nullptr) : decoder.decode(x);
        mx::eval(pixels);
        const auto end = std::chrono::steady_clock::now();
        // The first run warms the caches and is not counted.
        if (i > 0) {
            seconds.push_back(std::chrono::duration<double>(end - start).count());
            passes.push_back(std::chrono::duration<double>(decodeStart - start).count());
            decodes.push_back(std::chrono::duration<double>(end - decodeStart).count());
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%.3f %.3f %.3f %zu\n", median(seconds), median(passes), median(decodes), mx::get_peak_memory());
    return 0;
}
