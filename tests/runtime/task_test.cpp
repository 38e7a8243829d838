/*
 * Checks how a coroutine task ends, by value, exception or cancellation, and that its completion
 * receives that outcome. Two tests run on real thread pools and hand over through promises: one
 * promise tells the test thread that the task has reached the point where it is to be cancelled,
 * the other carries the outcome back. Two more run on an io_context driven by the test thread,
 * which fixes the order of body, cancel and completion. The last one exercises the flag alone,
 * without a coroutine.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/clock.h"
#include "runtime/run_blocking.h"
#include "runtime/thread_pools.h"
#include "runtime/timer.h"

namespace moravel::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An exception_ptr has to be rethrown to learn its type. A null pointer, meaning success, and any
// other exception both fall through to false.
bool isCancellationError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A null `error` means the task returned normally; only then does `value` count.
struct Outcome {
    std::exception_ptr error;
    int value = 0;
};

TEST(Task, CancelledWhileSuspendedRaisesCancellationErrorInsideTheTask) {
    // Locals are destroyed in reverse order, so the pool goes before the promises and the bool
    // that its threads refer to.
    std::promise<void> sleeping;
    std::promise<Outcome> done;
    bool sawCancellation = false;
    IoPool io(2);
    auto strand = io.makeStrand();

    // A coroutine lambda reaches its captures through the closure object, so `body` is a named
    // local; captures of a temporary closure would dangle after the first suspension.
    auto body = [&]() -> asio::awaitable<int> {
        sleeping.set_value();
        try {
            co_await sleepFor(SystemClock::shared(), 10min);
        } catch (const CancellationError&) {
            sawCancellation = true;
            // Without the rethrow the body would carry on to co_return 1.
            throw;
        }
        co_return 1;
    };
    auto handle = spawnTask(strand, body(), [&](std::exception_ptr e, int v) {
        done.set_value({e, v});
    });
    // The signal is sent just before the sleep begins, so the cancel may land before or during the
    // wait; in both cases the sleep must raise.
    sleeping.get_future().wait();
    handle.cancel();

    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(isCancellationError(future.get().error));
    // A plain bool is enough: it is written before done.set_value(), which synchronizes with the
    // get() above.
    EXPECT_TRUE(sawCancellation);
    EXPECT_TRUE(handle.isCancelled());
    // This is checked as soon as the outcome arrives, so a task must be marked finished before its
    // completion is called.
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(handle.flag()->isCancelled());
}

// Cancelled while its blocking step runs: the step sees the flag and ends, and the task
// stops at its next await without running the code after it.
TEST(Task, CancelledDuringBlockingWorkStopsAtTheNextAwait) {
    std::promise<void> blocking;
    std::promise<Outcome> done;
    bool stepReturned = false;
    bool ranPastAwait = false;
    IoPool io(2);
    ComputePool compute(2);
    auto strand = io.makeStrand();

    // The handle is made ahead of the task because the body takes the handle's flag as an
    // argument.
    auto handle = TaskHandle::create(strand);
    auto body = [&](std::shared_ptr<const CancellationFlag> flag) -> asio::awaitable<int> {
        co_await runBlocking(compute, [&] {
            blocking.set_value();
            while (!flag->isCancelled()) std::this_thread::yield();
        });
        // Reached although the task is already cancelled, since the blocking step itself returned
        // normally.
        stepReturned = true;
        // Nothing else delays this post, so only the cancellation can keep `ranPastAwait` false.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ranPastAwait = true;
        co_return 1;
    };
    startTask(handle, body(handle.flag()), [&](std::exception_ptr e, int v) {
        done.set_value({e, v});
    });
    blocking.get_future().wait();
    handle.cancel();

    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(isCancellationError(future.get().error));
    EXPECT_TRUE(stepReturned);
    EXPECT_FALSE(ranPastAwait);
}

TEST(Task, OutcomesReachTheCompletion) {
    struct Case {
        const char* name;
        bool cancelBeforeRun;
        bool cancelAfterEnd;
        bool fail;
        bool wantCancelled;
        bool wantRuntimeError;
        int wantValue;
    };
    const Case cases[] = {
        {"plain value", false, false, false, false, false, 7},
        {"failure passes through", false, false, true, false, true, 0},
        {"cancelled before it ever ran", true, false, false, true, false, 0},
        {"cancel after the end changes nothing", false, true, false, false, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        std::optional<Outcome> outcome;
        bool bodyRan = false;
        auto body = [&]() -> asio::awaitable<int> {
            // `bodyRan` is set after this await, so it stays false whether a cancelled task is
            // stopped before its first line or here.
            co_await asio::post(context, asio::use_awaitable);
            bodyRan = true;
            if (c.fail) throw std::runtime_error("failed");
            co_return 7;
        };
        auto handle = spawnTask(context.get_executor(), body(),
                                [&](std::exception_ptr e, int v) { outcome = Outcome{e, v}; });
        // Nothing runs until context.run(), so this cancel comes ahead of the body.
        if (c.cancelBeforeRun) handle.cancel();
        context.run();
        if (c.cancelAfterEnd) {
            handle.cancel();
            // run() left the context stopped; restarting lets anything the late cancel queued run,
            // and the outcome must still be 7.
            context.restart();
            context.run();
        }
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(isCancellationError(outcome->error), c.wantCancelled);
        EXPECT_EQ(isCancellation(outcome->error), c.wantCancelled);
        bool runtimeError = false;
        try {
            if (outcome->error) std::rethrow_exception(outcome->error);
        } catch (const std::runtime_error&) {
            runtimeError = true;
        } catch (...) {
        }
        // The cancelled row wants false here, so CancellationError must not derive from
        // std::runtime_error.
        EXPECT_EQ(runtimeError, c.wantRuntimeError);
        if (!outcome->error) {
            EXPECT_EQ(outcome->value, c.wantValue);
        }
        if (c.cancelBeforeRun) {
            EXPECT_FALSE(bodyRan);
        }
        EXPECT_TRUE(handle.isFinished());
    }
}

TEST(Task, CheckCancelledRaisesOnlyAfterCancel) {
    asio::io_context context;
    ManualClock clock;
    int checksPassed = 0;
    std::exception_ptr error;
    auto body = [&]() -> asio::awaitable<void> {
        co_await checkCancelled();
        ++checksPassed;
        // Swallowing the sleep's error keeps the body alive, so the second check has to raise by
        // itself from the flag that is still set. That leaves `checksPassed` at 1.
        try {
            co_await sleepFor(clock, 1s);
        } catch (const CancellationError&) {
        }
        co_await checkCancelled();
        ++checksPassed;
    };
    auto handle = spawnTask(context.get_executor(), body(),
                            [&](std::exception_ptr e) { error = e; });
    context.poll();
    handle.cancel();
    context.run();
    EXPECT_EQ(checksPassed, 1);
    EXPECT_TRUE(isCancellationError(error));
}

TEST(CancellationFlag, ServesAsAbortCallback) {
    CancellationFlag flag;
    // The callback fits a plain function pointer and gets the flag as an untyped pointer, so the
    // caller must pass the address of a CancellationFlag.
    bool (*abort)(void*) = &CancellationFlag::abortCallback;
    EXPECT_FALSE(abort(&flag));
    EXPECT_NO_THROW(flag.throwIfCancelled());
    flag.cancel();
    EXPECT_TRUE(abort(&flag));
    EXPECT_THROW(flag.throwIfCancelled(), CancellationError);
}

}  // namespace
}  // namespace moravel::runtime
