#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/host_message.h"
#include "wire/uuid.h"

namespace moravel::app {

// The activity board: what the Mac is doing for the phones, for the panel and the setup
// window. Every operation is one short hold of the board's lock; callers send and log
// after it returns.
class HostActivity {
public:
    using Date = std::chrono::system_clock::time_point;
    using Clock = std::function<Date()>;

    enum class Work { reply, photo, picture, video };

    struct Job {
        wire::UUID id;     // the request id
        wire::UUID phone;  // the client id of the phone that asked
        Work work = Work::reply;
        std::optional<std::string> model;  // absent for media jobs
        Date started;
        std::optional<Date> firstText;
        std::int64_t pieces = 0;
        std::optional<double> fraction;
        friend bool operator==(const Job&, const Job&) = default;
    };

    struct Reply {
        std::string model;
        wire::HostTextDone done;
        friend bool operator==(const Reply&, const Reply&) = default;
    };

    struct Snapshot {
        std::set<std::string> loadedModels;
        std::optional<std::string> lastModel;
        std::vector<Job> jobs;  // only in snapshots: the running jobs, earliest start first
        std::optional<Reply> lastReply;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // `clock` gives the time of a first text piece; the system clock when none is given.
    explicit HostActivity(Clock clock = {});

    // Puts the job on the board, replacing one with the same id.
    void startJob(Job job);
    void notePiece(const wire::UUID& id);
    void setFraction(const wire::UUID& id, double fraction);
    // Takes the job off the board; a finished, uncancelled reply that generated tokens
    // becomes the last reply.
    void finishJob(const wire::UUID& id, const std::optional<wire::HostTextDone>& done);
    void noteLoaded(const std::string& modelId);
    void noteUnloaded(const std::string& modelId);
    Snapshot snapshot() const;

private:
    const Clock clock_;
    mutable std::mutex lock_;
    Snapshot state_;  // its jobs stay empty; running jobs live in running_
    std::unordered_map<wire::UUID, Job> running_;
};

}  // namespace moravel::app
