#pragma once

#include <functional>
#include <optional>

#include "nn/module.h"

// Layers shared by the SANA transformer and the DC-AE decoder.
namespace moravel::sana {

namespace mx = mlx::core;

// x / √(mean(x²) + eps) × weight over the last axis, plus an optional bias.
class AffineRMSNorm : public nn::Module {
public:
    AffineRMSNorm(int dims, bool bias, float eps);
    std::string typeName() const override { return "AffineRMSNorm"; }
    mx::array operator()(const mx::array& x) const { return apply(x, std::nullopt, false); }
    // residual + norm(x), then max(·, 0) when `relu`, in one pass where it can.
    mx::array apply(const mx::array& x, const std::optional<mx::array>& residual, bool relu) const;

private:
    nn::Param weight_;
    std::optional<nn::Param> bias_;
    float eps_;
};

// The gated convolutional feed-forward on channels-last maps [B, rows, columns, C]: a pointwise
// expansion to 2F, a 3×3 depthwise convolution, a SiLU gate down to F and a pointwise projection
// back to C, then an optional norm and residual.
class GLUMBConv : public nn::Module {
public:
    GLUMBConv(int channels, int hidden, bool norm, bool residual);
    std::string typeName() const override { return "GLUMBConv"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> convInverted_, convDepth_, convPoint_;
    std::optional<nn::Child<AffineRMSNorm>> norm_;
    bool residual_;
};

// A grouped convolution with odd square kernels, stride 1 and "same" padding, off mlx's
// single-threaded scalar loop: depthwise ones as one multi-threaded operation, pointwise ones as
// one product per group; any other layer is one ordinary call.
mx::array groupedConv(const nn::UnaryLayer& layer, const mx::array& x);

// ReLU-kernel linear attention in float32 over q, k, v [B, heads, N, d]:
// relu(q)·(relu(k)ᵀ·v) ÷ (relu(q)·Σ relu(k) + 1e-15), never forming the N × N scores.
mx::array reluLinearAttention(const mx::array& q, const mx::array& k, const mx::array& v);

// Throws runtime::CancellationError when the callback is given and returns true.
void pollCancellation(const std::function<bool()>& isCancelled);

}  // namespace moravel::sana
