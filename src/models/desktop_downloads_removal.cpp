/*
 * Removes a package's files and moves the models folder to another place. remove asks for
 * confirmation, claims maintenance from the admission gate and starts removeFiles, which must give
 * that claim back at its end. Folder changes all pass through setRoot, which stores the choice,
 * forgets which packages were ready and starts a short task for the end steps. remove and the two
 * folder choices do nothing while task_ or checking_ is set.
 */
#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "app/host_work_admission.h"
#include "models/desktop_downloads.h"
#include "models/host_models.h"
#include "platform/settings.h"

namespace moravel::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Deletes whatever is at `path` (a file or a folder); nothing there is no failure.
void deleteItem(const fs::path& path) {
    // symlink_status looks at the link itself, so a dangling link is still found and removed, and
    // a link's target is left alone.
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return;
    // The throwing overload is used so that a failed delete reaches removeFiles and is shown.
    fs::remove_all(path);
}

}  // namespace

void DesktopDownloads::remove(const Package& package) {
    if (task_ || checking_) return;
    const std::string message = "Remove " + package.title + "?";
    const std::string informative =
        "Only this package's files and partial downloads are removed. Other packages and your conversations "
        "stay. "
        "Features depending on this package will need it again.";
    // Without a confirmation handler nothing is ever removed.
    if (!prompts_.confirmRemoval || !prompts_.confirmRemoval(message, informative)) return;
    // Checked again because another operation can have started while the question was open.
    if (task_ || checking_) {
        assign(error_,
               std::optional<std::string>(
                   "Another download operation started. Wait for it to finish before removing this package."),
               Property::error);
        return;
    }
    // Once this succeeds, every path must lead to endMaintenance; removeFiles calls it, so nothing
    // may return between here and startTask.
    if (!env_.admission->beginMaintenance()) {
        assign(
            error_,
            std::optional<std::string>("This Mac has a reply, photo request, or media job running or queued. "
                                       "Wait for it to finish before removing this package."),
            Property::error);
        return;
    }

    // A file that another ready package lists under the same path stays.
    std::vector<File> files;
    for (const auto& file : package.files) {
        bool shared = false;
        for (const auto& other : packages_) {
            // Only other packages that are ready protect a file. If A and B both list "x.bin" and
            // B is ready, removing A keeps it; if B is not ready, it goes.
            if (other.id == package.id || !ready_.contains(other.id)) continue;
            for (const auto& otherFile : other.files) shared = shared || otherFile.path == file.path;
        }
        if (!shared) files.push_back(file);
    }
    assign(error_, std::optional<std::string>(), Property::error);
    // removeFiles is not given this flag, so its deletions do not stop halfway on a cancel.
    startTask(removeFiles(std::move(files), package, root_), std::make_shared<runtime::CancellationFlag>());
}

asio::awaitable<void> DesktopDownloads::removeFiles(std::vector<File> files, Package package, fs::path root) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // Runs before the first delete and is told which files will go; if it throws, no file is
        // touched.
        if (env_.prepareRemoval) co_await env_.prepareRemoval(files);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            for (const auto& file : files) {
                const fs::path location = root / file.path;
                deleteItem(location);
                // The partial download sits beside the final file and is found by digest, so it is
                // deleted even when the final file never existed.
                deleteItem(SecondSource::partialURL(file.sha256, location.parent_path()));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        assign(error_, std::optional<std::string>(errorText(failure)), Property::error);
    } else if (pausedID_ == package.id) {
        // Only the removed package's own pause is forgotten; another package can still be resumed.
        assign(pausedID_, std::optional<std::string>(), Property::pausedID);
        storePausedPackage(std::nullopt);
        assign(note_, std::string(), Property::note);
    }
    try {
        // Refreshes after a failure as well, since some files may be gone by then.
        co_await refresh();
        if (didChange_) co_await didChange_();
    } catch (...) {
        // The door to new work opens again whatever the end steps did.
    }
    env_.admission->endMaintenance();
    // Cleared last, so no other operation starts before the end steps are over and maintenance has
    // ended.
    task_.reset();
}

void DesktopDownloads::chooseFolder() {
    if (task_ || checking_ || !prompts_.chooseFolder) return;
    const std::string prompt = "Use Models Folder";
    const std::string message =
        "Choose where Moravel stores its downloads. Existing files are not moved or deleted.";
    if (auto folder = prompts_.chooseFolder(root_, prompt, message)) setRoot(*folder);
}

void DesktopDownloads::setRoot(const fs::path& folder) {
    assign(root_, folder, Property::root);
    // Readiness was established for the old folder and says nothing about the new one.
    assign(ready_, std::set<std::string>(), Property::ready);
    std::optional<std::string> failure;
    try {
        settings_.setString(platform::settings_keys::modelsDirectory, folder.string());
    } catch (const std::system_error& e) {
        // The new folder stays in use even if the setting cannot be saved; the failure is only
        // shown.
        failure = e.code().message();
    }
    assign(error_, failure, Property::error);
    startTask(finishFolderChange(), std::make_shared<runtime::CancellationFlag>());
}

asio::awaitable<void> DesktopDownloads::finishFolderChange() {
    auto self = shared_from_this();
    co_await endOperation();
}

void DesktopDownloads::useDefaultFolder() {
    if (task_ || checking_) return;
    try {
        settings_.remove(platform::settings_keys::modelsDirectory);
    } catch (const std::system_error&) {
        // setRoot below stores the default folder's path over it.
    }
    // With the setting gone, modelsDirectory gives the default folder, and setRoot then stores
    // that path as the setting.
    setRoot(modelsDirectory(settings_));
}

void DesktopDownloads::showInFinder() {
    try {
        // Created first so that there is a folder to open even before anything was downloaded.
        createFolders(root_);
    } catch (const std::system_error& e) {
        assign(error_, std::optional<std::string>(e.code().message()), Property::error);
        return;
    }
    if (prompts_.openFolder) prompts_.openFolder(root_);
}

}  // namespace moravel::models
