/*
 * Checks coroutine sleeps and the periodic timer, mostly on a clock that moves only when the test
 * advances it. The usual course is to spawn a coroutine, drain the context so that it registers
 * its wake, advance the clock, and drain again so that the resumed coroutine records the time.
 * Real clocks appear only at the end, where the checks allow for timing that the test does not
 * control.
 */
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>

#include "runtime/cancellation.h"
#include "runtime/task.h"

namespace moravel::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void drain(asio::io_context& context) {
    context.restart();
    // poll() runs what is ready and never waits, so a sleeper whose time has not come simply stays
    // suspended.
    context.poll();
}

// The waits later services use (close, guard, rotation) fire exactly when the injected
// clock reaches them, with no real waiting.
TEST(Timer, SleepOnManualClockFiresWhenAdvanced) {
    const Duration waits[] = {2s, 15s, 300s};
    for (auto wait : waits) {
        SCOPED_TRACE(wait.count());
        asio::io_context context;
        ManualClock clock;
        const auto start = clock.now();
        std::optional<Instant> wokeAt;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                co_await sleepFor(clock, wait);
                wokeAt = clock.now();
            },
            asio::detached);
        // The sleep must be registered before the clock moves. If the 2 s case advanced by 1.999 s
        // first, its deadline would be 3.999 s and the later checks would fail.
        drain(context);
        EXPECT_EQ(clock.pendingWakes(), 1u);

        clock.advance(wait - 1ms);
        drain(context);
        EXPECT_FALSE(wokeAt);

        clock.advance(1ms);
        drain(context);
        ASSERT_TRUE(wokeAt);
        EXPECT_EQ(*wokeAt - start, wait);
    }
}

TEST(Timer, PastDeadlineFiresAtOnce) {
    asio::io_context context;
    ManualClock clock;
    bool woke = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // The deadline has already passed and the clock is never advanced, so the drain alone
            // must finish the wait.
            co_await sleepUntil(clock, clock.now() - 1s);
            woke = true;
        },
        asio::detached);
    drain(context);
    EXPECT_TRUE(woke);
}

TEST(Timer, CancelledSleepRaisesAndWithdrawsItsWake) {
    asio::io_context context;
    ManualClock clock;
    std::exception_ptr error;
    auto handle = spawnTask(context.get_executor(), sleepFor(clock, 60s),
                            [&](std::exception_ptr e) { error = e; });
    drain(context);
    ASSERT_EQ(clock.pendingWakes(), 1u);
    handle.cancel();
    drain(context);
    // A wake left behind would stay registered in the clock for a sleep that has already ended.
    EXPECT_EQ(clock.pendingWakes(), 0u);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
}

TEST(Timer, PeriodicTimerTicksOnAdvanceAndSkipsMissedTicks) {
    asio::io_context context;
    ManualClock clock;
    const auto start = clock.now();
    PeriodicTimer timer(clock, 10s);
    std::vector<Duration> ticks;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                co_await timer.tick();
                ticks.push_back(clock.now() - start);
            }
        },
        asio::detached);
    drain(context);
    EXPECT_TRUE(ticks.empty());

    clock.advance(10s);
    drain(context);
    EXPECT_EQ(ticks, (std::vector<Duration>{10s}));

    // Three periods late: one tick now, then back on the 10 s grid.
    clock.advance(35s);
    drain(context);
    // The clock stands at 45 s, past the deadlines 20, 30 and 40, yet one tick is recorded. The
    // next deadline is 50 s, the next multiple of the period, and not 55 s, which is 45 plus 10.
    EXPECT_EQ(ticks, (std::vector<Duration>{10s, 45s}));
    EXPECT_EQ(timer.nextDeadline() - start, 50s);

    clock.advance(5s);
    drain(context);
    EXPECT_EQ(ticks, (std::vector<Duration>{10s, 45s, 50s}));
}

TEST(Timer, SystemClockSleepCompletes) {
    asio::io_context context;
    // Declared after the context: its timer thread, which posts into the context, ends first.
    SystemClock clock;
    const auto start = clock.now();
    std::optional<Duration> slept;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(clock, 5ms);
            slept = clock.now() - start;
        },
        asio::detached);
    // The 10 s is only an upper limit: run_for returns as soon as the context has no work left.
    context.run_for(10s);
    ASSERT_TRUE(slept);
    // Only the lower bound is checked, since a loaded machine may wake the sleeper late.
    EXPECT_GE(*slept, 5ms);
}

TEST(Clock, ContinuousClockIsMonotonicAndManualDateMoves) {
    auto a = ContinuousClock::now();
    auto b = ContinuousClock::now();
    // Two reads in a row may give the same instant, so equality is allowed.
    EXPECT_LE(a, b);

    ManualClock clock;
    const auto date = clock.date();
    clock.advance(90s);
    EXPECT_EQ(clock.date() - date, 90s);
}

}  // namespace
}  // namespace moravel::runtime
