// Times one Flux2 transformer step (picture tokens of a 512 × 512 picture, a 512-token prompt) or
// one autoencoder decode with random weights, for bench/image/flux2.sh, which runs the same
// diffusers modules on the CPU beside it.
//   image_flux2_step transformer HEADS DOUBLE SINGLE | vae SIDE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/flux2_autoencoder.h"
#include "image/flux2_transformer.h"

namespace mx = mlx::core;
using namespace moravel::image;

namespace {

template <class F>
double seconds(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Position ids of a side × side latent grid and a prompt of the given length.
mx::array gridIds(int side) {
    std::vector<int> ids;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) ids.insert(ids.end(), {0, r, c, 0});
    return mx::array(ids.data(), {1, side * side, 4}, mx::int32);
}

mx::array promptIds(int length) {
    std::vector<int> ids;
    for (int i = 0; i < length; ++i) ids.insert(ids.end(), {0, 0, 0, i});
    return mx::array(ids.data(), {1, length, 4}, mx::int32);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transformer" && argc == 5) {
        Flux2TransformerConfiguration c;  // the defaults but for the head count and blocks
        c.numAttentionHeads = std::atoi(argv[2]);
        c.numLayers = std::atoi(argv[3]);
        c.numSingleLayers = std::atoi(argv[4]);
        Flux2Transformer2DModel model(c);
        model.evalParameters();
        const int side = 32, prompt = 512;  // 512 × 512 pixels: 32 × 32 tokens of 2 × 2 latent cells
        const Flux2Transformer2DModel::Inputs in{mx::random::normal({1, side * side, c.inChannels}),
                                                 mx::random::normal({1, prompt, c.jointAttentionDim}),
                                                 mx::array({500.0f}),
                                                 gridIds(side),
                                                 promptIds(prompt),
                                                 mx::array({4000.0f}),
                                                 AttentionMask::none()};
        mx::eval({in.hiddenStates, in.encoderHiddenStates});
        const double s = seconds([&] { mx::eval(model(in, {})); });
        std::printf("%.4f\n", s);
        return 0;
    }
    if (mode == "vae" && argc == 3) {
        const int cells = std::atoi(argv[2]) / 8;
        Flux2AutoencoderKL vae(Flux2AutoencoderKLConfiguration::decode(nlohmann::json::object()));
        vae.eval();
        vae.evalParameters();
        const mx::array latents = mx::random::normal({1, 32, cells, cells});
        mx::eval(latents);
        mx::reset_peak_memory();
        const double s = seconds([&] { mx::eval(vae.decode(latents)); });
        std::printf("%.4f\n", s);
        std::fprintf(stderr, "mlx peak memory during the decode: %.0f MiB\n", mx::get_peak_memory() / 1048576.0);
        return 0;
    }
    std::fprintf(stderr, "usage: image_flux2_step transformer HEADS DOUBLE SINGLE | vae SIDE\n");
    return 2;
}
