#include "nn/row_threads.h"

#include <dlfcn.h>

namespace moravel::nn {

int matrixThreads() {
    using Getter = int (*)();
    static const auto get = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    const int n = get ? get() : static_cast<int>(std::thread::hardware_concurrency());
    return std::max(n, 1);
}

}  // namespace moravel::nn
