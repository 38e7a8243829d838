/*
 * Turns a model folder into ready modules: the heads, a whole expert tower or one layer. A tower
 * load runs in a fixed order: towerWeights picks and renames one expert's entries, they fill a
 * module built from the configuration, and only then are its linear layers swapped for quantized
 * ones and evaluated. The object keeps just the folder, the configuration and the quantization
 * choice, and each load asks for the weight file again, so the load methods do not depend on one
 * another's order.
 */
#include "lance/lance_loader.h"

#include <charconv>

#include "lance/lance_error.h"
#include "lance/lance_weights.h"
#include "nn/quantized.h"

namespace moravel::lance {
namespace {

constexpr std::string_view kGenerationMark = "_moe_gen";

bool lanceHasPrefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string withoutGenerationMark(std::string key) {
    // The search resumes at the erased position because the following text has moved there. For
    // example, "layers.3.mlp_moe_gen.up_proj.weight" becomes "layers.3.mlp.up_proj.weight", the
    // name the tower's own modules use.
    for (std::size_t at = key.find(kGenerationMark); at != std::string::npos; at = key.find(kGenerationMark, at))
        key.erase(at, kGenerationMark.size());
    return key;
}

// A layer number written in decimal digits only.
std::optional<long long> lanceDecimalNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars would accept a leading minus sign, so the digits are checked first. A number too
    // large for long long is reported as an error below and also yields nothing.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The parts are views into the caller's text and must not outlive it. Empty parts are dropped, so
// "layers..3" and "layers.3" both give two parts.
std::vector<std::string_view> lanceKeyPathParts(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view part = path.substr(0, dot);
        if (!part.empty()) parts.push_back(part);
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

std::string_view rawValue(LanceQuantization quantization) {
    switch (quantization) {
        case LanceQuantization::bf16:
            return "bf16";
        case LanceQuantization::int8:
            return "int8";
        case LanceQuantization::mixed4:
            return "mixed4";
    }
    // Reached only by a value outside the enumeration.
    return "bf16";
}

std::optional<LanceQuantization> lanceQuantization(std::string_view raw) {
    for (LanceQuantization q : allLanceQuantizations())
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

const std::vector<LanceQuantization>& allLanceQuantizations() {
    static const std::vector<LanceQuantization> all{LanceQuantization::bf16, LanceQuantization::int8,
                                                    LanceQuantization::mixed4};
    return all;
}

LanceLoader::LanceLoader(std::filesystem::path directory, LanceQuantization quantization)
    : directory_(std::move(directory)),
      config_([&] {
          // This initializer reads directory_, so that member has to stay declared before config_
          // in the class.
          const std::filesystem::path file = directory_ / "config.json";
          std::error_code error;
          if (!std::filesystem::exists(file, error)) throw LanceError::missingFile("config.json");
          return LanceConfig(file);
      }()),
      quantization_(quantization) {}

std::filesystem::path LanceLoader::requiredFile(const std::string& name) const {
    const std::filesystem::path file = directory_ / name;
    // With an error code, exists does not throw: a path that cannot be examined counts as absent
    // and ends in the same missingFile error.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw LanceError::missingFile(name);
    return file;
}

std::shared_ptr<LanceHeads> LanceLoader::loadHeads() const {
    const nn::WeightMap weights = LanceWeights::select(
        LanceWeights::load(modelFile()),
        {"embed_tokens.", "latent_pos_embed.", "time_embedder.", "vae_in_proj.", "llm2vae."});
    const auto tokens = weights.find("embed_tokens.weight");
    const auto positions = weights.find("latent_pos_embed.pos_embed");
    if (tokens == weights.end() || positions == weights.end())
        throw LanceError::badWeights("model.safetensors lacks the token or latent-position table");
    // The rank is tested before shape(0) is read. A table without rows is refused too, since both
    // row counts become module sizes next.
    if (tokens->second.ndim() < 1 || positions->second.ndim() < 1 || tokens->second.shape(0) < 1 ||
        positions->second.shape(0) < 1)
        throw LanceError::badWeights("model.safetensors lacks the token or latent-position table");
    // The vocabulary size and the position count come from the stored tables, not from
    // config.json, so the modules have the row counts that the weights bring.
    auto heads = std::make_shared<LanceHeads>(config_, tokens->second.shape(0), positions->second.shape(0));
    LanceWeights::apply(weights, *heads);
    heads->evalParameters();
    return heads;
}

nn::WeightMap LanceLoader::towerWeights(LanceExpert expert, LanceRange layers) const {
    const nn::WeightMap all = LanceWeights::load(modelFile());
    nn::WeightMap out;
    for (const auto& [fileKey, value] : all) {
        const bool generationKey = fileKey.find(kGenerationMark) != std::string::npos;
        // Marked keys pass only for the generation expert and unmarked keys only for the
        // understanding expert, so the renamed keys of one cannot overwrite the other's.
        if (generationKey != (expert == LanceExpert::generation)) continue;
        std::string key = generationKey ? withoutGenerationMark(fileKey) : fileKey;
        if (key == "norm.weight") {
            out.insert_or_assign(std::move(key), value);
            continue;
        }
        constexpr std::string_view layersPrefix = "layers.";
        if (!lanceHasPrefix(key, layersPrefix)) continue;
        const std::string_view rest = std::string_view(key).substr(layersPrefix.size());
        const auto number = lanceDecimalNumber(rest.substr(0, rest.find('.')));
        // The range is half-open: {7, 8} keeps layer 7 alone. The final norm was taken above
        // whatever the range is.
        if (!number || *number < layers.lowerBound || *number >= layers.upperBound) continue;
        out.insert_or_assign(std::move(key), value);
    }
    return out;
}

std::optional<LanceLinearQuantization> LanceLoader::quantizationFor(std::string_view path, LanceExpert expert,
                                                                    int layerCount) const {
    switch (quantization_) {
        case LanceQuantization::bf16:
            return std::nullopt;
        case LanceQuantization::int8:
            return LanceLinearQuantization{64, 8, "affine"};
        case LanceQuantization::mixed4:
            break;
    }
    // From here on the choice is mixed4. For this expert the path plays no part: attention and MLP
    // layers alike get 4 bits.
    if (expert == LanceExpert::understanding) return LanceLinearQuantization{64, 4, "affine"};
    // The generation tower keeps its attention and its first and last two MLPs as stored.
    const std::vector<std::string_view> parts = lanceKeyPathParts(path);
    if (parts.size() < 3 || parts[0] != "layers" || parts[2] != "mlp") return std::nullopt;
    const auto n = lanceDecimalNumber(parts[1]);
    // With 36 layers, the MLPs of layers 2 to 33 get 4 bits, while 0, 1, 34 and 35 stay as stored.
    // With four layers or fewer none is quantized.
    if (!n || *n < 2 || *n >= static_cast<long long>(layerCount) - 2) return std::nullopt;
    return LanceLinearQuantization{64, 4, "affine"};
}

void LanceLoader::quantizeLayer(LanceLayer& layer, const std::string& prefix, LanceExpert expert) const {
    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const auto& [path, module] : layer.leafModules()) {
        const auto* linear = dynamic_cast<const nn::Linear*>(module.get());
        if (linear == nullptr) continue;
        // The rule expects a full tower path, while the leaves are named relative to the layer:
        // "mlp.up_proj" under "layers.7." becomes "layers.7.mlp.up_proj". Without the prefix,
        // mixed4 would leave every generation layer unquantized.
        const auto choice = quantizationFor(prefix + path, expert, config_.layerCount);
        if (!choice) continue;
        replacements.emplace_back(path, nn::QuantizedLinear::fromLinear(*linear, choice->groupSize, choice->bits));
    }
    if (!replacements.empty()) layer.updateModules(replacements);
}

void LanceLoader::quantizeLayers(LanceTower& tower, LanceExpert expert) const {
    for (int i = 0; i < tower.layerCount(); ++i) {
        LanceLayer& layer = *tower.layerPointer(i);
        quantizeLayer(layer, "layers." + std::to_string(i) + ".", expert);
        // mlx computes lazily, so evaluating here finishes one layer before the next is begun.
        // Left to the end, the work of all layers would be pending together and memory use would
        // peak higher.
        layer.evalParameters();
        mx::clear_cache();
    }
    tower.norm->evalParameters();
}

std::shared_ptr<LanceTower> LanceLoader::loadTower(LanceExpert expert) const {
    auto tower = std::make_shared<LanceTower>(config_);
    // The weights have to be in place before quantizing, because fromLinear builds each
    // replacement from the linear layer's current contents.
    LanceWeights::apply(towerWeights(expert, {0, config_.layerCount}), *tower);
    quantizeLayers(*tower, expert);
    return tower;
}

std::shared_ptr<LanceLayer> LanceLoader::loadLayer(LanceExpert expert, int index) const {
    auto layer = std::make_shared<LanceLayer>(config_);
    const std::string prefix = "layers." + std::to_string(index) + ".";
    // The layer stands alone here, so its keys lose the tower prefix. The same prefix goes to
    // quantizeLayer, which needs it to rebuild the tower path for the mixed4 rule.
    LanceWeights::apply(LanceWeights::strip(towerWeights(expert, {index, index + 1}), prefix), *layer);
    quantizeLayer(*layer, prefix, expert);
    layer->evalParameters();
    return layer;
}

}  // namespace moravel::lance
