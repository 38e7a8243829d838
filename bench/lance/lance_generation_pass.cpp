// Times the Lance generation pass at the shipped shapes (a 512 × 512 edit: 1,024 latent tokens
// against a cached prefix of 1,024 source latents and 96 text tokens; width 2048, 16 query and 2
// key heads, MLP 11008) with random int8 weights of the generation tower, bfloat16 activations as
// a run has them, against the sum of the pass's matrix products timed alone at the same shapes in
// float32 (as the quantized and half-precision products run on the CPU). Warm, the passes and the
// product rounds in turn, median of each.
// Prints: pass seconds, product seconds, ratio, mlx peak bytes during the timed passes.
//   lance_generation_pass [RUNS [LAYERS]]   (3 runs, 36 layers unless given)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "lance/lance_forward.h"
#include "lance/lance_loader.h"

namespace mx = mlx::core;
using namespace moravel::lance;

namespace {

constexpr int kLatents = 1024;
constexpr int kPrefix = 1024 + 96;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int layers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 36;

    // A loader over a folder holding only config.json, so that the tower is quantized by the
    // loader's own rule and code.
    char pattern[] = "/tmp/lance-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path folder(pattern);
    std::ofstream(folder / "config.json") << R"({"hidden_size": 2048, "num_hidden_layers": )" << layers
                                          << R"(, "num_attention_heads": 16, "num_key_value_heads": 2,)"
                                          << R"( "intermediate_size": 11008})";
    const LanceLoader loader(folder, LanceQuantization::int8);
    std::filesystem::remove_all(folder);
    const LanceConfig& config = loader.config();

    LanceTower tower(config);
    {
        moravel::nn::WeightMap weights;
        mx::array key = mx::random::key(1);
        for (const auto& [name, value] : tower.parameters()) {
            auto [next, sub] = mx::random::split(key);
            key = next;
            const bool norm = name.find("norm") != std::string::npos;
            weights.insert_or_assign(
                name, norm ? mx::ones(value.shape(), mx::bfloat16)
                           : mx::random::normal(value.shape(), mx::bfloat16, 0.0f, 0.02f, sub));
        }
        tower.update(weights);
    }
    loader.quantizeLayers(tower, LanceExpert::generation);

    const int d = config.headDim();
    std::vector<LanceLayerCache> caches;
    for (int i = 0; i < layers; ++i) {
        const mx::array k = mx::random::normal({1, config.kvHeadCount, kPrefix, d}, mx::bfloat16, 0.0f, 1.0f,
                                               mx::random::key(100 + i));
        const mx::array v = mx::random::normal({1, config.kvHeadCount, kPrefix, d}, mx::bfloat16, 0.0f, 1.0f,
                                               mx::random::key(200 + i));
        mx::eval(k, v);
        caches.push_back({k, v});
    }
    const mx::array x = mx::random::normal({1, kLatents, config.hiddenSize}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(7));
    std::vector<int> rows(3 * kLatents);
    for (int t = 0; t < kLatents; ++t) {
        rows[t] = 1000;
        rows[kLatents + t] = 60 + t / 32;
        rows[2 * kLatents + t] = 60 + t % 32;
    }
    const mx::array positions(rows.data(), {3, kLatents}, mx::int32);
    const LanceRope rope(config);
    mx::eval(x, positions);

    const auto pass = [&] { mx::eval(LanceForward::generationPass(x, positions, caches, tower, config, rope)); };

    // One layer's products, each timed alone; the pass runs them once per layer.
    const int h = config.hiddenSize, q = config.headCount * d, kv = config.kvHeadCount * d, inter = config.intermediateSize;
    const int keys = kPrefix + kLatents, group = config.headCount / config.kvHeadCount;
    const auto f32 = [](mx::Shape s, int seed) {
        mx::array a = mx::random::normal(s, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
        mx::eval(a);
        return a;
    };
    struct Product {
        mx::array a, b;
    };
    std::vector<Product> products{
        {f32({kLatents, h}, 1), f32({q, h}, 2)},           {f32({kLatents, h}, 3), f32({kv, h}, 4)},
        {f32({kLatents, h}, 5), f32({kv, h}, 6)},          {f32({kLatents, q}, 7), f32({h, q}, 8)},
        {f32({kLatents, h}, 9), f32({inter, h}, 10)},      {f32({kLatents, h}, 11), f32({inter, h}, 12)},
        {f32({kLatents, inter}, 13), f32({h, inter}, 14)},
    };
    const mx::array queries = f32({1, config.kvHeadCount, group * kLatents, d}, 15);
    const mx::array keyArray = f32({1, config.kvHeadCount, keys, d}, 16);
    const mx::array weights = f32({1, config.kvHeadCount, group * kLatents, keys}, 17);
    std::vector<std::function<mx::array()>> timed;
    for (const Product& p : products) timed.push_back([&p] { return mx::matmul(p.a, mx::transpose(p.b)); });
    timed.push_back([&] { return mx::matmul(queries, mx::swapaxes(keyArray, -1, -2)); });
    timed.push_back([&] { return mx::matmul(weights, keyArray); });
    const auto productRound = [&] {
        double sum = 0;
        for (const auto& product : timed) sum += secondsOf([&] { mx::eval(product()); });
        return sum * layers;
    };

    // A warm-up of each, then passes and product rounds in turn, so that a change in the machine's
    // load during the run weighs on both alike.
    pass();
    productRound();
    std::vector<double> passSeconds, productSeconds;
    std::size_t peak = 0;
    for (int i = 0; i < runs; ++i) {
        mx::reset_peak_memory();
        passSeconds.push_back(secondsOf(pass));
        peak = std::max(peak, mx::get_peak_memory());
        productSeconds.push_back(productRound());
    }
    const double ours = median(passSeconds), reference = median(productSeconds);
    std::printf("%.3f %.3f %.3f %zu\n", ours, reference, ours / reference, peak);
    return 0;
}
