#pragma once

#include <QApplication>
#include <boost/asio/any_io_executor.hpp>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_activity.h"
#include "desktop/desktop_state.h"
#include "desktop/desktop_tray.h"
#include "desktop/desktop_updater.h"
#include "desktop/qt_main_executor.h"
#include "desktop/setup_window.h"
#include "desktop/single_instance.h"
#include "link/host_server.h"
#include "models/desktop_downloads.h"
#include "models/host_models.h"
#include "runtime/thread_pools.h"

namespace moravel::app {
class HostWorkAdmission;
}

namespace moravel::desktop {

// True when this run shows windows: not asked to run headless, and an X11 or Wayland display
// answers (a display variable alone is not enough: Qt would abort on a dead one).
bool displayAnswers();

// The tray application: Qt's loop as the main thread, the tray icon with its panel, the setup
// window, the download manager and the update check, and the controller state they show.
// Everything here lives on the main thread; services reach it only through post().
class DesktopHost {
public:
    // What the rest of the host hands the views.
    struct Services {
        std::shared_ptr<link::HostServer> server;
        std::shared_ptr<app::HostActivity> activity;  // none: the panel shows no work
        app::HostWorkAdmission* admission = nullptr;  // none: removals never wait for work
        runtime::ComputePool* blocking = nullptr;     // file checks and transfers; a small own pool when none
        boost::asio::any_io_executor io;              // welcome broadcasts
        std::string hostName = "Mac";
        // Where the model catalog is read; the program's resources when empty.
        std::filesystem::path resources;
        models::DesktopDownloads::PrepareRemoval prepareRemoval;
        // After an install, a removal or a folder change; the host reloads what it serves.
        // When empty the desktop only sends the phones a fresh welcome.
        std::function<void()> downloadsChanged;
        // Each change of `models` during a catalog load, then the checked list at its end
        // (`checked` true), before the welcome goes out. Main thread.
        std::function<void(const std::vector<models::HostModel>&, bool checked)> modelsChanged;
    };

    // Makes the application; call only when displayAnswers().
    DesktopHost(int& argc, char** argv);
    ~DesktopHost();

    // Before anything listens: makes this the user's one desktop host, or hands over to the
    // one that runs (which brings its window forward) when the result is not `first`.
    SingleInstance::Claim claimInstance();

    QtMainExecutor& mainThread() { return *main_; }

    // Builds the views and the download manager and starts the first catalog check.
    void start(Services services);

    // Main thread: the server's latest state; the number of chat requests running.
    void applyServerState(link::HostServer::State state);
    void setRunning(std::int64_t count);

    // Runs Qt's loop until quit(); returns its exit status.
    int exec();
    void quit();

    // For the screenshot tool and the tests.
    const DesktopHostState& state() const { return state_; }
    DesktopTray* tray() { return tray_.get(); }
    DesktopSetupWindow& setupWindow() { return *setup_; }
    models::DesktopDownloads& downloads() { return *downloads_; }
    void openSetup();

private:
    DesktopActions actions();
    DesktopSources sources();
    void changed();
    void setLaunchAtLogin(bool enabled);
    void loadCatalog(std::function<void()> then);
    void checkNext(std::shared_ptr<std::vector<models::HostModel>> loaded, std::size_t index,
                   std::uint64_t load);
    void finishCatalogLoad();
    void refreshDownloads(std::function<void()> then);
    boost::asio::awaitable<void> checkInstalledFiles();
    void showTrayWhenAvailable();
    void broadcastWelcome();
    void updateBusy();

    QApplication application_;
    std::unique_ptr<QtMainExecutor> main_;
    Services services_;
    DesktopHostState state_;
    std::unique_ptr<DesktopUpdater> updater_;
    std::shared_ptr<models::DesktopDownloads> downloads_;
    std::unique_ptr<DesktopTray> tray_;
    std::unique_ptr<DesktopSetupWindow> setup_;
    QTimer activityTimer_;
    QTimer trayTimer_;
    SingleInstance instance_;
    std::unique_ptr<app::HostWorkAdmission> ownAdmission_;
    std::unique_ptr<runtime::ComputePool> ownBlocking_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::uint64_t catalogLoads_ = 0;                       // the newest catalog load's number
    std::vector<std::function<void()>> afterCatalogLoad_;  // to run when the newest load ends
};

}  // namespace moravel::desktop
