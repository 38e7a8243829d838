#pragma once

#include <mlx/mlx.h>

#include <optional>

namespace moravel::sana {

namespace mx = mlx::core;

// A depthwise k × k convolution (k odd, stride 1, zero padding k / 2) of float32 channels-last
// [B, H, W, C] by a float32 weight [C, k, k, 1] and optional bias [C], as one multi-threaded CPU
// operation; nothing for other types, shapes or devices. mlx runs grouped convolutions in one
// scalar loop on one thread.
std::optional<mx::array> depthwiseConv(const mx::array& x, const mx::array& weight,
                                       const std::optional<mx::array>& bias);

}  // namespace moravel::sana
