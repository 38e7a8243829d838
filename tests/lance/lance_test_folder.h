#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lance/lance_model.h"
#include "lance/qwen_vision.h"
#include "lance/wan_vae.h"

// A tiny random-weight Lance model folder, so that tests run the real loading and inference code
// in milliseconds: config.json (with its vision_config), tokenizer.json, model.safetensors (heads
// and both expert towers, generation keys marked "_moe_gen"), vae.safetensors (a narrow Wan
// autoencoder, see `vaeWidths`) and vit.safetensors (a small vision tower whose output width is the
// model's hidden size).
namespace moravel::lance::testing {

namespace mx = mlx::core;

struct TinyLanceOptions {
    int hiddenSize = 64;
    int layerCount = 4;
    int headCount = 2;
    int kvHeadCount = 1;
    int intermediateSize = 128;
    // Three parts summing to half a head (hiddenSize / headCount / 2).
    std::vector<int> mropeSection{4, 6, 6};
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1'000'000.0f;
    // Rows of latent_pos_embed: the whole 64 × 64 latent grid.
    int positionCount = 64 * 64;
    // The dtype of every array of model.safetensors (the shipped model's is bfloat16).
    mx::Dtype storage = mx::bfloat16;
    std::uint64_t seed = 7;
    // Which files to write.
    bool writeModel = true, writeTokenizer = true, writeVAE = true, writeVision = true;
};

// The widths of the autoencoder in vae.safetensors; load it with these.
inline constexpr WanVAEWidths kTinyLanceVAEWidths{4, 4};

// The configuration that config.json holds for the options.
LanceConfig tinyLanceConfig(const TinyLanceOptions& options = {});
// The vision tower's configuration in config.json: two blocks of 32, output width hiddenSize.
QwenVisionConfig tinyLanceVisionConfig(const TinyLanceOptions& options = {});

// The special tokens of tokenizer.json, in id order after the 256 byte tokens and the merges.
const std::vector<std::string>& tinyLanceSpecialTokens();
// The vocabulary size of tokenizer.json (the rows of embed_tokens.weight).
int tinyLanceVocabularySize();

// Writes the folder (created if needed); returns the arrays of model.safetensors by file key, in
// the stored dtype.
std::map<std::string, mx::array> writeTinyLanceFolder(const std::filesystem::path& root,
                                                      const TinyLanceOptions& options = {});

// The file key of a tower parameter of one expert: a generation key carries "_moe_gen" after the
// name of the module that holds the parameter ("layers.0.mlp.up_proj_moe_gen.weight",
// "norm_moe_gen.weight").
std::string tinyLanceFileKey(const std::string& moduleKey, LanceExpert expert);

// The keys of one tower parameter set by the model table: "norm.weight" and the layer keys.
std::vector<std::pair<std::string, std::vector<int>>> tinyLanceTowerShapes(const LanceConfig& config);
std::vector<std::pair<std::string, std::vector<int>>> tinyLanceHeadShapes(const LanceConfig& config, int vocabularySize,
                                                                          int positionCount);

}  // namespace moravel::lance::testing
