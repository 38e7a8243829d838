#pragma once

// Splitting the rows of a CPU loop over threads, for the host's custom mlx operations, and the one
// thread budget those operations and the matrix library share.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace moravel::nn {

// The threads every custom CPU operation and the matrix library may use. Until set: the matrix
// library's own count (its environment variables), else the cores.
int threadBudget();

// Sets the budget and the matrix library's thread count together (the host does it once, at start).
void setThreadBudget(int threads);

// Vector paths chosen at run time. MORAVEL_PORTABLE_KERNELS=1, read once, forces the portable
// path everywhere, so that tests cover it on machines that have the fast one.
bool portableKernels();
bool hasAvx512();   // avx512f, unless forced portable
bool hasAvx2Fma();  // avx2 and fma, unless forced portable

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
