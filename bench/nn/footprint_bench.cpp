// Footprint readings around a 1 GiB mlx allocation: the growth that ProcessFootprint reports,
// as a ratio of the bytes mlx allocated, and the cost of one reading.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <cstdio>

#include "platform/process_footprint.h"

namespace {

namespace mx = mlx::core;
using moravel::platform::ProcessFootprint;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

void BM_footprintOfOneGiB(benchmark::State& state) {
    double growth = 0, peakGrowth = 0, sampled = 0;
    for (auto _ : state) {
        const auto before = ProcessFootprint::current();
        ProcessFootprint::Sampler sampler(0.005);
        {
            // 2^28 values of 4 bytes each are 2^30 bytes, exactly 1 GiB.
            mx::array block = mx::full({1 << 28}, 1.0f);  // 2^28 float32 values
            // mlx arrays are lazy: without eval nothing would be allocated, and the reading below
            // would show no growth.
            mx::eval(block);
            const auto during = ProcessFootprint::current();
            // Converting before subtracting lets a lower second reading come out as a negative
            // growth.
            growth = static_cast<double>(during.footprint) - static_cast<double>(before.footprint);
            peakGrowth = static_cast<double>(during.peak) - static_cast<double>(before.peak);
        }
        // The block has already been released here, but the sampler was running throughout its
        // lifetime.
        sampled = static_cast<double>(sampler.stop()) - static_cast<double>(before.footprint);
        // mlx keeps freed buffers for reuse. Emptying that cache makes the next iteration allocate
        // afresh.
        mx::clear_cache();
    }
    // The values come from the last iteration, and 1.0 means the growth equals the allocation.
    state.counters["footprint_growth_per_GiB"] = growth / kGiB;
    state.counters["peak_growth_per_GiB"] = peakGrowth / kGiB;
    state.counters["sampler_growth_per_GiB"] = sampled / kGiB;
    std::printf("footprint growth / 1 GiB mlx allocation: %.3f (sampler %.3f)\n", growth / kGiB,
                sampled / kGiB);
}

void BM_processFootprintCurrent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ProcessFootprint::current());
}

BENCHMARK(BM_footprintOfOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_processFootprintCurrent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
