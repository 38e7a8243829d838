#pragma once

#include <mlx/mlx.h>

namespace moravel::clip {

// x · sigmoid(1.702 · x), CLIP's activation. Float32 arrays on the CPU run as one operation on
// the thread budget's threads, eight values at a time where the CPU has AVX2 and FMA; other
// types and devices are composed of mlx's own operations.
mlx::core::array quickGelu(const mlx::core::array& x);

}  // namespace moravel::clip
