/*
 * Checks when loaded media models stay in memory and when they are let go. The residency holds
 * three parts, drawing, lance and video, and counts the jobs using each; a part in use survives
 * every kind of release tried here, whether for another part, for idleness or for memory pressure.
 * The harness replaces loaders, clock, memory reading and log with its own, so the tests steer the
 * conditions and read the outcome from log lines, job counts and loaded flags. The last test asks
 * the real kernel instead.
 */
#include "media/host_media_residency.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "media_job_fixtures.h"
#include "support/temp_dir.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using Part = HostMediaResidency::Part;

// A pipeline that holds real memory until it is released.
class FakePipeline final : public HostResidentPipeline {
public:
    // 8 << 20 is 8,388,608 bytes. Writing to all of them makes the system back the buffer with
    // real pages.
    explicit FakePipeline(std::string name) : name(std::move(name)), weights(8 << 20) {
        std::memset(weights.data(), 1, weights.size());
    }
    void release() noexcept override {
        released = true;
        // Swapping with an empty temporary gives the storage back at once; clear() would keep the
        // capacity allocated.
        std::vector<char>().swap(weights);
    }
    std::string name;
    std::vector<char> weights;
    bool released = false;
};

// The callbacks capture this harness by address, so it has to stay in place for as long as the
// residency can call them.
struct Harness {
    Harness() {
        HostMediaResidency::Environment environment;
        environment.makeDrawing = [this](const fs::path& folder) {
            auto p = std::make_shared<FakePipeline>("drawing " + folder.string());
            // This second owner keeps the pipeline alive after the residency lets go, so a test
            // can still read its released flag.
            built.push_back(p);
            return p;
        };
        environment.makeLance = [this](const fs::path& folder, LanceResidencyMode mode) {
            auto p = std::make_shared<FakePipeline>("lance " + folder.string());
            built.push_back(p);
            modes.push_back(mode);
            return p;
        };
        environment.clearCache = [this] { ++cacheClears; };
        // Read at each call, so a test may set the amount after the harness is built.
        environment.availableMemory = [this] { return available; };
        environment.clock = &clock;
        environment.log = [this](std::string line) {
            // The pressure watch can log from its own thread while a test waits, so the lines are
            // guarded and each one wakes the waiter.
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
            changed.notify_all();
        };
        residency = HostMediaResidency::make(std::move(environment));
    }

    // The memory-pressure watch may hold the residency for a moment and log through this
    // harness: it is gone before the members it logs into.
    ~Harness() {
        // A weak pointer does not prolong the residency's life but tells when the last owner is
        // gone. A test that keeps its own shared copy must drop it before the harness is
        // destroyed, or the loop would never end.
        const std::weak_ptr<HostMediaResidency> watched = residency;
        residency.reset();
        while (!watched.expired()) std::this_thread::yield();
    }

    void fillVideo() {
        // One non-null member is enough for the video part to count as loaded; no real decoder is
        // needed.
        residency->updateVideo([](HostVideoResident& video) { video.decoder = std::make_shared<int>(1); });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        // Hands over the lines and leaves the list empty, so each expectation sees just what was
        // logged since the previous call.
        return std::exchange(lines, {});
    }

    runtime::ManualClock clock;
    std::optional<std::int64_t> available = 64'000'000'000;
    std::vector<std::shared_ptr<FakePipeline>> built;
    std::vector<LanceResidencyMode> modes;
    int cacheClears = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::shared_ptr<HostMediaResidency> residency;
};

using Lines = std::vector<std::string>;

TEST(HostMediaResidency, LanceExcludesTheOthersOnlyWhileTheyAreUnused) {
    Harness h;
    h.residency->drawingPipeline("/packs/sana");
    h.fillVideo();
    h.residency->acquire(Part::drawing);
    // Drawing has a job count of 1 and stays, video has 0 and goes. The single released part also
    // accounts for the single cache clear checked below.
    h.residency->acquire(Part::lance);
    EXPECT_TRUE(h.residency->isLoaded(Part::drawing)) << "a drawing job is running";
    EXPECT_FALSE(h.residency->isLoaded(Part::video));
    EXPECT_EQ(h.log(), (Lines{"released the video models (the lance models need the memory)"}));
    EXPECT_EQ(h.cacheClears, 1);
    h.residency->release(Part::lance);

    // Dropping the count to 0 makes the drawing models eligible, but the log shows that they leave
    // for lance's sake, at the next acquire.
    h.residency->release(Part::drawing);
    h.residency->acquire(Part::lance);
    EXPECT_TRUE(h.built[0]->released);
    EXPECT_EQ(h.log(), (Lines{"released the drawing models (the lance models need the memory)"}));
    h.residency->release(Part::lance);
}

TEST(HostMediaResidency, DrawingAndVideoNeverExcludeEachOther) {
    Harness h;
    h.residency->drawingPipeline("/packs/sana");
    h.fillVideo();
    // Building the lance pipeline does not push the others out, as the later checks find both
    // still loaded. Exclusion belongs to acquire, which is why a job has to take the part as well.
    h.residency->lancePipeline("/packs/lance");
    h.log();
    h.residency->acquire(Part::video);
    EXPECT_TRUE(h.residency->isLoaded(Part::drawing));
    EXPECT_FALSE(h.residency->isLoaded(Part::lance));
    EXPECT_EQ(h.log(), (Lines{"released the lance models (the video models need the memory)"}));
    h.residency->release(Part::video);
    h.residency->acquire(Part::drawing);
    EXPECT_TRUE(h.residency->isLoaded(Part::video));
    EXPECT_EQ(h.residency->use(Part::drawing).jobs, 1);
}

TEST(HostMediaResidency, IdleReleaseAfterSixHundredSeconds) {
    Harness h;
    h.residency->drawingPipeline("/packs/sana");
    h.fillVideo();
    h.residency->acquire(Part::drawing);
    h.residency->release(Part::drawing);
    h.residency->acquire(Part::video);
    // The manual clock has not moved since the release, so this is the very moment from which
    // idleness is measured.
    const auto released = h.clock.date();
    h.residency->releaseIdle(released + std::chrono::seconds(599));
    EXPECT_TRUE(h.residency->isLoaded(Part::drawing));
    EXPECT_EQ(h.log(), Lines{});
    // The limit is inclusive: at 599 seconds nothing happens, at exactly 600 the part goes.
    h.residency->releaseIdle(released + std::chrono::seconds(600));
    EXPECT_FALSE(h.residency->isLoaded(Part::drawing));
    EXPECT_TRUE(h.residency->isLoaded(Part::video)) << "still counted by a job";
    EXPECT_EQ(h.log(), (Lines{"released the drawing models (idle)"}));
    // Idle time does not matter while a job holds the part: even a day later the video models
    // stay.
    h.residency->releaseIdle(released + std::chrono::hours(24));
    EXPECT_TRUE(h.residency->isLoaded(Part::video));
    h.residency->release(Part::video);
}

TEST(HostMediaResidency, ReleaseAllLogsOnlyWhatWasLoaded) {
    Harness h;
    // With nothing loaded there is nothing to report, so no line appears. Later the same call
    // writes one line for each loaded part, drawing before video.
    h.residency->releaseAll("removing a download");
    EXPECT_EQ(h.log(), Lines{});
    h.residency->drawingPipeline("/packs/sana");
    h.fillVideo();
    h.residency->releaseAll("a chat model needs the memory");
    EXPECT_EQ(h.log(), (Lines{"released the drawing models (a chat model needs the memory)",
                              "released the video models (a chat model needs the memory)"}));
}

TEST(HostMediaResidency, LanceModeFollowsAvailableMemory) {
    struct Case {
        std::optional<std::int64_t> available;
        LanceResidencyMode mode;
        const char* line;
    };
    // The limit is 14,800,000,000 bytes and itself counts as enough. The log shows decimal
    // megabytes cut off, not rounded: 14,799,999,999 prints as 14799. An unknown amount is treated
    // as 0, which leads to the sparing mode.
    const Case cases[] = {
        {14'799'999'999, LanceResidencyMode::oneHalfAtATime,
         "lance loads one half at a time (14799 MB available)"},
        {14'800'000'000, LanceResidencyMode::resident, "lance loads every part (14800 MB available)"},
        {21'474'836'480, LanceResidencyMode::resident, "lance loads every part (21474 MB available)"},
        {std::nullopt, LanceResidencyMode::oneHalfAtATime, "lance loads one half at a time (0 MB available)"},
    };
    for (const auto& c : cases) {
        // The mode is chosen when the pipeline is built, and one folder builds once, so reusing a
        // harness would repeat the first row's choice.
        Harness h;
        h.available = c.available;
        h.residency->lancePipeline("/packs/lance");
        EXPECT_EQ(h.modes, std::vector<LanceResidencyMode>{c.mode});
        EXPECT_EQ(h.log(), Lines{c.line});
    }
}

TEST(HostMediaResidency, PipelinesAreBuiltOncePerFolder) {
    Harness h;
    const auto first = h.residency->lancePipeline("/packs/lance");
    EXPECT_EQ(h.residency->lancePipeline("/packs/lance"), first);
    EXPECT_EQ(h.log().size(), 1u);
    const auto second = h.residency->lancePipeline("/other/lance");
    // The first pipeline is still held here, so the second cannot have been given its address and
    // the comparison is meaningful.
    EXPECT_NE(second, first);
    EXPECT_EQ(h.built.size(), 2u);

    const auto drawing = h.residency->drawingPipeline("/packs/sana");
    EXPECT_EQ(h.residency->drawingPipeline("/packs/sana"), drawing);
    EXPECT_EQ(h.built.size(), 3u);
}

TEST(HostMediaResidency, FailedLoadLeavesTheResidentPipeline) {
    Harness h;
    const auto first = h.residency->drawingPipeline("/packs/sana");
    HostMediaResidency::Environment broken;
    // This extra owner is declared after the harness and therefore destroyed before it, which the
    // harness's destructor relies on to finish.
    auto residency = h.residency;
    // A second residency whose loader fails shows that the failure reaches the caller.
    broken.makeDrawing = [](const fs::path&) -> std::shared_ptr<HostResidentPipeline> {
        throw std::runtime_error("bad pack");
    };
    broken.log = [](std::string) {};
    auto failing = HostMediaResidency::make(std::move(broken));
    EXPECT_THROW(failing->drawingPipeline("/packs/sana"), std::runtime_error);
    EXPECT_FALSE(failing->isLoaded(Part::drawing));
    EXPECT_EQ(residency->drawingPipeline("/packs/sana"), first);
}

TEST(HostMediaResidency, VideoDrawingStepReleasesDrawingWhenMemoryIsShort) {
    boost::asio::thread_pool pool(1);
    struct Case {
        std::int64_t available;
        bool keep;
        std::int64_t needed;
        bool released;
    };
    // Each row gives available bytes, the keep flag and the bytes the video needs. For a need of
    // 14 GB the limit lies at 18 GB, 4 GB above it: one byte less releases the drawing models.
    // With keep set they stay even at 1 GB.
    const Case cases[] = {
        {17'999'999'999, false, 14'000'000'000, true},
        {18'000'000'000, false, 14'000'000'000, false},
        {1'000'000'000, true, 0, false},
    };
    for (const auto& c : cases) {
        Harness h;
        h.available = c.available;
        // The coroutine reads its captures through the closure, a temporary that lasts until this
        // full statement ends. Awaiting the result inside the same statement keeps it valid
        // throughout.
        const auto result = testing::await(
            pool.get_executor(),
            h.residency->withDrawingForVideo<int>(c.needed, c.keep, [&]() -> boost::asio::awaitable<int> {
                // The part is already counted before the step begins, so the pipeline loaded next
                // cannot be evicted from under it.
                EXPECT_EQ(h.residency->use(Part::drawing).jobs, 1);
                h.residency->drawingPipeline("/packs/sana");
                co_return 7;
            }));
        EXPECT_EQ(result, 7);
        EXPECT_EQ(h.residency->use(Part::drawing).jobs, 0);
        EXPECT_EQ(h.residency->isLoaded(Part::drawing), !c.released);
        if (c.released) EXPECT_EQ(h.log().back(), "released the drawing models (a video needs the memory)");
    }
}

TEST(HostMediaResidency, DrawingStepFailureGivesThePartBack) {
    boost::asio::thread_pool pool(1);
    Harness h;
    h.fillVideo();
    auto failing = [&]() -> boost::asio::awaitable<int> {
        throw std::runtime_error("drawing failed");
        // Never reached, but needed: co_return makes the lambda a coroutine, so the exception
        // arises when it is awaited rather than when it is called.
        co_return 0;
    };
    EXPECT_THROW(testing::await(pool.get_executor(), h.residency->withDrawingAfterVideo<int>(failing)),
                 std::runtime_error);
    EXPECT_FALSE(h.residency->isLoaded(Part::video)) << "the video models go first";
    EXPECT_EQ(h.residency->use(Part::drawing).jobs, 0);
    EXPECT_THROW(
        testing::await(pool.get_executor(), h.residency->withDrawingForVideo<int>(0, false, failing)),
        std::runtime_error);
    EXPECT_EQ(h.residency->use(Part::drawing).jobs, 0);
}

TEST(HostMediaResidency, MemoryPressureReleasesEveryUnusedPart) {
    moravel::testing::TempDir dir;
    const auto meminfo = dir / "meminfo";
    // 8,000,000 of 16,000,000 kB is half the memory available, which must not set off a release
    // before the file changes.
    std::ofstream(meminfo) << "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:   8000000 kB\n";
    Harness h;
    h.residency->drawingPipeline("/packs/sana");
    h.fillVideo();
    h.residency->acquire(Part::video);
    MemoryPressureWatch::Options options;
    // This file does not exist, which makes the watch fall back to polling the meminfo file.
    options.psiFile = dir / "no-psi";
    options.meminfoFile = meminfo;
    options.pollInterval = std::chrono::milliseconds(5);
    h.residency->watchMemoryPressure(options);
    EXPECT_EQ(h.residency->pressureSource(), MemoryPressureWatch::Source::polling);

    // 1,000,000 of 16,000,000 kB is 6.25 percent, low enough to count as pressure. The text goes
    // to a second file that is then renamed over the first, so a poll sees either the old or the
    // new contents and never half of them.
    std::ofstream(meminfo.string() + ".new") << "MemTotal:       16000000 kB\nMemAvailable:   1000000 kB\n";
    fs::rename(meminfo.string() + ".new", meminfo);
    std::unique_lock lock(h.mutex);
    ASSERT_TRUE(h.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !h.lines.empty(); }));
    // Reads the lines directly, because log() would lock the mutex this thread already holds.
    EXPECT_EQ(h.lines, (Lines{"released the drawing models (memory pressure)"}));
    lock.unlock();
    EXPECT_TRUE(h.residency->isLoaded(Part::video)) << "a job holds it";
    h.residency->release(Part::video);
}

TEST(MemoryPressureWatch, ReadsThisMachinesKernel) {
    // The second argument is the available share below which memory is low. No share is below 0.0,
    // and every share is below 1.01, so both answers are known on any machine.
    const auto low = MemoryPressureWatch::isLow("/proc/meminfo", 0.0);
    ASSERT_TRUE(low.has_value()) << "/proc/meminfo has MemTotal and MemAvailable";
    EXPECT_FALSE(*low);
    EXPECT_TRUE(*MemoryPressureWatch::isLow("/proc/meminfo", 1.01));
    if (!fs::exists("/proc/pressure/memory")) GTEST_SKIP() << "this kernel has no pressure-stall information";
    MemoryPressureWatch watch([] {});
    if (watch.source() != MemoryPressureWatch::Source::psi)
        GTEST_SKIP() << "the kernel refused a memory-pressure trigger (PSI disabled or not permitted)";
    SUCCEED();
}

}  // namespace
}  // namespace moravel::media
