/*
 * Builds the shared normalisation and gated feed-forward layers and the faster forms of grouped
 * convolution and linear attention. GLUMBConv expands the channels, sends them through
 * groupedConv, gates one half with the other and projects back, handing its input to AffineRMSNorm
 * as the residual when it has a norm. groupedConv looks at the layer's real type and options and
 * calls the layer itself whenever a special form does not apply.
 */
#include "sana/sana_layers.h"

#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "nn/float32_product.h"
#include "nn/linear.h"
#include "runtime/cancellation.h"
#include "sana/depthwise_conv.h"
#include "sana/norm_kernels.h"

namespace moravel::sana {

// Weight one and bias zero make a fresh layer a plain RMS normalisation until weights are loaded.
AffineRMSNorm::AffineRMSNorm(int dims, bool bias, float eps)
    : weight_(addParameter("weight", mx::ones({dims}))), eps_(eps) {
    if (bias) bias_ = addParameter("bias", mx::zeros({dims}));
}

mx::array AffineRMSNorm::apply(const mx::array& x, const std::optional<mx::array>& residual,
                               bool relu) const {
    return affineRmsNorm(x, *weight_, bias_ ? std::optional(**bias_) : std::nullopt, eps_, residual, relu);
}

// The expansion is 2 * hidden wide because half of it serves as the gate. The pointwise steps are
// Linear layers, which act on the last axis, where these maps keep their channels.
GLUMBConv::GLUMBConv(int channels, int hidden, bool norm, bool residual)
    : convInverted_(
          addChild<nn::UnaryLayer>("conv_inverted", std::make_shared<nn::Linear>(channels, 2 * hidden))),
      convDepth_(addChild<nn::UnaryLayer>(
          "conv_depth",
          std::make_shared<nn::Conv2d>(2 * hidden, 2 * hidden, 3,
                                       nn::Conv2d::Options{.padding = {1, 1}, .groups = 2 * hidden}))),
      convPoint_(
          addChild<nn::UnaryLayer>("conv_point", std::make_shared<nn::Linear>(hidden, channels, false))),
      residual_(residual) {
    if (norm) norm_ = addChild("norm", std::make_shared<AffineRMSNorm>(channels, true, 1e-5f));
}

mx::array GLUMBConv::operator()(const mx::array& x) const {
    mx::array y = convInverted_(x);
    y = groupedConv(*convDepth_, nn::silu(y));
    // With hidden = 4 the 8 channels split into 4 of content and 4 of gate, and the product has
    // the 4 that convPoint_ expects.
    const auto halves = mx::split(y, 2, -1);
    y = convPoint_(mx::multiply(halves[0], nn::silu(halves[1])));
    // The norm takes the residual itself, so both can be done in one pass over the values.
    if (norm_) return (**norm_).apply(y, residual_ ? std::optional(x) : std::nullopt, false);
    return residual_ ? mx::add(y, x) : y;
}

mx::array groupedConv(const nn::UnaryLayer& layer, const mx::array& x) {
    const auto* conv = dynamic_cast<const nn::Conv2d*>(&layer);
    if (!conv || x.ndim() != 4 || conv->options().groups == 1) return layer(x);
    const auto& o = conv->options();
    const mx::array& w = conv->weight();
    const int k = w.shape(1), groups = o.groups;
    // Weights are laid out [outputs, rows, columns, inputs per group]. Padding of k / 2 on an odd
    // kernel keeps the picture size: k = 3 needs padding 1. The forms below rely on that and on
    // stride and dilation 1.
    if (k % 2 == 0 || w.shape(2) != k || o.stride != std::pair{1, 1} || o.dilation != std::pair{1, 1} ||
        o.padding != std::pair{k / 2, k / 2})
        return layer(x);
    const mx::array* bias = conv->parameter("bias");
    std::vector<mx::array> operands{x, w};
    if (bias) operands.push_back(*bias);
    // The type that the ordinary convolution would promote to, bias included.
    mx::Dtype type = mx::promote_types(x.dtype(), w.dtype());
    if (bias) type = mx::promote_types(type, bias->dtype());
    const int channels = x.shape(3), outputs = w.shape(0);
    if (groups == channels && outputs == channels)
        return nn::productInFloat32(type, operands, [&](const std::vector<mx::array>& a) {
            // depthwiseConv can decline by returning nothing; the layer then runs on the original
            // x.
            if (auto y = depthwiseConv(a[0], a[1], bias ? std::optional(a[2]) : std::nullopt)) return *y;
            return layer(x);
        });
    if (k != 1) return layer(x);
    return nn::productInFloat32(type, operands, [&](const std::vector<mx::array>& a) {
        // With 32 channels, 32 outputs and 4 groups, rows is [4, cells, 8] and taps [4, 8, 8], so
        // one batched product covers all groups. Moving the group axis back next to the channels
        // before the reshape restores the output channel order.
        const int inputs = channels / groups, perGroup = outputs / groups;
        const mx::array rows = mx::transpose(mx::reshape(a[0], {-1, groups, inputs}), {1, 0, 2});
        const mx::array taps = mx::transpose(mx::reshape(a[1], {groups, perGroup, inputs}), {0, 2, 1});
        mx::array y = mx::reshape(mx::transpose(mx::matmul(rows, taps), {1, 0, 2}),
                                  {x.shape(0), x.shape(1), x.shape(2), outputs});
        if (bias) y = mx::add(y, a[2]);
        return y;
    });
}

mx::array reluLinearAttention(const mx::array& q, const mx::array& k, const mx::array& v) {
    // Converted before any sum, as float16 sums over many tokens could overflow and 1e-15 would
    // round to zero there.
    const mx::array rq = mx::maximum(mx::astype(q, mx::float32), mx::array(0.0f));
    const mx::array rk = mx::maximum(mx::astype(k, mx::float32), mx::array(0.0f));
    const mx::array fv = mx::astype(v, mx::float32);
    const std::vector<int> swapLast{0, 1, 3, 2};
    // Multiplying keys by values first gives d × d per head: with N = 1024 and d = 32 that is 32 ×
    // 32 in place of 1024 × 1024 scores.
    const mx::array kv = mx::matmul(mx::transpose(rk, swapLast), fv);
    const mx::array numerator = mx::matmul(rq, kv);
    const mx::array ksum = mx::sum(rk, 2, true);
    const mx::array denominator = mx::matmul(rq, mx::transpose(ksum, swapLast));
    // A query with no positive entry has zero numerator and denominator; the small constant turns
    // that into 0 instead of NaN.
    return mx::divide(numerator, mx::add(denominator, mx::array(1e-15f)));
}

void pollCancellation(const std::function<bool()>& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

}  // namespace moravel::sana
