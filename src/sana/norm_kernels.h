#pragma once

#include <mlx/mlx.h>

#include <optional>

// The decoder's elementwise passes over whole pictures, which mlx's CPU backend runs on one thread.
namespace moravel::sana {

namespace mx = mlx::core;

// y / √(mean(y²) + eps) · weight (+ bias) over the last axis, plus `residual` when given, then
// max(·, 0) when `relu`; float32 arrays on the CPU as one multi-threaded operation, others as mlx's
// rms_norm and elementwise operations in y's type.
mx::array affineRmsNorm(const mx::array& y, const mx::array& weight, const std::optional<mx::array>& bias, float eps,
                        const std::optional<mx::array>& residual, bool relu);

}  // namespace moravel::sana
