#pragma once

#include <mlx/mlx.h>

namespace moravel::nn {

namespace mx = mlx::core;

// Softmax over the last axis, as mx::softmax(x, -1, precise) gives it; float32 arrays on the CPU
// run as one multi-threaded operation.
mx::array softmaxLastAxis(const mx::array& x);

}  // namespace moravel::nn
