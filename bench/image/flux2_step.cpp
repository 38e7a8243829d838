// Times one Flux2 transformer step (picture tokens of a 512 × 512 picture, a 512-token prompt) or
// one autoencoder decode with random weights, for bench/image/flux2.sh, which runs the same
// diffusers modules on the CPU beside it at the same dtype and thread count.
//   image_flux2_step transformer HEADS DOUBLE SINGLE DTYPE ITERATIONS | vae SIDE DTYPE ITERATIONS
// DTYPE: float16 or float32. Building and casting the model is timed apart; one warm-up run, then
// ITERATIONS timed ones. Prints: load seconds, median seconds, mlx peak bytes, threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/flux2_autoencoder.h"
#include "image/flux2_transformer.h"
#include "nn/row_threads.h"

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

void castParameters(moravel::nn::Module& module, mx::Dtype dtype) {
    moravel::nn::WeightMap table;
    for (auto& [key, value] : module.parameters())
        table.insert_or_assign(key, mx::issubdtype(value.dtype(), mx::floating) ? mx::astype(value, dtype) : value);
    module.update(table);
}

// One warm-up run, then the median of `iterations` timed ones; the peak covers the timed runs.
template <class F>
void report(double load, int iterations, F&& run) {
    run();
    mx::reset_peak_memory();
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) times.push_back(seconds(run));
    std::sort(times.begin(), times.end());
    std::printf("%.4f %.4f %lld %d\n", load, times[times.size() / 2], static_cast<long long>(mx::get_peak_memory()),
                moravel::nn::threadBudget());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto dtypeOf = [](const std::string& name) { return name == "float32" ? mx::float32 : mx::float16; };
    if (const char* threads = std::getenv("MORAVEL_BENCH_THREADS")) moravel::nn::setThreadBudget(std::atoi(threads));
    if (mode == "transformer" && argc == 7) {
        const mx::Dtype dtype = dtypeOf(argv[5]);
        const int iterations = std::max(std::atoi(argv[6]), 1);
        Flux2TransformerConfiguration c;  // the defaults but for the head count and blocks
        c.numAttentionHeads = std::atoi(argv[2]);
        c.numLayers = std::atoi(argv[3]);
        c.numSingleLayers = std::atoi(argv[4]);
        std::unique_ptr<Flux2Transformer2DModel> model;
        const double load = seconds([&] {
            model = std::make_unique<Flux2Transformer2DModel>(c);
            castParameters(*model, dtype);
            model->evalParameters();
        });
        const int side = 32, prompt = 512;  // 512 × 512 pixels: 32 × 32 tokens of 2 × 2 latent cells
        const Flux2Transformer2DModel::Inputs in{mx::astype(mx::random::normal({1, side * side, c.inChannels}), dtype),
                                                 mx::astype(mx::random::normal({1, prompt, c.jointAttentionDim}), dtype),
                                                 mx::astype(mx::array({500.0f}), dtype),
                                                 gridIds(side),
                                                 promptIds(prompt),
                                                 mx::astype(mx::array({4000.0f}), dtype),
                                                 AttentionMask::none()};
        mx::eval({in.hiddenStates, in.encoderHiddenStates});
        report(load, iterations, [&] { mx::eval((*model)(in, {})); });
        return 0;
    }
    if (mode == "vae" && argc == 5) {
        const int cells = std::atoi(argv[2]) / 8;
        const mx::Dtype dtype = dtypeOf(argv[3]);
        const int iterations = std::max(std::atoi(argv[4]), 1);
        std::unique_ptr<Flux2AutoencoderKL> vae;
        const double load = seconds([&] {
            vae = std::make_unique<Flux2AutoencoderKL>(Flux2AutoencoderKLConfiguration::decode(nlohmann::json::object()));
            castParameters(*vae, dtype);
            vae->eval();
            vae->evalParameters();
        });
        const mx::array latents = mx::astype(mx::random::normal({1, 32, cells, cells}), dtype);
        mx::eval(latents);
        report(load, iterations, [&] { mx::eval(vae->decode(latents)); });
        return 0;
    }
    std::fprintf(stderr,
                 "usage: image_flux2_step transformer HEADS DOUBLE SINGLE DTYPE ITERATIONS | vae SIDE DTYPE ITERATIONS\n");
    return 2;
}
