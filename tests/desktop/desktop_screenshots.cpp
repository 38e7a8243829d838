// desktop-screenshots: runs the tray desktop over a real phone server on loopback, pairs a
// test phone with it, installs a tiny generated chat model as the catalog's first model, and
// saves PNGs of the tray panel and of each setup tab for a reviewer. Needs a display (and a
// tray host for the icon); run by scripts/desktop-screenshots with throwaway XDG folders.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/phone_client.h"
#include "desktop/desktop_host.h"
#include "fixtures/tiny_gguf.h"
#include "models/host_models.h"
#include "runtime/thread_pools.h"
#include "wire/host_file.h"

namespace fs = std::filesystem;
using namespace moravel;

namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname then reads back which one
// it was.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port on loopback");
    ::close(fd);
    // The kernel gives the port in network byte order. The socket is closed by now, so the server
    // can bind the number itself.
    return ntohs(address.sin_port);
}

// Polls done while running the Qt event loop, so it must be called on the Qt thread. The condition
// is tested before the clock, so one that already holds returns true at once, even with a limit of
// 0 seconds.
bool waitFor(const std::function<bool()>& done, int seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > seconds * 1000) return false;
        // Work posted to the main thread, such as the server's state changes, gets its turn here.
        // A plain sleep would leave the awaited state unchanged.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

void settle() {
    // The condition never holds, so this runs events for about a second and lets windows finish
    // painting before they are grabbed.
    waitFor([] { return false; }, 1);
}

// The program's resources with a catalog whose first model is a tiny file in the models folder.
fs::path installTinyModel(const fs::path& scratch) {
    // The resources are copied first, because the manifest is rewritten below and the program's
    // own must stay as it is.
    const fs::path resources = scratch / "resources";
    fs::create_directories(resources);
    for (const auto& entry : fs::directory_iterator(models::hostResourcesDirectory()))
        fs::copy(entry.path(), resources / entry.path().filename(), fs::copy_options::overwrite_existing);
    // The ordered type keeps the manifest's keys in their file order when it is written back.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(std::ifstream(resources / "ModelManifest.json"));
    auto& first = manifest["models"][0];
    const std::string filename = first["filename"].get<std::string>();
    const fs::path weights = models::modelsDirectory() / filename;
    fs::create_directories(weights.parent_path());
    fixtures::writeTinyQwen2(weights);
    // Size and digest are taken from the file just written, so the catalog entry describes exactly
    // what is on disk and the host's check can count the model as installed.
    const auto info = wire::sha256HexOfFile(filename, "application/octet-stream", weights);
    first["bytes"] = info.bytes;
    first["sha256"] = info.sha256;
    first["minimumAvailableBytes"] = info.bytes;
    std::ofstream(resources / "ModelManifest.json") << manifest.dump(2);
    return resources;
}

// Prints each path once its file is written, so standard output lists the finished pictures.
void save(const QPixmap& picture, const fs::path& file) {
    if (!picture.save(QString::fromStdString(file.string()), "PNG"))
        throw std::runtime_error("could not write " + file.string());
    std::printf("%s\n", file.c_str());
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a missing display or any exception, and 0 once all pictures
// are saved.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop-screenshots OUTPUT-FOLDER\n");
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    // Asked before the desktop host is built, so a missing display ends in a plain message.
    if (!desktop::displayAnswers()) {
        std::fprintf(stderr, "desktop-screenshots: no display answers\n");
        return 1;
    }
    try {
        // The process id keeps runs at the same time in separate folders.
        const fs::path scratch = fs::temp_directory_path() / ("desktop-screenshots-" + std::to_string(::getpid()));
        const fs::path resources = installTinyModel(scratch);

        desktop::DesktopHost desktop(argc, argv);
        runtime::IoPool io;
        const std::uint16_t port = freeLoopbackPort();
        link::HostServices services;
        services.hostID = wire::UUID::random();
        services.hostName = "Workshop";
        std::atomic<bool> codeShown{false};
        std::string code;
        std::mutex codeLock;
        auto server = link::HostServer::make(
            services,
            [&](link::HostServer::State state) {
                {
                    // The callback and the main thread share the code string, so both take
                    // codeLock to touch it.
                    std::lock_guard hold(codeLock);
                    code = state.code;
                }
                // Set after the code is stored, and only once the server listens. Whoever sees the
                // flag can therefore read the code and connect.
                if (!state.code.empty() && state.listening) codeShown = true;
                // The views belong to the main thread, so the state is handed over by value and
                // applied when the event loop next runs.
                desktop.mainThread().post([&desktop, state] { desktop.applyServerState(state); });
            },
            link::HostServer::Environment{.executor = io.executor(),
                                          .clock = nullptr,
                                          .phones = nullptr,
                                          .portSetting = [port] { return static_cast<long long>(port); },
                                          .address = "127.0.0.1",
                                          .advertise = false,
                                          .handshakeLimits = {}});
        server->start();
        desktop::DesktopHost::Services views;
        views.server = server;
        views.io = io.executor();
        views.hostName = services.hostName;
        views.resources = resources;
        desktop.start(std::move(views));

        if (!waitFor([&] { return codeShown.load(); }, 20)) throw std::runtime_error("the server showed no code");
        std::string pairingCode;
        {
            std::lock_guard hold(codeLock);
            pairingCode = code;
        }
        std::atomic<bool> paired{false};
        std::string pairingError;
        // Pairing blocks, so it has its own thread while the main thread keeps running events and
        // applying server states.
        std::thread phone([&] {
            try {
                const auto credentials = cli::pairWithHost("127.0.0.1", port, pairingCode, services.hostID);
                cli::helloHost("127.0.0.1", port, credentials, "80");
            } catch (const std::exception& error) {
                // An exception leaving the thread function would end the program, so it becomes
                // text. It is written before paired is set and read after the join.
                pairingError = error.what();
            }
            paired = true;
        });
        waitFor([&] { return paired.load(); }, 30);
        phone.join();
        if (!pairingError.empty()) throw std::runtime_error("pairing failed: " + pairingError);
        // Both must hold: the phone has reached the views through the event loop, and the model
        // check is over. Otherwise the pictures would show a state in between.
        if (!waitFor([&] { return !desktop.state().server.phones.empty() && !desktop.state().checkingModels; }, 60))
            throw std::runtime_error("the phone or the model check did not arrive");
        settle();

        // The panel next to the tray icon, as the screen shows it.
        if (auto* tray = desktop.tray(); tray && desktop::DesktopTray::available()) {
            tray->togglePanel();
            settle();
            QScreen* screen = QGuiApplication::primaryScreen();
            // Covers panel and icon together with a 12 pixel margin. Near a screen edge the margin
            // can reach outside, so the next step cuts it to the screen.
            QRect area = tray->panel().frameGeometry().united(tray->icon().geometry()).adjusted(-12, -12, 12, 12);
            area = area.intersected(screen->geometry());
            save(screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()), out / "panel.png");
            tray->panel().hide();
        } else {
            auto& panel = desktop.tray()->panel();
            // With no tray to open it, the panel is filled, sized and shown by hand, then drawn
            // from the widget instead of the screen.
            panel.refresh();
            panel.adjustSize();
            panel.show();
            settle();
            save(panel.grab(), out / "panel.png");
            panel.hide();
        }

        desktop.openSetup();
        // The names follow the tab indexes 0 to 3, so a reordered tab needs its name moved too.
        const char* names[] = {"tab-setup.png", "tab-downloads.png", "tab-pair.png", "tab-about.png"};
        for (int tab = 0; tab < 4; ++tab) {
            desktop.setupWindow().showTab(tab);
            settle();
            save(desktop.setupWindow().grab(), out / names[tab]);
        }
        // The pictures are already saved, so failing to delete the scratch folder does not fail
        // the run.
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "desktop-screenshots: %s\n", error.what());
        // _Exit does not promise to flush stdio buffers, so it is done by hand before leaving.
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fflush(stdout);
    // Like the host: nothing is torn down.
    std::_Exit(0);
}
