#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/date.h"
#include "assistant/json_value.h"
#include "wire/host_file.h"
#include "wire/host_message.h"
#include "wire/uuid.h"
#include "wire/video_storyboard.h"

namespace moravel::media {

using UUID = wire::UUID;
using wire::HostFileInfo;
using wire::HostJobKind;

// One media job as the host keeps it, in memory and as "job.json" in its folder.
struct HostMediaJob {
    enum class Phase { running, succeeded, failed };

    struct Progress {
        double fraction = 0;  // 0 to 1
        std::optional<std::int64_t> part;
        std::optional<std::int64_t> parts;
        std::optional<std::string> note;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    // The job's id on this host and the name of its folder: for a phone's job, scopedJobId of
    // the phone and its own id, so that phones never meet each other's ids. Records written
    // before that carry the phone's own id here.
    UUID requestId;
    UUID clientId;  // the phone that started the job
    // The id the phone gave the job, where requestId is not that id.
    std::optional<UUID> phoneRequestId;
    HostJobKind kind = HostJobKind::imageGenerate;
    assistant::JSONValue params;
    std::optional<std::string> instruction;
    bool startsFromPhoto = false;
    std::optional<wire::VideoStoryboard> storyboard;
    std::vector<HostFileInfo> inputs;
    assistant::Date createdAt;
    Phase phase = Phase::running;
    Progress progress;
    std::vector<HostFileInfo> files;
    std::optional<std::string> error;
    std::int64_t attempts = 0;
    // Runs that were started and never came back (the host ended during them); a job that
    // keeps ending the host is given up instead of being run at every start.
    std::int64_t interruptions = 0;

    // Merges a run's report into the job: the fraction is clamped to 0...1 and never goes
    // down (NaN leaves it), absent fields keep their values. None, and no change, once the
    // job has finished.
    std::optional<Progress> applyProgress(const Progress& report);
    // Adds or replaces (by name) a result file; false, and no change, once finished.
    bool addFile(const HostFileInfo& info);

    bool isFinished() const { return phase != Phase::running; }
    // The id the phone knows the job by.
    UUID phoneId() const { return phoneRequestId.value_or(requestId); }

    friend bool operator==(const HostMediaJob&, const HostMediaJob&) = default;
};

// The host's id of the job that phone `client` calls `phoneRequestId`.
UUID scopedJobId(const UUID& client, const UUID& phoneRequestId);

std::string_view rawValue(HostMediaJob::Phase phase);
std::optional<HostMediaJob::Phase> parseHostMediaJobPhase(std::string_view raw);

// What the runner publishes about a job to the phone that follows it.
struct HostMediaJobEvent {
    enum class Case { progress, file, done };

    Case eventCase = Case::progress;
    HostMediaJob::Progress progress;   // progress
    HostFileInfo file;                 // file
    bool ok = false;                   // done
    std::optional<std::string> error;  // done

    static HostMediaJobEvent progressEvent(HostMediaJob::Progress progress) {
        return {Case::progress, std::move(progress), {}, false, std::nullopt};
    }
    static HostMediaJobEvent fileEvent(HostFileInfo file) {
        return {Case::file, {}, std::move(file), false, std::nullopt};
    }
    static HostMediaJobEvent doneEvent(bool ok, std::optional<std::string> error) {
        return {Case::done, {}, {}, ok, std::move(error)};
    }

    friend bool operator==(const HostMediaJobEvent&, const HostMediaJobEvent&) = default;
};

// The events that bring a new follower up to date: the progress, every result file so far,
// and the end once the job has finished.
std::vector<HostMediaJobEvent> replayEvents(const HostMediaJob& job);

// The jobs waiting to run, in arrival order.
struct HostMediaQueue {
    struct Entry {
        UUID id;
        HostJobKind kind = HostJobKind::imageGenerate;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::vector<Entry> waiting;

    // Takes the first waiting job that is not a video generation, else the first of all.
    std::optional<UUID> next();
    // Whether a running job of `kind` should make way: only a video generation does, and
    // only for a quicker kind.
    bool shouldPause(HostJobKind running) const;
    void remove(const UUID& id);

    friend bool operator==(const HostMediaQueue&, const HostMediaQueue&) = default;
};

// Which engine changes a picture.
enum class HostEditEngine { lance, bonsai };
std::string_view rawValue(HostEditEngine engine);
std::optional<HostEditEngine> parseHostEditEngine(std::string_view raw);

// The MIME type sent with a result file, from its extension (any case).
std::string mediaMimeType(std::string_view name);

// "job.json": compact JSON of the record, and its reader. The reader throws
// std::runtime_error (or a decoding error of the wire) for anything but a whole record.
std::string encodeJobRecord(const HostMediaJob& job);
HostMediaJob decodeJobRecord(std::string_view text);

}  // namespace moravel::media
