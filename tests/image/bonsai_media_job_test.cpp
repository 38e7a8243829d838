// An "image" job of the media work drawn for real by the Bonsai engine on a tiny model folder:
// progress, the result PNG at the size asked for, and the same picture for the same seed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "bonsai_test_folder.h"
#include "image/bonsai_media_engine.h"
#include "media/host_media_work.h"
#include "platform/picture_codec.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

namespace fs = std::filesystem;
using namespace moravel::media;

// The initializers run in the order of declaration: the store and the constructor both use dir, so
// dir must stay first. Destruction goes the other way, which keeps the folder on disk until the
// store member and the pool are gone.
class BonsaiMediaJob : public ::testing::Test {
protected:
    ::moravel::testing::TempDir dir{"bonsai-job"};
    runtime::ComputePool compute{1};
    std::shared_ptr<HostMediaJobStore> store = std::make_shared<HostMediaJobStore>(dir / "jobs");
    // Guards progress, which the run's callback fills and the test body reads.
    std::mutex mutex;
    std::vector<HostMediaJob::Progress> progress;

    BonsaiMediaJob() { testing::writeTinyBonsaiFolder(dir / "bonsai"); }

    // Offers Bonsai as the one installed pack: the lookups for the two others return no path. The
    // free memory is a fixed 64 GB, so the outcome does not hang on what the test machine has
    // left.
    std::shared_ptr<HostMediaDispatch> dispatch() {
        HostMediaResidency::Environment residency;
        residency.availableMemory = [] { return std::optional<std::int64_t>(64'000'000'000); };
        residency.log = [](std::string) {};
        HostMediaDispatch::Environment environment;
        const fs::path bonsai = dir / "bonsai";
        environment.packs.sanaSprint = [] { return std::optional<fs::path>(); };
        environment.packs.lance = [] { return std::optional<fs::path>(); };
        environment.packs.bonsai = [bonsai] { return std::optional<fs::path>(bonsai); };
        environment.packs.prefersLance = [] { return false; };
        environment.packs.depthReady = [] { return false; };
        environment.residency = HostMediaResidency::make(residency);
        environment.makeBonsai = bonsaiPipelineFactory();
        // A job must carry a string prompt and a numeric seed, as draw() writes them, since both
        // pointers are dereferenced directly. The size is not square, so a swap of width and
        // height would fail the size checks.
        environment.decode = [](const assistant::ToolCall& call) -> MediaAsk {
            const auto* prompt = call.arguments.member("prompt");
            const auto* seed = call.arguments.member("seed");
            return PictureDrawingAsk{*prompt->stringValue(), static_cast<std::uint32_t>(*seed->numberValue()),
                                     {256, 272}, {256, 272}};
        };
        // A plain pointer to the fixture's pool, so the dispatch must not outlive the fixture.
        environment.compute = &compute;
        environment.log = [](std::string) {};
        return std::make_shared<HostMediaDispatch>(std::move(environment));
    }

    // The picture the job left as its result.
    platform::Picture draw(double seed) {
        // A new id and a new dispatch for each call, so two draws share just the store, the pool
        // and the progress list.
        HostMediaJob job;
        job.requestId = UUID::random();
        job.kind = HostJobKind::imageGenerate;
        job.params = assistant::JSONValue(assistant::JSONValue::Object{
            {"prompt", assistant::JSONValue("a lighthouse at dusk")}, {"seed", assistant::JSONValue(seed)}});
        // The name "x" serves to get at the parent folders, which must exist before the run.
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
        auto future = boost::asio::co_spawn(io, work->run(run), boost::asio::use_future);
        // Runs the coroutine to its end on this thread. An exception thrown in it reaches the test
        // through future.get().
        io.run();
        EXPECT_EQ(future.get(), std::vector<std::string>{HostMediaDispatch::resultName});
        return platform::loadPicture(store->outputURL(job.requestId, HostMediaDispatch::resultName));
    }
};

TEST_F(BonsaiMediaJob, DrawsTheResultPictureWithProgress) {
    const platform::Picture first = draw(7);
    EXPECT_EQ(first.width, 256);
    EXPECT_EQ(first.height, 272);
    {
        // Checked before the next draws, because they append to the same list and their fractions
        // start over. The 1e-9 forgives rounding between equal steps.
        std::lock_guard lock(mutex);
        ASSERT_GE(progress.size(), 4u);  // the stages, four of them steps
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i].fraction + 1e-9, progress[i - 1].fraction) << i;
    }
    EXPECT_EQ(draw(7).pixels, first.pixels);
    EXPECT_NE(draw(8).pixels, first.pixels);
}

}  // namespace
}  // namespace moravel::image
