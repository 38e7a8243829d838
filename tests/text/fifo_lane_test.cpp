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

    runtime::TaskHandle ask(const std::string& name) {
        auto body = [](std::shared_ptr<FIFOLane> lane, std::shared_ptr<Outcome> outcome,
                       std::string name) -> asio::awaitable<void> {
            try {
                co_await lane->acquire();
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
        return runtime::spawnTask(io.makeStrand(), body(lane, outcome, name));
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
    // Asks in turn, each one queued before the next asks.
    void askInTurn(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const auto before = lane->waiting() + owners().size();
            handles[name] = ask(name);
            ASSERT_TRUE(eventually([&] { return lane->waiting() + owners().size() > before; })) << name;
        }
    }

    runtime::IoPool io{2};
    std::shared_ptr<FIFOLane> lane = FIFOLane::make();
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    std::map<std::string, runtime::TaskHandle> handles;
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
