#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "nn/module.h"

// Making a SANA pack from a local diffusers checkout of the published model: a developer tool.
namespace moravel::sana::SanaPack {

namespace mx = mlx::core;

// "float16", "bfloat16" or "float32"; anything else throws SanaPackError::unexpected
// ("unknown dtype " + text).
mx::Dtype storageType(const std::string& text);

// Converted to storage; the selected ".weight" matrices affine-quantized into .weight, .scales and
// .biases when bits > 0: every "layers." matrix and the embedding table.
nn::WeightMap quantizeTextEncoder(const nn::WeightMap& tensors, mx::Dtype storage, int bits, int groupSize);
// Likewise for "transformer_blocks." matrices whose input width the group size divides.
nn::WeightMap quantizeTransformer(const nn::WeightMap& tensors, mx::Dtype storage, int bits, int groupSize);
// A rank-4 convolution weight in the pack's layout: 1 × 1 convolutions used as linear layers
// become [out, in], others [out, kh, kw, in]; other ranks unchanged.
mx::array convertDecoderTensor(const std::string& key, const mx::array& tensor);

struct BuildOptions {
    std::string storageType = "float16";
    int textEncoderBits = 8;
    int transformerBits = 0;
    int groupSize = 64;
    // Recorded in pack.json: the repository id and revision the checkout holds
    // ("owner/name@revision"), never a local path.
    std::string sourceId;
};

// Builds the pack in a temporary folder beside destination and renames it into place, so that
// a failed build leaves an existing pack as it was. One log line per component. Errors of the
// file system, mlx and the checks propagate; sourceId must be a repository id, not a path
// (SanaPackError::unexpected).
void build(const std::filesystem::path& source, const std::filesystem::path& destination,
           const BuildOptions& options, const std::function<void(const std::string&)>& log = {});

}  // namespace moravel::sana::SanaPack
