/*
 * Checks two objects that several threads share: the board of running jobs with its last reply,
 * last model and loaded models, and the admission counter that keeps work and maintenance apart.
 * The single-threaded cases fix the rules one at a time, among them that an operation on an
 * unknown id or a refused admission changes nothing. The concurrent cases then run writers against
 * a reader, and workers against a maintainer, and check that the rules still hold. Job times are
 * offsets from t0, so expected orders and stamps are exact.
 */
#include "app/host_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/host_work_admission.h"

namespace moravel::app {
namespace {

using wire::HostStopReason;
using wire::HostTextDone;
using wire::UUID;
using Work = HostActivity::Work;
using std::chrono::seconds;

// A fixed point 24 * 365 * 56 = 490560 hours after the clock's epoch, so no result depends on when
// the test runs.
const HostActivity::Date t0 = HostActivity::Date(std::chrono::hours(24 * 365 * 56));

// Leaves firstText, pieces and fraction alone, so what the tests find there was put there by the
// board.
HostActivity::Job job(UUID id, Work work, std::optional<std::string> model, HostActivity::Date started) {
    HostActivity::Job j;
    j.id = id;
    j.phone = UUID::random();
    j.work = work;
    j.model = std::move(model);
    j.started = started;
    return j;
}

// The token count doubles as a marker that tells replies apart, such as 4 against 99 for a job
// finished twice.
HostTextDone done(UUID id, HostStopReason reason, std::int64_t generated) {
    HostTextDone d;
    d.requestId = id;
    d.stopReason = reason;
    d.promptTokens = 30;
    d.generatedTokens = generated;
    return d;
}

// To replace the last reply, a job must name a model and end with a HostTextDone that was not
// cancelled and counts at least one token. The rows with 1 and 0 tokens sit on either side of that
// limit.
TEST(HostActivity, LastReplyIsReplacedOnlyByAFinishedReplyThatProducedText) {
    struct Case {
        const char* name;
        Work work;
        std::optional<std::string> model;
        std::optional<HostStopReason> reason;  // none: finished without a HostTextDone
        std::int64_t generated;
        bool replaces;
    };
    const Case cases[] = {
        {"eos with tokens", Work::reply, "qwen", HostStopReason::eos, 12, true},
        {"length with tokens", Work::reply, "qwen", HostStopReason::length, 1, true},
        {"cancelled", Work::reply, "qwen", HostStopReason::cancelled, 12, false},
        {"no tokens", Work::reply, "qwen", HostStopReason::eos, 0, false},
        {"failed reply", Work::reply, "qwen", std::nullopt, 0, false},
        {"photo question", Work::photo, "gemma", std::nullopt, 0, false},
        {"media job", Work::picture, std::nullopt, std::nullopt, 0, false},
        {"done but no model", Work::video, std::nullopt, HostStopReason::eos, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh board that already holds a 3-token reply, so keeping the
        // earlier reply can be told from keeping none. The assertion below stops the test if that
        // setup did not take.
        HostActivity board;
        const UUID first = UUID::random();
        board.startJob(job(first, Work::reply, "earlier", t0));
        board.finishJob(first, done(first, HostStopReason::eos, 3));
        const HostActivity::Reply earlier{"earlier", done(first, HostStopReason::eos, 3)};
        ASSERT_EQ(board.snapshot().lastReply, earlier);

        const UUID id = UUID::random();
        board.startJob(job(id, c.work, c.model, t0 + seconds(1)));
        // Stays empty for rows without a reason, whose generated value is therefore never used.
        std::optional<HostTextDone> end;
        if (c.reason) end = done(id, *c.reason, c.generated);
        board.finishJob(id, end);

        const auto snap = board.snapshot();
        EXPECT_TRUE(snap.jobs.empty());
        // Each row that replaces has both a model and a reason, so the two dereferences are valid.
        if (c.replaces) {
            EXPECT_EQ(snap.lastReply, (HostActivity::Reply{*c.model, *end}));
        } else {
            EXPECT_EQ(snap.lastReply, earlier);
        }
    }
}

TEST(HostActivity, OperationsOnAnIdNotOnTheBoardChangeNothing) {
    HostActivity board;
    const UUID running = UUID::random();
    board.startJob(job(running, Work::reply, "qwen", t0));
    const auto before = board.snapshot();

    // This reply would qualify as the last one, with eos and 12 tokens, so an unchanged snapshot
    // shows that an unknown id is turned away whatever result comes with it.
    const UUID stranger = UUID::random();
    board.finishJob(stranger, done(stranger, HostStopReason::eos, 12));
    board.notePiece(stranger);
    board.setFraction(stranger, 0.5);
    EXPECT_EQ(board.snapshot(), before);

    // A job finished twice: the second finish finds nothing and keeps the reply.
    board.finishJob(running, done(running, HostStopReason::eos, 4));
    const auto after = board.snapshot();
    board.finishJob(running, done(running, HostStopReason::eos, 99));
    EXPECT_EQ(board.snapshot(), after);
}

TEST(HostActivity, FirstPieceSetsFirstTextAndLaterPiecesOnlyCount) {
    // The board's clock reads this variable through a reference, so it is declared first and
    // outlives the board. Moving it 3 seconds after the first piece shows that later pieces leave
    // firstText at t0 + 5 s while the count goes on to 3.
    HostActivity::Date now = t0 + seconds(5);
    HostActivity board([&now] { return now; });
    const UUID id = UUID::random();
    board.startJob(job(id, Work::reply, "qwen", t0));
    board.notePiece(id);
    now += seconds(3);
    board.notePiece(id);
    board.notePiece(id);
    const auto snap = board.snapshot();
    ASSERT_EQ(snap.jobs.size(), 1u);
    EXPECT_EQ(snap.jobs[0].firstText, t0 + seconds(5));
    EXPECT_EQ(snap.jobs[0].pieces, 3);
}

// Jobs start in the order c, a, b with times of +2, 0 and +1 seconds, so a list in order of
// insertion would fail; only sorting by start gives a, b, c.
TEST(HostActivity, SnapshotListsRunningJobsEarliestFirstAndKeepsStateApart) {
    HostActivity board;
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    board.startJob(job(c, Work::video, std::nullopt, t0 + seconds(2)));
    board.startJob(job(a, Work::reply, "qwen", t0));
    board.startJob(job(b, Work::photo, "gemma", t0 + seconds(1)));
    board.setFraction(c, 0.25);

    auto snap = board.snapshot();
    ASSERT_EQ(snap.jobs.size(), 3u);
    EXPECT_EQ(snap.jobs[0].id, a);
    EXPECT_EQ(snap.jobs[1].id, b);
    EXPECT_EQ(snap.jobs[2].id, c);
    EXPECT_EQ(snap.jobs[2].fraction, 0.25);
    // The last model is the latest job that names one, set when the job starts.
    EXPECT_EQ(snap.lastModel, "gemma");

    // A media job paused for a quicker one leaves the board and comes back with a new start.
    board.finishJob(c, std::nullopt);
    // Reusing the id must give a fresh entry: the fraction of 0.25 set before the pause may not
    // carry over. The new start of +10 s also puts the job behind b.
    board.startJob(job(c, Work::video, std::nullopt, t0 + seconds(10)));
    board.finishJob(a, std::nullopt);
    snap = board.snapshot();
    ASSERT_EQ(snap.jobs.size(), 2u);
    EXPECT_EQ(snap.jobs[0].id, b);
    EXPECT_EQ(snap.jobs[1].id, c);
    EXPECT_EQ(snap.jobs[1].started, t0 + seconds(10));
    EXPECT_EQ(snap.jobs[1].fraction, std::nullopt);
    // The restarted job names no model and finishing a takes nothing away, so the last model named
    // stands.
    EXPECT_EQ(snap.lastModel, "gemma");

    board.finishJob(b, std::nullopt);
    board.finishJob(c, std::nullopt);
    EXPECT_TRUE(board.snapshot().jobs.empty());
}

// Loaded models form a set: qwen noted twice is listed once, and unloading a name that is not in
// it has no effect.
TEST(HostActivity, LoadedModelsFollowTheEnginePool) {
    HostActivity board;
    board.noteLoaded("qwen");
    board.noteLoaded("gemma");
    board.noteLoaded("qwen");
    board.noteUnloaded("gemma");
    board.noteUnloaded("never-loaded");
    EXPECT_EQ(board.snapshot().loadedModels, (std::set<std::string>{"qwen"}));
}

// A refusal must not be counted. Its caller holds nothing to release, so the count would stay
// above zero and maintenance, which needs it at zero, could not begin again.
TEST(HostWorkAdmission, AdmitWhileMaintainingFailsBusyAndChangesNothing) {
    HostWorkAdmission admission;
    ASSERT_TRUE(admission.beginMaintenance());
    try {
        admission.admit();
        // FAIL also returns from the test, so the checks below run only after a refusal.
        FAIL() << "admitted while maintaining";
    } catch (const wire::HostError& error) {
        EXPECT_EQ(error.code, wire::HostErrorCode::busy);
        EXPECT_EQ(error.message, "This Mac is updating its downloads. Try again when it finishes.");
        EXPECT_EQ(error.requestId, std::nullopt);
    }
    EXPECT_EQ(admission.work(), 0);
    admission.endMaintenance();
    EXPECT_NO_THROW(admission.admit());
    EXPECT_EQ(admission.work(), 1);
}

// beginMaintenance answers at once instead of waiting: false while a unit is out or while
// maintenance already runs. Only a true result is paired with endMaintenance.
TEST(HostWorkAdmission, MaintenanceBeginsOnlyWhenIdle) {
    HostWorkAdmission admission;
    admission.admit();
    EXPECT_FALSE(admission.beginMaintenance());
    EXPECT_FALSE(admission.maintaining());
    admission.release();

    EXPECT_TRUE(admission.beginMaintenance());
    EXPECT_FALSE(admission.beginMaintenance());
    admission.endMaintenance();
    EXPECT_TRUE(admission.beginMaintenance());
    admission.endMaintenance();
}

TEST(HostWorkAdmission, UnitGivesItsWorkBackOnEveryPath) {
    HostWorkAdmission admission;
    {
        auto unit = admission.admitUnit();
        EXPECT_EQ(admission.work(), 1);
        // The move hands over the single duty to release. Both objects die at the closing brace,
        // so if the moved-from unit released too, the count would not end at 0.
        auto moved = std::move(unit);
        EXPECT_EQ(admission.work(), 1);
    }
    EXPECT_EQ(admission.work(), 0);
    try {
        auto unit = admission.admitUnit();
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(admission.work(), 0);
    ASSERT_TRUE(admission.beginMaintenance());
    // The throw comes before a unit exists, so no destructor runs and the count must still be 0
    // afterwards.
    EXPECT_THROW(auto unit = admission.admitUnit(), wire::HostError);
    admission.endMaintenance();
    EXPECT_EQ(admission.work(), 0);
}

// Writers on several threads while the views read: no torn state, nothing lost.
TEST(HostActivityConcurrency, WritersAndReadersShareTheBoard) {
    HostActivity board;
    constexpr int writers = 4, jobsEach = 300;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto snap = board.snapshot();
            // Comparing neighbours is enough to prove the order. Equal starts are allowed, because
            // all writers use the same t0 + i seconds. With fewer than two jobs the loop does not
            // run.
            for (std::size_t i = 1; i < snap.jobs.size(); ++i)
                ASSERT_LE(snap.jobs[i - 1].started, snap.jobs[i].started);
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // The writer number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&board, w] {
            for (int i = 0; i < jobsEach; ++i) {
                const UUID id = UUID::random();
                board.startJob(job(id, Work::reply, "m" + std::to_string(w), t0 + seconds(i)));
                board.noteLoaded("m" + std::to_string(w));
                for (int p = 0; p < 3; ++p) board.notePiece(id);
                board.setFraction(id, 0.5);
                board.finishJob(id, done(id, HostStopReason::eos, 3));
            }
        });
    }
    // The writers are joined before the reader is stopped, so reads can overlap the whole run and
    // the final snapshot is taken with no other thread left. The 1200 jobs share the names m0 to
    // m3, which leaves four loaded models.
    for (auto& t : threads) t.join();
    stop = true;
    reader.join();
    const auto snap = board.snapshot();
    EXPECT_TRUE(snap.jobs.empty());
    EXPECT_EQ(snap.loadedModels.size(), static_cast<std::size_t>(writers));
    ASSERT_TRUE(snap.lastReply.has_value());
    EXPECT_EQ(snap.lastReply->done.generatedTokens, 3);
}

// No unit is admitted while a removal runs, and no removal begins while a unit is out.
TEST(HostWorkAdmissionConcurrency, RemovalAndWorkExcludeEachOther) {
    HostWorkAdmission admission;
    std::atomic<int> inFlight{0};
    std::atomic<bool> removing{false};
    std::atomic<bool> stop{false};
    std::atomic<int> overlaps{0}, admitted{0}, refused{0}, removals{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                try {
                    auto unit = admission.admitUnit();
                    // Each side raises its own mark before reading the other's, so an overlap can
                    // be noticed from either side. If both read first, both could miss it.
                    ++inFlight;
                    if (removing.load()) ++overlaps;
                    ++admitted;
                    // Lowered while the unit is still held, as that is destroyed only at the end
                    // of the try block. Lowered later, the mark could be seen by a removal that
                    // rightly began after the release.
                    --inFlight;
                } catch (const wire::HostError&) {
                    ++refused;
                }
            }
        });
    }
    std::thread manager([&] {
        while (!stop.load()) {
            // A refusal is retried at once, and the stop flag is read again each time, so the loop
            // ends even if maintenance is never granted.
            if (!admission.beginMaintenance()) continue;
            removing = true;
            if (inFlight.load() != 0) ++overlaps;
            ++removals;
            // Cleared before maintenance ends, or a worker admitted right afterwards could still
            // find it set and count a false overlap.
            removing = false;
            admission.endMaintenance();
        }
    });
    for (auto& t : workers) t.join();
    stop = true;
    manager.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Four workers with 2000 tries each make 8000. How they split between admitted and refused
    // depends on scheduling, so only the sum is fixed.
    EXPECT_EQ(admitted.load() + refused.load(), 8000);
    EXPECT_EQ(admission.work(), 0);
    EXPECT_FALSE(admission.maintaining());
}

}  // namespace
}  // namespace moravel::app
