#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "nn/activation_kernels.h"
#include "nn/normalization.h"
#include "nn/row_threads.h"
#include "nn_test_support.h"

namespace moravel::nn {
namespace {

int taskCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// The most threads the process had while `op` ran `times` times, sampled from another thread
// (counted in), and the count just before.
std::pair<int, int> threadsDuring(const std::function<void()>& op, int times) {
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::atomic<bool> started{false};
    std::thread sampler([&] {
        started = true;
        while (!done) {
            const int n = taskCount();
            if (n > peak) peak = n;
        }
    });
    while (!started) std::this_thread::yield();
    const int before = taskCount();
    for (int i = 0; i < times; ++i) op();
    done = true;
    sampler.join();
    return {before, peak.load()};
}

TEST(ThreadBudget, CustomOperationsAndTheMatrixLibraryStayWithinTheBudget) {
    setThreadBudget(2);
    EXPECT_EQ(threadBudget(), 2);
    using Getter = int (*)();
    if (const auto get = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"))) {
        EXPECT_EQ(get(), 2) << "OpenBLAS takes the budget";
    }

    // Large enough that each operation splits its rows when the budget allows.
    const mx::array picture = testing::randomArray({1, 256, 256, 64}, mx::float32, 1);
    const mx::array ones = mx::ones({64}), zeros = mx::zeros({64});
    const mx::array rows = testing::randomArray({512, 2048}, mx::float32, 2);
    const mx::array matrix = testing::randomArray({512, 512}, mx::float32, 3);
    struct Case {
        const char* name;
        std::function<mx::array()> run;
    };
    const Case cases[] = {
        {"group norm", [&] { return groupNormKernel(picture, ones, zeros, 32, 1e-5f, true).value(); }},
        {"softmax", [&] { return softmaxLastAxis(rows); }},
        {"swiglu", [&] { return swigluLastAxis(rows); }},
        {"matrix product", [&] { return mx::matmul(matrix, matrix); }},
    };
    for (const auto& c : cases) {
        mx::eval(c.run());  // warm: mlx's stream thread and OpenBLAS's workers exist from here on
        const auto [before, peak] = threadsDuring([&] { mx::eval(c.run()); }, 20);
        // The calling thread takes one share; one more thread at most for the second.
        EXPECT_LE(peak, before + 1) << c.name;
    }
}

TEST(ThreadBudget, VectorPathsFollowThePortableSwitch) {
    const char* value = std::getenv("MORAVEL_PORTABLE_KERNELS");
    const bool forced = value != nullptr && std::strcmp(value, "1") == 0;
    EXPECT_EQ(portableKernels(), forced);
    if (forced) {
        EXPECT_FALSE(hasAvx512());
        EXPECT_FALSE(hasAvx2Fma());
    } else {
        EXPECT_EQ(hasAvx2Fma(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
        EXPECT_EQ(hasAvx512(), static_cast<bool>(__builtin_cpu_supports("avx512f")));
    }
}

}  // namespace
}  // namespace moravel::nn
