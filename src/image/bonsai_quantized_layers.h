#pragma once

#include "nn/module.h"

namespace moravel::image {

// Replaces, in one update of modules by key path, every leaf layer P of the tree for which the
// table holds P + ".weight" and P + ".scales" with its affine-quantized form made from the
// table's packed arrays (offsets P + ".biases" when present; a linear layer keeps its own bias).
// Packed weights on a layer that is neither linear nor embedding throw
// BonsaiPipelineError::unexpectedQuantization before anything is replaced. The parameter update
// that follows fills the new layers from the same table.
void quantizedLayer(nn::Module& tree, const nn::WeightMap& table, int groupSize, int bits);

}  // namespace moravel::image
