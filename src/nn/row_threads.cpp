/*
 * Holds the process-wide thread budget in one atomic, passes it on to OpenBLAS when that library
 * is loaded, and answers which vector kernels may run.
 */
#include "nn/row_threads.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace moravel::nn {
namespace {

// 0 means not set yet; setThreadBudget stores at least 1, so a stored budget cannot be mistaken
// for it.
std::atomic<int> budgetSet{0};

int matrixLibraryThreads() {
    using Getter = int (*)();
    // Looked up, not linked: a build whose mlx carries another BLAS has nothing to ask.
    static const auto get = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    return get ? get() : static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int threadBudget() {
    const int set = budgetSet.load(std::memory_order_relaxed);
    // hardware_concurrency may return 0, so the outer max keeps the result at 1 or more.
    return std::max(set > 0 ? set : matrixLibraryThreads(), 1);
}

void setThreadBudget(int threads) {
    threads = std::max(threads, 1);
    budgetSet.store(threads, std::memory_order_relaxed);
    using Setter = void (*)(int);
    static const auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (set != nullptr) set(threads);
}

bool portableKernels() {
    static const bool forced = [] {
        const char* value = std::getenv("MORAVEL_PORTABLE_KERNELS");
        // Unset, empty and "0" leave the vector paths available; other text, even "false", forces
        // the portable ones.
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return forced;
}

bool hasAvx512() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = !portableKernels() && __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

bool hasAvx2Fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has =
        !portableKernels() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

}  // namespace moravel::nn
