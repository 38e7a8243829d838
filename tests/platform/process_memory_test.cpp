/*
 * Checks the memory readings twice over: against the running process, where only relations between
 * numbers can be tested, and against small files in the kernel's format, where the results are
 * exact. The live test compares readings from before and after a large allocation. The file test
 * passes paths to the same functions.
 */
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "support/temp_dir.h"

namespace moravel::platform {
namespace {
using moravel::testing::TempDir;

TEST(PlatformProcessMemory, RealReadsAreConsistentAndFollowAllocations) {
    auto before = currentProcessMemory();
    ASSERT_TRUE(before.has_value());
    EXPECT_GT(before->residentBytes, 0u);
    EXPECT_GE(before->peakResidentBytes, before->residentBytes);
    EXPECT_GT(before->footprintBytes, 0u);

    // Touch 64 MB of private memory: both the footprint and the peak must see it.
    constexpr size_t kBytes = 64u << 20;
    // new char[] leaves the memory untouched, and untouched pages are not resident; the memset
    // makes them count.
    std::unique_ptr<char[]> block(new char[kBytes]);
    std::memset(block.get(), 0x5a, kBytes);
    auto after = currentProcessMemory();
    ASSERT_TRUE(after.has_value());
    // Half the block is enough, which leaves room for other memory the process gives back between
    // the readings.
    EXPECT_GE(after->footprintBytes, before->footprintBytes + kBytes / 2);
    EXPECT_GE(after->peakResidentBytes, before->residentBytes + kBytes / 2);
    EXPECT_GE(peakResidentBytesFromUsage(), kBytes);
    // Reading the block after the measurements keeps it and its fill from being optimised away.
    volatile char sink = block[kBytes - 1];
    (void)sink;

    auto available = availableMemory();
    auto total = physicalMemory();
    ASSERT_TRUE(available.has_value());
    ASSERT_TRUE(total.has_value());
    EXPECT_GT(*available, 0);
    EXPECT_LE(*available, *total);
}

TEST(PlatformProcessMemory, ParsesFieldsInKilobytesAndAnswersNothingForMissingFiles) {
    TempDir dir("proc");
    std::ofstream(dir / "status") << "Name:\tmoravel-host\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n"
                                     "RssAnon:\t   512 kB\nRssFile:\t  400 kB\n"
                                     "RssShmem:\t     8 kB\nVmSwap:\t      4 kB\n";
    auto memory = readProcessMemory(dir / "status");
    ASSERT_TRUE(memory.has_value());
    // The footprint is RssAnon, RssShmem and VmSwap, 512 + 8 + 4 = 524 kB; the 400 kB of RssFile
    // stay out.
    EXPECT_EQ(*memory, (ProcessMemory{1024 * 1024, 2048 * 1024, (512 + 8 + 4) * 1024}));

    std::ofstream(dir / "meminfo") << "MemTotal:       16000000 kB\nMemFree:  100 kB\n"
                                      "MemAvailable:   8000000 kB\n";
    // 8000000 kB times 1024, more than 32 bits can hold.
    EXPECT_EQ(availableMemory(dir / "meminfo"), 8'192'000'000);

    // A kernel without MemAvailable (before 3.14) gives no value rather than a guess.
    std::ofstream(dir / "old") << "MemTotal: 100 kB\nMemFree: 50 kB\n";
    EXPECT_EQ(availableMemory(dir / "old"), std::nullopt);
    EXPECT_EQ(availableMemory(dir / "absent"), std::nullopt);
    EXPECT_EQ(readProcessMemory(dir / "absent"), std::nullopt);
}

}  // namespace
}  // namespace moravel::platform
