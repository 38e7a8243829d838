#pragma once

#include "nn/module.h"

namespace moravel::nn {

// y = x·Wᵀ + b with the weight [out, in] and an optional bias [out].
class Linear : public UnaryLayer {
public:
    Linear(int inputDims, int outputDims, bool bias = true);

    std::string typeName() const override { return "Linear"; }
    mx::array operator()(const mx::array& x) const override;

    const mx::array& weight() const { return *weight_; }
    // The bias, when the layer has one.
    std::optional<mx::array> bias() const;
    int inputDims() const { return weight().shape(1); }
    int outputDims() const { return weight().shape(0); }

private:
    Param weight_;
    std::optional<Param> bias_;
};

}  // namespace moravel::nn
