/*
 * Drives a table of running tasks with a hand-advanced clock and an io_context that runs on the
 * test thread, and checks which entries leave the table and when. Both tests start sleepers
 * through one helper, then alternate between a change (advancing the clock or cancelling) and a
 * drain, because resumed coroutines and their completions run only inside a drain. The counter
 * `ended` shows that completions ran, while lookups in the table show which entry is left.
 */
#include "runtime/task_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "runtime/clock.h"
#include "runtime/timer.h"

namespace moravel::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void drain(asio::io_context& context) {
    // A context that ran out of work stays stopped, and poll() on it would return without running
    // later handlers.
    context.restart();
    context.poll();
}

using Table = TaskTable<std::string, std::string>;  // request id -> phone

// Starts a task under `key` that sleeps `duration` on `clock`; `ended` counts endings.
TaskHandle startSleeper(Table& table, asio::io_context& context, ManualClock& clock,
                        const std::string& key, const std::string& phone, Duration duration,
                        int& ended) {
    auto handle = TaskHandle::create(context.get_executor());
    // The completion copies `key` but refers to `table` and `ended`, so both must be alive
    // whenever the context runs it. An entry found under `key` is accepted if its task is
    // unfinished, as when a newer task took over the id.
    table.start(key, phone, handle, sleepFor(clock, duration),
                [&table, key, &ended](std::exception_ptr) {
                    // The entry is gone by the time the completion runs.
                    EXPECT_FALSE(table.find(key).has_value() && table.find(key)->task.isFinished());
                    ++ended;
                });
    return handle;
}

TEST(TaskTable, AnEndingTaskRemovesOnlyItsOwnEntry) {
    asio::io_context context;
    ManualClock clock;
    Table table;
    int ended = 0;

    auto first = startSleeper(table, context, clock, "r1", "phoneA", 10s, ended);
    drain(context);
    // A newer task replaces the entry under the same id.
    auto second = startSleeper(table, context, clock, "r1", "phoneA", 20s, ended);
    drain(context);
    ASSERT_EQ(table.find("r1")->task, second);

    // Both sleeps began at 0, so at 10 s only the first is due; its ending must leave the entry
    // that now holds `second`.
    clock.advance(10s);
    drain(context);
    EXPECT_EQ(ended, 1);
    ASSERT_TRUE(table.contains("r1"));
    EXPECT_EQ(table.find("r1")->task, second);

    clock.advance(10s);
    drain(context);
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(table.contains("r1"));
    EXPECT_FALSE(table.removeOwn("r1", first));
}

TEST(TaskTable, CancelWhereCancelsMatchingTasksWhichThenLeave) {
    asio::io_context context;
    ManualClock clock;
    Table table;
    int ended = 0;

    auto a1 = startSleeper(table, context, clock, "a1", "phoneA", 60s, ended);
    auto a2 = startSleeper(table, context, clock, "a2", "phoneA", 60s, ended);
    auto b1 = startSleeper(table, context, clock, "b1", "phoneB", 60s, ended);
    drain(context);

    auto count = table.cancelWhere(
        [](const std::string&, const std::string& phone) { return phone == "phoneA"; });
    EXPECT_EQ(count, 2u);
    // Cancelling removes nothing by itself.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(a1.isCancelled());
    EXPECT_FALSE(b1.isCancelled());

    // The clock never moves in this test, so these endings can come only from the cancel, not from
    // the 60 s running out.
    drain(context);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains("b1"));

    EXPECT_FALSE(table.cancel("missing"));
    EXPECT_TRUE(table.cancel("b1"));
    drain(context);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(ended, 3);
}

}  // namespace
}  // namespace moravel::runtime
