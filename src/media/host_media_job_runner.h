#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/host_activity.h"
#include "app/host_work_admission.h"
#include "link/host_media_handling.h"
#include "media/host_media_events.h"
#include "media/host_media_job.h"
#include "media/host_media_job_store.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/thread_pools.h"

namespace moravel::media {

// The engines a work has connected. A build may leave an engine out; its installed pack
// then makes nothing, so nothing is offered for it.
struct ConnectedEngines {
    bool sanaSprint = false;
    bool bonsai = false;
    bool lance = false;
    bool video = false;
    bool livingPhoto = false;
};

// The work of the media jobs as the runner sees it: the pack check at submission and one run
// per start. The real work (pictures, videos) and the test work implement it.
class HostMediaWork {
public:
    // What one run is given.
    struct Run {
        HostMediaJob job;  // the record as it was when the run started
        std::shared_ptr<HostMediaJobStore> store;
        // Any thread, returns at once; reports may reach the runner out of order.
        std::function<void(HostMediaJob::Progress)> progress;
        // Set when the run is asked to stop (cancelled, or paused for a quicker job); the
        // run then ends with runtime::CancellationError.
        std::shared_ptr<const runtime::CancellationFlag> cancelled;
    };

    virtual ~HostMediaWork() = default;

    // Throws wire::HostError ("model_missing") when a pack that the job needs is missing.
    virtual void checkAvailable(const HostMediaJob& job) = 0;
    // Writes the results into the job's outputs folder and yields their names, in order.
    virtual boost::asio::awaitable<std::vector<std::string>> run(Run run) = 0;
    // None unless the work says otherwise.
    virtual ConnectedEngines connectedEngines() const { return {}; }
};

// The scheduler of all media jobs: one per process, holding every job until it is purged.
// One job runs at a time; a quicker job stops a running video generation, which goes back
// to the head of the queue. Its state lives on its own strand; the awaitable operations hop
// there and never suspend part-way.
class HostMediaJobRunner : public std::enable_shared_from_this<HostMediaJobRunner> {
public:
    struct Environment {
        runtime::PoolExecutor executor;           // the runner's strand and its tasks
        runtime::ComputePool* compute = nullptr;  // describing result files
        runtime::Clock* clock = nullptr;          // the purge's hour and the jobs' dates
    };

    // A job that waited past its day, failed before its folder is purged.
    static constexpr const char* expiredText = "The job waited more than a day, so this Mac stopped it.";
    // A job whose runs the host kept ending in, failed at the next start instead.
    static constexpr const char* abandonedText =
        "The job was interrupted three times, so this Mac stopped trying.";
    static constexpr std::int64_t interruptionLimit = 3;
    // Jobs one phone may have queued or running; a further start is refused busy, so that one
    // phone cannot queue without end.
    static constexpr std::size_t jobsPerPhone = 4;
    static constexpr std::chrono::seconds purgeInterval{3600};
    // How soon a start that met downloads being changed is tried again.
    static constexpr std::chrono::seconds admissionRetry{15};

    // Takes one unit of `admission` at once when downloads are not being changed (else with
    // the first job that needs it). Call restore() next.
    static std::shared_ptr<HostMediaJobRunner> make(std::shared_ptr<HostMediaJobStore> store,
                                                    std::shared_ptr<HostMediaWork> work,
                                                    app::HostActivity& activity,
                                                    app::HostWorkAdmission& admission,
                                                    Environment environment);
    ~HostMediaJobRunner();
    HostMediaJobRunner(const HostMediaJobRunner&) = delete;
    HostMediaJobRunner& operator=(const HostMediaJobRunner&) = delete;

    // Sweeps the temporary records a killed host left, loads the stored jobs as of `now`,
    // queues the unfinished ones (oldest first), starts the hourly purge and the first job.
    boost::asio::awaitable<void> restore(runtime::Date now);
    // Accepts a new job and makes `sink` its follower; a job the same phone already started
    // under that id gets `sink` instead. Throws wire::HostError, HostMediaJobStoreError or the
    // file system's error.
    boost::asio::awaitable<void> submit(HostMediaJob job, std::vector<link::HostReceivedFile> received,
                                        HostMediaEventSink sink);
    // Makes `sink` the follower of the job that phone `client` calls `id` and replays it; false
    // when that phone has no such job.
    boost::asio::awaitable<bool> attach(UUID id, UUID client, HostMediaEventSink sink);
    // Cancels the job that phone `client` calls `id`; false when that phone has no such job.
    boost::asio::awaitable<bool> cancel(UUID id, UUID client);

    // The job with the host's id `id` as the runner holds it now (tests and the panel).
    boost::asio::awaitable<std::optional<HostMediaJob>> job(UUID id);

private:
    class Outbox;
    struct Described;  // one result file of a run, described off the runner
    using Outcome = std::variant<std::exception_ptr, std::vector<Described>>;

    HostMediaJobRunner(std::shared_ptr<HostMediaJobStore> store, std::shared_ptr<HostMediaWork> work,
                       app::HostActivity& activity, app::HostWorkAdmission& admission,
                       Environment environment);

    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&>> onStrand(F f);

    void restoreNow(runtime::Date now);
    void submitNow(HostMediaJob job, const std::vector<link::HostReceivedFile>& received,
                   HostMediaEventSink sink);
    // The job that phone `client` calls `phoneId`, or jobs_.end().
    std::map<UUID, HostMediaJob>::iterator phoneJob(const UUID& phoneId, const UUID& client);
    bool attachNow(const UUID& phoneId, const UUID& client, HostMediaEventSink sink);
    bool cancelNow(const UUID& phoneId, const UUID& client);
    void startNext();
    void pauseForQuickerJob();
    void workFinished(const UUID& id, Outcome outcome);
    void reportProgress(const UUID& id, const HostMediaJob::Progress& progress);
    void finish(const UUID& id, std::optional<std::string> error);
    void save(const HostMediaJob& job);
    void purge();
    void releaseAdmissionIfIdle();
    bool takeAdmission();
    void subscribe(const UUID& id, HostMediaEventSink sink);
    void publish(const UUID& id, const HostMediaJobEvent& event,
                 std::optional<std::filesystem::path> location);
    void scheduleAdmissionRetry();
    runtime::Date now() const { return clock_.date(); }

    const std::shared_ptr<HostMediaJobStore> store_;
    const std::shared_ptr<HostMediaWork> work_;
    app::HostActivity& activity_;
    app::HostWorkAdmission& admission_;
    runtime::PoolExecutor executor_;
    runtime::ComputePool& compute_;
    runtime::Clock& clock_;
    runtime::Strand strand_;

    std::map<UUID, HostMediaJob> jobs_;
    HostMediaQueue queue_;
    struct Running {
        UUID id;
        runtime::TaskHandle task;
    };
    std::optional<Running> running_;
    std::optional<UUID> pausing_;
    std::map<UUID, std::shared_ptr<Outbox>> outboxes_;
    runtime::TaskHandle purgeTask_;
    bool holdsAdmission_ = false;
    bool restoring_ = true;
    bool retryArmed_ = false;
};

}  // namespace moravel::media
