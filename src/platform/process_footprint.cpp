/*
 * Turns one-off process memory readings into a footprint and peak pair, and tracks the largest
 * footprint over a stretch of time. A sampler takes its first reading in the constructor, then a
 * detached thread repeats it once per interval. Both sides meet in one shared state, whose lock
 * guards the maximum and the running flag.
 */
#include "platform/process_footprint.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process_memory.h"

namespace moravel::platform {

ProcessFootprint::Reading ProcessFootprint::current() {
    const auto memory = currentProcessMemory();
    if (!memory) return {};
    // The footprint counts swap, which the resident peak leaves out, so it can be the larger: 300
    // MB peak and 350 MB footprint give 350 MB.
    return {memory->footprintBytes, std::max(memory->peakResidentBytes, memory->footprintBytes)};
}

std::optional<std::uint64_t> ProcessFootprint::currentFootprint() {
    const auto memory = currentProcessMemory();
    if (!memory) return std::nullopt;
    return memory->footprintBytes;
}

struct ProcessFootprint::Sampler::State {
    Source source;
    std::chrono::duration<double> interval;
    std::mutex lock;
    std::condition_variable wake;
    std::uint64_t largest = 0;
    bool running = true;
};

ProcessFootprint::Sampler::Sampler(double interval, Source source) : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    state_->interval = std::chrono::duration<double>(std::max(interval, 0.0));
    state_->largest = state_->source().value_or(0);
    // The thread shares the state, so it may outlive the sampler by up to one interval.
    std::thread([state = state_] {
        std::unique_lock guard(state->lock);
        while (state->running) {
            guard.unlock();
            const auto value = state->source();  // never under the lock
            guard.lock();
            if (value && *value > state->largest) state->largest = *value;
            // The predicate is checked before sleeping, so a stop made while the source ran ends
            // the loop at once.
            state->wake.wait_for(guard, state->interval, [&] { return !state->running; });
        }
    }).detach();
}

ProcessFootprint::Sampler::~Sampler() {
    std::lock_guard guard(state_->lock);
    state_->running = false;
    state_->wake.notify_all();
}

std::uint64_t ProcessFootprint::Sampler::stop() {
    // This may overlap the thread's own call, so a custom source must tolerate concurrent calls.
    const auto value = state_->source();
    std::lock_guard guard(state_->lock);
    state_->running = false;
    state_->wake.notify_all();
    if (value && *value > state_->largest) state_->largest = *value;
    return state_->largest;
}

}  // namespace moravel::platform
