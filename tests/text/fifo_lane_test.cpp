#include "text/fifo_lane.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/task.h"
#include "runtime/thread_pools.h"
#include "text_fakes.h"

namespace moravel::text {
namespace {

namespace asio = boost::asio;
using testing::eventually;

// Callers that take the lane, note their name and keep it until the test releases it.
class LaneFixture : public ::testing::Test {
protected:
    struct Outcome {
        std::mutex mutex;
        std::vector<std::string> owners;
        std::vector<std::string> cancelled;
        std::vector<std::string> ownedWhileCancelled;  // owners whose task was cancelled by then
    };

    runtime::TaskHandle ask(const std::string& name, FIFOLane::Party party = {}) {
        auto body = [](std::shared_ptr<FIFOLane> lane, std::shared_ptr<Outcome> outcome, std::string name,
                       FIFOLane::Party party) -> asio::awaitable<void> {
            try {
                co_await lane->acquire(party);
            } catch (const runtime::CancellationError&) {
                std::lock_guard lock(outcome->mutex);
                outcome->cancelled.push_back(name);
                co_return;
            }
            const bool wasCancelled =
                (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
            std::lock_guard lock(outcome->mutex);
            outcome->owners.push_back(name);
            if (wasCancelled) outcome->ownedWhileCancelled.push_back(name);
        };
        return runtime::spawnTask(io.makeStrand(), body(lane, outcome, name, party));
    }
    std::vector<std::string> owners() {
        std::lock_guard lock(outcome->mutex);
        return outcome->owners;
    }
    std::vector<std::string> cancelled() {
        std::lock_guard lock(outcome->mutex);
        return outcome->cancelled;
    }
    std::vector<std::string> ownedWhileCancelled() {
        std::lock_guard lock(outcome->mutex);
        return outcome->ownedWhileCancelled;
    }
    // Asks in turn, each one queued before the next asks; with `byPhone`, the first letter of a
    // name is the phone that asks.
    void askInTurn(const std::vector<std::string>& names, bool byPhone = false) {
        for (const auto& name : names) {
            const auto before = lane->waiting() + owners().size();
            FIFOLane::Party party;
            if (byPhone) {
                auto& known = phones[name.substr(0, 1)];
                if (known == FIFOLane::Party()) known = platform::UUID::random();
                party = known;
            }
            handles[name] = ask(name, party);
            ASSERT_TRUE(eventually([&] { return lane->waiting() + owners().size() > before; })) << name;
        }
    }

    runtime::IoPool io{2};
    std::shared_ptr<FIFOLane> lane = FIFOLane::make();
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    std::map<std::string, runtime::TaskHandle> handles;
    std::map<std::string, FIFOLane::Party> phones;
};

TEST_F(LaneFixture, OwnersFollowInArrivalOrderAndTheLanePassesStraightOn) {
    askInTurn({"A", "B", "C"});
    EXPECT_EQ(owners(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(lane->waiting(), 2u);

    lane->release();
    ASSERT_TRUE(eventually([&] { return owners().size() == 2; }));
    EXPECT_TRUE(lane->held());
    askInTurn({"D"});  // arrives while B owns: behind C
    lane->release();
    ASSERT_TRUE(eventually([&] { return owners().size() == 3; }));
    lane->release();
    ASSERT_TRUE(eventually([&] { return owners().size() == 4; }));
    EXPECT_EQ(owners(), (std::vector<std::string>{"A", "B", "C", "D"}));
    lane->release();
    EXPECT_FALSE(lane->held());
    EXPECT_TRUE(lane->tryHold());
}

// Names are phone letter and request number. Each step's requests ask in turn, then the owner
// releases the lane; the first request of the first step takes the free lane.
TEST_F(LaneFixture, PhonesTakeTurnsAndEachPhoneKeepsItsOwnOrder) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one phone: first come, first served", {{"A0", "A1", "A2", "A3"}}, {"A0", "A1", "A2", "A3"}},
        {"a phone with four queued does not hold another back",
         {{"A0", "A1", "A2", "A3", "A4", "B1"}},
         {"A0", "B1", "A1", "A2", "A3", "A4"}},
        {"three phones go round", {{"A0", "A1", "A2", "B1", "B2", "C1"}}, {"A0", "B1", "C1", "A1", "B2", "A2"}},
        {"the phone served least recently goes first, not the oldest request",
         {{"A0", "B1", "B2", "A1"}},
         {"A0", "B1", "A1", "B2"}},
        {"a phone that arrives later goes before the busy phone's next",
         {{"A0", "A1", "A2"}, {"B1"}},
         {"A0", "A1", "B1", "A2"}},
        {"a phone that comes back is behind the phones it was served after",
         {{"A0", "B1", "C1"}, {}, {"B2", "A1"}},
         {"A0", "B1", "C1", "A1", "B2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lane = FIFOLane::make();
        outcome = std::make_shared<Outcome>();
        handles.clear();
        phones.clear();
        std::size_t released = 0;
        for (const auto& step : c.steps) {
            askInTurn(step, true);
            if (released + 1 < c.expected.size()) {
                lane->release();
                ++released;
                ASSERT_TRUE(eventually([&] { return owners().size() == released + 1; }));
            }
        }
        while (lane->waiting() > 0) {
            lane->release();
            ++released;
            ASSERT_TRUE(eventually([&] { return owners().size() == released + 1; }));
        }
        EXPECT_EQ(owners(), c.expected);
        lane->release();
        EXPECT_FALSE(lane->held());
    }
}

TEST_F(LaneFixture, ACancelledWaiterLeavesOnlyItsOwnPlace) {
    // Waiters on both sides of the one that leaves, and the oldest one leaving as well.
    askInTurn({"A", "B", "C", "D", "E"});
    handles["C"].cancel();
    ASSERT_TRUE(eventually([&] { return cancelled().size() == 1; }));
    EXPECT_EQ(cancelled(), (std::vector<std::string>{"C"}));
    EXPECT_EQ(lane->waiting(), 3u);
    handles["B"].cancel();
    ASSERT_TRUE(eventually([&] { return cancelled().size() == 2; }));
    EXPECT_EQ(lane->waiting(), 2u);

    lane->cancelWaiter(platform::UUID::random());  // no such wait: nothing changes
    EXPECT_EQ(lane->waiting(), 2u);
    for (std::size_t count = 2; count <= 3; ++count) {
        lane->release();
        ASSERT_TRUE(eventually([&] { return owners().size() == count; }));
    }
    EXPECT_EQ(owners(), (std::vector<std::string>{"A", "D", "E"}));
    EXPECT_EQ(cancelled(), (std::vector<std::string>{"C", "B"}));
    lane->release();
    EXPECT_FALSE(lane->held());
}

TEST_F(LaneFixture, ACancelThatArrivesAfterTheHandOverLeavesTheCallerOwningTheLane) {
    askInTurn({"A", "B", "C"});
    // On B's own strand: its cancel is queued there ahead of its hand-over, so it lands after
    // the lane has chosen B but before B has resumed.
    const auto bStrand = handles["B"].state()->executor;
    asio::post(bStrand, [&] {
        handles["B"].cancel();
        lane->release();
    });
    ASSERT_TRUE(eventually([&] { return owners().size() + cancelled().size() == 2; }));
    EXPECT_EQ(owners(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(cancelled().empty());
    EXPECT_EQ(ownedWhileCancelled(), (std::vector<std::string>{"B"}));  // the cancel did land first
    EXPECT_TRUE(lane->held());
    EXPECT_EQ(lane->waiting(), 1u);

    // B's release, and only that, lets C in.
    lane->release();
    ASSERT_TRUE(eventually([&] { return owners().size() == 3; }));
    EXPECT_EQ(owners(), (std::vector<std::string>{"A", "B", "C"}));
    lane->release();
    EXPECT_FALSE(lane->held());
}

TEST_F(LaneFixture, ATaskCancelledBeforeItAsksGetsNothingEvenFromAFreeLane) {
    std::promise<bool> refused;
    std::atomic<bool> entered{false};
    auto body = [](std::shared_ptr<FIFOLane> lane, std::promise<bool>& refused,
                   std::atomic<bool>& entered) -> asio::awaitable<void> {
        // Let the await below reach the lane's own check instead of Asio's.
        co_await asio::this_coro::throw_if_cancelled(false);
        entered = true;
        // Waits until the cancellation has reached this task, then asks.
        while ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        try {
            co_await lane->acquire();
            refused.set_value(false);
        } catch (const runtime::CancellationError&) {
            refused.set_value(true);
        }
    };
    auto handle = runtime::spawnTask(io.makeStrand(), body(lane, refused, entered));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    handle.cancel();
    EXPECT_TRUE(refused.get_future().get());
    EXPECT_FALSE(lane->held());
}

}  // namespace
}  // namespace moravel::text
