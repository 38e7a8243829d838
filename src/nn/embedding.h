#pragma once

#include "nn/module.h"

namespace moravel::nn {

// A table of vectors looked up by integer id; the quantized kind takes the same slots.
class EmbeddingLayer : public UnaryLayer {
public:
    // ids of any shape → [..., dims].
    mx::array operator()(const mx::array& ids) const override = 0;
    // x·tableᵀ: the table used as the output projection of tied weights.
    virtual mx::array asLinear(const mx::array& x) const = 0;
};

class Embedding : public EmbeddingLayer {
public:
    Embedding(int count, int dims);

    std::string typeName() const override { return "Embedding"; }
    mx::array operator()(const mx::array& ids) const override;
    mx::array asLinear(const mx::array& x) const override;

    const mx::array& weight() const { return *weight_; }

private:
    Param weight_;
};

}  // namespace moravel::nn
