/*
 * Drafts tokens by looking back through the sequence for an earlier copy of its last few tokens
 * and proposing what followed that copy.
 */
#include "llm/engine_records.h"

#include <algorithm>

namespace moravel::llm {

void NGramDrafter::draft(std::span<const std::int32_t> history, std::int32_t pending,
                         std::int64_t maximumDraft, std::vector<std::int32_t>& drafts) const {
    drafts.clear();
    if (maximumDraft < 1) return;
    const std::int64_t n = static_cast<std::int64_t>(history.size());
    if (minimumMatch > n) return;
    const std::int64_t total = n + 1;  // the history followed by `pending`
    const auto at = [&](std::int64_t i) { return i < n ? history[static_cast<std::size_t>(i)] : pending; };
    const std::int64_t windowStart = std::max<std::int64_t>(0, total - searchWindow);
    for (std::int64_t length = std::min(n, maximumMatch); length >= std::max<std::int64_t>(minimumMatch, 1);
         --length) {
        const std::int64_t pattern = total - length;
        // For history 1 2 3 1, pending 2 and the default lengths, nothing matches at 4 or 3; at 2
        // the suffix 1 2 matches at start 0, and a maximumDraft of 2 yields 3 1.
        for (std::int64_t start = pattern - 1; start >= windowStart; --start) {
            std::int64_t k = 0;
            while (k < length && at(start + k) == at(pattern + k)) ++k;
            if (k < length) continue;
            // Since start lies before the suffix, at least one token always follows the match.
            const std::int64_t end = std::min(start + length + maximumDraft, total);
            for (std::int64_t i = start + length; i < end; ++i) drafts.push_back(at(i));
            return;
        }
    }
}

}  // namespace moravel::llm
