#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "nn/module.h"

// The engine's helpers over safetensors weight maps. Arrays keep the dtype stored in the file.
namespace moravel::lance::LanceWeights {

// Every array of the file (read lazily by mlx). A file that does not exist throws
// LanceError::missingFile with the last path component; mlx's reader errors pass through.
nn::WeightMap load(const std::filesystem::path& file);

// The entries whose key begins with one of the prefixes, keys unchanged.
nn::WeightMap select(const nn::WeightMap& weights, const std::vector<std::string>& prefixes);
nn::WeightMap filter(const nn::WeightMap& weights, const std::vector<std::string>& prefixes);

// The entries whose key begins with the prefix, under their key without it; others are dropped.
nn::WeightMap strip(const nn::WeightMap& weights, const std::string& prefix);

// Fills the module by key path with the strict check of the layer library (every parameter
// filled, no key left over, equal shapes); its UpdateError passes through unchanged.
void apply(const nn::WeightMap& weights, nn::Module& module);

}  // namespace moravel::lance::LanceWeights
