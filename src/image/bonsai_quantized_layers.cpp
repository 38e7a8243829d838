/*
 * Swaps the leaf layers of a module tree for quantized ones wherever the weight table holds packed
 * arrays for them. It works in two passes: the loop builds all replacements, then a single call
 * puts them into the tree.
 */
#include "image/bonsai_quantized_layers.h"

#include "image/bonsai_pipeline_error.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/quantized.h"

namespace moravel::image {

void quantizedLayer(nn::Module& tree, const nn::WeightMap& table, int groupSize, int bits) {
    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const auto& [path, layer] : tree.leafModules()) {
        const auto weight = table.find(path + ".weight");
        const auto scales = table.find(path + ".scales");
        // Both arrays are required: a layer with a weight but no scales is an ordinary one and
        // stays as it is.
        if (weight == table.end() || scales == table.end()) continue;
        const auto offsets = table.find(path + ".biases");
        nn::PackedWeights packed{weight->second, scales->second,
                                 offsets == table.end() ? std::nullopt : std::optional(offsets->second)};
        // The bias comes from the existing layer, not from the table; only the linear form takes
        // one.
        if (const auto* linear = dynamic_cast<const nn::Linear*>(layer.get()))
            replacements.emplace_back(path, std::make_shared<nn::QuantizedLinear>(
                                                std::move(packed), linear->bias(), groupSize, bits));
        else if (dynamic_cast<const nn::Embedding*>(layer.get()))
            replacements.emplace_back(
                path, std::make_shared<nn::QuantizedEmbedding>(std::move(packed), groupSize, bits));
        else
            throw BonsaiPipelineError::unexpectedQuantization(path + " is not a linear or embedding layer");
    }
    tree.updateModules(replacements);
}

}  // namespace moravel::image
