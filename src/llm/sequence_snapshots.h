#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace moravel::llm {

// The token counts at which a prepared prompt's sequence state is copied, and the count the
// conversation's next request is expected to continue from.
struct SnapshotBoundaries {
    std::vector<std::int64_t> counts;    // ascending, each in 1...total
    std::optional<std::int64_t> resume;  // one of counts, or none

    SnapshotBoundaries() = default;
    // Keeps the candidates in 1...total, sorted without repeats; the resume point only when kept.
    SnapshotBoundaries(std::vector<std::int64_t> candidates, std::optional<std::int64_t> resumeCandidate,
                       std::int64_t total) {
        std::erase_if(candidates, [&](std::int64_t c) { return c < 1 || c > total; });
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        counts = std::move(candidates);
        if (resumeCandidate && std::binary_search(counts.begin(), counts.end(), *resumeCandidate))
            resume = resumeCandidate;
    }

    friend bool operator==(const SnapshotBoundaries&, const SnapshotBoundaries&) = default;
};

// In-memory copies of a sequence state at chosen token counts, bounded by an entry count and
// a byte budget. States that leave the set are handed back so the caller can reuse them.
template <typename State>
struct SequenceSnapshots {
    struct Entry {
        std::int64_t count = 0;
        State state;
        std::int64_t bytes = 0;
    };

    std::vector<Entry> entries;               // ascending count, one per count
    std::optional<std::int64_t> resumeCount;  // protected from eviction
    std::int64_t maximumCount = 6;
    std::int64_t byteBudget = 134'217'728;

    // Stores the state at `count` (replacing one there), then evicts from the second-lowest
    // count up while over the limits. Returns the replaced state first, then the evicted ones.
    std::vector<State> record(std::int64_t count, State state, std::int64_t bytes, bool resume) {
        std::vector<State> out;
        const auto same =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.count == count; });
        if (same != entries.end()) {
            out.push_back(std::move(same->state));
            entries.erase(same);
        }
        const auto place =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.count > count; });
        entries.insert(place, Entry{count, std::move(state), bytes});
        if (resume) resumeCount = count;
        while (entries.size() > 2) {
            std::int64_t total = 0;
            for (const Entry& e : entries) total += e.bytes;
            if (static_cast<std::int64_t>(entries.size()) <= maximumCount && total <= byteBudget) break;
            const auto victim = std::find_if(entries.begin() + 1, entries.end(), [&](const Entry& e) {
                return e.count != count && e.count != resumeCount;
            });
            if (victim == entries.end()) break;
            out.push_back(std::move(victim->state));
            entries.erase(victim);
        }
        return out;
    }

    // Removes every entry above `count`; their states in ascending order.
    std::vector<State> discardAfter(std::int64_t count) {
        std::vector<State> out;
        const auto first =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.count > count; });
        if (first == entries.end()) return out;
        for (auto it = first; it != entries.end(); ++it) out.push_back(std::move(it->state));
        entries.erase(first, entries.end());
        if (resumeCount && *resumeCount > count) resumeCount.reset();
        return out;
    }

    std::vector<State> remove(std::int64_t count) {
        std::vector<State> out;
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.count == count; });
        if (it == entries.end()) return out;
        out.push_back(std::move(it->state));
        entries.erase(it);
        if (resumeCount == count) resumeCount.reset();
        return out;
    }

    std::vector<State> removeAll() {
        std::vector<State> out;
        for (Entry& e : entries) out.push_back(std::move(e.state));
        entries.clear();
        resumeCount.reset();
        return out;
    }
};

}  // namespace moravel::llm
