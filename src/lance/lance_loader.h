#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lance/lance_model.h"

// The Lance model folder and the modules built from it: heads, whole expert towers and single
// layers, the towers quantized while loading.
namespace moravel::lance {

// Applies to the two expert towers only; the heads are never quantized.
enum class LanceQuantization { bf16, int8, mixed4 };

std::string_view rawValue(LanceQuantization quantization);
// Exactly "bf16", "int8" or "mixed4".
std::optional<LanceQuantization> lanceQuantization(std::string_view raw);
const std::vector<LanceQuantization>& allLanceQuantizations();

// How one linear layer is quantized; the mode is always "affine".
struct LanceLinearQuantization {
    int groupSize = 64;
    int bits = 8;
    std::string mode = "affine";

    friend bool operator==(const LanceLinearQuantization&, const LanceLinearQuantization&) = default;
};

class LanceLoader {
public:
    // Reads config.json of the folder (LanceError::missingFile "config.json" when absent; the
    // configuration's own errors pass through).
    LanceLoader(std::filesystem::path directory, LanceQuantization quantization);

    const std::filesystem::path& directory() const { return directory_; }
    const LanceConfig& config() const { return config_; }
    LanceQuantization quantization() const { return quantization_; }

    // The folder's file of that name; LanceError::missingFile with the name when it is absent.
    std::filesystem::path requiredFile(const std::string& name) const;
    std::filesystem::path configURL() const { return requiredFile("config.json"); }
    std::filesystem::path vaeURL() const { return requiredFile("vae.safetensors"); }
    std::filesystem::path visionURL() const { return requiredFile("vit.safetensors"); }
    std::filesystem::path tokenizerURL() const { return requiredFile("tokenizer.json"); }

    // The heads, filled strictly from the five head prefixes and evaluated. LanceError::badWeights
    // "model.safetensors lacks the token or latent-position table" without either table.
    std::shared_ptr<LanceHeads> loadHeads() const;
    // One expert's whole tower, filled strictly, quantized one layer at a time and evaluated.
    std::shared_ptr<LanceTower> loadTower(LanceExpert expert) const;
    // Layer `index` of one expert, keyed without its "layers.<index>." prefix, quantized, evaluated.
    std::shared_ptr<LanceLayer> loadLayer(LanceExpert expert, int index) const;

    // "norm.weight" and the "layers.<n>." keys with n in the range, of one expert: generation keys
    // are those holding "_moe_gen", given without it.
    nn::WeightMap towerWeights(LanceExpert expert, LanceRange layers) const;
    // The rule of which linear layer at a tower key path gets which quantization, or none.
    std::optional<LanceLinearQuantization> quantizationFor(std::string_view path, LanceExpert expert,
                                                           int layerCount) const;
    // Replaces the chosen linear layers of every layer by quantized ones, evaluating each layer
    // and clearing mlx's buffer cache after it; then evaluates the final norm.
    void quantizeLayers(LanceTower& tower, LanceExpert expert) const;
    // The same for one layer whose keys are addressed under `prefix` ("layers.7.").
    void quantizeLayer(LanceLayer& layer, const std::string& prefix, LanceExpert expert) const;

private:
    std::filesystem::path modelFile() const { return requiredFile("model.safetensors"); }

    std::filesystem::path directory_;
    LanceConfig config_;
    LanceQuantization quantization_;
};

}  // namespace moravel::lance
