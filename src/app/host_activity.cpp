/*
 * Keeps running jobs in a map by id and the remaining state in one Snapshot, under a single mutex.
 * Jobs enter with startJob, change through notePiece and setFraction and leave with finishJob;
 * updates for an id not on the board do nothing. Readers get a copy from snapshot, so they never
 * hold the lock.
 */
#include "app/host_activity.h"

#include <algorithm>

namespace moravel::app {

HostActivity::HostActivity(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void HostActivity::startJob(Job job) {
    std::lock_guard guard(lock_);
    if (job.model) state_.lastModel = job.model;
    // Copied first, because the job is moved from in the next call.
    const wire::UUID id = job.id;
    running_.insert_or_assign(id, std::move(job));
}

void HostActivity::notePiece(const wire::UUID& id) {
    // Read the clock before taking the lock: nothing outside the board runs under it.
    const Date now = clock_();
    std::lock_guard guard(lock_);
    const auto found = running_.find(id);
    if (found == running_.end()) return;
    Job& job = found->second;
    if (!job.firstText) job.firstText = now;
    ++job.pieces;
}

void HostActivity::setFraction(const wire::UUID& id, double fraction) {
    std::lock_guard guard(lock_);
    const auto found = running_.find(id);
    if (found != running_.end()) found->second.fraction = fraction;
}

void HostActivity::finishJob(const wire::UUID& id, const std::optional<wire::HostTextDone>& done) {
    std::lock_guard guard(lock_);
    const auto found = running_.find(id);
    if (found == running_.end()) return;
    // Taken out before erase destroys the job.
    const std::optional<std::string> model = std::move(found->second.model);
    running_.erase(found);
    // Otherwise the previous last reply stays, also for media jobs, which have no model.
    if (done && model && done->stopReason != wire::HostStopReason::cancelled && done->generatedTokens > 0) {
        state_.lastReply = Reply{*model, *done};
    }
}

void HostActivity::noteLoaded(const std::string& modelId) {
    std::lock_guard guard(lock_);
    state_.loadedModels.insert(modelId);
}

void HostActivity::noteUnloaded(const std::string& modelId) {
    std::lock_guard guard(lock_);
    state_.loadedModels.erase(modelId);
}

HostActivity::Snapshot HostActivity::snapshot() const {
    Snapshot copy;
    {
        std::lock_guard guard(lock_);
        copy = state_;
        copy.jobs.reserve(running_.size());
        for (const auto& [id, job] : running_) copy.jobs.push_back(job);
    }
    // Sorts the copy after the lock is released, so writers do not wait for it.
    std::stable_sort(copy.jobs.begin(), copy.jobs.end(),
                     [](const Job& a, const Job& b) { return a.started < b.started; });
    return copy;
}

}  // namespace moravel::app
