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

// The packed parameters shared by the quantized layers: "weight" (packed words), "scales" and,
// when present, "biases" (the offsets).
template <class Base>
class PackedLayer : public Base {
public:
    int groupSize() const { return groupSize_; }
    int bits() const { return bits_; }
    PackedWeights packed() const {
        return {*weight_, *scales_, offsets_ ? std::optional<mx::array>(**offsets_) : std::nullopt};
    }

protected:
    PackedLayer(PackedWeights packed, int groupSize, int bits, const std::string& layer)
        : groupSize_(groupSize),
          bits_(bits),
          weight_((checkPackedWeights(packed, groupSize, bits, layer),
                   this->addParameter("weight", std::move(packed.weight)))),
          scales_(this->addParameter("scales", std::move(packed.scales))) {
        if (packed.offsets) offsets_ = this->addParameter("biases", std::move(*packed.offsets));
    }
    // Packed rows ([rows, words]) → their input count.
    int unpackedColumns() const { return (*weight_).shape(1) * 32 / bits_; }
    // mlx's affine kernels take an offset array; a layer stored without offsets uses zeros.
    mx::array offsetsOrZero() const {
        return offsets_ ? **offsets_ : mx::zeros((*scales_).shape(), (*scales_).dtype());
    }

    int groupSize_;
    int bits_;
    Param weight_;
    Param scales_;
    std::optional<Param> offsets_;
};

// A linear layer that computes from packed weights without expanding them; "bias" when present.
class QuantizedLinear : public PackedLayer<UnaryLayer> {
public:
    QuantizedLinear(PackedWeights packed, std::optional<mx::array> bias, int groupSize, int bits);
    // Quantizes a float linear layer's weight; its bias is kept as it is.
    static std::shared_ptr<QuantizedLinear> fromLinear(const Linear& linear, int groupSize, int bits);

    std::string typeName() const override { return "QuantizedLinear"; }
    mx::array operator()(const mx::array& x) const override;

    int inputDims() const { return unpackedColumns(); }
    int outputDims() const { return (*weight_).shape(0); }

private:
    std::optional<Param> bias_;
};

// An embedding table kept packed; rows are expanded only when looked up.
class QuantizedEmbedding : public PackedLayer<EmbeddingLayer> {
public:
    QuantizedEmbedding(PackedWeights packed, int groupSize, int bits);
    static std::shared_ptr<QuantizedEmbedding> fromEmbedding(const Embedding& embedding, int groupSize,
                                                             int bits);

    std::string typeName() const override { return "QuantizedEmbedding"; }
    mx::array operator()(const mx::array& ids) const override;
    mx::array asLinear(const mx::array& x) const override;

    int count() const { return (*weight_).shape(0); }
    int dims() const { return unpackedColumns(); }
};

}  // namespace moravel::nn
