#pragma once

#include "nn/embedding.h"
#include "nn/linear.h"

namespace moravel::nn {

// The layout of affine-quantized weights: `bits`-bit values packed into uint32 words along the
// input axis ([rows, in × bits / 32]), one scale and optionally one offset per `groupSize` input
// values ([rows, in / groupSize]); a value is scale × q + offset. A missing offset is 0.
struct PackedWeights {
    mx::array weight;
    mx::array scales;
    std::optional<mx::array> offsets;
};

// Checks a packed triple against mlx's affine layout for the group size and bits; throws
// std::invalid_argument naming `layer` and what is wrong.
void checkPackedWeights(const PackedWeights& packed, int groupSize, int bits, const std::string& layer);

// A linear layer that computes from packed weights without expanding them. Keys: "weight"
// (packed words), "scales", "biases" (the offsets, when present) and "bias" (when present).
class QuantizedLinear : public UnaryLayer {
public:
    QuantizedLinear(PackedWeights packed, std::optional<mx::array> bias, int groupSize, int bits);
    // Quantizes a float linear layer's weight; its bias is kept as it is.
    static std::shared_ptr<QuantizedLinear> fromLinear(const Linear& linear, int groupSize, int bits);

    std::string typeName() const override { return "QuantizedLinear"; }
    mx::array operator()(const mx::array& x) const override;

    int groupSize() const { return groupSize_; }
    int bits() const { return bits_; }
    int inputDims() const { return (*weight_).shape(1) * 32 / bits_; }
    int outputDims() const { return (*weight_).shape(0); }
    PackedWeights packed() const;

private:
    int groupSize_;
    int bits_;
    Param weight_;
    Param scales_;
    std::optional<Param> offsets_;
    std::optional<Param> bias_;
};

// An embedding table kept packed; rows are expanded only when looked up.
class QuantizedEmbedding : public EmbeddingLayer {
public:
    QuantizedEmbedding(PackedWeights packed, int groupSize, int bits);
    static std::shared_ptr<QuantizedEmbedding> fromEmbedding(const Embedding& embedding, int groupSize,
                                                             int bits);

    std::string typeName() const override { return "QuantizedEmbedding"; }
    mx::array operator()(const mx::array& ids) const override;
    mx::array asLinear(const mx::array& x) const override;

    int groupSize() const { return groupSize_; }
    int bits() const { return bits_; }
    int count() const { return (*weight_).shape(0); }
    int dims() const { return (*weight_).shape(1) * 32 / bits_; }
    PackedWeights packed() const;

private:
    mx::array offsetsOrZero() const;

    int groupSize_;
    int bits_;
    Param weight_;
    Param scales_;
    std::optional<Param> offsets_;
};

}  // namespace moravel::nn
