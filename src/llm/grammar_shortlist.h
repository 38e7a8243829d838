#pragma once

#include <cstddef>
#include <cstdint>

namespace moravel::llm::GrammarShortlist {

struct Candidate {
    std::int32_t id = 0;  // the token, which is the logit's index
    float logit = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One pass over `count` logits that keeps the highest ones in `candidates` (room for
// `capacity`, at least 1), sorted descending; equal logits keep ascending ids and NaN never
// enters. Returns how many leading entries were written. Allocates nothing.
std::size_t collectTopLogits(const float* logits, std::size_t count, Candidate* candidates,
                             std::size_t capacity);

}  // namespace moravel::llm::GrammarShortlist
