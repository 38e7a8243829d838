/*
 * Drives the text service from request to answer over scripted engines. A test sends a generate or
 * count request through the fixture; the request is counted as work, takes its model's lane, and
 * its answer is read back from a recording channel. Sending returns before the reply has ended, so
 * tests wait by polling a channel, by waiting on a fake engine, or through settled(). Holding a
 * reply inside a fake engine keeps its lane occupied, and the queueing, refusal and cancelling
 * tests are built on that. The activity board, the fakes' logs and the recorded callbacks show
 * effects that no phone message carries. The closing test uses no fixture and checks how
 * exceptions become wire errors.
 */
#include "text/text_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/host_log.h"
#include "assistant/assistant_error.h"
#include "runtime/clock.h"
#include "support/temp_dir.h"
#include "text_fakes.h"

namespace moravel::text {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeEngine;
using testing::RecordingChannel;
using testing::runOn;
using wire::HostErrorCode;
using wire::HostStopReason;

// The fake engines never open the weights, so the path only has to match what the load log is
// compared with. The 1000 bytes matter: they are part of the room asked for before a load. With
// `ready` false the model is listed but requests for it are answered as missing.
models::HostModel chatModel(const std::string& id, bool ready = true) {
    models::HostModel model;
    model.spec.id = id;
    model.spec.filename = id + ".gguf";
    model.spec.bytes = 1000;
    model.weights = "/models/" + id + ".gguf";
    model.ready = ready;
    return model;
}

// Each call draws a fresh request id and session id, so two requests share one only when a test
// copies it on purpose.
wire::HostTextGenerate chat(const std::string& model, std::int64_t contextSize = 4096) {
    wire::HostTextGenerate request;
    request.requestId = platform::UUID::random();
    request.sessionId = platform::UUID::random();
    request.modelId = model;
    request.request.settings.contextSize = contextSize;
    return request;
}

// The two empty messages fix the expected result: the fake counts ten tokens a message plus seven,
// so 2 * 10 + 7 = 27.
wire::HostTextCount countOf(const std::string& model, std::int64_t contextSize = 4096) {
    wire::HostTextCount request;
    request.requestId = platform::UUID::random();
    request.modelId = model;
    request.request.settings.contextSize = contextSize;
    request.request.messages.resize(2);
    return request;
}

// The text service over a pool of fake engines, one per model id.
class TextServiceFixture : public ::testing::Test {
protected:
    // "absent" is listed but not ready, which is a different case from an id that is not listed at
    // all.
    TextServiceFixture() {
        engines.setModels({chatModel("quick"), chatModel("other"), chatModel("absent", false)});
    }

    // Creates the fake on first use, so a test can set it up before the service first needs that
    // model. Entries are never erased and the map holds shared pointers, so the returned reference
    // stays valid for the whole test.
    FakeEngine& engine(const std::string& id) {
        std::lock_guard lock(fakesLock);
        auto& slot = fakes[id];
        if (!slot) slot = std::make_shared<FakeEngine>();
        return *slot;
    }
    // Hands the pool the same object the test configures. The call to engine() must come before
    // the lock is taken, because it takes the same non-recursive mutex itself.
    std::shared_ptr<ChatEngine> makeEngine(const std::string& id) {
        engine(id);
        std::lock_guard lock(fakesLock);
        return fakes[id];
    }

    // Blocks until startGenerate has finished, which means taken or refused, not replied.
    // Successive calls from a test therefore reach the service in the order they are written.
    void generate(const wire::HostTextGenerate& request, const std::shared_ptr<RecordingChannel>& channel) {
        runOn(io.executor(), service->startGenerate(request, channel));
    }
    void count(const wire::HostTextCount& request, const std::shared_ptr<RecordingChannel>& channel) {
        runOn(io.executor(), service->startCount(request, channel));
    }
    // Waits until no request is left and the counts are back.
    bool settled() {
        // An answer on the channel does not show that the bookkeeping behind it is finished, so
        // all four places are polled until they are empty together. It may be called right after
        // generate(), since a request that was taken is already counted by then. It gives up after
        // about five seconds and returns false.
        return eventually([&] {
            return service->runningRequests() == 0 && engines.admission().work() == 0 && engines.runningNow() == 0 &&
                   board.snapshot().jobs.empty();
        });
    }

    moravel::testing::TempDir dir{"text"};
    runtime::IoPool io{2};
    runtime::ComputePool compute{2};
    // Time moves only when a test advances it, so idle periods are exact and need no waiting.
    runtime::ManualClock clock;
    app::HostActivity board;
    std::mutex fakesLock;
    std::map<std::string, std::shared_ptr<FakeEngine>> fakes;
    // Filled by the first engine callback with the bytes asked for ahead of a load; seenLock
    // guards it.
    std::vector<std::int64_t> roomAsked;
    // Every running count the engines report, in order, under the same lock.
    std::vector<std::int64_t> runningSeen;
    std::mutex seenLock;
    // Declared after the board, pools, clock, fakes and recording lists because its callbacks and
    // environment refer to them. Members are destroyed in reverse order, so those outlive the
    // engines; moving this line up would break that.
    HostEngines engines{board,
                        [this](std::int64_t bytes) {
                            std::lock_guard lock(seenLock);
                            roomAsked.push_back(bytes);
                        },
                        [this](std::int64_t running) {
                            std::lock_guard lock(seenLock);
                            runningSeen.push_back(running);
                        },
                        HostEngines::Environment{compute,
                                                 [this](const std::string& id, const std::filesystem::path&) {
                                                     return makeEngine(id);
                                                 },
                                                 dir.path() / "checkpoints", clock}};
    // The strand keeps the service's handlers from overlapping although the pool has two threads.
    std::shared_ptr<TextService> service = TextService::make(engines, board, io.makeStrand());
    std::shared_ptr<RecordingChannel> phone = std::make_shared<RecordingChannel>(platform::UUID::random());
    std::shared_ptr<RecordingChannel> otherPhone = std::make_shared<RecordingChannel>(platform::UUID::random());
};

// Runs two replies on one engine, so that the second also shows what is reused from the first.
TEST_F(TextServiceFixture, AReplyStreamsItsPiecesAndEndsWithItsFigures) {
    struct Case {
        const char* name;
        bool atLimit;
        std::optional<double> firstToken;
        HostStopReason reason;
    };
    // The second case has no first-token time, which must stay absent in the answer and not turn
    // into zero.
    const Case cases[] = {{"normal end", false, 0.25, HostStopReason::eos},
                          {"output budget reached", true, std::nullopt, HostStopReason::length}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& fake = engine("quick");
        fake.metrics.promptTokens = 12;
        fake.metrics.reusedPromptTokens = 5;
        fake.metrics.generatedTokens = 2;
        // The engine reports seconds and the answer carries milliseconds: 0.0125 becomes 12.5, 0.5
        // becomes 500, and a first token at 0.25 becomes 250.
        fake.metrics.prefillSeconds = 0.0125;
        fake.metrics.generationSeconds = 0.5;
        fake.metrics.timeToFirstTokenSeconds = c.firstToken;
        fake.metrics.endedAtTokenLimit = c.atLimit;
        fake.metrics.modelLoadSeconds = 99;  // the lease's own load time counts, not this
        const auto request = chat("quick");
        generate(request, phone);
        const auto answer = phone->answer(request.requestId);
        ASSERT_TRUE(answer && answer->get<wire::HostTextDone>());
        const auto messages = phone->about(request.requestId);
        // Two scripted pieces give two deltas, and the closing record makes three.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0].get<wire::HostTextDelta>()->text, "Hel");
        EXPECT_EQ(messages[1].get<wire::HostTextDelta>()->text, "lo");
        const auto& done = *answer->get<wire::HostTextDone>();
        EXPECT_EQ(done.stopReason, c.reason);
        EXPECT_EQ(done.promptTokens, 12);
        EXPECT_EQ(done.cachedTokens, 5);
        EXPECT_EQ(done.generatedTokens, 2);
        EXPECT_DOUBLE_EQ(done.prefillMs, 12.5);
        EXPECT_DOUBLE_EQ(done.decodeMs, 500);
        EXPECT_EQ(done.firstTokenMs, c.firstToken ? std::optional(250.0) : std::nullopt);
        // The first reply really loads the engine, so its load time is not pinned down here; only
        // the second has a known value.
        if (!first) EXPECT_EQ(done.loadMs, 0) << "the second reply reuses the loaded engine";
        // The board is read only after everything has settled, since the answer can reach the
        // phone before the board is up to date.
        ASSERT_TRUE(settled());
        const auto snapshot = board.snapshot();
        EXPECT_EQ(snapshot.lastModel, "quick");
        EXPECT_TRUE(snapshot.loadedModels.count("quick"));
        ASSERT_TRUE(snapshot.lastReply);
        EXPECT_EQ(snapshot.lastReply->done, done);
        first = false;
    }
    // Two replies, yet one load and one checkpoint attachment.
    EXPECT_EQ(engine("quick").log().loads.size(), 1u);
    EXPECT_EQ(engine("quick").log().attaches, 1);
    std::lock_guard lock(seenLock);
    // One entry for two replies, because room is asked for only when a load is needed: the model's
    // 1000 bytes plus 2,000,000,000.
    EXPECT_EQ(roomAsked, (std::vector<std::int64_t>{1000 + 2'000'000'000}));
    // Each reply raises the running count to 1 and brings it back to 0.
    EXPECT_EQ(runningSeen, (std::vector<std::int64_t>{1, 0, 1, 0}));
    app::flushHostLog();
}

// Covers two kinds of refusal: a model that cannot be used, either unlisted or not ready, and an
// installation under maintenance. Each must name the request it answers and leave no job or work
// behind.
TEST_F(TextServiceFixture, FailuresAreAnsweredAndLeaveNothingBehind) {
    auto unknown = chat("no-such-model");
    generate(unknown, phone);
    auto notReady = countOf("absent");
    count(notReady, phone);
    const std::pair<platform::UUID, std::string> missing[] = {
        {unknown.requestId, "no-such-model is not available on this Mac."},
        {notReady.requestId, "absent is not available on this Mac."}};
    for (const auto& [id, text] : missing) {
        const auto answer = phone->answer(id);
        ASSERT_TRUE(answer && answer->get<wire::HostError>());
        EXPECT_EQ(*answer->get<wire::HostError>(), wire::HostError(HostErrorCode::modelMissing, text, id));
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(board.snapshot().lastModel, "no-such-model") << "the board names the model asked for";

    // While downloads are being changed both kinds are refused as busy, changing nothing.
    ASSERT_TRUE(engines.admission().beginMaintenance());
    const auto busyChat = chat("quick");
    const auto busyCount = countOf("quick");
    generate(busyChat, phone);
    count(busyCount, phone);
    for (const auto& id : {busyChat.requestId, busyCount.requestId}) {
        const auto answer = phone->answer(id);
        ASSERT_TRUE(answer && answer->get<wire::HostError>());
        EXPECT_EQ(*answer->get<wire::HostError>(),
                  wire::HostError(HostErrorCode::busy, "This Mac is updating its downloads. Try again when it finishes.",
                                  id));
    }
    engines.admission().endMaintenance();
    // Checked without polling: the refused requests must not have added a job or work in the first
    // place.
    EXPECT_TRUE(board.snapshot().jobs.empty());
    EXPECT_EQ(engines.admission().work(), 0);
}

// Holds one reply open and sends its id again, once as a chat from another phone for another model
// and once as a count from the same phone.
TEST_F(TextServiceFixture, ARequestIdInUseIsRefusedForBothKindsUntilItsRequestEnds) {
    auto& fake = engine("quick");
    fake.holdReplies = true;
    const auto running = chat("quick");
    generate(running, phone);
    ASSERT_TRUE(fake.waitForReplying(1));

    auto again = chat("other");
    again.requestId = running.requestId;
    generate(again, otherPhone);  // the table is keyed by request id alone
    auto counted = countOf("quick");
    counted.requestId = running.requestId;
    count(counted, phone);
    for (const auto& channel : {otherPhone, phone}) {
        std::optional<wire::HostError> refusal;
        // Searches for an error by type, because a channel may hold several messages under this
        // id.
        ASSERT_TRUE(eventually([&] {
            for (const auto& m : channel->about(running.requestId))
                if (auto e = m.get<wire::HostError>()) refusal = *e;
            return refusal.has_value();
        }));
        EXPECT_EQ(*refusal, wire::HostError(HostErrorCode::badRequest, "Duplicate request.", running.requestId));
    }
    // Only the held reply counts as work; neither refused request was added.
    EXPECT_EQ(engines.admission().work(), 1);

    fake.releaseOne();
    // The phone also holds its refused count under this id: wait for the reply's own end.
    ASSERT_TRUE(phone->waitFor<wire::HostTextDone>(running.requestId));
    ASSERT_TRUE(settled());
    // The id is free again after its request has ended, even for a different phone.
    auto later = chat("quick");
    later.requestId = running.requestId;
    fake.holdReplies = false;
    generate(later, otherPhone);
    EXPECT_TRUE(otherPhone->waitFor<wire::HostTextDone>(running.requestId));
}

// The first request occupies the lane and the rest wait behind it. Running and waiting requests
// both count towards the bound.
TEST_F(TextServiceFixture, OnePhoneQueuesOnlyUpToItsBoundAndIsRefusedBusyBeyondIt) {
    auto& fake = engine("quick");
    fake.holdReplies = true;
    std::vector<wire::HostTextGenerate> taken;
    for (std::size_t i = 0; i < TextService::requestsPerPhone; ++i) {
        taken.push_back(chat("quick"));
        generate(taken.back(), phone);
    }
    ASSERT_TRUE(fake.waitForReplying(1));

    // Both kinds count towards the bound and are refused alike, with the engines' busy words.
    const auto beyondChat = chat("quick");
    const auto beyondCount = countOf("quick");
    generate(beyondChat, phone);
    count(beyondCount, phone);
    for (const auto& id : {beyondChat.requestId, beyondCount.requestId}) {
        const auto answer = phone->answer(id);
        ASSERT_TRUE(answer && answer->get<wire::HostError>());
        EXPECT_EQ(*answer->get<wire::HostError>(),
                  wire::HostError(HostErrorCode::busy, "Another generation is already running.", id));
    }
    EXPECT_EQ(engines.admission().work(), static_cast<std::int64_t>(TextService::requestsPerPhone));
    EXPECT_EQ(board.snapshot().jobs.size(), TextService::requestsPerPhone) << "a refusal puts nothing on the board";

    // Another phone is not held to this phone's bound.
    const auto theirs = chat("quick");
    generate(theirs, otherPhone);
    EXPECT_TRUE(otherPhone->about(theirs.requestId).empty()) << "taken, waiting for the lane";
    // This count covers all phones, so it is the first phone's full bound plus the other phone's
    // one request.
    EXPECT_EQ(service->runningRequests(), TextService::requestsPerPhone + 1);

    // Once one of the phone's requests has ended it may send another.
    fake.releaseOne();
    ASSERT_TRUE(phone->waitFor<wire::HostTextDone>(taken.front().requestId));
    // The closing message can arrive before the request has left the table, so the count is
    // polled. One phone is now one below its bound and the other has one request, which together
    // equal the bound.
    ASSERT_TRUE(eventually([&] { return service->runningRequests() == TextService::requestsPerPhone; }));
    const auto again = chat("quick");
    generate(again, phone);
    EXPECT_TRUE(phone->about(again.requestId).empty()) << "taken, waiting for the lane";
    EXPECT_EQ(service->runningRequests(), TextService::requestsPerPhone + 1);

    // Held replies notice this within about 5 ms, as the fake polls the flag, and the rest of the
    // queue drains without further releases.
    fake.holdReplies = false;
    ASSERT_TRUE(settled());
}

// Sends a model id of 1,048,576 characters, which must not come back whole in the error.
TEST_F(TextServiceFixture, AModelIdRepeatedInAnAnswerIsCut) {
    // A phone's text comes back to it bounded, whatever it sent.
    const std::string huge(1 << 20, 'm');
    const auto asked = chat(huge);
    generate(asked, phone);
    const auto answer = phone->answer(asked.requestId);
    ASSERT_TRUE(answer && answer->get<wire::HostError>());
    EXPECT_EQ(*answer->get<wire::HostError>(),
              wire::HostError(HostErrorCode::modelMissing,
                              std::string(wire::echoedTextLimit, 'm') + "\u2026 is not available on this Mac.",
                              asked.requestId));
    ASSERT_TRUE(settled());
    // The extra three are the bytes of the ellipsis in UTF-8.
    EXPECT_LE(board.snapshot().lastModel.value_or("").size(), wire::echoedTextLimit + 3)
        << "nor does the board keep it whole";
}

// Cancels two waiting requests and then the running one. A cancelled chat ends with a done record,
// while a cancelled count gets an error.
TEST_F(TextServiceFixture, CancellingWaitersAndRunnersAnswersEachKindAndNeverLoadsForAWaiter) {
    auto& fake = engine("quick");
    fake.holdReplies = true;
    const auto first = chat("quick");
    generate(first, phone);
    ASSERT_TRUE(fake.waitForReplying(1));

    // Behind the running reply: a chat at another context size and a count.
    const auto waitingChat = chat("quick", 2048);
    // The three requests use context sizes 4096, 2048 and 1024, so a waiter that reached the
    // engine would show up as an extra load in the log.
    const auto waitingCount = countOf("quick", 1024);
    generate(waitingChat, phone);
    count(waitingCount, phone);
    // One running request and two waiting ones.
    ASSERT_TRUE(eventually([&] { return engines.admission().work() == 3; }));
    EXPECT_FALSE(runOn(io.executor(), service->cancelRequest(otherPhone->clientID(), waitingChat.requestId)))
        << "another phone cannot cancel it";
    EXPECT_TRUE(runOn(io.executor(), service->cancelRequest(phone->clientID(), waitingChat.requestId)));
    EXPECT_TRUE(runOn(io.executor(), service->cancelRequest(phone->clientID(), waitingCount.requestId)));

    const auto cancelledChat = phone->answer(waitingChat.requestId);
    ASSERT_TRUE(cancelledChat && cancelledChat->get<wire::HostTextDone>());
    // Only the id and the reason are set, so comparing whole records also proves that every other
    // figure kept its default.
    wire::HostTextDone zero;
    zero.requestId = waitingChat.requestId;
    zero.stopReason = HostStopReason::cancelled;
    EXPECT_EQ(*cancelledChat->get<wire::HostTextDone>(), zero);
    const auto cancelledCount = phone->answer(waitingCount.requestId);
    ASSERT_TRUE(cancelledCount && cancelledCount->get<wire::HostError>());
    EXPECT_EQ(*cancelledCount->get<wire::HostError>(),
              wire::HostError(HostErrorCode::busy, "Stopped.", waitingCount.requestId));

    // The running reply itself ends cancelled too, without a log line or a last reply.
    EXPECT_TRUE(runOn(io.executor(), service->cancelRequest(phone->clientID(), first.requestId)));
    ASSERT_TRUE(phone->answer(first.requestId)->get<wire::HostTextDone>());
    EXPECT_EQ(phone->answer(first.requestId)->get<wire::HostTextDone>()->stopReason, HostStopReason::cancelled);
    ASSERT_TRUE(settled());
    EXPECT_EQ(fake.log().loads.size(), 1u) << "the waiters never loaded the model";
    EXPECT_FALSE(board.snapshot().lastReply);
}

// The disconnected phone's reply holds the lane while the other phone's request waits behind it,
// so stopping the first must also free the lane.
TEST_F(TextServiceFixture, ADisconnectStopsOnlyThatPhonesRequests) {
    auto& fake = engine("quick");
    fake.holdReplies = true;
    const auto mine = chat("quick");
    const auto theirs = chat("quick");
    generate(mine, phone);
    ASSERT_TRUE(fake.waitForReplying(1));
    generate(theirs, otherPhone);
    ASSERT_TRUE(eventually([&] { return engines.admission().work() == 2; }));

    runOn(io.executor(), service->cancelClientTasks(phone->clientID()));
    // Waiting for this answer first matters: the cancelled reply has then left the fake, so the
    // next wait for one replying can only be met by the other phone's reply.
    ASSERT_TRUE(phone->answer(mine.requestId));
    EXPECT_EQ(phone->answer(mine.requestId)->get<wire::HostTextDone>()->stopReason, HostStopReason::cancelled);
    ASSERT_TRUE(fake.waitForReplying(1)) << "the other phone's reply takes the lane";
    fake.releaseOne();
    const auto answer = otherPhone->answer(theirs.requestId);
    // On failure this prints every message of both phones, with the disconnected phone's lines
    // marked "P", followed by the id that was awaited.
    ASSERT_TRUE(answer && answer->get<wire::HostTextDone>()) << [&]{ std::string all; for (auto& m : otherPhone->messages()) all += m.encode() + "\n"; for (auto& m : phone->messages()) all += "P " + m.encode() + "\n"; return all + theirs.requestId.uuidString(); }();
    EXPECT_EQ(answer->get<wire::HostTextDone>()->stopReason, HostStopReason::eos);
    EXPECT_EQ(otherPhone->about(theirs.requestId).size(), 3u);
    ASSERT_TRUE(settled());
}

// Requests 0 and 2 come from one phone, 1 and 3 from the other, all for one model.
TEST_F(TextServiceFixture, TwoPhonesQueueOnOneModelInArrivalOrder) {
    auto& fake = engine("quick");
    fake.holdReplies = true;
    std::vector<wire::HostTextGenerate> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(chat("quick"));
        generate(requests.back(), i % 2 ? otherPhone : phone);
        // The first request must hold the lane before the others are sent, otherwise the queue
        // behind it would not be certain.
        if (i == 0) ASSERT_TRUE(fake.waitForReplying(1));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(fake.waitForReplying(1));
        // One release per turn. After reply i has been answered, the next one is held before its
        // first piece, so all later requests must still have no messages.
        fake.releaseOne();
        auto& channel = i % 2 ? otherPhone : phone;
        ASSERT_TRUE(channel->answer(requests[i].requestId)) << i;
        for (int later = i + 1; later < 4; ++later)
            EXPECT_TRUE((later % 2 ? otherPhone : phone)->about(requests[later].requestId).empty()) << later;
    }
    ASSERT_TRUE(settled());
}

// A change of context size forces a reload, for a count as much as for a chat: 4096, then 2048 for
// the count, then 4096 again.
TEST_F(TextServiceFixture, CountsLoadAtTheirOwnContextSize) {
    generate(chat("quick", 4096), phone);
    ASSERT_TRUE(settled());
    const auto request = countOf("quick", 2048);
    count(request, phone);
    const auto answer = phone->answer(request.requestId);
    ASSERT_TRUE(answer && answer->get<wire::HostTextCounted>());
    EXPECT_EQ(answer->get<wire::HostTextCounted>()->tokens, 27);
    generate(chat("quick", 4096), phone);
    ASSERT_TRUE(settled());
    const auto loads = engine("quick").log().loads;
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0].second, 4096);
    EXPECT_EQ(loads[1].second, 2048);
    EXPECT_EQ(loads[2].second, 4096);
    // The target is built from the model's weights path and a default prompt layout, as
    // chatModel() sets no other.
    EXPECT_EQ(loads[0].first, (models::ModelLoadTarget{"/models/quick.gguf", models::PromptLayout{}}));
}

// Two phones may use the same session id, so the engine's conversation id is derived from phone
// and session together and equals neither phone's bare session id.
TEST_F(TextServiceFixture, ConversationsAreScopedToThePhone) {
    const auto mine = chat("quick");
    generate(mine, phone);
    ASSERT_TRUE(settled());
    const auto conversation = conversationKey(phone->clientID(), mine.sessionId);
    EXPECT_EQ(engine("quick").log().conversations.back(), conversation);
    EXPECT_NE(conversation, conversationKey(otherPhone->clientID(), mine.sessionId));
    EXPECT_NE(conversation, mine.sessionId);

    // Gives the second model an engine too. Its chat has a session of its own, yet that engine
    // must also be told when the first session is dropped.
    generate(chat("other"), phone);
    ASSERT_TRUE(settled());
    // The other phone drops the session first. Its key comes first in each log and must differ
    // from the real conversation, which only the second call forgets.
    runOn(io.executor(), service->dropSession(otherPhone->clientID(), mine.sessionId));
    runOn(io.executor(), service->dropSession(phone->clientID(), mine.sessionId));
    for (const auto* id : {"quick", "other"}) {
        SCOPED_TRACE(id);
        const auto forgotten = engine(id).log().forgotten;
        ASSERT_EQ(forgotten.size(), 2u) << "every slot is asked";
        EXPECT_NE(forgotten[0], conversation);
        EXPECT_EQ(forgotten[1], conversation);
    }
}

// Both engines were last used at the same manual time. At 599 seconds neither is unloaded; one
// second more reaches the 600 that make ten minutes.
TEST_F(TextServiceFixture, IdleEnginesUnloadAfterTenMinutesUnlessTheirLaneIsHeld) {
    generate(chat("quick"), phone);
    generate(chat("other"), phone);
    ASSERT_TRUE(settled());
    clock.advance(599s);
    runOn(io.executor(), engines.unloadIdleEngines(clock.now()));
    EXPECT_EQ(board.snapshot().loadedModels, (std::set<std::string>{"other", "quick"}));

    clock.advance(1s);
    // Taking the lane by hand stands for a request in progress. The test must release it itself,
    // or later work on this model would wait for it.
    auto [slot, model] = engines.slot("other");
    ASSERT_TRUE(slot->lane->tryHold());  // a request holds it: skipped, never waited for
    runOn(io.executor(), engines.unloadIdleEngines(clock.now()));
    EXPECT_EQ(engine("quick").log().unloads, 1);
    EXPECT_EQ(engine("other").log().unloads, 0);
    EXPECT_EQ(board.snapshot().loadedModels, (std::set<std::string>{"other"}));
    slot->lane->release();
    // The clock has not moved since the last sweep, so the free lane alone makes the difference.
    runOn(io.executor(), engines.unloadIdleEngines(clock.now()));
    EXPECT_EQ(engine("other").log().unloads, 1);

    // The next lease finds the engine empty and loads it again, asking for room first.
    generate(chat("quick"), phone);
    ASSERT_TRUE(settled());
    EXPECT_EQ(engine("quick").log().loads.size(), 2u);
}

// Removing files must wait for a reply that uses them, then unload that model and leave the others
// loaded.
TEST_F(TextServiceFixture, FilesAboutToGoUnloadTheirModelsAfterTheRunningReply) {
    auto withProjector = chatModel("seeing");
    // The removal below names only this projector file, not the weights, which shows that either
    // file ties a model to the removal.
    withProjector.spec.projector = models::ModelProjector{"seeing-mmproj.gguf", 10, "ab"};
    engines.setModels({chatModel("quick"), withProjector});
    generate(chat("quick"), phone);
    auto& fake = engine("seeing");
    fake.holdReplies = true;
    const auto running = chat("seeing");
    generate(running, phone);
    ASSERT_TRUE(fake.waitForReplying(1));

    // Spawned with a future instead of runOn, which would block this thread before it could
    // release the held reply.
    auto removal = boost::asio::co_spawn(io.executor(),
                                         engines.unloadBeforeRemoving({{"seeing-mmproj.gguf", 10, "ab", std::nullopt}}),
                                         boost::asio::use_future);
    // A timeout is the expected result here: the removal must still be pending while the reply is
    // held.
    EXPECT_EQ(removal.wait_for(50ms), std::future_status::timeout) << "it waits for the running reply";
    fake.releaseOne();
    removal.get();
    EXPECT_EQ(fake.log().unloads, 1);
    EXPECT_EQ(engine("quick").log().unloads, 0);
    EXPECT_EQ(board.snapshot().loadedModels, (std::set<std::string>{"quick"}));
    // The replies' tasks end before the board they report to goes.
    EXPECT_TRUE(settled());
}

// Checks that the exception's type picks the code, and that the answer carries the id passed in.
TEST(MakeHostError, MapsEachKindOfFailure) {
    const auto id = platform::UUID::random();
    struct Case {
        const char* name;
        std::exception_ptr error;
        HostErrorCode code;
        std::string message;
    };
    // The host error is built with a different random id, so keeping its own id would fail the
    // comparison. An error of no known kind becomes `internal` with its own text.
    const Case cases[] = {
        {"host error keeps code, takes the id",
         std::make_exception_ptr(wire::HostError(HostErrorCode::unsupported, "No.", platform::UUID::random())),
         HostErrorCode::unsupported, "No."},
        {"model missing", std::make_exception_ptr(assistant::AssistantError::modelMissing()),
         HostErrorCode::modelMissing, assistant::AssistantError::modelMissing().errorDescription()},
        {"busy", std::make_exception_ptr(assistant::AssistantError::busy()), HostErrorCode::busy,
         assistant::AssistantError::busy().errorDescription()},
        {"context overflow", std::make_exception_ptr(assistant::AssistantError::contextOverflow()),
         HostErrorCode::contextOverflow,
         "This message is too large for the selected context. Shorten it and try again."},
        {"other assistant error", std::make_exception_ptr(assistant::AssistantError::unavailable("Out of range.")),
         HostErrorCode::internal, "Out of range."},
        {"anything else", std::make_exception_ptr(std::runtime_error("The reply contained unreadable text.")),
         HostErrorCode::internal, "The reply contained unreadable text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeHostError(c.error, id), wire::HostError(c.code, c.message, id));
    }
}

}  // namespace
}  // namespace moravel::text
