#pragma once

// Splitting the rows of a CPU loop over threads, for the host's custom mlx operations.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace moravel::nn {

// The thread count of the matrix library (the host limits it; benchmarks set it), else the cores.
int matrixThreads();

// Runs work(part, begin, end) over [0, count) in up to `parts` equal runs, the first on this
// thread; `part` tells apart the runs' own scratch.
template <class F>
void splitRows(std::int64_t count, int parts, F&& work) {
    parts = static_cast<int>(std::clamp<std::int64_t>(parts, 1, std::max<std::int64_t>(count, 1)));
    const std::int64_t per = (count + parts - 1) / parts;
    std::vector<std::thread> workers;
    for (int t = 1; t < parts; ++t) {
        const std::int64_t begin = t * per, end = std::min(count, begin + per);
        if (begin < end) workers.emplace_back([&work, t, begin, end] { work(t, begin, end); });
    }
    work(0, std::int64_t{0}, std::min(count, per));
    for (auto& w : workers) w.join();
}

}  // namespace moravel::nn
