#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "platform/uuid.h"

namespace moravel::llm {

// Proposes the tokens that followed the latest earlier occurrence of the history's suffix.
struct NGramDrafter {
    std::int64_t minimumMatch = 2;
    std::int64_t maximumMatch = 4;
    std::int64_t searchWindow = 4096;

    // Replaces `drafts` with the proposal for the sequence `history` + `pending` (possibly
    // none), keeping its storage. A longer match wins; among equal lengths the latest.
    void draft(std::span<const std::int32_t> history, std::int32_t pending, std::int64_t maximumDraft,
               std::vector<std::int32_t>& drafts) const;

    friend bool operator==(const NGramDrafter&, const NGramDrafter&) = default;
};

// What the model preferred at each traced decode step.
struct LogitTrace {
    struct Step {
        std::int32_t token = 0;
        std::int32_t best = 0;
        float bestLogit = 0;
        std::int32_t runnerUp = 0;
        float runnerUpLogit = 0;

        friend bool operator==(const Step&, const Step&) = default;
    };

    std::vector<Step> steps;
    std::vector<float> firstRow;  // the whole logit row of the first traced step

    friend bool operator==(const LogitTrace&, const LogitTrace&) = default;
};

// The gate at which an engine's prefill and decode wait while a long job holds it closed.
// Shared by reference between the engine pool and the engine.
class LongJobPauseGate {
public:
    bool isClosed() const {
        std::lock_guard lock(lock_);
        return closed_;
    }
    void setClosed(bool closed) {
        std::lock_guard lock(lock_);
        closed_ = closed;
    }

    std::size_t waiterCount() const {
        std::lock_guard lock(lock_);
        return waiters_.size();
    }

private:
    mutable std::mutex lock_;
    bool closed_ = false;
    std::map<platform::UUID, std::function<void()>> waiters_;
};

}  // namespace moravel::llm
