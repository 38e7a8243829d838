#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/host_media_job_runner.h"
#include "runtime/clock.h"
#include "runtime/run_blocking.h"
#include "runtime/thread_pools.h"

namespace moravel::media::testing {

// Runs an awaitable to its end on `executor` and returns its value (or throws its error).
template <typename T, typename Executor>
T await(const Executor& executor, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}

// A report of a fraction alone.
// Lets a runner's tasks end before the test's pools, clock and counts go: they end on the pools
// after the runner is gone, and work on one pool hands its result to the other. Call it after
// dropping the runner and whatever holds it.
inline void letRunnerTasksEnd(runtime::ManualClock& clock, runtime::IoPool& io, runtime::ComputePool& compute) {
    for (int i = 0; i < 10000 && clock.pendingWakes() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io.join();
    compute.join();
}

inline HostMediaJob::Progress at(double fraction) {
    HostMediaJob::Progress progress;
    progress.fraction = fraction;
    return progress;
}

inline HostMediaJob makeJob(
    HostJobKind kind, UUID client, assistant::JSONValue params = assistant::JSONValue::object(),
    assistant::Date created = assistant::Date::from(std::chrono::system_clock::now())) {
    HostMediaJob job;
    job.requestId = UUID::random();
    job.clientId = client;
    job.kind = kind;
    job.params = std::move(params);
    job.createdAt = created;
    return job;
}

// A work whose runs hold until the test lets them finish (or they are cancelled), then write
// the result files named in the job's params ("results": [names], default ["image.png"]),
// each holding "<name> of <id>".
class TestWork final : public HostMediaWork {
public:
    explicit TestWork(runtime::ComputePool& compute) : compute_(compute) {}

    void checkAvailable(const HostMediaJob& job) override {
        if (job.params.isObject() && job.params.objectValue()->count("missing"))
            throw wire::HostError(wire::HostErrorCode::modelMissing, "The packs are missing.");
    }

    boost::asio::awaitable<std::vector<std::string>> run(Run run) override {
        const UUID id = run.job.requestId;
        change([&] { started.push_back(id); });
        // A "stubborn" run notices a stop only once released.
        const bool stubborn = run.job.params.isObject() && run.job.params.objectValue()->count("stubborn");
        auto wait = [this, id, stubborn, flag = run.cancelled] {
            std::unique_lock lock(mutex_);
            while (!released.count(id) && (stubborn || !flag->isCancelled()))
                changed_.wait_for(lock, std::chrono::milliseconds(2));
        };
        co_await runtime::runBlocking(compute_, std::move(wait));
        std::vector<HostMediaJob::Progress> reports;
        {
            std::lock_guard lock(mutex_);
            reports = progress[id];
        }
        for (const auto& report : reports) run.progress(report);
        if (run.cancelled->isCancelled()) throw runtime::CancellationError();
        std::vector<std::string> names{"image.png"};
        if (run.job.params.isObject() && run.job.params.objectValue()->count("results")) {
            names.clear();
            for (const auto& name : *run.job.params.objectValue()->at("results").arrayValue())
                names.push_back(*name.stringValue());
        }
        for (const auto& name : names) {
            if (name.find('/') != std::string::npos) continue;
            std::ofstream(run.store->outputURL(id, name), std::ios::binary)
                << name << " of " << id.uuidString();
        }
        co_return names;
    }

    void release(const UUID& id) {
        change([&] { released.insert(id); });
    }
    void reportOnRelease(const UUID& id, std::vector<HostMediaJob::Progress> reports) {
        change([&] { progress[id] = std::move(reports); });
    }
    // Waits until `count` runs have started; false at the deadline.
    bool waitForStarts(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= count; });
    }
    std::vector<UUID> starts() {
        std::lock_guard lock(mutex_);
        return started;
    }

private:
    template <typename F>
    void change(F f) {
        std::lock_guard lock(mutex_);
        f();
        changed_.notify_all();
    }

    runtime::ComputePool& compute_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UUID> started;
    std::set<UUID> released;
    std::map<UUID, std::vector<HostMediaJob::Progress>> progress;
};

// A sink that records what it is given, and can be made to fail.
class EventRecorder {
public:
    struct Seen {
        HostMediaJobEvent event;
        std::optional<std::filesystem::path> location;
    };

    HostMediaEventSink sink() {
        return [this](HostMediaJobEvent event,
                      std::optional<std::filesystem::path> location) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            if (failing) throw runtime::CancellationError();
            seen_.push_back({std::move(event), std::move(location)});
            changed_.notify_all();
            co_return;
        };
    }

    // Waits for a "done" event; false at the deadline.
    bool waitForDone() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return !seen_.empty() && seen_.back().event.eventCase == HostMediaJobEvent::Case::done;
        });
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<HostMediaJobEvent> events() {
        std::vector<HostMediaJobEvent> events;
        for (auto& seen : seen()) events.push_back(seen.event);
        return events;
    }
    void setFailing(bool value) {
        std::lock_guard lock(mutex_);
        failing = value;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool failing = false;
};

}  // namespace moravel::media::testing
