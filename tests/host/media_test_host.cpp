// A phone-facing host whose media work draws with a test engine: the real server, media
// service, job runner and dispatch, with a drawing pack folder given on the command line that
// counts as ready and an engine that draws testDrawing. Standard error shows the pairing code.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "link/host_server.h"
#include "link/host_services.h"
#include "longvideo/media_asks.h"
#include "media/host_media.h"
#include "media/host_media_residency.h"
#include "media/host_media_work.h"
#include "platform/settings.h"
#include "runtime/clock.h"
#include "runtime/headless_main_executor.h"
#include "runtime/thread_pools.h"
#include "test_drawing.h"

namespace {

using namespace moravel;
namespace fs = std::filesystem;

// The picture depends on width, height and seed alone, so a test in another process can draw the
// same one and compare it byte for byte.
class TestDrawingEngine final : public media::BonsaiImagePipeline {
public:
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const media::EngineIsCancelled&) override {
        // Reports steps 1 to 4 of 4 before the picture is returned, which gives the job progress
        // to pass on. The cancellation check is not consulted, as the work is over almost at once.
        for (int step = 1; step <= 4; ++step) stage(Stage{Stage::Kind::denoising, step, 4});
        // The request goes back with the picture, so the caller sees the size and seed that were
        // really drawn.
        Result result{testing::testDrawing(request.width, request.height, request.seed), request};
        return result;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The program's name counts as one argument, so 2 means exactly one folder was given.
    if (argc != 2) {
        std::fprintf(stderr, "usage: media_test_host PACK-FOLDER\n");
        return 2;
    }
    const fs::path pack = argv[1];
    runtime::HeadlessMainExecutor mainThread;
    runtime::IoPool io;
    runtime::ComputePool compute;
    app::HostActivity activity;
    app::HostWorkAdmission admission;

    link::HostServices services;
    const auto id = platform::Settings::standard().string(platform::settings_keys::hostID);
    // A stored id that is missing or does not parse gives way to a random one. A test that pairs
    // by a fixed host id therefore has to store a valid one before it starts this program.
    services.hostID = id ? wire::UUID::parse(*id).value_or(wire::UUID::random()) : wire::UUID::random();
    services.hostName = "Test";
    services.text = std::make_shared<link::ModelMissingText>();

    auto models = std::make_shared<const media::HostMediaModels>(std::nullopt, media::HostMediaModels::Sources{});
    media::HostMediaDispatch::Environment work;
    work.packs = media::HostMediaDispatch::Packs::of(models);
    // The path is captured by value and returned without a look at the disk, so even an empty
    // folder counts as an installed pack.
    work.packs.bonsai = [pack] { return std::optional<fs::path>(pack); };
    // With no folder for this pack or the next, the pack above is the one left to draw with.
    work.packs.sanaSprint = [] { return std::optional<fs::path>(); };
    work.packs.lance = [] { return std::optional<fs::path>(); };
    // Does nothing, so no job is turned away for lack of a download.
    work.packs.checkAvailable = [](const media::HostMediaJob&) {};
    work.residency = media::HostMediaResidency::make({});
    // The folder is ignored and a fresh test engine is made on each call, so no weights are read.
    work.makeBonsai = [](const fs::path&) { return std::make_unique<TestDrawingEngine>(); };
    // A plain pointer to a local of main. It stays valid while work runs because main does not
    // return: it ends the process at the bottom.
    work.compute = &compute;
    work.decode = longvideo::mediaAsk;
    work.editSize = longvideo::editSize;
    media::HostPhotoLooks::Environment looks;
    looks.compute = &compute;
    // The work environment and the looks environment are moved in here, so every field of theirs
    // has to be set before this call.
    services.media = media::makeHostMedia({
        .activity = &activity,
        .admission = &admission,
        .work = std::make_shared<media::HostMediaDispatch>(std::move(work)),
        .runnerEnvironment = {io.executor(), &compute, &runtime::SystemClock::shared()},
        .looksEnvironment = std::move(looks),
        .screenStoryboard = {},
        .jobsRoot = {},
        .modelSources = {},
    });

    auto server = link::HostServer::make(
        services,
        [](link::HostServer::State state) {
            // Shown as the real host shows them; the code counts once the port is open.
            if (state.listening && state.port)
                std::fprintf(stderr, "listening on port %u\n", static_cast<unsigned>(*state.port));
            // Printed for each state that carries a code, so the same code can appear more than
            // once. The flush below lets a test that reads the output file see the line at once.
            if (!state.code.empty()) std::fprintf(stderr, "pairing code %s\n", state.code.c_str());
            std::fflush(stderr);
        },
        link::HostServer::Environment{.executor = io.executor(),
                                      .clock = nullptr,
                                      .phones = nullptr,
                                      .portSetting = {},
                                      .address = "127.0.0.1",
                                      .advertise = false,
                                      .handshakeLimits = {}});
    // Started from the main thread, which then stays in run below while the pools do the serving.
    server->start();
    mainThread.run();
    // Ends the process without running destructors, so no pool or server is taken apart while work
    // may still be using it.
    std::_Exit(0);
}
