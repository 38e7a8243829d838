#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "lance/lance_model.h"

// Running the Lance model: the multimodal rotary embedding, the prefill of a prompt prefix one
// layer at a time into a key/value cache with its token runs routed to the two experts, and the
// generation pass of the picture latents against that cache.
namespace moravel::lance {

// The three-axis rotary table: positions [3, L] (temporal, height, width rows).
struct LanceRope {
    mx::array inverseFrequencies;  // float32 [D / 2]
    std::vector<int> section;      // three lengths summing to D / 2

    explicit LanceRope(const LanceConfig& config);
    // (cos, sin), each [1, L, D] in dtype: the frequency columns of section i follow position row i,
    // and the second half of the columns repeats the first.
    std::pair<mx::array, mx::array> cosSin(const mx::array& positions, mx::Dtype dtype) const;
};

// A run of a prefix's tokens and the expert whose layers process it.
struct LanceSegment {
    LanceRange range;
    LanceExpert expert = LanceExpert::understanding;

    friend bool operator==(const LanceSegment&, const LanceSegment&) = default;
};

// One layer's keys (after the key norm and the rotary embedding) and values, [1, K, L, D].
struct LanceLayerCache {
    mx::array keys;
    mx::array values;
};

namespace LanceForward {

struct PrefillState {
    mx::array x;                          // [1, L, h]
    std::vector<LanceLayerCache> caches;  // one per layer processed, in layer order
};

// x·cos + rotate-half(x)·sin for x [1, heads, L, D] and cos, sin [1, L, D].
mx::array applyRope(const mx::array& x, const mx::array& cos, const mx::array& sin);

// Softmax(q·kᵀ·scale + mask)·v with H query heads sharing K key heads: q [1, H, Lq, D], k and v
// [1, K, Lk, D], the additive mask [Lq, Lk] when given → [1, H, Lq, D].
mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    const std::optional<mx::array>& mask);

// Runs layer `layerIndex` on the state: every segment through its expert's layer (the streamed
// layer, else the understanding tower's, for understanding segments), joint attention under the
// mask, the cache appended. The last layer of the configuration only appends its cache. Throws
// std::invalid_argument when the segments do not cover the prefix in order or a needed layer is
// missing.
void prefillLayer(PrefillState& state, int layerIndex, const mx::array& positions, const mx::array& mask,
                  const std::vector<LanceSegment>& segments, const LanceConfig& config, const LanceRope& rope,
                  const LanceTower* generationTower, const LanceLayer* streamedLayer,
                  const LanceTower* understandingTower);

// The latents x [1, N, h] at positions [3, N] through the tower, each layer attending without a
// mask over its cached prefix and the latents; returns the tower's final norm [1, N, h]. The caches
// are not changed.
mx::array generationPass(const mx::array& x, const mx::array& positions, const std::vector<LanceLayerCache>& caches,
                         const LanceTower& tower, const LanceConfig& config, const LanceRope& rope);

}  // namespace LanceForward

}  // namespace moravel::lance
