#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_state.h"
#include "models/image_model_asset.h"

namespace moravel::desktop {

// Byte counts as the rows show them: decimal units, "Zero KB" for nothing.
std::string byteCountText(std::int64_t bytes);

// One package row of the Downloads and Setup tabs.
struct PackageRowModel {
    enum class Control { ready, resume, retry, install };
    std::string id;
    std::string title;
    Control control = Control::install;
    std::string controlText;  // "Ready", "Resume", "Retry" or "Install"
    bool controlEnabled = false;
    bool showRemove = false;
    bool removeEnabled = false;
    std::string summary;
    std::string downloadLine;
    std::optional<std::string> includes;
    std::optional<std::string> issue;  // red
    friend bool operator==(const PackageRowModel&, const PackageRowModel&) = default;

    static PackageRowModel make(const DownloadsView::Entry& entry, const DownloadsView& downloads,
                                bool operationRunning, bool macBusy);
};

struct InstallStatusModel {
    std::optional<double> progress;  // present while a package installs
    std::string progressText;        // "<done> of <total>"
    std::optional<std::string> note;
    std::optional<std::string> error;  // red, followed by the hint
    std::optional<std::string> hint;
    friend bool operator==(const InstallStatusModel&, const InstallStatusModel&) = default;

    static InstallStatusModel make(const DownloadsView& downloads);
};

struct FolderSectionModel {
    std::string path;
    bool controlsEnabled = false;
    std::optional<std::string> busyNote;
    friend bool operator==(const FolderSectionModel&, const FolderSectionModel&) = default;
};

struct DownloadsTabModel {
    // Said while the picture check is listed and not ready.
    static constexpr const char* resultsNotChecked =
        "Pictures that this Mac draws or changes are not checked before they are sent. Install Picture check "
        "to have them checked.";

    InstallStatusModel status;
    std::optional<std::string> resultCheckNote;
    std::vector<PackageRowModel> rows;
    FolderSectionModel folder;
    friend bool operator==(const DownloadsTabModel&, const DownloadsTabModel&) = default;

    // Busy while the board has a running job, else while text requests run.
    static bool macBusy(const app::HostActivity::Snapshot& activity, std::int64_t running);
    // An install, removal, folder change or file check runs, or the host checks its models.
    static bool operationRunning(const DownloadsView& downloads, bool checkingModels);
    static DownloadsTabModel make(const DownloadsView& downloads, bool checkingModels, bool macBusy);
};

struct LoginSectionModel {
    bool checked = false;
    std::string caption;  // what closing the window does
    friend bool operator==(const LoginSectionModel&, const LoginSectionModel&) = default;

    static LoginSectionModel make(const DesktopHostState& host);
};

struct SetupTabModel {
    bool showChecking = false;
    std::vector<PackageRowModel> rows;  // the chat packages
    InstallStatusModel status;
    LoginSectionModel login;
    friend bool operator==(const SetupTabModel&, const SetupTabModel&) = default;

    static SetupTabModel make(const DesktopHostState& host, const DownloadsView& downloads);
};

struct PairTabModel {
    struct Row {
        platform::UUID id;
        std::string name;
        std::string state;  // "Connected" or "Paired"
        friend bool operator==(const Row&, const Row&) = default;
    };
    std::string hostName;
    std::string code;  // the code as the server holds it, or the waiting text
    bool showCopy = false;
    std::optional<std::string> problem;
    std::string listening;
    std::vector<Row> phones;
    LoginSectionModel login;
    friend bool operator==(const PairTabModel&, const PairTabModel&) = default;

    static PairTabModel make(const DesktopHostState& host);
};

struct AboutTabModel {
    struct AssetCredit {
        std::string title;
        std::string linkTitle;
        std::string url;
        friend bool operator==(const AssetCredit&, const AssetCredit&) = default;
    };
    std::string title;
    bool checkEnabled = true;
    std::optional<TintedText> updateMessage;
    std::string websiteURL;
    std::vector<std::string> chatCredits;
    std::vector<AssetCredit> assetCredits;
    friend bool operator==(const AboutTabModel&, const AboutTabModel&) = default;

    static AboutTabModel make(const DesktopHostState& host, const UpdateStatus& update,
                              const std::string& version, const std::string& build);
    static std::vector<models::ImageModelAsset> modelCredits();
    static std::string website();
};

// The notices sheet's text: the file's text, or the sentence that says why there is none.
std::string openSourceNotices(const std::optional<std::filesystem::path>& file);
// A resource shipped with the program: next to it under ../share/moravel-host, else the
// source tree's resources folder for runs from the build tree.
std::optional<std::filesystem::path> resourceFile(const std::string& name);

// The setup window's fixed texts that say how things are on this system.
namespace setup_texts {
inline constexpr const char* tagline = "Your Mac's power, with your iPhone's conversations.";
inline constexpr const char* requirements =
    "A 64-bit Linux system (x86-64 or arm64) with glibc 2.36 or later. 16 GB memory is recommended for chat "
    "and "
    "drawing; video and photo editing benefit from 24–32 GB or more. These are recommendations, not "
    "guarantees: "
    "picture size, conversation length and other apps affect memory.";
inline constexpr const char* showFolder = "Show in File Manager";
inline constexpr const char* pairStep3 =
    "3. Allow Local Network access on both devices when asked. On iPhone: Settings → Privacy & Security → "
    "Local "
    "Network → Moravel. On Mac: let Moravel Desktop's port through the firewall (for example ufw or "
    "firewalld) if "
    "one is on.";
inline constexpr const char* networkSettingsButton = "Open Mac Network Settings";
inline constexpr const char* troubleshooting =
    "If this Mac does not appear, allow Moravel Desktop through the system firewall, check the network, and "
    "reopen "
    "Use my Mac. No router port forwarding is needed. The connection stays on your local network.";
inline constexpr const char* loginCaption =
    "Optional. Moravel Desktop remains in the system tray when you close this window.";
inline constexpr const char* loginCaptionWithoutTray =
    "Optional. Moravel Desktop keeps running when you close this window: start it again to show this "
    "window, or choose Quit Moravel Desktop to end it.";
inline constexpr const char* quit = "Quit Moravel Desktop";
}  // namespace setup_texts

}  // namespace moravel::desktop
