/*
 * Hands out a fixed number of places for large frames. enter runs the callback with a pass or
 * queues it; dropping the last copy of a pass calls leave, which hands the place on or frees it.
 * The mutex in State guards the count and the queue.
 */
#include "link/large_message_gate.h"

#include <utility>

namespace moravel::link {

// Shared with the passes, so that a pass may outlive the gate.
struct LargeMessageGate::State {
    explicit State(std::size_t atOnce) : atOnce(atOnce) {}
    const std::size_t atOnce;
    mutable std::mutex mutex;
    std::size_t inUse = 0;
    std::deque<Then> waiting;
};

// Zero is raised to one: without places, a large frame would wait for ever.
LargeMessageGate::LargeMessageGate(std::size_t largeBytes, std::size_t atOnce)
    : largeBytes_(largeBytes), state_(std::make_shared<State>(atOnce == 0 ? 1 : atOnce)) {}

LargeMessageGate::~LargeMessageGate() = default;

LargeMessageGate::Pass LargeMessageGate::makePass(const std::shared_ptr<State>& state) {
    // The deleter gives the place back; the pointer itself holds nothing.
    return Pass(static_cast<void*>(state.get()), [state](void*) { leave(state); });
}

void LargeMessageGate::leave(const std::shared_ptr<State>& state) {
    Then next;
    {
        std::lock_guard lock(state->mutex);
        if (state->waiting.empty()) {
            --state->inUse;
            return;
        }
        // The place goes straight to the oldest waiter.
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
    }
    // Called with the mutex released, since the callback may drop its pass at once and re-enter
    // leave. inUse is unchanged by a handover: with one place taken it stays 1.
    next(makePass(state));
}

void LargeMessageGate::enter(std::size_t bytes, Then then) {
    // A frame of exactly largeBytes_ still counts as small.
    if (bytes <= largeBytes_) {
        then(nullptr);
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->inUse >= state_->atOnce) {
            state_->waiting.push_back(std::move(then));
            return;
        }
        ++state_->inUse;
    }
    then(makePass(state_));
}

std::size_t LargeMessageGate::inUse() const {
    std::lock_guard lock(state_->mutex);
    return state_->inUse;
}

std::size_t LargeMessageGate::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

}  // namespace moravel::link
