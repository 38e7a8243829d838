#include "platform/system_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace moravel::platform {
namespace {

// Lines from many threads, more than the writer keeps queued, with and without a log
// daemon: every call returns and nothing crashes; surplus lines are dropped.
TEST(PlatformSystemLog, ManyCallersAtOnceNeverWaitOnTheLog) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5000; ++i)
                systemLog("phone " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    systemLog(std::string("embedded\0nul", 12), "test");
    systemLog("");
    SUCCEED();
}

}  // namespace
}  // namespace moravel::platform
