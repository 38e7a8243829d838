/*
 * Loads a component's arrays in one floating-point type and puts them into a module, quantizing
 * layers where scales are present. The map from loadComponentWeights is meant for
 * applyQuantization, which works in two phases: it first builds and checks all the replacement
 * layers, then swaps them in and fills the module. An error in the first phase leaves the module
 * untouched, and one while filling swaps the old layers back.
 */
#include "sana/sana_pack.h"

#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/quantized.h"

namespace moravel::sana::SanaPack {
namespace {

// Reports the logical size beside the packed one, as they differ: [8, 64] at 4 bits is stored as
// [8, 8], each 32-bit word holding 8 values.
nn::UpdateError packedShapeError(const std::string& path, const mx::array& packed, int rows, int columns,
                                 int bits) {
    return nn::UpdateError(nn::UpdateError::Kind::shapeMismatch, path + ".weight",
                           "packed weight '" + path + ".weight' " + nn::shapeText(packed.shape()) +
                               " does not hold [" + std::to_string(rows) + ", " + std::to_string(columns) +
                               "] at " + std::to_string(bits) + " bits");
}

}  // namespace

nn::WeightMap loadComponentWeights(const std::filesystem::path& root, const std::string& relativePath,
                                   mx::Dtype dtype) {
    const auto path = root / relativePath;
    std::error_code error;
    // With the error code, a path that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    if (!std::filesystem::is_regular_file(path, error)) throw SanaPackError::missingFile(relativePath);
    nn::WeightMap weights = mx::load_safetensors(path.string(), mx::Device::cpu).first;
    // Float32 scales become float16 for a float16 component, while packed uint32 weights pass
    // unchanged; casting those would destroy their bit fields. mlx is lazy, so this only records
    // the conversion.
    for (auto& [key, value] : weights)
        if (mx::issubdtype(value.dtype(), mx::inexact) && value.dtype() != dtype)
            value = mx::astype(value, dtype);
    return weights;
}

void applyQuantization(const nn::WeightMap& weights, nn::Module& module, int groupSize, int bits) {
    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const auto& [path, layer] : module.leafModules()) {
        const auto weight = weights.find(path + ".weight");
        const auto scales = weights.find(path + ".scales");
        // A layer without scales stays as it is and gets its plain weight in the update below.
        if (weight == weights.end() || scales == weights.end()) continue;
        // The plural ".biases" holds the offsets of the quantization groups; the layer's own
        // additive vector is ".bias".
        const auto offsets = weights.find(path + ".biases");
        // Copying an mx::array shares its data, so weight->second is still usable for the error
        // text after packed has been moved away.
        nn::PackedWeights packed{weight->second, scales->second,
                                 offsets == weights.end() ? std::nullopt : std::optional(offsets->second)};
        const auto* linear = dynamic_cast<const nn::Linear*>(layer.get());
        const auto* embedding = dynamic_cast<const nn::Embedding*>(layer.get());
        if (!linear && !embedding)
            throw SanaPackError::unexpected(path + " has scales but is not Linear or Embedding");
        try {
            if (linear) {
                auto q =
                    std::make_shared<nn::QuantizedLinear>(std::move(packed), linear->bias(), groupSize, bits);
                // The update below compares the new layer with its own arrays; the logical shape is
                // checked here, or a short file would fail deep inside the first product.
                if (q->outputDims() != linear->outputDims() || q->inputDims() != linear->inputDims())
                    throw packedShapeError(path, weight->second, linear->outputDims(), linear->inputDims(),
                                           bits);
                replacements.emplace_back(path, std::move(q));
            } else {
                const mx::Shape& table = embedding->weight().shape();
                auto q = std::make_shared<nn::QuantizedEmbedding>(std::move(packed), groupSize, bits);
                if (q->count() != table[0] || q->dims() != table[1])
                    throw packedShapeError(path, weight->second, table[0], table[1], bits);
                replacements.emplace_back(path, std::move(q));
            }
        } catch (const std::invalid_argument& e) {
            throw SanaPackError::unexpected(path + ": " + e.what());
        }
    }
    // A refused update puts the replaced layers back: the module is then as it was.
    std::vector<std::pair<std::string, nn::ModulePtr>> previous;
    // Collected before the swap, since afterwards the same paths lead to the replacements.
    for (const auto& [path, replacement] : replacements) previous.emplace_back(path, module.module(path));
    module.updateModules(replacements);
    try {
        // Runs after the swap because ".scales" and ".biases" keys match parameters only once the
        // quantized layers are in place.
        module.update(weights);
    } catch (...) {
        module.updateModules(previous);
        throw;
    }
    // Runs the pending reads and conversions now, so their cost and errors appear here and not in
    // the first use of the module.
    module.evalParameters();
}

}  // namespace moravel::sana::SanaPack
