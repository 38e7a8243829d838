// The evaluation thread: work handed over runs beside the caller, and is always waited for.
#include "llm/evaluation_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace moravel::llm {
namespace {

using namespace std::chrono_literals;

TEST(EvaluationThread, StartedWorkRunsBesideTheCallerAndIsAlwaysWaitedFor) {
    EvaluationThread thread;
    // The work waits for what the caller does after start: a start that ran the work before
    // returning would time out here.
    std::promise<void> callerWent;
    bool sawCaller = false;
    auto work = [&] { sawCaller = callerWent.get_future().wait_for(10s) == std::future_status::ready; };
    auto pending = thread.start(work);
    callerWent.set_value();
    pending.wait();
    EXPECT_TRUE(sawCaller);

    // What the work throws reaches wait.
    auto failing = [] { throw std::runtime_error("evaluation failed"); };
    auto failed = thread.start(failing);
    EXPECT_THROW(failed.wait(), std::runtime_error);

    // A call never waited for ends before its Pending does, and others wait their turn.
    std::atomic<bool> firstDone = false;
    bool secondSawFirst = false;
    auto slow = [&] {
        std::this_thread::sleep_for(50ms);
        firstDone = true;
    };
    auto second = [&] { secondSawFirst = firstDone; };
    std::thread other;
    {
        auto dropped = thread.start(slow);
        other = std::thread([&] { thread.run(second); });
    }
    EXPECT_TRUE(firstDone);
    other.join();
    EXPECT_TRUE(secondSawFirst);

    // Started from the thread itself, the work runs at once.
    bool innerRan = false;
    bool ranBeforeReturn = false;
    auto inner = [&] { innerRan = true; };
    auto outer = [&] {
        auto nested = thread.start(inner);
        ranBeforeReturn = innerRan;
        nested.wait();
    };
    thread.run(outer);
    EXPECT_TRUE(ranBeforeReturn);
}

}  // namespace
}  // namespace moravel::llm
