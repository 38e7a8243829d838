/*
 * Builds the content of the downloads, setup, pairing and about tabs as plain values, apart from
 * any widgets. DownloadsView::from() copies the downloader's state, and the tab builders work on
 * that copy, so all rows of a tab describe the same moment. The Downloads and Setup tabs share the
 * row and status builders, and two flags, an operation in progress and a busy Mac, decide which
 * controls are enabled. The last two functions work on disk: one finds a resource file, the other
 * reads the licence notices.
 */
#include "desktop/setup_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#ifndef MORAVEL_WEBSITE_HOST
// Applies only when the build does not define the host. The value must be a bare host name, since
// website() puts the scheme before it and the path after it.
#define MORAVEL_WEBSITE_HOST "moravel.app"
#endif

namespace moravel::desktop {
namespace {

namespace fs = std::filesystem;

// Up to `decimals` digits after the point, trailing zeros dropped.
std::string trimmedDecimal(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Zeros may be dropped only behind a point: "2.50" becomes "2.5" and "3.00" becomes "3", but
    // "500", written with no decimals, must not shrink to "5".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

// Units are decimal, 1 KB being 1000 bytes. Negative counts fall into the plain "bytes" case.
std::string byteCountText(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const double value = static_cast<double>(bytes);
    // Each limit lies half a displayed step below the next unit, so rounding cannot produce "1000
    // KB": 999,499 bytes give "999 KB" and 999,500 give "1 MB". A change to a unit's decimals has
    // to move its limit too.
    if (value < 999'500) return trimmedDecimal(value / 1e3, 0) + " KB";
    if (value < 999'950'000) return trimmedDecimal(value / 1e6, 1) + " MB";
    if (value < 999'995'000'000) return trimmedDecimal(value / 1e9, 2) + " GB";
    return trimmedDecimal(value / 1e12, 2) + " TB";
}

double DownloadsView::fraction() const {
    // Avoids a division by zero while the total is unknown. The cap below keeps the bar at full if
    // more bytes arrive than were announced.
    if (totalBytes < 1) return 0;
    return std::min(1.0, static_cast<double>(completedBytes) / static_cast<double>(totalBytes));
}

DownloadsView DownloadsView::from(const models::DesktopDownloads& downloads) {
    DownloadsView view;
    for (const auto& package : downloads.packages())
        view.packages.push_back({package, downloads.isReady(package), downloads.downloadSize(package),
                                 downloads.includedPackages(package)});
    view.present = downloads.present();
    view.issues = downloads.issues();
    view.activeID = downloads.activeID();
    view.completedBytes = downloads.completedBytes();
    view.totalBytes = downloads.totalBytes();
    view.note = downloads.note();
    view.error = downloads.error();
    view.checking = downloads.checking();
    view.pausedID = downloads.pausedID();
    view.root = downloads.root();
    view.busy = downloads.busy();
    return view;
}

PackageRowModel PackageRowModel::make(const DownloadsView::Entry& entry, const DownloadsView& downloads,
                                      bool operationRunning, bool macBusy) {
    const auto& package = entry.package;
    PackageRowModel row;
    row.id = package.id;
    row.title = package.title;
    // False for every row when nothing is paused, because an empty optional equals no id.
    const bool paused = downloads.pausedID == package.id;
    if (entry.ready)
        row.control = Control::ready;
    else if (paused && !downloads.error)
        row.control = Control::resume;
    else if (paused)
        row.control = Control::retry;
    else
        row.control = Control::install;
    // Indexed by the numeric value of Control, so the texts must stay in the order of its values.
    static constexpr const char* titles[] = {"Ready", "Resume", "Retry", "Install"};
    row.controlText = titles[static_cast<int>(row.control)];
    // The operation flag covers the whole downloader, so one running install disables the buttons
    // of all rows.
    row.controlEnabled = row.control != Control::ready && !operationRunning;
    row.showRemove = downloads.present.contains(package.id);
    row.removeEnabled = row.showRemove && !operationRunning && !macBusy;
    row.summary = package.summary;
    // Counts the package's own files only. The size in the "Includes" line comes from downloadSize
    // and is worded as the total with the dependencies.
    std::int64_t own = 0;
    for (const auto& file : package.files) own += file.bytes;
    row.downloadLine = byteCountText(own) + " download · " + package.hardware;
    if (!package.dependencies.empty())
        row.includes = "Includes: " + entry.includedPackages + ". Up to " +
                       byteCountText(entry.downloadSize) + " total if none are installed.";
    if (const auto issue = downloads.issues.find(package.id); issue != downloads.issues.end())
        row.issue = issue->second;
    return row;
}

InstallStatusModel InstallStatusModel::make(const DownloadsView& downloads) {
    InstallStatusModel status;
    // Progress exists only while a package is active. The note and the error are set independently
    // of it, so an error can stay visible after the download has stopped.
    if (downloads.activeID) {
        status.progress = downloads.fraction();
        status.progressText =
            byteCountText(downloads.completedBytes) + " of " + byteCountText(downloads.totalBytes);
    }
    if (!downloads.note.empty()) status.note = downloads.note;
    if (downloads.error) {
        status.error = downloads.error;
        status.hint =
            "Check your internet connection and free storage, then choose Retry. Already completed files "
            "are kept.";
    }
    return status;
}

bool DownloadsTabModel::macBusy(const app::HostActivity::Snapshot& activity, std::int64_t running) {
    return !activity.jobs.empty() || running > 0;
}

bool DownloadsTabModel::operationRunning(const DownloadsView& downloads, bool checkingModels) {
    // A check counts as an operation too, whether of the downloads or of the models, so rows stay
    // locked until both have ended.
    return downloads.busy || downloads.checking || checkingModels;
}

DownloadsTabModel DownloadsTabModel::make(const DownloadsView& downloads, bool checkingModels, bool macBusy) {
    DownloadsTabModel tab;
    // Worked out once, so that the rows and the folder controls of one tab agree.
    const bool running = operationRunning(downloads, checkingModels);
    tab.status = InstallStatusModel::make(downloads);
    for (const auto& entry : downloads.packages) {
        tab.rows.push_back(PackageRowModel::make(entry, downloads, running, macBusy));
        if (entry.package.id == models::pictureCheckPack().id && !entry.ready)
            tab.resultCheckNote = resultsNotChecked;
    }
    tab.folder.path = downloads.root.string();
    // Stricter than installing, which a busy Mac does not prevent: the folder controls also wait
    // for replies and media jobs.
    tab.folder.controlsEnabled = !running && !macBusy;
    if (macBusy)
        tab.folder.busyNote =
            "Wait for current replies and media jobs to finish before changing or removing files.";
    return tab;
}

LoginSectionModel LoginSectionModel::make(const DesktopHostState& host) {
    return {host.launchAtLogin, host.trayShown ? setup_texts::loginCaption : setup_texts::loginCaptionWithoutTray};
}

SetupTabModel SetupTabModel::make(const DesktopHostState& host, const DownloadsView& downloads) {
    SetupTabModel tab;
    tab.showChecking = host.checkingModels || downloads.checking;
    const bool running = DownloadsTabModel::operationRunning(downloads, host.checkingModels);
    for (const auto& entry : downloads.packages) {
        // Keeps only packages whose id belongs to a visible chat model. Other packages get no row
        // on this tab.
        const bool chat = std::any_of(host.models.begin(), host.models.end(), [&](const auto& model) {
            return model.spec.id == entry.package.id && !model.spec.isHidden();
        });
        // Removal stays on the Downloads tab, which knows whether the Mac is busy.
        if (chat) tab.rows.push_back(PackageRowModel::make(entry, downloads, running, true));
    }
    tab.status = InstallStatusModel::make(downloads);
    tab.login = LoginSectionModel::make(host);
    return tab;
}

PairTabModel PairTabModel::make(const DesktopHostState& host) {
    PairTabModel tab;
    const auto& server = host.server;
    tab.hostName = host.hostName;
    tab.code = server.code.empty() ? "Waiting for pairing code…" : server.code;
    // Tied to the real code, not to tab.code, so the waiting text is never offered for copying.
    tab.showCopy = !server.code.empty();
    tab.problem = server.problem;
    // The fallback number is shown when the server listens but reports no port.
    tab.listening = server.listening ? "Listening on port " + std::to_string(server.port.value_or(47900))
                                     : "Starting local connection…";
    for (const auto& phone : server.phones)
        tab.phones.push_back({phone.id, "iPhone " + phone.id.uuidString().substr(0, 4),
                              server.connected.contains(phone.id) ? "Connected" : "Paired"});
    tab.login = LoginSectionModel::make(host);
    return tab;
}

// A fixed list, independent of what is installed. Its order is the order of the credits on the
// About tab.
std::vector<models::ImageModelAsset> AboutTabModel::modelCredits() {
    return {models::visionModelPinnedAsset(),
            models::sanaSprintPack(),
            models::bonsaiPack(),
            models::ltxVideo2BPack(),
            models::ltxVideo13BPack(),
            models::depthPack(),
            models::lanceAsset(),
            models::pictureCheckPack()};
}

std::string AboutTabModel::website() {
    return std::string("https://") + MORAVEL_WEBSITE_HOST + "/desktop";
}

AboutTabModel AboutTabModel::make(const DesktopHostState& host, const UpdateStatus& update,
                                  const std::string& version, const std::string& build) {
    AboutTabModel tab;
    tab.title = std::string(productName) + " " + version + " (" + build + ")";
    tab.checkEnabled = !update.checking;
    if (update.message)
        tab.updateMessage = TintedText{*update.message, update.failed ? Tint::red : Tint::secondary};
    tab.websiteURL = website();
    for (const auto& model : host.models) {
        if (model.spec.isHidden()) continue;
        // A model without a licence text refers the reader to the bundled licences instead of
        // leaving the entry blank.
        tab.chatCredits.push_back(model.spec.displayName + ": " + model.spec.baseModel + " — " +
                                  model.spec.license.value_or("See bundled licenses"));
    }
    // The link names the asset's revision, so it leads to that state of the repository and not to
    // the newest one.
    for (const auto& asset : modelCredits())
        tab.assetCredits.push_back({asset.displayName + " — " + asset.license, asset.repository,
                                    "https://" + std::string(models::modelHubHost) + "/" + asset.repository +
                                        "/tree/" + asset.revision});
    return tab;
}

// Failures come back as readable text in place of the notices, so the caller can display the
// result in every case.
std::string openSourceNotices(const std::optional<fs::path>& file) {
    if (!file)
        return "OpenSourceNotices.txt is missing from this installation. Please reinstall Moravel Desktop.";
    // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is open.
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    // errno is saved at once, because later calls such as close() may overwrite it.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal can interrupt a read before any data arrives; that is no failure, so the
            // read is repeated. Zero means the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    // An error wins over text already read, so a partial set of notices is not shown as if it were
    // complete.
    if (error) return "Could not read licenses: " + std::error_code(error, std::system_category()).message();
    return text;
}

std::optional<fs::path> resourceFile(const std::string& name) {
    std::error_code error;
    // On Linux this link names the running program, so the search does not depend on the working
    // directory. The error_code overload reports failure without throwing.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two steps up from the program lead to the install prefix: /usr/bin/program looks in
        // /usr/share/moravel-host.
        const fs::path installed = program.parent_path().parent_path() / "share" / "moravel-host" / name;
        if (fs::is_regular_file(installed, error)) return installed;
    }
#ifdef MORAVEL_SOURCE_RESOURCES_DIR
    // Compiled in only when the build names a source folder, and tried second, so an installed
    // copy takes precedence.
    const fs::path source = fs::path(MORAVEL_SOURCE_RESOURCES_DIR) / name;
    if (fs::is_regular_file(source, error)) return source;
#endif
    // openSourceNotices() turns this empty result into its request to reinstall.
    return std::nullopt;
}

}  // namespace moravel::desktop
