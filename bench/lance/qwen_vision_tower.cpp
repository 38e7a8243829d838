// Times the Qwen vision tower on one 672 × 672 picture (grid 1 × 48 × 48, 2,304 patches) with
// random weights at the shipped widths, float32, for bench/lance/qwen_vision.sh, which runs
// transformers' Qwen2.5-VL vision model beside it. One warm-up run, then the median of the runs.
// Prints the median seconds and mlx's peak memory in bytes during the timed runs.
//   lance_qwen_vision_tower RUNS [DEPTH]   (DEPTH 32 unless given, for profiling)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lance/qwen_vision.h"

namespace mx = mlx::core;
using namespace moravel::lance;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QwenVisionConfig c;
    c.depth = argc > 2 ? std::max(0, std::atoi(argv[2])) : 32;
    c.hiddenSize = 1280;
    c.intermediateSize = 3420;
    c.numHeads = 16;
    c.inChannels = 3;
    c.outHiddenSize = 2048;
    c.patchSize = 14;
    c.temporalPatchSize = 2;
    c.spatialMergeSize = 2;
    c.windowSize = 112;
    c.fullAttentionBlocks = {7, 15, 23, 31};

    QwenVisionTower tower(c);
    moravel::nn::WeightMap weights;
    for (const auto& [key, value] : tower.parameters()) weights.emplace(key, value);
    weights.insert_or_assign("patch_embed.proj.weight",
                             mx::random::normal({1280, 2, 14, 14, 3}, mx::float32, 0.0f, 0.03f));
    tower.update(weights);
    tower.evalParameters();
    const mx::array pixels = mx::random::normal({2304, 1176});
    mx::eval(pixels);
    const std::vector<QwenVisionGrid> grids{{1, 48, 48}};

    mx::eval(tower.encode(pixels, grids));
    mx::reset_peak_memory();
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const mx::array tokens = tower.encode(pixels, grids);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (tokens.shape() != mx::Shape{576, 2048}) return 1;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.4f %zu\n", seconds[seconds.size() / 2], mx::get_peak_memory());
    return 0;
}
