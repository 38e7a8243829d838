#include "llm/grammar_shortlist.h"

#include <algorithm>

namespace moravel::llm::GrammarShortlist {

std::size_t collectTopLogits(const float* logits, std::size_t count, Candidate* candidates,
                             std::size_t capacity) {
    const std::size_t limit = std::min(count, capacity);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const float v = logits[j];
        std::size_t slot;
        if (kept == limit) {
            // Full: only a strictly greater value displaces the smallest (false for NaN).
            if (!(v > candidates[kept - 1].logit)) continue;
            slot = kept - 1;
        } else {
            if (v != v) continue;
            slot = kept++;
        }
        while (slot > 0 && candidates[slot - 1].logit < v) {
            candidates[slot] = candidates[slot - 1];
            --slot;
        }
        candidates[slot] = {static_cast<std::int32_t>(j), v};
    }
    return kept;
}

}  // namespace moravel::llm::GrammarShortlist
