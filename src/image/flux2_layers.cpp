/*
 * Computes the attention, modulation, normalization and feed-forward steps of the Flux2
 * transformer. Both attention classes project tokens, split them into heads, normalize and rotate
 * queries and keys, and hand them to attend, which swaps to head-major order around
 * fusedAttention. The Qwen3 text encoder calls fusedAttention directly with head-major arrays.
 * Constructors register placeholder linears under fixed child names, and weights must be filled in
 * by those paths before a call gives a meaningful result.
 */
#include "image/flux2_layers.h"

#include <mlx/fast.h>

#include <cmath>
#include <stdexcept>

#include "nn/activation_kernels.h"
#include "nn/float32_product.h"

namespace moravel::image {
namespace {

// Throws when the division would leave a remainder, since splitHeads could not then produce heads
// of headDim. Width 3072 with head size 128 gives 24 heads.
int headsOf(int dim, int headDim, const char* layer) {
    if (dim <= 0 || headDim <= 0 || dim % headDim != 0)
        throw std::invalid_argument(std::string(layer) + ": width " + std::to_string(dim) +
                                    " is not a multiple of the head size " + std::to_string(headDim));
    return dim / headDim;
}

// [B, S, H·d] → [B, S, H, d].
mx::array splitHeads(const mx::array& x, int heads) {
    return mx::reshape(x, {x.shape(0), x.shape(1), heads, -1});
}

// Token-major heads [B, S, H, d] through fused attention and back to [B, S, H·d] in the
// queries' type.
mx::array attend(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                 const AttentionMask& mask) {
    // Swapping axes 1 and 2 is its own inverse, so the same permutation serves on the way in and
    // on the way back.
    const std::vector<int> swap{0, 2, 1, 3};
    mx::array o =
        fusedAttention(mx::transpose(q, swap), mx::transpose(k, swap), mx::transpose(v, swap), scale, mask);
    o = mx::transpose(o, swap);
    o = mx::reshape(o, {o.shape(0), o.shape(1), -1});
    if (o.dtype() != q.dtype()) o = mx::astype(o, q.dtype());
    return o;
}

}  // namespace

mx::array fusedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         const AttentionMask& mask) {
    switch (mask.kind) {
        case AttentionMask::Kind::none:
            // The hand-composed form needs the CPU, float32 operands and equal head counts. With
            // grouped heads, such as 32 for queries and 8 for keys, the batch axes of matmul would
            // not broadcast, so those go to mlx's own call. The callback reads its operands from
            // a, in the order of the list.
            return nn::productInFloat32(q.dtype(), {q, k, v}, [&](const std::vector<mx::array>& a) {
                // On the CPU mlx composes the same products around its one-threaded softmax.
                if (mx::default_device().type == mx::Device::cpu && a[0].dtype() == mx::float32 &&
                    a[0].shape(1) == a[1].shape(1)) {
                    // Scaling the queries first is the same as scaling the scores. The scores are
                    // [B, H, queries, keys], so the softmax over the last axis weighs the keys of
                    // each query.
                    const mx::array scores =
                        mx::matmul(mx::multiply(a[0], mx::array(scale)), mx::transpose(a[1], {0, 1, 3, 2}));
                    return mx::matmul(nn::softmaxLastAxis(scores), a[2]);
                }
                return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale);
            });
        case AttentionMask::Kind::causal:
            return nn::productInFloat32(q.dtype(), {q, k, v}, [&](const std::vector<mx::array>& a) {
                return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale, "causal");
            });
        case AttentionMask::Kind::array:
            // kind and mask are separate fields that can disagree, and dereferencing an empty
            // optional is undefined, so this test must come before the operand list is built.
            if (!mask.mask) throw std::invalid_argument("fusedAttention: an array mask without its array");
            // The mask travels as the fourth operand and is read back as a[3].
            return nn::productInFloat32(
                q.dtype(), {q, k, v, *mask.mask}, [&](const std::vector<mx::array>& a) {
                    return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale, "array", a[3]);
                });
    }
    // Each named kind returns or throws above, so this is reached only by a value outside the
    // enumeration.
    throw std::logic_error("fusedAttention: unknown mask kind");
}

mx::array Flux2SwiGLU::operator()(const mx::array& x) const {
    return nn::swigluLastAxis(x);
}

mx::array Flux2LayerNorm::operator()(const mx::array& x) const {
    return mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps_);
}

mx::array modulate(const mx::array& x, const mx::array& shift, const mx::array& scale) {
    // The 1 is created in the type of scale because a float32 constant would promote
    // half-precision inputs. Zero scale and zero shift leave x unchanged.
    return mx::add(mx::multiply(mx::add(mx::array(1.0f, scale.dtype()), scale), x), shift);
}

// headsOf runs before the children are registered, so a bad width throws early. toOut_ must stay
// declared before toOut0_, which is appended to that list as its first entry. The score scale is
// 1/√headDim, or 0.125 for heads of 64.
Flux2Attention::Flux2Attention(int dim, int headDim, float eps, bool addedProjections)
    : headDim_(headDim),
      innerDim_(dim),
      heads_(headsOf(dim, headDim, "Flux2Attention")),
      scale_(std::pow(static_cast<float>(headDim), -0.5f)),
      toQ_(addChild<nn::UnaryLayer>("to_q", makePlaceholderLinear(dim, dim, false))),
      toK_(addChild<nn::UnaryLayer>("to_k", makePlaceholderLinear(dim, dim, false))),
      toV_(addChild<nn::UnaryLayer>("to_v", makePlaceholderLinear(dim, dim, false))),
      normQ_(addChild("norm_q", std::make_shared<nn::RMSNorm>(headDim, eps))),
      normK_(addChild("norm_k", std::make_shared<nn::RMSNorm>(headDim, eps))),
      toOut_(addChild("to_out", std::make_shared<nn::ModuleList>())),
      toOut0_(toOut_->append<nn::UnaryLayer>(makePlaceholderLinear(dim, dim, false))) {
    // The prompt-side members are created all together or not at all, so testing added_ is enough
    // before using any of them.
    if (addedProjections)
        added_ = Added{addChild("norm_added_q", std::make_shared<nn::RMSNorm>(headDim, eps)),
                       addChild("norm_added_k", std::make_shared<nn::RMSNorm>(headDim, eps)),
                       addChild<nn::UnaryLayer>("add_q_proj", makePlaceholderLinear(dim, dim, false)),
                       addChild<nn::UnaryLayer>("add_k_proj", makePlaceholderLinear(dim, dim, false)),
                       addChild<nn::UnaryLayer>("add_v_proj", makePlaceholderLinear(dim, dim, false)),
                       addChild<nn::UnaryLayer>("to_add_out", makePlaceholderLinear(dim, dim, false))};
}

Flux2Attention::Output Flux2Attention::operator()(const mx::array& hidden,
                                                  const std::optional<mx::array>& context,
                                                  const AttentionMask& mask,
                                                  const std::optional<Rope>& rope) const {
    mx::array q = normQ_(splitHeads(toQ_(hidden), heads_));
    mx::array k = normK_(splitHeads(toK_(hidden), heads_));
    mx::array v = splitHeads(toV_(hidden), heads_);
    // Context without added projections is ignored, and the output's context is then empty.
    const bool joint = context && added_;
    int promptTokens = 0;
    if (joint) {
        promptTokens = context->shape(1);
        // The prompt goes first in q, k and v alike. The rope tables, the mask and the split at
        // the end all depend on this order.
        q = mx::concatenate({added_->normQ(splitHeads(added_->q(*context), heads_)), q}, 1);
        k = mx::concatenate({added_->normK(splitHeads(added_->k(*context), heads_)), k}, 1);
        v = mx::concatenate({splitHeads(added_->v(*context), heads_), v}, 1);
    }
    // Rotation follows the concatenation, so one table covers prompt and hidden tokens. Values
    // carry no position and stay as they are.
    if (rope) {
        q = applyRotary(q, rope->cos, rope->sin);
        k = applyRotary(k, rope->cos, rope->sin);
    }
    const mx::array o = attend(q, k, v, scale_, mask);
    if (!joint) return {toOut0_(o), std::nullopt};
    // The Shape argument gives split positions, where a plain integer would mean a number of equal
    // parts. With 512 prompt tokens out of 1536, parts[0] holds the first 512 and parts[1] the
    // other 1024.
    const auto parts = mx::split(o, mx::Shape{promptTokens}, 1);
    return {toOut0_(parts[1]), added_->out(parts[0])};
}

// For dim 3072 and mlpHiddenDim 9216 the fused projection is 3·3072 + 2·9216 = 27648 wide, and the
// output layer takes 3072 + 9216 = 12288.
Flux2ParallelSelfAttention::Flux2ParallelSelfAttention(int dim, int headDim, float mlpRatio, int mlpHiddenDim,
                                                       float eps)
    : headDim_(headDim),
      innerDim_(dim),
      heads_(headsOf(dim, headDim, "Flux2ParallelSelfAttention")),
      mlpRatio_(mlpRatio),
      mlpHiddenDim_(mlpHiddenDim),
      scale_(std::pow(static_cast<float>(headDim), -0.5f)),
      toQkvMlpProj_(addChild<nn::UnaryLayer>(
          "to_qkv_mlp_proj", makePlaceholderLinear(dim, 3 * dim + mlpMultFactor_ * mlpHiddenDim, false))),
      normQ_(addChild("norm_q", std::make_shared<nn::RMSNorm>(headDim, eps))),
      normK_(addChild("norm_k", std::make_shared<nn::RMSNorm>(headDim, eps))),
      toOut_(addChild<nn::UnaryLayer>("to_out", makePlaceholderLinear(dim + mlpHiddenDim, dim, false))) {}

mx::array Flux2ParallelSelfAttention::operator()(const mx::array& x, const AttentionMask& mask,
                                                 const std::optional<Rope>& rope) const {
    const mx::array p = toQkvMlpProj_(x);
    // The MLP branch takes every column after the three attention projections.
    const auto parts = mx::split(p, mx::Shape{3 * innerDim_}, -1);
    // Three equal parts of innerDim_ each, in the order query, key, value that the fused weight
    // fixes.
    const auto qkv = mx::split(parts[0], 3, -1);
    mx::array q = normQ_(splitHeads(qkv[0], heads_));
    mx::array k = normK_(splitHeads(qkv[1], heads_));
    const mx::array v = splitHeads(qkv[2], heads_);
    if (rope) {
        q = applyRotary(q, rope->cos, rope->sin);
        k = applyRotary(k, rope->cos, rope->sin);
    }
    const mx::array a = attend(q, k, v, scale_, mask);
    // The activation halves the MLP columns from 2·mlpHiddenDim to mlpHiddenDim, which gives the
    // width toOut_ expects. Attention columns must come first, as in the weight.
    return toOut_(mx::concatenate({a, mlpActFn_(parts[1])}, -1));
}

Flux2Modulation::Flux2Modulation(int dim, int modParamSets)
    : modParamSets_(modParamSets),
      linear_(addChild<nn::UnaryLayer>("linear", makePlaceholderLinear(dim, 3 * modParamSets * dim, false))) {
}

std::vector<ModulationParams> Flux2Modulation::operator()(const mx::array& temb) const {
    mx::array e = linear_(silu(temb));
    // The added token axis of size 1 lets one set of parameters broadcast over all tokens of a
    // batch row.
    if (e.ndim() == 2) e = mx::expand_dims(e, 1);
    const auto parts = mx::split(e, 3 * modParamSets_, -1);
    std::vector<ModulationParams> out;
    // Each set takes three consecutive parts as shift, scale, gate: with two sets, the second uses
    // parts 3, 4 and 5.
    for (int j = 0; j < modParamSets_; ++j) out.push_back({parts[3 * j], parts[3 * j + 1], parts[3 * j + 2]});
    return out;
}

Flux2AdaLayerNormContinuous::Flux2AdaLayerNormContinuous(int dim, float eps)
    : linear_(addChild<nn::UnaryLayer>("linear", makePlaceholderLinear(dim, 2 * dim, false))), norm_(eps) {}

mx::array Flux2AdaLayerNormContinuous::operator()(const mx::array& x, const mx::array& conditioning) const {
    const mx::array e = linear_(mx::astype(silu(conditioning), x.dtype()));
    // Scale comes first here, whereas Flux2Modulation puts shift first. Both halves have the same
    // shape, so swapping them would raise no error. Splitting axis 1 requires conditioning to be
    // [B, D].
    const auto parts = mx::split(e, 2, 1);
    const mx::array scale = mx::expand_dims(parts[0], 1);
    const mx::array shift = mx::expand_dims(parts[1], 1);
    return mx::add(mx::multiply(norm_(x), mx::add(mx::array(1.0f, scale.dtype()), scale)), shift);
}

// linear_in is twice hiddenDim wide because the gated activation multiplies one half by the other
// and returns hiddenDim columns for linear_out.
Flux2FeedForward::Flux2FeedForward(int dim, int hiddenDim)
    : linearIn_(addChild<nn::UnaryLayer>("linear_in", makePlaceholderLinear(dim, 2 * hiddenDim, false))),
      linearOut_(addChild<nn::UnaryLayer>("linear_out", makePlaceholderLinear(hiddenDim, dim, false))) {}

mx::array Flux2FeedForward::operator()(const mx::array& x) const {
    return linearOut_(activation_(linearIn_(x)));
}

}  // namespace moravel::image
