#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/run_blocking.h"
#include "runtime/thread_pools.h"

namespace moravel::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Handlers and coroutines on one strand, spread over four threads, never overlap.
TEST(Strand, WorkNeverOverlaps) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int unguarded = 0;  // a plain int: tsan reports any overlapping access
    auto step = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++unguarded;
        std::this_thread::yield();
        inside.fetch_sub(1);
    };

    constexpr int handlers = 2000;
    constexpr int coroutines = 20;
    constexpr int stepsPerCoroutine = 50;
    std::promise<void> allDone;
    std::atomic<int> remaining{handlers + coroutines};
    auto finishOne = [&] {
        if (remaining.fetch_sub(1) == 1) allDone.set_value();
    };
    IoPool io(4);
    auto strand = io.makeStrand();
    for (int i = 0; i < coroutines; ++i) {
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                for (int s = 0; s < stepsPerCoroutine; ++s) {
                    step();
                    co_await asio::post(strand, asio::use_awaitable);
                }
                finishOne();
            },
            asio::detached);
    }
    for (int i = 0; i < handlers; ++i)
        asio::post(strand, [&] {
            step();
            finishOne();
        });

    ASSERT_EQ(allDone.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(overlaps.load(), 0);
    asio::post(strand, [&] { EXPECT_EQ(unguarded, handlers + coroutines * stepsPerCoroutine); });
    io.join();
}

// While a coroutine on the strand awaits blocking work, other work on that strand runs;
// here that other work is what lets the blocking work finish.
TEST(RunBlocking, LeavesTheStrandFree) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::pair<int, bool>> done;
    IoPool io(1);
    ComputePool compute(1);
    auto strand = io.makeStrand();

    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            // Bounded, so a blocked strand fails the test instead of hanging it.
            auto waitForRelease = [released] {
                return released.wait_for(10s) == std::future_status::ready ? 42 : -1;
            };
            int value = co_await runBlocking(compute, std::move(waitForRelease));
            done.set_value({value, strand.running_in_this_thread()});
        },
        asio::detached);
    asio::post(strand, [&] { release.set_value(); });

    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto [value, onStrand] = result.get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onStrand);
}

TEST(RunBlocking, RunsOffTheStrandAndPropagatesExceptions) {
    std::promise<void> done;
    bool workOnStrand = true;
    bool caught = false;
    bool voidRan = false;
    IoPool io(1);
    ComputePool compute(1);
    auto strand = io.makeStrand();

    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await runBlocking(compute, [&] {
                workOnStrand = strand.running_in_this_thread();
                voidRan = true;
            });
            try {
                co_await runBlocking(compute, []() -> int { throw std::invalid_argument("bad"); });
            } catch (const std::invalid_argument&) {
                caught = strand.running_in_this_thread();
            }
            done.set_value();
        },
        asio::detached);
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(voidRan);
    EXPECT_FALSE(workOnStrand);
    EXPECT_TRUE(caught);
}

// The awaiter's thread posts each job into the compute pool, and an awake pool thread can take
// the job and finish it before that post has returned. Whoever was waiting for the coroutine may
// then destroy the pool at once; the thread sanitizer reports the poster still in it.
TEST(RunBlocking, ThePoolMayGoAsSoonAsTheAwaiterIsDone) {
    IoPool io(2);
    for (int round = 0; round < 2000; ++round) {
        auto compute = std::make_unique<ComputePool>(2);
        auto done = asio::co_spawn(
            io.executor(),
            [&]() -> asio::awaitable<int> {
                int ran = co_await runBlocking(*compute, [] { return 1; });
                ran += co_await runBlocking(*compute, [] { return 1; });
                co_return ran;
            },
            asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(done.get(), 2);
        compute.reset();
    }
}

}  // namespace
}  // namespace moravel::runtime
