#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/desktop_model_catalog.h"
#include "models/second_source.h"
#include "runtime/cancellation.h"

namespace moravel::app {
class HostWorkAdmission;
}
namespace moravel::platform {
class Settings;
}
namespace moravel::runtime {
class ComputePool;
}

namespace moravel::models {

class VerificationCache;

// The download manager of the desktop host: which optional packages are intact in the models
// folder, which have something on disk, what went wrong; it installs, pauses, resumes and
// removes packages and changes the models folder.
//
// Confined to the main executor: every member below is called there, and every task it
// starts runs there. Verification, the check of installed files and the transfers run on
// the blocking pool. Make it with std::make_shared; its tasks hold it while they run.
class DesktopDownloads : public std::enable_shared_from_this<DesktopDownloads> {
public:
    using Package = DesktopModelCatalog::Package;
    using File = DesktopModelCatalog::File;
    // Releases what uses the files about to be deleted (engines, media parts); may throw.
    using PrepareRemoval = std::function<boost::asio::awaitable<void>(std::vector<File>)>;
    using ChangeCallback = std::function<boost::asio::awaitable<void>()>;

    // The observable properties; an observer hears each change, never an equal assignment
    // (except `packages`, which is heard on every assignment).
    enum class Property {
        packages,
        ready,
        present,
        issues,
        activeID,
        completedBytes,
        totalBytes,
        note,
        error,
        checking,
        pausedID,
        root,
    };

    // The views' modal questions and the folder opener; absent ones answer "no".
    struct Prompts {
        // (message, informative text) → true for "Remove".
        std::function<bool(const std::string&, const std::string&)> confirmRemoval;
        // (folder to start in, confirm button title, message) → the chosen folder, or nothing
        // when cancelled.
        std::function<std::optional<std::filesystem::path>(const std::filesystem::path&, const std::string&,
                                                           const std::string&)>
            chooseFolder;
        std::function<void(const std::filesystem::path&)> openFolder;
    };

    struct Environment {
        boost::asio::any_io_executor main;
        runtime::ComputePool* blocking = nullptr;
        app::HostWorkAdmission* admission = nullptr;
        PrepareRemoval prepareRemoval;
        platform::Settings* settings = nullptr;       // the standard store when null
        VerificationCache* cache = nullptr;           // the shared cache when null
        std::optional<SecondSource::Options> source;  // the settings' options when absent
        // Free bytes of the file system holding a folder; throws filesystem_error. statvfs
        // when absent.
        std::function<std::int64_t(const std::filesystem::path&)> freeSpace;
    };

    struct ScanResult {
        std::set<std::string> ready;
        std::map<std::string, std::string> issues;
        std::set<std::string> present;
    };

    explicit DesktopDownloads(Environment environment);
    ~DesktopDownloads();

    // --- state ---
    const std::vector<Package>& packages() const { return packages_; }
    const std::set<std::string>& ready() const { return ready_; }
    const std::set<std::string>& present() const { return present_; }
    const std::map<std::string, std::string>& issues() const { return issues_; }
    const std::optional<std::string>& activeID() const { return activeID_; }
    std::int64_t completedBytes() const { return completedBytes_; }
    std::int64_t totalBytes() const { return totalBytes_; }
    const std::string& note() const { return note_; }
    const std::optional<std::string>& error() const { return error_; }
    bool checking() const { return checking_; }
    const std::optional<std::string>& pausedID() const { return pausedID_; }
    const std::filesystem::path& root() const { return root_; }
    // True while an install, a folder change or a removal runs.
    bool busy() const { return static_cast<bool>(task_); }

    void setPackages(std::vector<Package> packages);
    void setDidChange(ChangeCallback callback) { didChange_ = std::move(callback); }
    const ChangeCallback& didChange() const { return didChange_; }
    void setPrompts(Prompts prompts) { prompts_ = std::move(prompts); }
    void observe(std::function<void(Property)> observer) { observer_ = std::move(observer); }

    // --- the check of installed files ---
    // Runs one check and publishes it. Asked while a check runs, it waits for a fresh check
    // that starts after the running one, so the caller sees its own changes.
    boost::asio::awaitable<void> refresh();
    static ScanResult scanInstalledFiles(const std::vector<Package>& packages,
                                         const std::filesystem::path& root, VerificationCache& cache);

    // --- row values ---
    bool isReady(const Package& package) const;
    std::int64_t downloadSize(const Package& package) const;
    std::string includedPackages(const Package& package) const;
    double fraction() const;

    // --- install, pause and resume ---
    void install(const Package& package);
    // The setup window's "Pause / Cancel": cancels whatever runs in the task slot.
    void pause();

    // --- removal and models folder ---
    void remove(const Package& package);
    void chooseFolder();
    void setRoot(const std::filesystem::path& folder);
    void useDefaultFolder();
    void showInFinder();

private:
    std::vector<Package> dependencyList(const Package& package) const;
    // Runs `body` on the main executor as the one long operation; `cancel` is its pause flag.
    void startTask(boost::asio::awaitable<void> body, std::shared_ptr<runtime::CancellationFlag> cancel);
    boost::asio::awaitable<void> runInstall(std::vector<File> files, Package package,
                                            std::filesystem::path root,
                                            std::shared_ptr<runtime::CancellationFlag> cancel);
    boost::asio::awaitable<void> installFiles(const std::vector<File>& files, const Package& package,
                                              const std::filesystem::path& root,
                                              const runtime::CancellationFlag& cancel);
    boost::asio::awaitable<bool> verify(std::filesystem::path file, File expected);
    void reportProgress(const std::string& packageID, std::int64_t base, std::int64_t bytes);
    boost::asio::awaitable<void> removeFiles(std::vector<File> files, Package package,
                                             std::filesystem::path root);
    boost::asio::awaitable<void> finishFolderChange();
    boost::asio::awaitable<void> endOperation();

    void storePausedPackage(const std::optional<std::string>& id);
    // The user text of a failure: a storage error's sentence, a system error's message.
    static std::string errorText(const std::exception_ptr& error);
    // Creates `folder` and its missing parents (new ones 0700); existing folders stay as they are.
    static void createFolders(const std::filesystem::path& folder);

    template <typename T>
    void assign(T& member, T value, Property property) {
        if (member == value) return;
        member = std::move(value);
        if (observer_) observer_(property);
    }

    Environment env_;
    SecondSource source_;
    platform::Settings& settings_;
    VerificationCache& cache_;

    std::vector<Package> packages_;
    std::set<std::string> ready_;
    std::set<std::string> present_;
    std::map<std::string, std::string> issues_;
    std::optional<std::string> activeID_;
    std::int64_t completedBytes_ = 0;
    std::int64_t totalBytes_ = 0;
    std::string note_;
    std::optional<std::string> error_;
    bool checking_ = false;
    std::optional<std::string> pausedID_;
    std::filesystem::path root_;
    std::shared_ptr<runtime::CancellationFlag> task_;
    ChangeCallback didChange_;
    Prompts prompts_;
    std::function<void(Property)> observer_;

    // Checks asked for and checks published; waiters of a running check sleep on timers.
    std::uint64_t checksAsked_ = 0;
    std::uint64_t checksDone_ = 0;
    std::vector<boost::asio::steady_timer*> checkWaiters_;
};

}  // namespace moravel::models
