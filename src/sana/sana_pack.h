#pragma once

#include <filesystem>
#include <string>

#include "nn/module.h"
#include "sana/sana_pack_settings.h"

// Reading a component of a SANA pack: its weights, converted to the component's type, and its
// linear and embedding layers made affine-quantized where the weights carry scales.
namespace moravel::sana::SanaPack {

namespace mx = mlx::core;

// Every array of root/relativePath; floating-point arrays of another type are converted to
// dtype, integer arrays (packed weights among them) are kept. SanaPackError::missingFile with
// the relative path when the file is absent; mlx's load errors propagate.
nn::WeightMap loadComponentWeights(const std::filesystem::path& root, const std::string& relativePath,
                                   mx::Dtype dtype);

// Replaces each leaf layer P for which the weights hold P.weight and P.scales by its
// affine-quantized form (P.biases as offsets when present; a linear layer keeps its bias), then
// fills the whole module from the weights and evaluates it. Strict: every key names a parameter,
// every parameter is filled, shapes are equal, and a packed layer must hold the shape of the
// layer it replaces; otherwise nn::UpdateError naming the key, and the parameters are unchanged.
// Scales on another kind of layer, or packed arrays that the group size and bits cannot read,
// throw SanaPackError::unexpected before anything is replaced.
void applyQuantization(const nn::WeightMap& weights, nn::Module& module, int groupSize, int bits);

}  // namespace moravel::sana::SanaPack
