#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/host_activity.h"
#include "link/host_server.h"
#include "models/desktop_downloads.h"
#include "models/host_models.h"
#include "platform/uuid.h"

namespace moravel::desktop {

// The product's name on every window.
inline constexpr const char* productName = "Moravel Desktop";

// What the host controller shows the views; a plain copy read on the main thread.
struct DesktopHostState {
    link::HostServer::State server;
    std::string hostName = "Mac";
    std::vector<models::HostModel> models;
    bool checkingModels = true;
    std::int64_t running = 0;  // text requests in progress
    bool launchAtLogin = false;
    std::optional<std::string> problem;
    bool trayShown = false;  // the icon is in a tray; else the setup window is the only view
    friend bool operator==(const DesktopHostState&, const DesktopHostState&) = default;
};

// The update check's observable state.
struct UpdateStatus {
    bool checking = false;
    std::optional<std::string> message;
    bool failed = false;
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// A copy of the download manager's state with the per-package values the rows need.
struct DownloadsView {
    struct Entry {
        models::DesktopModelCatalog::Package package;
        bool ready = false;             // it and its dependency closure verified
        std::int64_t downloadSize = 0;  // with its dependencies
        std::string includedPackages;
    };
    std::vector<Entry> packages;
    std::set<std::string> present;
    std::map<std::string, std::string> issues;
    std::optional<std::string> activeID;
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;
    std::string note;
    std::optional<std::string> error;
    bool checking = false;
    std::optional<std::string> pausedID;
    std::filesystem::path root;
    bool busy = false;  // an install, removal or folder change runs

    static DownloadsView from(const models::DesktopDownloads& downloads);
    // completedBytes / totalBytes, at most 1; 0 when totalBytes is below 1.
    double fraction() const;
};

// Colours of texts; the widgets map them to the palette.
enum class Tint { primary, secondary, green, orange, red };

struct TintedText {
    std::string text;
    Tint tint = Tint::secondary;
    friend bool operator==(const TintedText&, const TintedText&) = default;
};

// What the views ask of the host; absent ones do nothing.
struct DesktopActions {
    std::function<void(const platform::UUID&)> forgetPhone;
    std::function<void(bool)> setLaunchAtLogin;
    std::function<void()> checkForUpdates;
    std::function<void()> openSetup;
    std::function<void()> quit;
    std::function<void(const models::DesktopModelCatalog::Package&)> install;
    std::function<void(const models::DesktopModelCatalog::Package&)> remove;
    std::function<void()> pauseInstall;
    std::function<void()> chooseFolder;
    std::function<void()> useDefaultFolder;
    std::function<void()> showFolder;
    std::function<void()> checkInstalledFiles;
    // Opens a web address in the default browser (an argument, never a shell string).
    std::function<void(const std::string&)> openURL;
    std::function<void()> openNetworkSettings;
};

// Where the views read from; each is called on the main thread at every redraw.
struct DesktopSources {
    std::function<DesktopHostState()> host;
    std::function<app::HostActivity::Snapshot()> activity;
    std::function<UpdateStatus()> update;
    std::function<DownloadsView()> downloads;
};

}  // namespace moravel::desktop
