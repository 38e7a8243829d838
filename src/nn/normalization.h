#pragma once

#include "nn/module.h"

namespace moravel::nn {

// x / √(mean(x²) + eps) × weight over the last axis.
class RMSNorm : public UnaryLayer {
public:
    explicit RMSNorm(int dims, float eps = 1e-5f);

    std::string typeName() const override { return "RMSNorm"; }
    mx::array operator()(const mx::array& x) const override;

    const mx::array& weight() const { return *weight_; }
    float eps() const { return eps_; }

private:
    float eps_;
    Param weight_;
};

// (x − mean) / √(var + eps) over the last axis, then × weight + bias when affine.
class LayerNorm : public UnaryLayer {
public:
    explicit LayerNorm(int dims, float eps = 1e-5f, bool affine = true, bool bias = true);

    std::string typeName() const override { return "LayerNorm"; }
    mx::array operator()(const mx::array& x) const override;

    float eps() const { return eps_; }

private:
    float eps_;
    std::optional<Param> weight_;
    std::optional<Param> bias_;
};

// Group normalisation of channels-last input [batch, ..., dims] with PyTorch's grouping: group
// g holds the consecutive channels g·dims/groups ..., and its statistics run over those
// channels at every position. Statistics are taken in 32-bit float.
class GroupNorm : public UnaryLayer {
public:
    GroupNorm(int groups, int dims, float eps = 1e-5f, bool affine = true);

    std::string typeName() const override { return "GroupNorm"; }
    mx::array operator()(const mx::array& x) const override;
    // The normalisation followed by SiLU (v·sigmoid(v)), in one pass over the values where it can.
    mx::array withSilu(const mx::array& x) const;

    int groups() const { return groups_; }
    float eps() const { return eps_; }

private:
    int groups_;
    int dims_;
    float eps_;
    std::optional<Param> weight_;
    std::optional<Param> bias_;
};

// Group normalisation of a float [B, ..., C] array over its positions and each group's channels,
// then the affine weight and bias and, with `silu`, SiLU, as one operation on the CPU; nothing for
// other types or devices.
std::optional<mx::array> groupNormKernel(const mx::array& x, const std::optional<mx::array>& weight,
                                         const std::optional<mx::array>& bias, int groups, float eps,
                                         bool silu);

// The running statistics of a batch normalisation, kept to define a normalised space; it is
// not applied as a layer. Keys "running_mean" (zeros) and "running_var" (ones).
class BatchNorm : public Module {
public:
    explicit BatchNorm(int features, float eps = 1e-5f, float momentum = 0.1f);

    std::string typeName() const override { return "BatchNorm"; }

    const mx::array& runningMean() const { return *mean_; }
    const mx::array& runningVar() const { return *var_; }
    float eps() const { return eps_; }
    float momentum() const { return momentum_; }

private:
    float eps_;
    float momentum_;
    Param mean_;
    Param var_;
};

}  // namespace moravel::nn
