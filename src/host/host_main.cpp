// moravel-host: the host program. With a display it is the tray application; without one (or
// with --headless) it runs the phone server and the models without windows.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/data_folder_lock.h"
#include "app/host_log.h"
#include "host/media_wiring.h"
#include "host/text_wiring.h"
#include "host/tool_catalog_wiring.h"
#include "link/host_server.h"
#include "platform/computer_name.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/headless_main_executor.h"
#include "runtime/thread_pools.h"
#ifdef MORAVEL_WITH_DESKTOP
#include "desktop/desktop_host.h"
#endif

namespace {

using namespace moravel;

// The "HostID" setting, made and stored when absent or unreadable.
wire::UUID hostIdentity(platform::Settings& settings) {
    if (auto text = settings.string(platform::settings_keys::hostID))
        if (auto id = wire::UUID::parse(*text)) return *id;
    const auto id = wire::UUID::random();
    try {
        settings.setString(platform::settings_keys::hostID, id.uuidString());
    } catch (const std::exception& error) {
        app::hostLog(std::string("the host id could not be stored: ") + error.what());
    }
    return id;
}

// What the headless host shows of the server: the code (only here, never in the log: it is a
// secret) and the port, each time it changes. Both wait until the port is open: a phone given
// the code earlier would be refused.
class HeadlessStateLines {
public:
    void apply(const link::HostServer::State& state) {
        if (!state.listening || !state.port) return;
        if (state.port != port_) {
            port_ = state.port;
            std::fprintf(stderr, "listening on port %u\n", static_cast<unsigned>(*state.port));
        }
        if (!state.code.empty() && state.code != code_) {
            code_ = state.code;
            std::fprintf(stderr, "pairing code %s\n", code_.c_str());
        }
        std::fflush(stderr);
    }

private:
    std::optional<std::uint16_t> port_;
    std::string code_;
};

// Each phone holds a connection and each transfer a file: the soft limit on open files goes
// up to the hard one, so that a crowd of strangers runs into the connection caps first.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        app::hostLog(std::string("the open-file limit could not be raised: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") != 0) {
            std::fprintf(stderr, "usage: moravel-host [--headless]\n");
            return 2;
        }
        headless = true;
    }

    raiseOpenFileLimit();
    host::wireToolFamilies();
    // With a display the main thread is Qt's loop and the tray shows the host; without one
    // (or with --headless) it is an io_context and standard error shows the port and code.
#ifdef MORAVEL_WITH_DESKTOP
    std::unique_ptr<desktop::DesktopHost> desktop;
    if (!headless && desktop::displayAnswers()) {
        desktop = std::make_unique<desktop::DesktopHost>(argc, argv);
        // A second start shows the running host's window instead of failing on its port.
        switch (desktop->claimInstance()) {
            case desktop::SingleInstance::Claim::first:
                break;
            case desktop::SingleInstance::Claim::handedOver:
                return 0;
            case desktop::SingleInstance::Claim::unreachable:
                std::fprintf(stderr, "moravel-host: another instance runs for this user but does not answer\n");
                return 1;
        }
    }
#endif
    // After the tray's own claim, which hands a second tray start over to the first.
    std::filesystem::path dataFolder;
    try {
        dataFolder = platform::dataDirectory();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "moravel-host: the data folder cannot be made: %s\n", error.what());
        return 1;
    }
    app::DataFolderLock dataLock(dataFolder);
    if (dataLock.claim() == app::DataFolderLock::Claim::taken) {
        std::fprintf(stderr, "moravel-host: another host already runs on the data folder %s\n",
                     dataLock.folder().c_str());
        return 1;
    }
#ifdef MORAVEL_WITH_DESKTOP
    runtime::HeadlessMainExecutor headlessThread;
    runtime::MainExecutor& mainThread = desktop ? static_cast<runtime::MainExecutor&>(desktop->mainThread())
                                                : headlessThread;
#else
    runtime::HeadlessMainExecutor headlessThread;
    runtime::MainExecutor& mainThread = headlessThread;
    const std::nullptr_t desktop = nullptr;
#endif
    runtime::IoPool io;
    auto& settings = platform::Settings::standard();

    link::HostServices services;
    services.hostID = hostIdentity(settings);
    services.hostName = platform::localizedComputerName().value_or("Mac");
    auto activity = std::make_shared<app::HostActivity>();
    runtime::ComputePool compute;
    // A chat model about to load first gets back the memory of idle media pipelines.
    auto chatRoom = std::make_shared<host::ChatRoom>();
    // The number of running engine leases reaches the tray on the main thread; without a
    // tray nobody shows it.
    text::HostEngines::Activity running;
#ifdef MORAVEL_WITH_DESKTOP
    if (desktop)
        running = [&mainThread, &desktop](std::int64_t count) {
            mainThread.post([&desktop, count] { desktop->setRunning(count); });
        };
#endif
    host::HostText text(*activity, io, compute, [chatRoom](std::int64_t bytes) { chatRoom->makeRoom(bytes); },
                        std::move(running));
    text.fill(services);
    services.media = host::makeMediaService({*activity, text.engines().admission(), io.executor(), compute,
                                             host::chatModelLooks(text.engines()), chatRoom, &text.engines()});

    auto lines = std::make_shared<HeadlessStateLines>();
    auto server = link::HostServer::make(
        services,
        [&mainThread, lines, &desktop](link::HostServer::State state) {
            mainThread.post([lines, &desktop, state = std::move(state)] {
                host::exposePairingCode(state.code);
#ifdef MORAVEL_WITH_DESKTOP
                if (desktop) return desktop->applyServerState(state);
#endif
                lines->apply(state);
            });
        },
        link::HostServer::Environment{.executor = io.executor(),
                                      .clock = nullptr,
                                      .phones = nullptr,
                                      .portSetting = {},
                                      .address = "::",
                                      .advertise = true,
                                      .handshakeLimits = {},
                                      .publisher = {}});

    app::hostLog("host " + services.hostID.uuidString() + " starting");
    server->start();
    // The catalog is checked off the main thread; phones greeted meanwhile hear again after it.
    // With the tray, the desktop's load (which its views show) feeds the text side instead.
    auto firstLoad = [](host::HostText& text, std::shared_ptr<link::HostServer> server) -> boost::asio::awaitable<void> {
        co_await text.loadCatalog();
        co_await server->broadcastWelcome();
    };
    if (!desktop) boost::asio::co_spawn(io.executor(), firstLoad(text, server), boost::asio::detached);
    // Idle chat engines, then idle media pipelines, go every minute after 10 unused minutes.
    boost::asio::co_spawn(io.executor(), text.idleLoop([chatRoom](runtime::Date now) { chatRoom->releaseIdle(now); }),
                          boost::asio::detached);

    boost::asio::signal_set stopSignals(io.executor(), SIGINT, SIGTERM);
    stopSignals.async_wait([&](const boost::system::error_code&, int) {
        mainThread.post([&] {
#ifdef MORAVEL_WITH_DESKTOP
            if (desktop) return desktop->quit();
#endif
            headlessThread.stop();
        });
    });
#ifdef MORAVEL_WITH_DESKTOP
    if (desktop) {
        desktop::DesktopHost::Services views;
        views.server = server;
        views.io = io.executor();
        views.hostName = services.hostName;
        views.activity = activity;
        views.admission = &text.engines().admission();
        views.blocking = &compute;
        views.prepareRemoval = [&text, chatRoom](std::vector<models::DesktopModelCatalog::File> files) {
            return host::prepareDownloadRemoval(text.engines(), chatRoom, std::move(files));
        };
        // Each catalog load, the first and those after a download change, reaches the engine
        // pool and the phones' model list; the desktop then sends the welcome.
        views.modelsChanged = [&text](const std::vector<models::HostModel>& models, bool checked) {
            if (checked) text.adopt(models);
            else text.publish(models);
        };
        desktop->start(std::move(views));
        desktop->exec();
    }
#endif
    if (!desktop) headlessThread.run();

    // Nothing is torn down: the process simply ends.
    app::flushHostLog();
    std::_Exit(0);
}
