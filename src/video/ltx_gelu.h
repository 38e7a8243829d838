#pragma once

#include <mlx/mlx.h>

namespace moravel::video {

// GELU with the tanh approximation, 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))). float32 arrays on
// the CPU run as one multi-threaded operation, where mlx's element-wise operations run on one
// thread; others are composed from mlx's operations in their own type.
mlx::core::array ltxGeluTanh(const mlx::core::array& x);

}  // namespace moravel::video
