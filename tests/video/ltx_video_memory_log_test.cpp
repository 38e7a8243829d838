/*
 * Checks how memory figures are collected, turned into a text line and JSON, and appended to a log
 * file. Where record is called, it gets constant probe values, so the snapshot it returns is known
 * in advance; a single test reads the machine itself. The file tests compare the written text with
 * logLine of the returned snapshot, which leaves the exact wording to be pinned down by the table
 * in the first test.
 */
#include "video/ltx_video_memory_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace moravel::video {
namespace {

using moravel::testing::readFile;
using moravel::testing::TempDir;
using Snapshot = LTXVideoMemoryLog::Snapshot;

// The lambdas capture by copy, so the probe can outlive these arguments. A nullopt plays the part
// of a figure that could not be read.
LTXVideoMemoryLog::Probe fixedProbe(std::optional<std::uint64_t> footprint,
                                    std::optional<std::uint64_t> available,
                                    std::optional<LTXVideoMemoryLog::SystemMemory> system) {
    return {[=] { return footprint; }, [=] { return available; }, [=] { return system; }};
}

TEST(LTXVideoMemoryLog, WritesTheLineWithDecimalMegabytesAndDashes) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        const char* line;
    };
    // Megabytes are bytes divided by 1,000,000 and cut off, not rounded: 1,999,999 bytes print as
    // 1 and 999,999 as 0. A missing footprint prints as a dash, but wiredMB and freeMB appear when
    // at least one of the two is known, hence the dash for wired memory in the last case and no
    // such pair in the second.
    const Case cases[] = {
        {"every figure",
         {2, "saved", 12.34, 1'999'999, 5'000'000'000, 3'000'000, 999'999, 7'500'000, "unknown", 1'000'000,
          2'500'000},
         "VIDEO_MEMORY t=12.3 segment=2 stage=saved footprintMB=1 availableMB=5000 mlxActiveMB=3 "
         "mlxCacheMB=0 "
         "mlxPeakMB=7 thermal=unknown wiredMB=1 freeMB=2"},
        {"no probe figures",
         {0, "start", 0.05, std::nullopt, std::nullopt, 0, 0, 0, "nominal", std::nullopt, std::nullopt},
         "VIDEO_MEMORY t=0.1 segment=0 stage=start footprintMB=- availableMB=- mlxActiveMB=0 mlxCacheMB=0 "
         "mlxPeakMB=0 "
         "thermal=nominal"},
        {"free memory only",
         {1, "sampled+decoded", 100, 999'999, 0, 0, 0, 0, "unknown", std::nullopt, 64'000'000},
         "VIDEO_MEMORY t=100.0 segment=1 stage=sampled+decoded footprintMB=0 availableMB=0 mlxActiveMB=0 "
         "mlxCacheMB=0 "
         "mlxPeakMB=0 thermal=unknown wiredMB=- freeMB=64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LTXVideoMemoryLog::logLine(c.snapshot), c.line);
    }
}

TEST(LTXVideoMemoryLog, RecordsTheProbesFiguresAndLeavesAbsentKeysOut) {
    LTXVideoMemoryLog log(fixedProbe(std::nullopt, std::nullopt, std::nullopt));
    const Snapshot snapshot = log.record(3, "joined");
    EXPECT_EQ(snapshot.segment, 3);
    EXPECT_EQ(snapshot.stage, "joined");
    EXPECT_GT(snapshot.uptime, 0);
    EXPECT_EQ(snapshot.thermal, "unknown");
    // The optionals are tested for presence, so a reading of zero would fail here too.
    EXPECT_FALSE(snapshot.footprintBytes || snapshot.availableBytes || snapshot.systemWiredBytes ||
                 snapshot.systemFreeBytes);
    const nlohmann::json json = snapshot;
    for (const char* key : {"footprintBytes", "availableBytes", "systemWiredBytes", "systemFreeBytes"})
        EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(json["segment"], 3);
    const std::string line = LTXVideoMemoryLog::logLine(snapshot);
    EXPECT_TRUE(line.ends_with(" thermal=unknown")) << line;

    const Snapshot probed =
        LTXVideoMemoryLog(fixedProbe(42, 43, LTXVideoMemoryLog::SystemMemory{44, 45})).record(0, "start");
    EXPECT_EQ(probed.footprintBytes, 42u);
    EXPECT_EQ(probed.availableBytes, 43u);
    EXPECT_EQ(probed.systemWiredBytes, 44u);
    EXPECT_EQ(probed.systemFreeBytes, 45u);
}

TEST(LTXVideoMemoryLog, TheMachineProbeGivesFootprintAvailableAndFreeMemory) {
    const auto probe = LTXVideoMemoryLog::Probe::current();
    EXPECT_GT(probe.footprint().value_or(0), 0u);
    EXPECT_GT(probe.available().value_or(0), 0u);
    const auto system = probe.system();
    // Stops the test when the system figures are absent, since the lines below dereference them.
    ASSERT_TRUE(system);
    EXPECT_FALSE(system->wiredBytes);
    EXPECT_GT(system->freeBytes.value_or(0), 0u);
}

TEST(LTXVideoMemoryLog, RestartsTheFileOnlyOnceItHasGrownPastAMegabyte) {
    struct Case {
        std::size_t existing;
        bool kept;
    };
    // The limit itself still counts as small enough: 1,000,000 bytes are kept, and one byte more
    // starts the file afresh.
    for (const Case c : {Case{1'000'001, false}, Case{1'000'000, true}}) {
        SCOPED_TRACE(c.existing);
        TempDir dir;
        const auto file = dir / "memory.log";
        { std::ofstream(file) << std::string(c.existing, 'x'); }
        LTXVideoMemoryLog log(fixedProbe(1, 2, std::nullopt), file);
        const std::string line = LTXVideoMemoryLog::logLine(log.record(5, "saved"));
        const std::string content = readFile(file);
        if (c.kept) {
            // The extra one is the newline that record puts after the line.
            EXPECT_EQ(content.size(), c.existing + line.size() + 1);
            EXPECT_EQ(content.substr(c.existing), line + "\n");
        } else {
            EXPECT_EQ(content, line + "\n");
        }
    }
}

TEST(LTXVideoMemoryLog, CreatesMissingFoldersAndNeverFailsOnAnUnwritableFile) {
    TempDir dir;
    const auto file = dir / "a" / "b" / "memory.log";
    LTXVideoMemoryLog log(fixedProbe(1, 2, std::nullopt), file);
    log.record(0, "start");
    // This second record has to append to the file that the first one created.
    log.record(0, "saved");
    const std::string content = readFile(file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);

    // A folder where the file should be: nothing is written, the snapshot still comes back.
    std::filesystem::create_directories(dir / "blocked.log");
    LTXVideoMemoryLog blocked(fixedProbe(1, 2, std::nullopt), dir / "blocked.log");
    EXPECT_EQ(blocked.record(7, "drawn").segment, 7);
}

}  // namespace
}  // namespace moravel::video
