// An "image" job of the media work drawn for real by the resident SANA-Sprint engine on a tiny
// pack: progress, the result PNG, the same picture for the same seed, and the residency's
// release dropping the kept components.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "media/host_media_work.h"
#include "platform/picture_codec.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"
#include "sana/sana_media_engine.h"
#include "sana/sana_pack_error.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

namespace fs = std::filesystem;
using namespace moravel::media;

// Sets up one store, one residency and one tiny pack for the whole test. Each draw builds a new
// dispatch around the same residency, so what stays loaded between two draws is held by the
// residency and not by the dispatch.
class SanaMediaJob : public ::testing::Test {
protected:
    ::moravel::testing::TempDir dir{"sana-job"};
    // The dispatch gets a bare pointer to this pool, so the pool has to outlive every dispatch; as
    // a fixture member it does.
    runtime::ComputePool compute{1};
    std::shared_ptr<HostMediaJobStore> store = std::make_shared<HostMediaJobStore>(dir / "jobs");
    std::shared_ptr<HostMediaResidency> residency;
    std::mutex mutex;
    std::vector<HostMediaJob::Progress> progress;
    std::vector<std::string> log;

    SanaMediaJob() {
        testing::writeTinyPack(dir / "sana");
        HostMediaResidency::Environment environment;
        // A fixed 64 GB answer keeps the test independent of the memory free on the machine it
        // runs on.
        environment.availableMemory = [] { return std::optional<std::int64_t>(64'000'000'000); };
        environment.log = [](std::string) {};
        environment.makeDrawing = sanaSprintPipelineFactory();
        residency = HostMediaResidency::make(environment);
    }

    std::shared_ptr<HostMediaDispatch> dispatch() {
        HostMediaDispatch::Environment environment;
        const fs::path sana = dir / "sana";
        environment.packs.sanaSprint = [sana] { return std::optional<fs::path>(sana); };
        // With the other packs absent and not preferred, SANA is the only pack a picture job can
        // use.
        environment.packs.lance = [] { return std::optional<fs::path>(); };
        environment.packs.bonsai = [] { return std::optional<fs::path>(); };
        environment.packs.prefersLance = [] { return false; };
        environment.packs.depthReady = [] { return false; };
        environment.residency = residency;
        environment.decode = [](const assistant::ToolCall& call) -> MediaAsk {
            // Both arguments are dereferenced unchecked, which holds because draw() puts a prompt
            // and a seed into every job.
            const auto* prompt = call.arguments.member("prompt");
            const auto* seed = call.arguments.member("seed");
            return PictureDrawingAsk{*prompt->stringValue(), static_cast<std::uint32_t>(*seed->numberValue()),
                                     {256, 288}, {256, 288}};
        };
        environment.compute = &compute;
        environment.log = [this](std::string line) {
            // Lines may come from another thread than the test's, so the list is changed only
            // under the lock. The progress callback in draw() does the same.
            std::lock_guard lock(mutex);
            log.push_back(std::move(line));
        };
        return std::make_shared<HostMediaDispatch>(std::move(environment));
    }

    // The job's result names, and the picture it left when it has one.
    std::optional<platform::Picture> draw(double seed) {
        HostMediaJob job;
        job.requestId = UUID::random();
        job.kind = HostJobKind::imageGenerate;
        job.params = assistant::JSONValue(assistant::JSONValue::Object{
            {"prompt", assistant::JSONValue("a lighthouse at dusk")}, {"seed", assistant::JSONValue(seed)}});
        // Only the parent directories matter here; the name "x" is never written. They must exist
        // before the job runs.
        fs::create_directories(store->outputURL(job.requestId, "x").parent_path());
        fs::create_directories(store->inputURL(job.requestId, "x").parent_path());
        HostMediaWork::Run run{job, store,
                               [this](HostMediaJob::Progress p) {
                                   std::lock_guard lock(mutex);
                                   progress.push_back(std::move(p));
                               },
                               std::make_shared<runtime::CancellationFlag>()};
        boost::asio::io_context io;
        const auto work = dispatch();  // outlives its run
        // Spawning only queues the coroutine. io.run() then drives it on this thread until it has
        // finished, so get() returns at once, or rethrows what the job threw. Asking the future
        // before run() would block for ever.
        auto future = boost::asio::co_spawn(io, work->run(run), boost::asio::use_future);
        io.run();
        EXPECT_EQ(future.get(), std::vector<std::string>{HostMediaDispatch::resultName});
        return platform::loadPicture(store->outputURL(job.requestId, HostMediaDispatch::resultName));
    }
};

// Compares whole pixel buffers to show which draws agree, and moves the transformer's files away
// to show when the pack is read from disk.
TEST_F(SanaMediaJob, DrawsTheResultPictureWithProgressAndReleasesOnDemand) {
    const auto first = draw(7);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 256);
    EXPECT_EQ(first->height, 288);
    {
        std::lock_guard lock(mutex);
        // encodingPrompt, loadingTransformer, two steps, decoding; never past 0.36.
        ASSERT_EQ(progress.size(), 5u);
        EXPECT_EQ(progress[2].fraction, 0.14);
        // The two steps share the span from 0.14 to 0.36, so after one of them the fraction is
        // 0.14 + 0.22 / 2 = 0.25. That sum may be off in the last bit, hence the tolerance.
        EXPECT_NEAR(progress[3].fraction, 0.25, 1e-9);
        EXPECT_EQ(progress[4].fraction, 0.36);
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().starts_with("picture sana 256x288: ")) << log.back();
    }
    EXPECT_TRUE(residency->isLoaded(HostMediaResidency::Part::drawing));
    EXPECT_EQ(draw(7)->pixels, first->pixels);
    // Another seed must change the picture; otherwise the equality above would also hold for an
    // engine that ignores the seed.
    EXPECT_NE(draw(8)->pixels, first->pixels);

    // While resident the pipeline keeps its components: the pack's weights are not read again.
    const fs::path moved = dir / "moved";
    // With the folder gone, any attempt to load the transformer again would fail, so the next draw
    // can succeed only from the components in memory.
    fs::rename(dir / "sana" / "transformer", moved);
    EXPECT_EQ(draw(7)->pixels, first->pixels);
    // Released, the same pipeline would have to read them again.
    const auto pipeline = residency->drawingPipeline(dir / "sana");
    pipeline->release();
    // The cast to a reference throws if the residency holds another kind of pipeline, which fails
    // the test.
    auto& engine = dynamic_cast<media::SanaSprintPipeline&>(*pipeline);
    try {
        engine.generate({"a lighthouse", 256, 256, 7, 2, std::nullopt}, {}, {});
        ADD_FAILURE();
    } catch (const SanaPackError& e) {
        // The error names the file that is gone, which shows that the release dropped the
        // transformer and that this call tried to load it anew.
        EXPECT_EQ(e, SanaPackError::missingFile("transformer/config.json"));
    }
    // The files go back, and a fresh load must give the first picture again, after both the
    // release and the failed run.
    fs::rename(moved, dir / "sana" / "transformer");
    EXPECT_EQ(draw(7)->pixels, first->pixels);
}

}  // namespace
}  // namespace moravel::sana
