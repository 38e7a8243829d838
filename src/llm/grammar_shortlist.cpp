#include "llm/grammar_shortlist.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moravel::llm::GrammarShortlist {

namespace {

// Puts logit `v` of token `j` at its place among the first `kept` candidates, at or above
// `slot`; entries below move down one.
void place(Candidate* candidates, std::size_t slot, std::size_t j, float v) {
    while (slot > 0 && candidates[slot - 1].logit < v) {
        candidates[slot] = candidates[slot - 1];
        --slot;
    }
    candidates[slot] = {static_cast<std::int32_t>(j), v};
}

// Whether any of logits[0..16) is strictly greater than `floor` (NaN never is).
bool anyAbove16(const float* logits, float floor) {
#if defined(__SSE2__)
    const __m128 f = _mm_set1_ps(floor);
    const __m128 above = _mm_or_ps(
        _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(logits), f), _mm_cmpgt_ps(_mm_loadu_ps(logits + 4), f)),
        _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(logits + 8), f), _mm_cmpgt_ps(_mm_loadu_ps(logits + 12), f)));
    return _mm_movemask_ps(above) != 0;
#else
    bool above = false;
    for (int k = 0; k < 16; ++k) above |= logits[k] > floor;
    return above;
#endif
}

// Full: only a strictly greater value displaces the smallest (false for NaN).
void consider(const float* logits, std::size_t j, Candidate* candidates, std::size_t kept) {
    const float v = logits[j];
    if (v > candidates[kept - 1].logit) place(candidates, kept - 1, j, v);
}

}  // namespace

std::size_t collectTopLogits(const float* logits, std::size_t count, Candidate* candidates,
                             std::size_t capacity) {
    const std::size_t limit = std::min(count, capacity);
    if (limit == 0) return 0;
    std::size_t kept = 0;
    std::size_t j = 0;
    for (; j < count && kept < limit; ++j) {
        const float v = logits[j];
        if (v != v) continue;
        place(candidates, kept++, j, v);
    }
    if (kept < limit) return kept;
    // This runs once per generated token over the whole vocabulary (262,144 logits for Gemma 3):
    // once the list is full almost every logit is below its last entry, so a block is first
    // tested as a whole with a few vector compares.
    constexpr std::size_t block = 16;
    for (; j + block <= count; j += block) {
        if (!anyAbove16(logits + j, candidates[kept - 1].logit)) continue;
        for (std::size_t k = 0; k < block; ++k) consider(logits, j + k, candidates, kept);
    }
    for (; j < count; ++j) consider(logits, j, candidates, kept);
    return kept;
}

}  // namespace moravel::llm::GrammarShortlist
