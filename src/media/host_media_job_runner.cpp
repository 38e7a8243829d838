/*
 * Runs media jobs for phones one at a time, and keeps each job's record, its follower and the
 * host's work admission in step. The public coroutines hop onto one strand, where the private
 * steps read and change the shared maps and queue without a lock of their own. A submitted or
 * restored job waits in the queue until startNext hands it to the work object, whose progress and
 * outcome are posted back to the strand. There the record is changed and saved first and the event
 * published afterwards, so a phone that attaches later is brought up to date from the record. The
 * admission is held while a job is unfinished and given back once none is.
 */
#include "media/host_media_job_runner.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>

#include "app/host_log.h"
#include "assistant/assistant_error.h"
#include "media/media_tool_failure.h"
#include "runtime/cancellation.h"
#include "runtime/timer.h"

namespace moravel::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A cancelled run gets the same text that cancelNow gives a job still waiting, so the phone sees
// one wording whichever state the job was in.
std::string jobErrorText(const std::exception_ptr& error) {
    return runtime::isCancellation(error) ? "cancelled" : failureText(error);
}

// One decimal, rounded: 12.34 becomes "12.3 s".
std::string secondsText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

std::string jobName(const HostMediaJob& job) {
    return job.requestId.uuidString() + " " + std::string(wire::rawValue(job.kind));
}

// Runs the work with the work object kept alive for the whole run.
asio::awaitable<std::vector<std::string>> runWork(std::shared_ptr<HostMediaWork> work,
                                                  HostMediaWork::Run run) {
    co_return co_await work->run(std::move(run));
}

}  // namespace

// One result file as the run left it: its description, or why it cannot be a result.
struct HostMediaJobRunner::Described {
    // Set only when the file could be located and hashed; when it is empty, error says why and
    // workFinished fails the job with that text.
    std::optional<HostFileInfo> info;
    fs::path location;
    std::string error;
};

// The current follower of one job: an unbounded first-in-first-out stream whose reader
// awaits the sink for each event, on a strand of its own, so a slow phone never holds up
// the runner. Finishing lets the reader deliver what was written and then stop.
class HostMediaJobRunner::Outbox : public std::enable_shared_from_this<Outbox> {
public:
    Outbox(HostMediaEventSink sink, runtime::Strand strand)
        : sink_(std::move(sink)), strand_(std::move(strand)) {}

    // At most one reader runs at a time: the write that finds none sets draining_ and starts it,
    // and later writes only append. If A starts the reader, then B and C written while the sink
    // still handles A are taken by that same reader, in that order. After finish, or after the
    // sink has failed, events are dropped.
    void write(HostMediaJobEvent event, std::optional<fs::path> location) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            items_.emplace_back(std::move(event), std::move(location));
            if (draining_) return;
            draining_ = true;
        }
        // Outside the lock: the reader may start at once on this thread.
        asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }

    // Only closes the stream to new events. The reader does not look at finished_, so what is
    // already queued, such as the done event written just before, still goes out.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }

private:
    using Item = std::pair<HostMediaJobEvent, std::optional<fs::path>>;

    // The shared pointer in the coroutine's frame keeps the outbox alive until the queue is empty,
    // even when the runner has already dropped it from outboxes_.
    static asio::awaitable<void> drain(std::shared_ptr<Outbox> self) {
        for (;;) {
            Item item;
            {
                std::lock_guard lock(self->mutex_);
                // The empty test and the clearing of draining_ share one lock. Were they apart, a
                // write could fall between them, see a reader still marked as running, and leave
                // its event with nobody to send it.
                if (self->items_.empty()) {
                    self->draining_ = false;
                    co_return;
                }
                item = std::move(self->items_.front());
                self->items_.pop_front();
            }
            bool failed = false;
            try {
                // Awaited without the lock, so the runner can go on appending while the phone
                // takes this event.
                co_await self->sink_(std::move(item.first), std::move(item.second));
            } catch (...) {
                failed = true;
            }
            if (failed) {
                // This follower is given up; the phone can attach again.
                std::lock_guard lock(self->mutex_);
                // The runner may still hold this outbox and write to it; with finished_ set those
                // writes return at once instead of starting a new reader on the failed sink.
                self->finished_ = true;
                self->items_.clear();
                self->draining_ = false;
                co_return;
            }
        }
    }

    const HostMediaEventSink sink_;
    runtime::Strand strand_;
    std::mutex mutex_;
    std::deque<Item> items_;
    bool finished_ = false;
    bool draining_ = false;
};

// The runner has to be owned by a shared_ptr, since its calls use shared_from_this and its
// callbacks weak_from_this. The environment's compute and clock pointers are dereferenced in the
// constructor, so both must be set.
std::shared_ptr<HostMediaJobRunner> HostMediaJobRunner::make(std::shared_ptr<HostMediaJobStore> store,
                                                             std::shared_ptr<HostMediaWork> work,
                                                             app::HostActivity& activity,
                                                             app::HostWorkAdmission& admission,
                                                             Environment environment) {
    return std::shared_ptr<HostMediaJobRunner>(
        new HostMediaJobRunner(std::move(store), std::move(work), activity, admission, environment));
}

HostMediaJobRunner::HostMediaJobRunner(std::shared_ptr<HostMediaJobStore> store,
                                       std::shared_ptr<HostMediaWork> work, app::HostActivity& activity,
                                       app::HostWorkAdmission& admission, Environment environment)
    : store_(std::move(store)),
      work_(std::move(work)),
      activity_(activity),
      admission_(admission),
      executor_(environment.executor),
      compute_(*environment.compute),
      clock_(*environment.clock),
      strand_(asio::make_strand(environment.executor)) {
    // Held from the start so that downloads cannot change files under the jobs being
    // restored; when they are being changed right now, the first job takes it instead.
    takeAdmission();
}

// Cancelling does not wait for the run. Its outcome finds the weak pointer expired and is dropped,
// so workFinished never lowers the interruption count and the saved record still shows the run as
// interrupted at the next start.
HostMediaJobRunner::~HostMediaJobRunner() {
    purgeTask_.cancel();
    if (running_) running_->task.cancel();
    if (holdsAdmission_) admission_.release();
}

// Runs f as one undivided step on the strand, so no other step sees its changes half made. Its
// result comes back to the awaiting caller, and so does an exception, which is how the refusals
// thrown by submitNow reach whoever called submit.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> HostMediaJobRunner::onStrand(F f) {
    using R = std::invoke_result_t<F&>;
    auto body = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> HostMediaJobRunner::restore(runtime::Date now) {
    auto step = [self = shared_from_this(), now] { self->restoreNow(now); };
    co_await onStrand(std::move(step));
}

asio::awaitable<void> HostMediaJobRunner::submit(HostMediaJob job,
                                                 std::vector<link::HostReceivedFile> received,
                                                 HostMediaEventSink sink) {
    auto step = [self = shared_from_this(), job = std::move(job), received = std::move(received),
                 sink = std::move(sink)]() mutable {
        self->submitNow(std::move(job), received, std::move(sink));
    };
    co_await onStrand(std::move(step));
}

asio::awaitable<bool> HostMediaJobRunner::attach(UUID id, UUID client, HostMediaEventSink sink) {
    auto step = [self = shared_from_this(), id, client, sink = std::move(sink)]() mutable {
        return self->attachNow(id, client, std::move(sink));
    };
    co_return co_await onStrand(std::move(step));
}

asio::awaitable<bool> HostMediaJobRunner::cancel(UUID id, UUID client) {
    auto step = [self = shared_from_this(), id, client] { return self->cancelNow(id, client); };
    co_return co_await onStrand(std::move(step));
}

// Looks up the id the host uses as its key and returns a copy, so the caller can read it off the
// strand. Unlike attach and cancel, it does not translate a phone's own id.
asio::awaitable<std::optional<HostMediaJob>> HostMediaJobRunner::job(UUID id) {
    auto step = [self = shared_from_this(), id]() -> std::optional<HostMediaJob> {
        auto found = self->jobs_.find(id);
        if (found == self->jobs_.end()) return std::nullopt;
        return found->second;
    };
    co_return co_await onStrand(std::move(step));
}

void HostMediaJobRunner::restoreNow(runtime::Date now) {
    std::vector<HostMediaJob> stored;
    {
        // One lock covers all three steps, and the purge comes before the load so that records it
        // removes are not brought back into memory.
        std::lock_guard lock(store_->lock());
        store_->sweepTemporaryRecords();
        store_->purge(assistant::Date::from(now));
        stored = store_->loadAll();
    }
    const double nowSeconds = assistant::Date::from(now).secondsSinceReferenceDate;
    for (auto& record : stored) {
        if (jobs_.count(record.requestId) != 0) continue;  // submitted before the restore got here
        const UUID id = record.requestId;
        const bool unfinished = !record.isFinished();
        jobs_.emplace(id, std::move(record));
        if (!unfinished) continue;
        HostMediaJob& job = jobs_.at(id);
        // Results listed by a run that never came back are written again by the next run;
        // replaying them meanwhile could send a file while it is being rewritten.
        job.files.clear();
        // Age is tested first, so a job that is both too old and too often interrupted is reported
        // as expired. A job below both limits is queued again and runs from the start of its
        // attempt.
        if (nowSeconds - job.createdAt.secondsSinceReferenceDate >= HostMediaJobStore::retentionSeconds) {
            finish(id, expiredText);
        } else if (job.interruptions >= interruptionLimit) {
            finish(id, abandonedText);
        } else {
            queue_.waiting.push_back({id, job.kind});
        }
    }
    // Cleared only after the loop: each finish above ends in releaseAdmissionIfIdle, which does
    // nothing while this flag is set. Otherwise the first failed record could give the admission
    // away before the remaining records are in jobs_. The startNext below releases it if nothing
    // is left to run.
    restoring_ = false;
    // The loop is started once and sleeps before its first purge, as the restore has just done
    // one. It holds only a weak pointer, so it does not keep the runner alive, and it posts each
    // purge to the runner's strand because it runs on another.
    if (!purgeTask_) {
        std::weak_ptr<HostMediaJobRunner> weak = weak_from_this();
        auto loop = [](std::weak_ptr<HostMediaJobRunner> weak, runtime::Clock& clock,
                       runtime::Strand strand) -> asio::awaitable<void> {
            for (;;) {
                bool stopped = false;
                try {
                    co_await runtime::sleepFor(clock, purgeInterval);
                } catch (const runtime::CancellationError&) {
                    stopped = true;
                } catch (...) {
                    // A failed sleep only moves the purge.
                }
                if (stopped || weak.expired()) co_return;
                asio::post(strand, [weak] {
                    if (auto self = weak.lock()) self->purge();
                });
            }
        };
        purgeTask_ = runtime::spawnTask(asio::make_strand(executor_), loop(weak, clock_, strand_));
    }
    startNext();
}

// Submitting the same job again is harmless: it only attaches the new sink to the job already
// known. For a new job every check, and the writing of its record, comes before jobs_ and queue_
// are touched, so a refusal leaves neither changed.
void HostMediaJobRunner::submitNow(HostMediaJob job, const std::vector<link::HostReceivedFile>& received,
                                   HostMediaEventSink sink) {
    const UUID id = job.requestId;
    auto known = jobs_.find(id);
    if (known == jobs_.end() || known->second.clientId != job.clientId) known = phoneJob(job.phoneId(), job.clientId);
    if (known != jobs_.end()) {
        // The known job keeps the inputs it was created with, so the files that came with the
        // repeat are deleted; a failed deletion does not stop the attach.
        for (const auto& file : received) {
            std::error_code ignored;
            fs::remove(file.url, ignored);
        }
        subscribe(known->first, std::move(sink));
        return;
    }
    // Only ids not scoped to their phone can meet another phone's job.
    if (jobs_.count(id) != 0) throw HostMediaJobStoreError::exists(id);
    // Waiting and running jobs both count, the new one not yet. If the limit were 3, a phone with
    // 2 unfinished jobs would get in and one with 3 would be told the host is busy.
    const auto unfinished = std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
        return entry.second.clientId == job.clientId && !entry.second.isFinished();
    });
    if (static_cast<std::size_t>(unfinished) >= jobsPerPhone) {
        const auto busy = assistant::AssistantError::busy();
        throw wire::HostError(wire::HostErrorCode::busy, busy.errorDescription());
    }
    if (!holdsAdmission_ && !takeAdmission()) throw app::HostWorkAdmission::busyError();
    try {
        work_->checkAvailable(job);
        std::lock_guard lock(store_->lock());
        store_->create(job, received);
    } catch (...) {
        // The admission may have been taken just for this job. It goes back only if no other job
        // is unfinished.
        releaseAdmissionIfIdle();
        throw;
    }
    // Read before the job is moved into the map.
    const HostJobKind kind = job.kind;
    jobs_.insert_or_assign(id, std::move(job));
    queue_.waiting.push_back({id, kind});
    subscribe(id, std::move(sink));
    // Must follow the push, since the decision looks at the waiting jobs. When a run is stopped
    // here, running_ stays set, so the startNext below returns at once and the quicker job starts
    // from workFinished.
    pauseForQuickerJob();
    startNext();
}

// Finds a job by the id the phone uses, and only if it belongs to that phone. Another phone's job
// gives the same answer as an unknown id.
std::map<UUID, HostMediaJob>::iterator HostMediaJobRunner::phoneJob(const UUID& phoneId, const UUID& client) {
    auto found = jobs_.find(scopedJobId(client, phoneId));
    if (found != jobs_.end() && found->second.clientId == client) return found;
    // A job stored under the phone's own id, from before ids were scoped to their phone.
    found = jobs_.find(phoneId);
    // A record with phoneRequestId set is known to its phone by that id, so a match on the map's
    // key alone does not count.
    if (found != jobs_.end() && found->second.clientId == client && !found->second.phoneRequestId) return found;
    return jobs_.end();
}

bool HostMediaJobRunner::attachNow(const UUID& phoneId, const UUID& client, HostMediaEventSink sink) {
    auto found = phoneJob(phoneId, client);
    if (found == jobs_.end()) return false;
    subscribe(found->first, std::move(sink));
    return true;
}

// True means the phone has such a job, not that this call stopped it: a finished job also gives
// true. A waiting job fails at once, while a running one is only asked to stop and ends through
// workFinished. If its work returns results anyway, it still succeeds.
bool HostMediaJobRunner::cancelNow(const UUID& phoneId, const UUID& client) {
    auto found = phoneJob(phoneId, client);
    if (found == jobs_.end()) return false;
    const UUID id = found->first;
    if (found->second.isFinished()) return true;
    if (running_ && running_->id == id) {
        // A stop for a quicker job becomes final: the job is not queued again.
        if (pausing_ == id) pausing_.reset();
        running_->task.cancel();
        return true;
    }
    queue_.remove(id);
    finish(id, "cancelled");
    return true;
}

// Callers first check holdsAdmission_, because a second admit would be matched by only one
// release. Only a HostError counts as a refusal; other exceptions pass through.
bool HostMediaJobRunner::takeAdmission() {
    try {
        admission_.admit();
    } catch (const wire::HostError&) {
        return false;
    }
    holdsAdmission_ = true;
    return true;
}

// retryArmed_ keeps a single wake pending however often startNext is refused. The wake clears it
// before trying again, so another refusal can arm the next one.
void HostMediaJobRunner::scheduleAdmissionRetry() {
    if (retryArmed_) return;
    retryArmed_ = true;
    std::weak_ptr<HostMediaJobRunner> weak = weak_from_this();
    clock_.scheduleWake(clock_.now() + admissionRetry, [weak, strand = strand_] {
        asio::post(strand, [weak] {
            if (auto self = weak.lock()) {
                self->retryArmed_ = false;
                self->startNext();
            }
        });
    });
}

void HostMediaJobRunner::startNext() {
    if (running_) return;
    for (;;) {
        // This takes the id out of the queue, so a job that cannot start now has to be put back
        // below. An id whose job is gone or finished is simply passed over.
        const auto next = queue_.next();
        if (!next) {
            releaseAdmissionIfIdle();
            return;
        }
        auto found = jobs_.find(*next);
        if (found == jobs_.end() || found->second.isFinished()) continue;
        HostMediaJob& job = found->second;
        if (!holdsAdmission_ && !takeAdmission()) {
            // Downloads are being changed: the job waits at the head until they are done.
            queue_.waiting.insert(queue_.waiting.begin(), {job.requestId, job.kind});
            scheduleAdmissionRetry();
            return;
        }
        ++job.attempts;
        // Counted as interrupted until the run comes back, so that a run the host never
        // survives shows at the next start.
        ++job.interruptions;
        // Saved before the work starts, because the count helps only if it is on disk when the
        // host ends. A first run writes interruptions 1 and workFinished brings it back to 0; if
        // the host ends in between, the next start reads 1 and the next run writes 2.
        save(job);
        app::hostLog("media job " + jobName(job) + " started (attempt " + std::to_string(job.attempts) + ")");
        const bool picture = job.kind == HostJobKind::imageGenerate || job.kind == HostJobKind::imageEdit;
        activity_.startJob({job.requestId, job.clientId,
                            picture ? app::HostActivity::Work::picture : app::HostActivity::Work::video,
                            std::nullopt, now(), std::nullopt, 0, std::nullopt});

        const UUID id = job.requestId;
        std::weak_ptr<HostMediaJobRunner> weak = weak_from_this();
        // Created ahead of the start because the run carries the task's cancellation flag, which
        // is what lets cancelNow and pauseForQuickerJob reach the work.
        auto task = runtime::TaskHandle::create(asio::make_strand(executor_));
        HostMediaWork::Run run{job, store_,
                               [weak, id, strand = strand_](HostMediaJob::Progress progress) {
                                   asio::post(strand, [weak, id, progress = std::move(progress)] {
                                       if (auto self = weak.lock()) self->reportProgress(id, progress);
                                   });
                               },
                               task.flag()};
        // The outcome is posted, not handled in place, so workFinished runs on the strand
        // whichever thread the work ended on. The weak pointer keeps a long run from holding the
        // runner alive.
        auto deliver = [weak, id, strand = strand_](Outcome outcome) {
            asio::post(strand, [weak, id, outcome = std::move(outcome)]() mutable {
                if (auto self = weak.lock()) self->workFinished(id, std::move(outcome));
            });
        };
        // Results are read and hashed on the compute pool, never on the runner's strand.
        auto onDone = [deliver, store = store_, compute = compute_.executor(), id](
                          std::exception_ptr error, std::vector<std::string> names) {
            if (error) {
                deliver(error);
                return;
            }
            asio::post(compute, [deliver, store, id, names = std::move(names)] {
                std::vector<Described> described;
                for (const auto& name : names) {
                    Described file;
                    try {
                        file.location = store->outputURL(id, name);
                        file.info = wire::sha256HexOfFile(name, mediaMimeType(name), file.location);
                    } catch (const std::exception& failure) {
                        file.error = failure.what();
                    }
                    const bool failed = !file.info;
                    described.push_back(std::move(file));
                    // Stops at the first failure, which stays in the list as its last entry. For
                    // a, b and c with b unreadable, workFinished records and sends a, then fails
                    // the job with b's error; c is never read.
                    if (failed) break;
                }
                deliver(std::move(described));
            });
        };
        runtime::startTask(task, runWork(work_, std::move(run)), std::move(onDone));
        // Set after the start without a race: even a run that ends at once only posts to the
        // strand, which this call still occupies, so workFinished cannot come before this line.
        running_ = Running{id, task};
        return;
    }
}

// Only asks the run to stop. pausing_ tells workFinished that this cancellation means queue again,
// not failed, and it also prevents a second request while the first is under way.
void HostMediaJobRunner::pauseForQuickerJob() {
    if (!running_ || pausing_) return;
    auto found = jobs_.find(running_->id);
    if (found == jobs_.end()) return;
    if (queue_.shouldPause(found->second.kind)) {
        pausing_ = running_->id;
        running_->task.cancel();
    }
}

void HostMediaJobRunner::workFinished(const UUID& id, Outcome outcome) {
    // Cleared first, since both releaseAdmissionIfIdle and startNext return early while a run is
    // set.
    running_.reset();
    const bool wasPausing = pausing_ == id;
    if (wasPausing) pausing_.reset();

    // The run came back, whatever its outcome, so the count added by startNext is taken off again.
    // It reaches the disk with the next save, in the pause branch or in finish.
    if (auto found = jobs_.find(id); found != jobs_.end() && found->second.interruptions > 0)
        --found->second.interruptions;

    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        auto found = jobs_.find(id);
        // Only a real cancellation leads back to the queue. If the run failed for another reason
        // while it was being stopped, the job fails; if it completed, its results are kept as
        // usual.
        if (wasPausing && runtime::isCancellation(*error) && found != jobs_.end() &&
            !found->second.isFinished()) {
            // Saved only for the run having come back; the next start counts the attempt.
            save(found->second);
            // At the head, yet not in the way of the quicker job: with picture P waiting, paused
            // video V makes the queue V, P. next() takes P because it is no video generation, and
            // V then resumes ahead of videos that came later.
            queue_.waiting.insert(queue_.waiting.begin(), {id, found->second.kind});
            activity_.finishJob(id, std::nullopt);
            app::hostLog("media job " + jobName(found->second) + " paused for a quicker job");
        } else {
            finish(id, jobErrorText(*error));
        }
        startNext();
        return;
    }

    for (auto& file : std::get<std::vector<Described>>(outcome)) {
        auto found = jobs_.find(id);
        if (found == jobs_.end()) break;
        if (!file.info) {
            finish(id, "The result could not be stored: " + file.error);
            startNext();
            return;
        }
        if (found->second.addFile(*file.info)) {
            save(found->second);
            publish(id, HostMediaJobEvent::fileEvent(*file.info), file.location);
        }
    }
    finish(id, std::nullopt);
    startNext();
}

// The merged state goes to the activity and the follower, not the raw report, so a 0.4 arriving
// after 0.6 is shown as 0.6. A report that comes in after the job has finished changes nothing.
void HostMediaJobRunner::reportProgress(const UUID& id, const HostMediaJob::Progress& progress) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    auto merged = found->second.applyProgress(progress);
    if (!merged) return;
    save(found->second);
    activity_.setFraction(id, merged->fraction);
    publish(id, HostMediaJobEvent::progressEvent(*merged), std::nullopt);
}

// Ends a job, as succeeded without an error and as failed with one. A job that is already finished
// is left alone, so its first outcome stands and the done event is not published twice.
void HostMediaJobRunner::finish(const UUID& id, std::optional<std::string> error) {
    auto found = jobs_.find(id);
    if (found == jobs_.end() || found->second.isFinished()) return;
    HostMediaJob& job = found->second;
    if (error) {
        job.phase = HostMediaJob::Phase::failed;
        job.error = error;
    } else {
        job.phase = HostMediaJob::Phase::succeeded;
        job.progress.fraction = 1.0;
    }
    save(job);
    activity_.finishJob(id, std::nullopt);
    const double age =
        assistant::Date::from(now()).secondsSinceReferenceDate - job.createdAt.secondsSinceReferenceDate;
    app::hostLog("media job " + jobName(job) + (error ? " failed: " + *error : std::string(" done")) +
                 " after " + secondsText(age));
    publish(id, HostMediaJobEvent::doneEvent(!error, error), std::nullopt);
    std::error_code ignored;
    // A paused job does not pass through here, so its work folder is still there for the next run.
    fs::remove_all(store_->workURL(id), ignored);
    releaseAdmissionIfIdle();
}

// The callers pass the entry in jobs_ itself, which the address test recognises; any other copy
// replaces the entry. A failed write is only logged, and the job goes on from memory.
void HostMediaJobRunner::save(const HostMediaJob& job) {
    auto& kept = jobs_[job.requestId];
    if (&kept != &job) kept = job;
    try {
        std::lock_guard lock(store_->lock());
        store_->save(job);
    } catch (const std::exception& error) {
        std::cout << "HOST_MEDIA could not save job " << job.requestId.uuidString() << ": " << error.what()
                  << std::endl;
    }
}

void HostMediaJobRunner::purge() {
    // A job still waiting after its day is failed, so that its follower learns of it,
    // before its folder goes.
    const double nowSeconds = assistant::Date::from(now()).secondsSinceReferenceDate;
    std::vector<UUID> expired;
    for (const auto& [id, job] : jobs_) {
        // A running job is not failed for its age; only jobs still waiting are.
        if (job.isFinished() || (running_ && running_->id == id)) continue;
        if (nowSeconds - job.createdAt.secondsSinceReferenceDate >= HostMediaJobStore::retentionSeconds)
            expired.push_back(id);
    }
    for (const auto& id : expired) {
        queue_.remove(id);
        finish(id, expiredText);
    }

    std::vector<UUID> removed;
    {
        std::lock_guard lock(store_->lock());
        removed = store_->purge(assistant::Date::from(now()));
    }
    for (const auto& id : removed) {
        if (running_ && running_->id == id) continue;
        jobs_.erase(id);
        if (auto outbox = outboxes_.find(id); outbox != outboxes_.end()) {
            outbox->second->finish();
            outboxes_.erase(outbox);
        }
        queue_.remove(id);
    }
    releaseAdmissionIfIdle();
}

// Waiting jobs count as unfinished, so the admission is kept between two runs: if A ends while B
// waits, it stays held and is released when B finishes.
void HostMediaJobRunner::releaseAdmissionIfIdle() {
    if (!holdsAdmission_ || restoring_ || running_) return;
    for (const auto& [id, job] : jobs_)
        if (!job.isFinished()) return;
    holdsAdmission_ = false;
    admission_.release();
}

// A job has one follower at a time; the previous one still gets what was written for it and then
// stops. Registering and replaying happen in one step on the strand, so no event can slip in
// between and be missed or sent twice.
void HostMediaJobRunner::subscribe(const UUID& id, HostMediaEventSink sink) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    if (auto old = outboxes_.find(id); old != outboxes_.end()) old->second->finish();
    auto outbox = std::make_shared<Outbox>(std::move(sink), asio::make_strand(executor_));
    outboxes_.insert_or_assign(id, outbox);
    for (auto& event : replayEvents(found->second)) {
        std::optional<fs::path> location;
        // A file whose name fails the check is still announced, but without a location.
        if (event.eventCase == HostMediaJobEvent::Case::file && isAllowedJobFileName(event.file.name))
            location = store_->outputURL(id, event.file.name);
        outbox->write(std::move(event), std::move(location));
    }
    // The replay of a finished job already ends with its done event, so the outbox is closed and
    // let go; its reader keeps it alive until all is delivered.
    if (found->second.isFinished()) {
        outbox->finish();
        outboxes_.erase(id);
    }
}

// Without a follower the event is dropped. Nothing is lost by that, because the callers have
// already put the change into the job, from which subscribe replays it.
void HostMediaJobRunner::publish(const UUID& id, const HostMediaJobEvent& event,
                                 std::optional<fs::path> location) {
    auto found = outboxes_.find(id);
    if (found == outboxes_.end()) return;
    found->second->write(event, std::move(location));
    if (event.eventCase == HostMediaJobEvent::Case::done) {
        found->second->finish();
        outboxes_.erase(found);
    }
}

}  // namespace moravel::media
