/*
 * Runs transformer layers in two phases that share a key/value cache. prefillLayer takes a prefix
 * through one layer at a time, sending each segment through its own expert's weights while
 * attention spans the whole prefix, and appends that layer's keys and values to the state.
 * generationPass then runs new tokens through a tower, attending to those caches as well as to the
 * new tokens. Caches are matched to layers by position, so prefill has to go through the layers in
 * order from 0.
 */
#include "lance/lance_forward.h"

#include <mlx/fast.h>

#include <cmath>
#include <stdexcept>

#include "lance/lance_products.h"
#include "nn/activation_kernels.h"
#include "nn/float32_product.h"

namespace moravel::lance {
namespace {

// Entry i is 1 / theta^(2i/d), giving d/2 entries. With d = 8 and theta = 10000 they are 1, 0.1,
// 0.01 and 0.001.
mx::array lanceInverseFrequencies(const LanceConfig& config) {
    const int d = config.headDim();
    const mx::array exponents =
        mx::divide(mx::astype(mx::arange(0, d, 2, mx::int32), mx::float32), mx::array(static_cast<float>(d)));
    return mx::divide(mx::array(1.0f), mx::power(mx::array(config.ropeTheta), exponents));
}

// One over the square root of the head width: hidden size 1024 with 16 heads gives width 64 and
// scale 0.125.
float lanceAttentionScale(const LanceConfig& config) {
    return 1.0f / std::sqrt(static_cast<float>(config.hiddenSize / config.headCount));
}

// Tokens [lower, upper) of axis `axis`.
mx::array lanceTokens(const mx::array& x, int axis, const LanceRange& range) {
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start[axis] = range.lowerBound;
    stop[axis] = range.upperBound;
    return mx::slice(x, start, stop);
}

mx::array lanceJoin(const std::vector<mx::array>& parts, int axis) {
    return parts.size() == 1 ? parts.front() : mx::concatenate(parts, axis);
}

// The hidden states after attention: r = x + o_proj(a), then r + mlp(postNorm(r)).
mx::array lanceLayerRest(const LanceLayer& layer, const mx::array& x, const mx::array& attended) {
    const nn::UnaryLayer& o = *layer.attention->oProj;
    // A joint product, when there is one, replaces the call to o_proj and is cast to the type
    // lanceProductType gives; otherwise the layer runs as usual.
    const auto product = lanceJointProduct(attended, {&o});
    const mx::array r = mx::add(x, product ? mx::astype(*product, lanceProductType(attended.dtype(), o)) : o(attended));
    return mx::add(r, layer.mlp->forward((*layer.postNorm)(r)));
}

// [1, H, L, D] → [1, L, H·D].
mx::array lanceMergeHeads(const mx::array& a) {
    // The transpose puts the heads of one token side by side; reshaping without it would mix
    // values of different tokens.
    return mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, a.shape(2), a.shape(1) * a.shape(3)});
}

}  // namespace

LanceRope::LanceRope(const LanceConfig& config)
    : inverseFrequencies(lanceInverseFrequencies(config)), section(config.mropeSection) {
    // mlx is lazy; evaluating here computes the table once instead of leaving its graph to be
    // carried into later passes.
    mx::eval(inverseFrequencies);
}

// Takes positions of shape [3, L], one row per position axis, and returns two tables of shape [1,
// L, 2 × half]. The angles stay in float32 until the end because float16 cannot hold every integer
// above 2048.
std::pair<mx::array, mx::array> LanceRope::cosSin(const mx::array& positions, mx::Dtype dtype) const {
    const int half = inverseFrequencies.shape(0);
    const int length = positions.shape(1);
    const mx::array p = mx::astype(positions, mx::float32);
    const mx::array freqs = mx::multiply(mx::reshape(p, {3, length, 1}), mx::reshape(inverseFrequencies, {1, 1, half}));
    std::vector<mx::array> pieces;
    int offset = 0;
    // Each section takes its own columns from its own row. Sections 16, 24, 24 read columns 0-15
    // of row 0, 16-39 of row 1 and 40-63 of row 2, so they must add up to half.
    for (std::size_t i = 0; i < section.size(); ++i) {
        const int row = static_cast<int>(i);
        pieces.push_back(mx::reshape(mx::slice(freqs, {row, 0, offset}, {row + 1, length, offset + section[i]}),
                                     {length, section[i]}));
        offset += section[i];
    }
    const mx::array angles = mx::expand_dims(mx::concatenate(pieces, -1), 0);
    // Doubled because applyRope pairs element j with element j + half, and both need the same
    // angle.
    const mx::array both = mx::concatenate({angles, angles}, -1);
    return {mx::astype(mx::cos(both), dtype), mx::astype(mx::sin(both), dtype)};
}

namespace LanceForward {

// Turns each pair (a, b), half a width apart, into (a cos - b sin, b cos + a sin); at 90 degrees
// (1, 0) becomes (0, 1). The added axis lets one table serve all heads.
mx::array applyRope(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int d = x.shape(3), half = d / 2;
    const mx::array first = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), x.shape(2), half});
    const mx::array second = mx::slice(x, {0, 0, 0, half}, {x.shape(0), x.shape(1), x.shape(2), d});
    const mx::array rotated = mx::concatenate({mx::negative(second), first}, -1);
    return mx::add(mx::multiply(x, mx::expand_dims(cos, 1)), mx::multiply(rotated, mx::expand_dims(sin, 1)));
}

// The optional mask travels as a fourth operand, so inside the callback the operand count tells
// whether there is one.
mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    const std::optional<mx::array>& mask) {
    std::vector<mx::array> operands{q, k, v};
    if (mask) operands.push_back(*mask);
    return nn::productInFloat32(q.dtype(), operands, [&](const std::vector<mx::array>& a) {
        const int heads = a[0].shape(1), kvHeads = a[1].shape(1);
        if (mx::default_device().type != mx::Device::cpu || a[0].dtype() != mx::float32 || heads % kvHeads != 0) {
            if (a.size() > 3)
                return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale, "array", a[3]);
            return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale);
        }
        // On the CPU mlx's attention runs its softmax on one thread: the same products around the
        // threaded softmax, the query heads of one key head stacked into one product.
        const int group = heads / kvHeads, queries = a[0].shape(2), width = a[0].shape(3), keys = a[1].shape(2);
        // Neighbouring query heads share a key head: with 12 query and 2 key heads, heads 0-5 use
        // key head 0. Stacking 10 queries from each gives 60 rows per key head, without repeating
        // the keys.
        const mx::array stacked = mx::reshape(mx::multiply(a[0], mx::array(scale)), {1, kvHeads, group * queries, width});
        mx::array scores = mx::matmul(stacked, mx::swapaxes(a[1], -1, -2));
        if (a.size() > 3)
            scores = mx::reshape(mx::add(mx::reshape(scores, {1, kvHeads, group, queries, keys}), a[3]),
                                 {1, kvHeads, group * queries, keys});
        const mx::array out = mx::matmul(nn::softmaxLastAxis(scores), a[2]);
        return mx::reshape(out, {1, heads, queries, width});
    });
}

// Finds every segment's layer before computing anything, so a missing layer or bad segment throws
// with the state unchanged.
void prefillLayer(PrefillState& state, int layerIndex, const mx::array& positions, const mx::array& mask,
                  const std::vector<LanceSegment>& segments, const LanceConfig& config, const LanceRope& rope,
                  const LanceTower* generationTower, const LanceLayer* streamedLayer,
                  const LanceTower* understandingTower) {
    const int length = state.x.shape(1);
    std::vector<const LanceLayer*> layers;
    int next = 0;
    // Segments must be non-empty and adjoin from token 0: for length 10, [0, 4) and [4, 10) pass,
    // while [0, 4) and [5, 10) throw.
    for (const LanceSegment& s : segments) {
        if (s.range.lowerBound != next || s.range.upperBound <= s.range.lowerBound)
            throw std::invalid_argument("prefillLayer: the segments do not cover the prefix in order");
        next = s.range.upperBound;
        const LanceLayer* layer = nullptr;
        if (s.expert == LanceExpert::generation) {
            if (generationTower != nullptr && layerIndex < generationTower->layerCount())
                layer = &generationTower->layer(layerIndex);
        } else if (streamedLayer != nullptr) {
            // A streamed layer takes precedence over the understanding tower. Its index cannot be
            // checked here, so the caller must pass the one for layerIndex.
            layer = streamedLayer;
        } else if (understandingTower != nullptr && layerIndex < understandingTower->layerCount()) {
            layer = &understandingTower->layer(layerIndex);
        }
        if (layer == nullptr)
            throw std::invalid_argument("prefillLayer: no " + std::string(rawValue(s.expert)) + " layer " +
                                        std::to_string(layerIndex));
        layers.push_back(layer);
    }
    if (next != length) throw std::invalid_argument("prefillLayer: the segments do not cover the prefix in order");

    // Norms and projections are per expert; joining the results along the token axis lets segments
    // attend to one another. The inputs are kept for the residual sums.
    std::vector<mx::array> inputs, qs, ks, vs;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        inputs.push_back(lanceTokens(state.x, 1, segments[i].range));
        const LanceQKV qkv = layers[i]->projectQKV((*layers[i]->inputNorm)(inputs.back()));
        qs.push_back(qkv.queries);
        ks.push_back(qkv.keys);
        vs.push_back(qkv.values);
    }
    const mx::array values = lanceJoin(vs, 2);
    const auto [cos, sin] = rope.cosSin(positions, values.dtype());
    const mx::array queries = applyRope(lanceJoin(qs, 2), cos, sin);
    const mx::array keys = applyRope(lanceJoin(ks, 2), cos, sin);
    // Keys are stored already rotated, so later passes must use them as they are.
    state.caches.push_back({keys, values});
    // The last layer's output feeds nothing: only its keys and values are used.
    if (layerIndex >= config.layerCount - 1) return;

    const mx::array attended =
        lanceMergeHeads(attention(queries, keys, values, lanceAttentionScale(config), mask));
    std::vector<mx::array> outputs;
    for (std::size_t i = 0; i < segments.size(); ++i)
        outputs.push_back(lanceLayerRest(*layers[i], inputs[i], lanceTokens(attended, 1, segments[i].range)));
    state.x = lanceJoin(outputs, 1);
}

// The caches are only read, so the same prefix can serve repeated passes. Layers beyond the
// shorter of tower and caches are not run.
mx::array generationPass(const mx::array& x, const mx::array& positions, const std::vector<LanceLayerCache>& caches,
                         const LanceTower& tower, const LanceConfig& config, const LanceRope& rope) {
    const float scale = lanceAttentionScale(config);
    const std::size_t pairs = std::min(static_cast<std::size_t>(tower.layerCount()), caches.size());
    std::optional<std::pair<mx::array, mx::array>> table;
    mx::array h = x;
    for (std::size_t i = 0; i < pairs; ++i) {
        const LanceLayer& layer = tower.layer(static_cast<int>(i));
        const LanceQKV qkv = layer.projectQKV((*layer.inputNorm)(h));
        // The table depends only on positions and type, so it is rebuilt only when a layer's
        // values change type.
        if (!table || table->first.dtype() != qkv.values.dtype()) table = rope.cosSin(positions, qkv.values.dtype());
        const mx::array q = applyRope(qkv.queries, table->first, table->second);
        const mx::array k = applyRope(qkv.keys, table->first, table->second);
        // Only the new keys are rotated here. With no mask, each new token attends to the whole
        // prefix and to all new tokens, later ones included.
        const mx::array keys = mx::concatenate({caches[i].keys, k}, 2);
        const mx::array values = mx::concatenate({caches[i].values, qkv.values}, 2);
        h = lanceLayerRest(layer, h, lanceMergeHeads(attention(q, keys, values, scale, std::nullopt)));
    }
    return (*tower.norm)(h);
}

}  // namespace LanceForward

}  // namespace moravel::lance
