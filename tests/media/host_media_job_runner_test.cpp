/*
 * Exercises the job runner from submission to purge, after a few direct checks of progress
 * merging, queue order and MIME types. The fixture joins a real store in a temporary folder to a
 * scripted work object, so that a test decides when a run ends, what it reports and which files it
 * yields. A typical test restores the runner, submits jobs, waits for a number of starts, releases
 * runs and then compares recorded events, stored jobs and folders. Restart tests drop the runner,
 * write records straight into the store and build a new runner over it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/host_log.h"
#include "media_job_fixtures.h"
#include "support/temp_dir.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using assistant::JSONValue;
using Case = HostMediaJobEvent::Case;
using testing::await;
using testing::EventRecorder;
using testing::makeJob;

// Used as a progress fraction that cannot be compared: a merge that relied on plain comparisons or
// a maximum could let it through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One job goes through all the steps, so each expectation builds on the one before. After 0.4,
// part 1 of 3, a report of 0.2 with part 2 and no total gives 0.4, part 2 of 3: the fraction
// holds, the part is taken and the missing total keeps its old value. NaN leaves the fraction
// alone while its note still counts, and 1.7 is cut to 1.
TEST(JobProgress, MergesWithoutEverGoingBack) {
    struct Step {
        HostMediaJob::Progress report;
        HostMediaJob::Progress expected;
    };
    const Step steps[] = {
        {testing::at(-0.5), testing::at(0)},
        {{0.4, 1, 3, "one"}, {0.4, 1, 3, "one"}},
        {{0.2, 2, std::nullopt, std::nullopt},
         {0.4, 2, 3, "one"}},  // a late report keeps the fraction, takes the part
        {{nan, std::nullopt, std::nullopt, "two"}, {0.4, 2, 3, "two"}},
        {testing::at(1.7), {1, 2, 3, "two"}},
    };
    HostMediaJob job;
    for (const auto& step : steps) {
        EXPECT_EQ(job.applyProgress(step.report), step.expected);
        EXPECT_EQ(job.progress, step.expected);
    }
    // Once a job has finished, a late report yields no progress to pass on and a late file is
    // turned away.
    job.phase = HostMediaJob::Phase::succeeded;
    EXPECT_EQ(job.applyProgress(testing::at(0.1)), std::nullopt);
    EXPECT_FALSE(job.addFile({"a.png", "image/png", 1, ""}));
}

// The animation c was queued last but comes out first, and while it waits a running video
// generation should pause. Of the running kinds, only that one makes way: pictures, edits and
// animations run to their end. With c gone just a and b are left, both video generations, so there
// is no more reason to pause.
TEST(JobQueue, QuickKindsGoFirstAndOnlyVideoGenerationsMakeWay) {
    using K = HostJobKind;
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    HostMediaQueue queue{{{a, K::videoGenerate}, {b, K::videoGenerate}, {c, K::videoAnimate}}};
    EXPECT_TRUE(queue.shouldPause(K::videoGenerate));
    for (auto kind : {K::imageGenerate, K::imageEdit, K::videoAnimate}) EXPECT_FALSE(queue.shouldPause(kind));
    EXPECT_EQ(queue.next(), c);
    EXPECT_FALSE(queue.shouldPause(K::videoGenerate));  // never for another video generation
    EXPECT_EQ(queue.next(), a);
    queue.remove(b);
    EXPECT_EQ(queue.next(), std::nullopt);
}

// Case does not matter, and only the last extension counts: a.tar.gz is judged by its gz, which
// has no type of its own here and falls back to the general one, as does a name without an
// extension.
TEST(JobMimeType, FollowsTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"image.png", "image/png"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.heic", "image/heic"},
        {"video.MP4", "video/mp4"},
        {"r.json", "application/json"},
        {"noext", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mediaMimeType(name), type) << name;
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // The runner goes first, then its remaining tasks are given the chance to end while the clock
    // and both pools still exist, since those tasks may use them.
    void TearDown() override {
        runner.reset();
        testing::letRunnerTasksEnd(clock, io, compute);
    }

    // Builds a runner over the fixture's store, work and admission. Called again after
    // runner.reset(), it acts as a restart of the host: the new runner knows just what the records
    // on disk tell it.
    void make() {
        runner =
            HostMediaJobRunner::make(store, work, activity, admission, {io.executor(), &compute, &clock});
    }
    // Reads the stored jobs at the manual clock's present time, which decides the ones that count
    // as too old.
    void restore() { await(io.executor(), runner->restore(clock.date())); }

    HostMediaJob job(HostJobKind kind, JSONValue params = JSONValue::object()) {
        return makeJob(kind, phone, std::move(params), assistant::Date::from(clock.date()));
    }
    // Returns once the runner has taken the job, not once it has started; tests that need the
    // start call waitForStarts. A refusal comes out as an exception. The recorder is passed by
    // reference and has to outlive the delivery of its events.
    UUID submit(HostMediaJob job, EventRecorder& recorder) {
        await(io.executor(), runner->submit(job, {}, recorder.sink()));
        return job.requestId;
    }
    // Dereferences the result unchecked, so the id must be one the runner knows. Where a job may
    // be absent, tests ask runner->job themselves and look at the optional.
    HostMediaJob stored(const UUID& id) { return *await(io.executor(), runner->job(id)); }
    bool attach(const UUID& id, EventRecorder& recorder, UUID client) {
        return await(io.executor(), runner->attach(id, client, recorder.sink()));
    }
    bool cancel(const UUID& id, UUID client) { return await(io.executor(), runner->cancel(id, client)); }
    // Waits until the runner reports the job finished.
    HostMediaJob waitFinished(const UUID& id) {
        // At most 5000 rounds of 2 ms, about ten seconds of real time; the manual clock plays no
        // part in this wait.
        for (int i = 0; i < 5000; ++i) {
            auto now = stored(id);
            if (now.isFinished()) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "job did not finish";
        return stored(id);
    }
    std::string hostLogText() {
        // Log lines may still be on their way to the file, so they are flushed before it is read.
        app::flushHostLog();
        std::ifstream file(app::hostLogFilePath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Members are destroyed in reverse order. The runner is declared last because it holds
    // pointers to the compute pool and the clock and shares the store and the work, all of which
    // have to be there until it has gone.
    runtime::IoPool io{2};
    runtime::ComputePool compute{3};
    // Time stands still unless a test advances it, so an hourly purge happens just where a test
    // asks for one.
    runtime::ManualClock clock;
    moravel::testing::TempDir dir{"runner"};
    std::shared_ptr<HostMediaJobStore> store = std::make_shared<HostMediaJobStore>(dir / "MediaJobs");
    std::shared_ptr<testing::TestWork> work = std::make_shared<testing::TestWork>(compute);
    app::HostActivity activity;
    app::HostWorkAdmission admission;
    const UUID phone = UUID::random();
    const UUID otherPhone = UUID::random();
    std::shared_ptr<HostMediaJobRunner> runner;
};

TEST_F(RunnerTest, APictureStopsARunningVideoWhichResumesAfterItWithoutLosingProgress) {
    restore();
    EventRecorder videoEvents, pictureEvents;
    const UUID video = submit(job(HostJobKind::videoGenerate), videoEvents);
    ASSERT_TRUE(work->waitForStarts(1));
    // Set before the picture is submitted, because that submission stops the video, and the
    // stopped run makes this report on its way out. It is how 0.6 gets into the record without a
    // release.
    work->reportOnRelease(video, {{0.6, 1, 3, "segment 1"}});

    const UUID picture = submit(job(HostJobKind::imageGenerate), pictureEvents);
    ASSERT_TRUE(work->waitForStarts(2));
    // Starts are counted over the whole test and resumed runs count again: video, picture, video
    // makes three.
    EXPECT_EQ(work->starts()[1], picture);
    EXPECT_EQ(stored(video).attempts, 1);
    EXPECT_EQ(stored(video).progress.fraction, 0.6);

    work->release(picture);
    ASSERT_TRUE(pictureEvents.waitForDone());
    ASSERT_TRUE(work->waitForStarts(3));
    EXPECT_EQ(work->starts()[2], video);
    EXPECT_EQ(stored(video).attempts, 2);

    // The second run begins its count lower than the first one ended. The record must stay at 0.6
    // until success brings it to 1.0, with the part and note of the first run kept.
    work->reportOnRelease(video, {testing::at(0.3)});
    work->release(video);
    ASSERT_TRUE(videoEvents.waitForDone());
    double last = 0;
    // Walks the progress events in the order of delivery; the fraction may repeat but not fall,
    // even across the pause.
    for (const auto& event : videoEvents.events()) {
        if (event.eventCase != Case::progress) continue;
        EXPECT_GE(event.progress.fraction, last);
        last = event.progress.fraction;
    }
    EXPECT_EQ(stored(video).phase, HostMediaJob::Phase::succeeded);
    EXPECT_EQ(stored(video).progress, (HostMediaJob::Progress{1.0, 1, 3, "segment 1"}));

    // The expected text for the picture stops before the duration, which the test does not fix.
    const auto log = hostLogText();
    for (const auto& line : {"media job " + video.uuidString() + " video.generate started (attempt 1)",
                             "media job " + video.uuidString() + " video.generate paused for a quicker job",
                             "media job " + video.uuidString() + " video.generate started (attempt 2)",
                             "media job " + picture.uuidString() + " image.generate done after "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The five starts, in order, are videoA, the picture, videoB, the stubborn video and the
// animation. Neither cancelled video is started a second time, which is what the total at the end
// confirms.
TEST_F(RunnerTest, QueueOrderAndCancellingWaitingAndStoppingJobs) {
    restore();
    EventRecorder a, b, p, q;
    const UUID videoA = submit(job(HostJobKind::videoGenerate), a);
    ASSERT_TRUE(work->waitForStarts(1));
    const UUID videoB = submit(job(HostJobKind::videoGenerate), b);
    const UUID picture = submit(job(HostJobKind::imageEdit), p);
    ASSERT_TRUE(work->waitForStarts(2));
    EXPECT_EQ(work->starts()[1], picture);

    // The paused video waits again; cancelling it now ends it and its resume state.
    fs::create_directories(store->workURL(videoA));
    // Written by hand in place of the state a paused run would leave, so that its removal can be
    // seen.
    std::ofstream(store->workURL(videoA) / "state.json") << "{}";
    EXPECT_FALSE(cancel(videoA, otherPhone));
    EXPECT_TRUE(cancel(videoA, phone));
    ASSERT_TRUE(a.waitForDone());
    EXPECT_EQ(a.events().back(), HostMediaJobEvent::doneEvent(false, "cancelled"));
    EXPECT_FALSE(fs::exists(store->workURL(videoA)));
    EXPECT_TRUE(cancel(videoA, phone));  // finished: yields true, changes nothing
    EXPECT_NE(
        hostLogText().find("media job " + videoA.uuidString() + " video.generate failed: cancelled after "),
        std::string::npos);

    work->release(picture);
    // The third start is videoB: the cancelled videoA, which would have been ahead of it, has left
    // the queue.
    ASSERT_TRUE(work->waitForStarts(3));
    EXPECT_EQ(work->starts()[2], videoB);

    // A stop for a quicker job that is cancelled meanwhile becomes final.
    EventRecorder stubbornEvents;
    // videoB has to finish first. With nothing left to run or wait, the next video starts at once
    // as number four.
    work->release(videoB);
    ASSERT_TRUE(b.waitForDone());
    const UUID stubborn =
        submit(job(HostJobKind::videoGenerate, JSONValue::object({{"stubborn", true}})), stubbornEvents);
    ASSERT_TRUE(work->waitForStarts(4));
    // The animation asks the running video to stop, but this one goes on until it is released. The
    // cancel therefore arrives between the request to stop and the actual end of the run, and it
    // must win over going back into the queue.
    const UUID quick = submit(job(HostJobKind::videoAnimate), q);
    EXPECT_TRUE(cancel(stubborn, phone));
    work->release(stubborn);
    ASSERT_TRUE(stubbornEvents.waitForDone());
    EXPECT_EQ(stubbornEvents.events().back(), HostMediaJobEvent::doneEvent(false, "cancelled"));
    ASSERT_TRUE(work->waitForStarts(5));
    EXPECT_EQ(work->starts()[4], quick);
    work->release(quick);
    ASSERT_TRUE(q.waitForDone());
    // A stubborn video put back into the queue would show up here as a sixth start.
    EXPECT_EQ(work->starts().size(), 5u);
    EXPECT_EQ(stored(stubborn).attempts, 1);
}

// The bound takes in running and waiting jobs together: the jobs submitted in the loop fill it,
// although one of them is already running.
TEST_F(RunnerTest, OnePhoneQueuesOnlyUpToItsBoundAndIsRefusedBusyBeyondIt) {
    restore();
    // One recorder for each job within the bound and three more: for the job that is first refused
    // and later taken, for the other phone's job, and for the second follower.
    std::vector<EventRecorder> recorders(HostMediaJobRunner::jobsPerPhone + 3);
    std::vector<UUID> mine;
    for (std::size_t i = 0; i < HostMediaJobRunner::jobsPerPhone; ++i)
        mine.push_back(submit(job(HostJobKind::imageGenerate), recorders[i]));
    ASSERT_TRUE(work->waitForStarts(1));

    const HostMediaJob beyond = job(HostJobKind::imageGenerate);
    try {
        submit(beyond, recorders[HostMediaJobRunner::jobsPerPhone]);
        ADD_FAILURE() << "a job beyond the bound was taken";
    } catch (const wire::HostError& refusal) {
        EXPECT_EQ(refusal,
                  wire::HostError(wire::HostErrorCode::busy, "Another generation is already running."));
    }
    // A refusal must leave no trace in memory or on disk; otherwise the same job could not be
    // submitted again further down.
    EXPECT_FALSE(await(io.executor(), runner->job(beyond.requestId))) << "nothing of it is kept";
    EXPECT_FALSE(fs::exists(store->jobFolder(beyond.requestId)));

    // Another phone is not held to this phone's bound, and a known job can still be followed.
    const HostMediaJob theirs = makeJob(HostJobKind::imageGenerate, otherPhone, JSONValue::object(),
                                        assistant::Date::from(clock.date()));
    submit(theirs, recorders[HostMediaJobRunner::jobsPerPhone + 1]);
    EXPECT_TRUE(await(io.executor(), runner->job(theirs.requestId)));
    EXPECT_TRUE(attach(mine.back(), recorders[HostMediaJobRunner::jobsPerPhone + 2], phone));

    // A finished job no longer counts.
    EXPECT_TRUE(cancel(mine.back(), phone));
    // The very job refused before is now taken, under the same id, since the cancellation has
    // freed a place.
    submit(beyond, recorders[HostMediaJobRunner::jobsPerPhone]);
    EXPECT_FALSE(stored(beyond.requestId).isFinished());

    // The last of these was cancelled above; cancelling a finished job again does no harm.
    for (const UUID& id : mine) cancel(id, phone);
    cancel(beyond.requestId, phone);
    cancel(theirs.requestId, otherPhone);
    for (const UUID& id : mine) waitFinished(id);
    // The recorders are this test's own: the runner and its last events end before they do.
    runner.reset();
    // TearDown repeats these two steps, by then with no runner left to reset.
    testing::letRunnerTasksEnd(clock, io, compute);
}

// The order of starts is videoA, picture, videoA, videoB. Put at the back of the queue, videoA
// would have come after videoB, which was submitted while it ran, and every further picture could
// push it back again.
TEST_F(RunnerTest, AStoppedVideoGoesBackAheadOfTheVideoThatWaited) {
    restore();
    EventRecorder a, b, p;
    const UUID videoA = submit(job(HostJobKind::videoGenerate), a);
    ASSERT_TRUE(work->waitForStarts(1));
    const UUID videoB = submit(job(HostJobKind::videoGenerate), b);
    const UUID picture = submit(job(HostJobKind::imageGenerate), p);
    ASSERT_TRUE(work->waitForStarts(2));
    work->release(picture);
    ASSERT_TRUE(work->waitForStarts(3));
    work->release(videoA);
    ASSERT_TRUE(work->waitForStarts(4));
    work->release(videoB);
    ASSERT_TRUE(b.waitForDone());
    EXPECT_EQ(work->starts(), (std::vector<UUID>{videoA, picture, videoA, videoB}));
    EXPECT_EQ(stored(videoA).attempts, 2);
    EXPECT_EQ(stored(videoB).attempts, 1);
}

TEST_F(RunnerTest, AttachReplaysTheJobToItsOwnPhoneOnly) {
    restore();
    EventRecorder first, second, later;
    const UUID id = submit(job(HostJobKind::videoAnimate,
                               JSONValue::object({{"results", JSONValue::array({"a.png", "b.MP4"})}})),
                           first);
    ASSERT_TRUE(work->waitForStarts(1));
    ASSERT_TRUE(first.waitForCount(1));
    EXPECT_EQ(first.events()[0], HostMediaJobEvent::progressEvent(testing::at(0)));

    // Another phone neither follows nor stops it; a second follower takes over delivery.
    EXPECT_FALSE(attach(id, later, otherPhone));
    EXPECT_FALSE(cancel(id, otherPhone));
    // Attaching first replays what there is so far, here the progress, and then moves live
    // delivery over. The first recorder therefore stays at its single event while the second gets
    // four: progress, two files and the end.
    EXPECT_TRUE(attach(id, second, phone));
    work->release(id);
    ASSERT_TRUE(second.waitForDone());
    EXPECT_EQ(first.events().size(), 1u);

    const auto seen = second.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].event.file.name, "a.png");
    EXPECT_EQ(seen[1].event.file.mime, "image/png");
    EXPECT_EQ(seen[1].location, store->outputURL(id, "a.png"));
    EXPECT_EQ(seen[2].event.file.mime, "video/mp4");
    // The scripted work fills a result with its name, " of " and the job id. The expected size is
    // the length of that text, so the byte count has to come from the stored file.
    EXPECT_EQ(seen[2].event.file.bytes, static_cast<std::int64_t>(("b.MP4 of " + id.uuidString()).size()));
    EXPECT_EQ(seen[3].event, HostMediaJobEvent::doneEvent(true, std::nullopt));

    // The finished job replays whole: progress, files with their locations, the end.
    EXPECT_TRUE(attach(id, later, phone));
    ASSERT_TRUE(later.waitForDone());
    const auto replay = later.seen();
    ASSERT_EQ(replay.size(), 4u);
    EXPECT_EQ(replay[0].event, HostMediaJobEvent::progressEvent(testing::at(1.0)));
    // Starts at 1 because the progress differs: the replay of a finished job reports 1.0, while
    // the second follower joined a job that was still running. Files and the end have to be the
    // same.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(replay[i].event, seen[i].event);
    EXPECT_EQ(replay[2].location, store->outputURL(id, "b.MP4"));

    // The same start again stores nothing, drops its new inputs and replays the job.
    const fs::path upload = dir / "upload.png";
    std::ofstream(upload) << "x";
    auto again = stored(id);
    EventRecorder resent;
    // The id and the phone match a stored job, so this only follows it. The upload is deleted
    // because no job will take it over, and it would otherwise stay behind in the temporary
    // folder.
    await(io.executor(), runner->submit(again, {{{"x.png", "image/png", 1, ""}, upload}}, resent.sink()));
    EXPECT_FALSE(fs::exists(upload));
    ASSERT_TRUE(resent.waitForDone());
    EXPECT_EQ(resent.events().size(), 4u);
    auto foreign = again;
    foreign.clientId = otherPhone;
    // An id that belongs to one phone cannot be taken by a submission that names another; this is
    // an error, not a replay.
    EXPECT_THROW(await(io.executor(), runner->submit(foreign, {}, resent.sink())), HostMediaJobStoreError);
}

// Three results are announced. The first is stored, the repeated name adds no second entry, and
// "x/y.png" breaks the name rule and fails the job. The file stored before the failure stays
// listed, and the final event carries the same error text as the record.
TEST_F(RunnerTest, AResultThatCannotBeStoredFailsTheJob) {
    restore();
    EventRecorder events;
    const UUID id =
        submit(job(HostJobKind::imageGenerate,
                   JSONValue::object({{"results", JSONValue::array({"image.png", "image.png", "x/y.png"})}})),
               events);
    work->release(id);
    ASSERT_TRUE(events.waitForDone());
    const auto done = stored(id);
    EXPECT_EQ(done.phase, HostMediaJob::Phase::failed);
    EXPECT_EQ(*done.error,
              "The result could not be stored: " + HostMediaJobStoreError::badName("x/y.png").description());
    ASSERT_EQ(done.files.size(), 1u);
    EXPECT_EQ(done.files[0].name, "image.png");
    EXPECT_EQ(events.events().back(), HostMediaJobEvent::doneEvent(false, done.error));
}

// However many jobs there are, the runner holds a single unit: two jobs give 1, the end of the
// first still gives 1, and the end of the last gives 0.
TEST_F(RunnerTest, HoldsOneUnitOfAdmissionWhileJobsExist) {
    // Held from construction until the restore has looked at the stored jobs.
    EXPECT_EQ(admission.work(), 1);
    restore();
    EXPECT_EQ(admission.work(), 0);

    EventRecorder one, two;
    const UUID a = submit(job(HostJobKind::imageGenerate), one);
    const UUID b = submit(job(HostJobKind::imageGenerate), two);
    EXPECT_EQ(admission.work(), 1);
    work->release(a);
    ASSERT_TRUE(one.waitForDone());
    EXPECT_EQ(admission.work(), 1);
    work->release(b);
    ASSERT_TRUE(two.waitForDone());
    // The end event alone does not show that the runner is through with the job, so the test asks
    // the runner before it looks at the count.
    waitFinished(b);
    EXPECT_EQ(admission.work(), 0);

    // While downloads are being changed nothing is taken and nothing stored.
    ASSERT_TRUE(admission.beginMaintenance());
    EventRecorder refused;
    const auto blocked = job(HostJobKind::imageGenerate);
    try {
        submit(blocked, refused);
        ADD_FAILURE() << "accepted";
    } catch (const wire::HostError& error) {
        EXPECT_EQ(error, app::HostWorkAdmission::busyError());
    }
    admission.endMaintenance();
    EXPECT_FALSE(fs::exists(store->jobFolder(blocked.requestId)));

    // A refusal by the work gives the unit back.
    EXPECT_THROW(submit(job(HostJobKind::imageGenerate, JSONValue::object({{"missing", true}})), refused),
                 wire::HostError);
    EXPECT_EQ(admission.work(), 0);
}

// Five records stand for what a restart may find. The video and the picture are queued again, the
// finished job is kept unchanged, the one with three interruptions is given up as abandoned, and
// the one created 90,000 seconds ago, 25 hours, has expired.
TEST_F(RunnerTest, RestoreRequeuesUnfinishedJobsAndGivesUpOnRepeatedOrStaleOnes) {
    // The runner has to be gone before records are written behind its back.
    runner.reset();
    const double now = assistant::Date::from(clock.date()).secondsSinceReferenceDate;
    auto older = job(HostJobKind::videoGenerate);
    older.createdAt = {now - 50};
    older.attempts = 1;
    auto newer = job(HostJobKind::imageGenerate);
    newer.createdAt = {now - 10};
    auto done = job(HostJobKind::imageGenerate);
    done.phase = HostMediaJob::Phase::succeeded;
    auto interrupted = job(HostJobKind::imageGenerate);
    interrupted.interruptions = 3;
    auto stale = job(HostJobKind::imageGenerate);
    stale.createdAt = {now - 90'000};
    for (const auto& record : {newer, older, done, interrupted, stale}) store->create(record, {});

    make();
    restore();
    ASSERT_TRUE(work->waitForStarts(1));
    // The picture goes ahead of the older video, as for new jobs.
    EXPECT_EQ(work->starts()[0], newer.requestId);
    EXPECT_EQ(stored(done.requestId), done);
    EXPECT_EQ(*stored(interrupted.requestId).error, HostMediaJobRunner::abandonedText);
    EXPECT_EQ(*stored(stale.requestId).error, HostMediaJobRunner::expiredText);
    EXPECT_EQ(store->loadAll().size(), 5u);  // failed ones stay until the purge, for their phones

    work->release(newer.requestId);
    ASSERT_TRUE(work->waitForStarts(2));
    EXPECT_EQ(work->starts()[1], older.requestId);
    // The record came with one attempt, and the run after the restart makes two.
    EXPECT_EQ(stored(older.requestId).attempts, 2);
    EXPECT_EQ(stored(older.requestId).interruptions, 1);  // the run now going
    EventRecorder replay;
    EXPECT_TRUE(attach(done.requestId, replay, phone));
    ASSERT_TRUE(replay.waitForDone());
}

// A phone names a job by an id of its own, and the runner files it under scopedJobId of phone and
// id. Two phones may so give the same id without meeting, while an older record, filed under the
// bare id, is still found for the phone it belongs to.
TEST_F(RunnerTest, JobIdsAreScopedToThePhoneAndRecordsStoredUnderThePhonesIdStillServe) {
    runner.reset();
    // A record as written before ids were scoped: its folder is the phone's own id.
    auto earlier = job(HostJobKind::imageGenerate);
    earlier.phase = HostMediaJob::Phase::succeeded;
    const std::string text = encodeJobRecord(earlier);
    ASSERT_EQ(text.find("phoneRequestId"), std::string::npos);
    store->create(earlier, {});
    make();
    restore();

    // The same phone reaches it by that id, and sending it again only follows it.
    const UUID given = earlier.requestId;
    EventRecorder replay, again;
    EXPECT_TRUE(attach(given, replay, phone));
    ASSERT_TRUE(replay.waitForDone());
    auto resent = job(HostJobKind::imageGenerate);
    resent.requestId = scopedJobId(phone, given);
    resent.phoneRequestId = given;
    submit(resent, again);
    ASSERT_TRUE(again.waitForDone());
    // Nothing exists under the scoped id, which proves that the submission was led to the older
    // record and did not create a second job.
    EXPECT_FALSE(await(io.executor(), runner->job(resent.requestId)));

    // Another phone giving the same id starts a job of its own, which it alone can stop.
    EventRecorder theirs;
    auto other = makeJob(HostJobKind::imageGenerate, otherPhone, JSONValue::object(),
                         assistant::Date::from(clock.date()));
    other.requestId = scopedJobId(otherPhone, given);
    other.phoneRequestId = given;
    submit(other, theirs);
    ASSERT_TRUE(work->waitForStarts(1));
    EXPECT_EQ(work->starts()[0], other.requestId);
    // The same id means different jobs to different phones: to an unknown phone none, to the other
    // phone its own running job, and the first phone's finished record is not affected by either.
    EXPECT_FALSE(cancel(given, UUID::random()));
    EXPECT_TRUE(stored(given).isFinished());
    EXPECT_TRUE(cancel(given, otherPhone));
    ASSERT_TRUE(theirs.waitForDone());
    EXPECT_EQ(*waitFinished(other.requestId).error, "cancelled");
    EXPECT_EQ(stored(given), earlier);

    // Both records read back as they were, each in its own folder.
    const auto records = store->loadAll();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        // The older record has no phoneRequestId, so phoneId() has to fall back to its requestId;
        // the newer one carries the given id in the field itself.
        if (record.clientId == phone) EXPECT_EQ(record.phoneId(), given);
        else EXPECT_EQ(record.phoneRequestId, given);
    }
}

// Only files directly in a job's folder are swept. The same name inside outputs is left alone, and
// both job.json records have to load as before.
TEST_F(RunnerTest, RestoreSweepsTheTemporaryRecordsOfWritesAKillInterrupted) {
    runner.reset();
    auto done = job(HostJobKind::imageGenerate);
    done.phase = HostMediaJob::Phase::succeeded;
    auto waiting = job(HostJobKind::imageGenerate);
    for (const auto& record : {done, waiting}) store->create(record, {});
    const fs::path doneFolder = store->jobFolder(done.requestId);
    const fs::path leftovers[] = {doneFolder / ".job.json.a1B2c3", store->jobFolder(waiting.requestId) / ".job.json.XXXXXX"};
    // Cut off in the middle of the JSON, as a write that was stopped part way would leave it.
    for (const auto& path : leftovers) std::ofstream(path) << "{\"requestId\":";
    // Not what a record write leaves: a result and an input are never touched.
    std::ofstream(doneFolder / "outputs" / ".job.json.a1B2c3") << "kept";

    make();
    restore();
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(doneFolder / "outputs" / ".job.json.a1B2c3"));
    EXPECT_EQ(stored(done.requestId), done);
    EXPECT_EQ(store->loadAll().size(), 2u);
}

// Both jobs are 100,000 seconds old and differ only in that one is running. The purge has to fail
// the waiting one before removing it, so that its phone learns of the end; the running one is left
// until it has finished.
TEST_F(RunnerTest, HourlyPurgeFailsStaleWaitingJobsFirstAndNeverTouchesTheRunningOne) {
    restore();
    const double now = assistant::Date::from(clock.date()).secondsSinceReferenceDate;
    EventRecorder runningEvents, waitingEvents, finishedEvents;
    auto oldRunning = job(HostJobKind::imageGenerate);
    oldRunning.createdAt = {now - 100'000};
    const UUID running = submit(oldRunning, runningEvents);
    ASSERT_TRUE(work->waitForStarts(1));
    auto oldWaiting = job(HostJobKind::imageGenerate);
    oldWaiting.createdAt = {now - 100'000};
    const UUID waiting = submit(oldWaiting, waitingEvents);

    clock.advance(std::chrono::seconds(3600));
    ASSERT_TRUE(waitingEvents.waitForDone());
    EXPECT_EQ(waitingEvents.events().back(),
              HostMediaJobEvent::doneEvent(false, HostMediaJobRunner::expiredText));
    // The end event is sent before the folder is deleted, so the deletion is waited for
    // separately, for about two seconds at most.
    for (int i = 0; i < 1000 && fs::exists(store->jobFolder(waiting)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(store->jobFolder(waiting)));
    EventRecorder probe;
    EXPECT_FALSE(attach(waiting, probe, phone));
    EXPECT_TRUE(fs::exists(store->jobFolder(running)));
    EXPECT_FALSE(stored(running).isFinished());

    // Once finished, the old job goes at the next purge.
    work->release(running);
    ASSERT_TRUE(runningEvents.waitForDone());
    // The runner must see the job as finished before the clock moves on, or this purge would pass
    // over it as the first one did.
    waitFinished(running);
    clock.advance(std::chrono::seconds(3600));
    for (int i = 0; i < 1000 && fs::exists(store->jobFolder(running)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(store->jobFolder(running)));
    EXPECT_FALSE(attach(running, probe, phone));
}

TEST_F(RunnerTest, AFailingFollowerIsDroppedWhileTheJobGoesOn) {
    restore();
    EventRecorder gone, back;
    const UUID id = submit(job(HostJobKind::imageGenerate), gone);
    ASSERT_TRUE(gone.waitForCount(1));
    // From here on delivery to this follower fails. The 0.5 report is then lost to it, its count
    // stays at one, and the job still has to succeed.
    gone.setFailing(true);
    work->reportOnRelease(id, {testing::at(0.5)});
    work->release(id);
    EXPECT_EQ(waitFinished(id).phase, HostMediaJob::Phase::succeeded);
    EXPECT_EQ(gone.seen().size(), 1u);
    EXPECT_TRUE(attach(id, back, phone));
    ASSERT_TRUE(back.waitForDone());
    // The failure has cost the record nothing: a new follower gets the progress, the one result
    // file and the end.
    EXPECT_EQ(back.events().size(), 3u);
}

}  // namespace
}  // namespace moravel::media
