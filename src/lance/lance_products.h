#pragma once

#include <optional>
#include <vector>

#include "nn/module.h"

// The linear products of the Lance layers on the CPU.
namespace moravel::lance {

namespace mx = mlx::core;

// x·Wᵀ + b of several linear layers (plain or affine-quantized) that share their input, as one
// float32 product: the weights are expanded by all threads into one float32 matrix, multiplied at
// once on BLAS and the result evaluated (so that the expanded weights never outlive the call).
// Gives float32 [..., sum of the outputs], or nothing where this does not apply (another device,
// fewer than 16 input rows, a layer of another kind); the caller then runs the layers themselves.
std::optional<mx::array> lanceJointProduct(const mx::array& x, const std::vector<const nn::UnaryLayer*>& layers);

// The type a layer's own product gives for an input of that type.
mx::Dtype lanceProductType(mx::Dtype input, const nn::UnaryLayer& layer);

}  // namespace moravel::lance
