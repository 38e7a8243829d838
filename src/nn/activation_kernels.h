#pragma once

#include <mlx/mlx.h>

namespace moravel::nn {

namespace mx = mlx::core;

// Softmax over the last axis, as mx::softmax(x, -1, precise) gives it; float32 arrays on the CPU
// run as one multi-threaded operation.
mx::array softmaxLastAxis(const mx::array& x);

// silu(a) · b for the halves a, b of the last axis, as the split, sigmoid and products give it;
// float32 arrays on the CPU run as one multi-threaded operation. An odd or missing last axis
// throws std::invalid_argument.
mx::array swigluLastAxis(const mx::array& x);

// x · sigmoid(x) in x's type; float32, float16 and bfloat16 arrays on the CPU as one multi-threaded
// operation computed in float32 (mlx's elementwise operations run on one thread), others as mlx's
// operations.
mx::array silu(const mx::array& x);

// x / max(‖x‖₂, 1e-12) · gain over the last axis (gain: one value per last-axis entry) in float32,
// rounded to x's type, then x · sigmoid(x) of that when `silu`; float32, float16 and bfloat16 arrays
// on the CPU as one multi-threaded operation, others by mlx's operations.
mx::array scaledNorm(const mx::array& x, const mx::array& gain, bool silu);

}  // namespace moravel::nn
