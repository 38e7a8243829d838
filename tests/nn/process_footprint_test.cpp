// The process footprint from the kernel's accounting, and its sampler.
#include "platform/process_footprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace moravel::platform {
namespace {

TEST(ProcessFootprint, GrowsWithMemoryTheProcessTouches) {
    const auto before = ProcessFootprint::current();
    EXPECT_GT(before.footprint, 0u);
    EXPECT_GE(before.peak, before.footprint);

    constexpr std::size_t size = 64 << 20;
    auto block = std::make_unique<char[]>(size);
    std::memset(block.get(), 1, size);
    const auto after = ProcessFootprint::current();
    EXPECT_GE(after.footprint, before.footprint + size * 9 / 10);
    EXPECT_GE(after.peak, after.footprint);
    EXPECT_EQ(block[size - 1], 1);
}

// A source that the test steps by hand; shared so that the sampler's thread may outlive the test.
struct Steps {
    std::atomic<std::int64_t> value{0};  // below 0: the reading fails
    std::atomic<int> reads{0};
};

ProcessFootprint::Source sourceOf(std::shared_ptr<Steps> steps) {
    return [steps]() -> std::optional<std::uint64_t> {
        steps->reads++;
        const auto v = steps->value.load();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    };
}

void waitForReads(const Steps& steps, int count) {
    for (int i = 0; i < 2000 && steps.reads < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ProcessFootprint, SamplerKeepsTheLargestReading) {
    auto steps = std::make_shared<Steps>();
    steps->value = 100;
    ProcessFootprint::Sampler sampler(0.001, sourceOf(steps));
    waitForReads(*steps, 3);
    steps->value = 500;
    waitForReads(*steps, steps->reads + 3);
    steps->value = 200;
    waitForReads(*steps, steps->reads + 3);
    const auto first = sampler.stop();
    EXPECT_EQ(first, 500u);
    steps->value = 700;
    EXPECT_EQ(sampler.stop(), 700u);  // stop's own reading counts; never smaller than before
    steps->value = 10;
    EXPECT_EQ(sampler.stop(), 700u);
}

TEST(ProcessFootprint, FailedReadingsLeaveTheLargestAlone) {
    auto steps = std::make_shared<Steps>();
    steps->value = -1;
    ProcessFootprint::Sampler failing(0.001, sourceOf(steps));
    waitForReads(*steps, 3);
    EXPECT_EQ(failing.stop(), 0u);

    steps->value = 300;
    ProcessFootprint::Sampler sampler(10.0, sourceOf(steps));
    steps->value = -1;
    EXPECT_EQ(sampler.stop(), 300u);  // the start reading, and stop's failed one changes nothing
}

TEST(ProcessFootprint, RealSamplerStopsAtOnce) {
    ProcessFootprint::Sampler sampler(60.0);
    const auto now = ProcessFootprint::current().footprint;
    EXPECT_GE(sampler.stop(), now * 9 / 10);
}

}  // namespace
}  // namespace moravel::platform
