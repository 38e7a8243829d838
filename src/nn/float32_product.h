#pragma once

#include <mlx/mlx.h>

#include <functional>
#include <vector>

namespace moravel::nn {

namespace mx = mlx::core;

// mlx's CPU backend multiplies float16 and bfloat16 matrices in a plain loop, some hundred times
// slower than its float32 product on BLAS. When `result` is one of those types and the work runs
// on the CPU, `product` gets float32 copies of the half-precision operands (others, such as a
// boolean mask, as they are) and its result is given back in `result`; otherwise it gets the
// operands unchanged.
mx::array productInFloat32(mx::Dtype result, const std::vector<mx::array>& operands,
                           const std::function<mx::array(const std::vector<mx::array>&)>& product);

}  // namespace moravel::nn
