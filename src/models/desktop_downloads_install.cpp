/*
 * Brings the files of a package, and of every package dependencyList gives for it, into the models
 * folder one after another. install collects the list and starts runInstall as the current task;
 * installFiles then checks, downloads, verifies and renames, and runInstall turns the outcome into
 * the note, error and paused state. Digest checks and transfers run on the blocking pool, while
 * the coroutines publish progress and state through assign. A set task_ or checking_ keeps a
 * second install from starting.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "models/desktop_downloads.h"
#include "models/model_storage_error.h"
#include "models/verification_cache.h"
#include "runtime/run_blocking.h"

namespace moravel::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::int64_t kFreeSpaceMargin = 536870912;  // 512 MiB above the bytes still to come

// f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1,000,000 blocks of
// 4096 give 4,096,000,000 bytes.
std::int64_t statvfsFreeSpace(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        throw fs::filesystem_error("statvfs", folder, std::error_code(errno, std::system_category()));
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Makes a rename durable: a crash after it finds either the old name or the new one.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing is best effort: the rename has already succeeded, so a folder that cannot be opened
    // does not fail the install.
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::string lastComponent(const std::string& path) {
    return fs::path(path).filename().string();
}

}  // namespace

std::string DesktopDownloads::errorText(const std::exception_ptr& error) {
    try {
        // Rethrowing lets the handlers choose by type, so `error` must not be null. system_error
        // comes first because it also derives from std::exception; its code gives the bare system
        // text without any path.
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();  // a ModelStorageError's is its sentence
    } catch (...) {
        return "The operation could not be completed.";
    }
}

// Climbs to the nearest existing folder, then creates the missing ones on the way back down, open
// to the owner alone.
void DesktopDownloads::createFolders(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    // A root folder is its own parent, so the comparison ends the climb there.
    if (folder.has_parent_path() && folder.parent_path() != folder) createFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("mkdir", folder, std::error_code(errno, std::system_category()));
}

void DesktopDownloads::install(const Package& package) {
    if (task_ || checking_) return;
    assign(error_, std::optional<std::string>(), Property::error);
    assign(pausedID_, std::optional<std::string>(), Property::pausedID);
    assign(activeID_, std::optional<std::string>(package.id), Property::activeID);
    // Stored before any byte moves; runInstall clears it only after installFiles returns normally,
    // so an install that stops halfway stays recorded.
    storePausedPackage(package.id);
    assign(completedBytes_, std::int64_t{0}, Property::completedBytes);

    std::vector<File> files;
    std::int64_t total = 0;
    for (const auto& p : dependencyList(package)) {
        for (const auto& file : p.files) {
            files.push_back(file);
            // Files already in place count too: installFiles adds their bytes once they verify, so
            // progress can reach this total.
            total += file.bytes;
        }
    }
    assign(totalBytes_, total, Property::totalBytes);

    auto cancel = std::make_shared<runtime::CancellationFlag>();
    startTask(runInstall(std::move(files), package, root_, cancel), cancel);
}

// The arguments come by value because the coroutine runs on after install and its references are
// gone.
asio::awaitable<void> DesktopDownloads::runInstall(std::vector<File> files, Package package, fs::path root,
                                                   std::shared_ptr<runtime::CancellationFlag> cancel) {
    auto self = shared_from_this();
    std::exception_ptr stop;
    try {
        co_await installFiles(files, package, root, *cancel);
        assign(note_, std::string("Installed and verified."), Property::note);
        storePausedPackage(std::nullopt);
    } catch (...) {
        stop = std::current_exception();
    }
    if (stop) {
        // Set for a pause and a failure alike, so that either can be continued.
        assign(pausedID_, std::optional<std::string>(package.id), Property::pausedID);
        if (runtime::isCancellation(stop)) {
            assign(note_, std::string("Paused. Downloaded files are kept; choose Resume to continue."),
                   Property::note);
        } else {
            assign(error_, std::optional<std::string>(errorText(stop)), Property::error);
            assign(note_, std::string("Download stopped. Choose Retry to continue."), Property::note);
        }
    }
    // From here on reportProgress drops updates still queued for this package.
    assign(activeID_, std::optional<std::string>(), Property::activeID);
    co_await endOperation();
}

asio::awaitable<void> DesktopDownloads::installFiles(const std::vector<File>& files, const Package& package,
                                                     const fs::path& root,
                                                     const runtime::CancellationFlag& cancel) {
    createFolders(root);
    for (const auto& file : files) {
        const fs::path location = root / file.path;
        const fs::path folder = location.parent_path();
        const std::string name = lastComponent(file.path);

        cancel.throwIfCancelled();
        assign(note_, "Checking " + name + "…", Property::note);
        const bool inPlace = co_await verify(location, file);
        cancel.throwIfCancelled();
        if (inPlace) {
            assign(completedBytes_, completedBytes_ + file.bytes, Property::completedBytes);
            continue;
        }

        // The folder must exist before free space is measured, since statvfs fails on a missing
        // path.
        createFolders(folder);
        const std::int64_t partial = SecondSource::partialBytes(file.sha256, folder);
        // A file of 5,000,000,000 bytes with 2,000,000,000 already partial needs 3,536,870,912
        // free. A partial larger than the file counts as zero bytes to come, leaving just the
        // margin.
        const std::int64_t needed = std::max<std::int64_t>(file.bytes - partial, 0) + kFreeSpaceMargin;
        const std::int64_t available = env_.freeSpace ? env_.freeSpace(folder) : statvfsFreeSpace(folder);
        if (available < needed) throw ModelStorageError::insufficientDisk(available, needed);

        assign(note_, "Downloading " + name + "…", Property::note);
        // Reports are added to this fixed start, not to one another: base 1,000 and a report of
        // 200 show 1,200.
        const std::int64_t base = completedBytes_;
        std::weak_ptr<DesktopDownloads> weak = weak_from_this();
        auto main = env_.main;
        // Posting hands the update to the main executor, and the weak pointer keeps queued updates
        // from prolonging the manager's life.
        SecondSource::Progress progress = [weak, main, id = package.id, base](std::int64_t bytes) {
            asio::post(main, [weak, id, base, bytes] {
                if (auto manager = weak.lock()) manager->reportProgress(id, base, bytes);
            });
        };
        // source_ and the flag are captured as raw pointers, so both must outlive the call;
        // runInstall's frame holds their owners while this coroutine waits.
        auto transfer = [source = &source_, file, folder, progress = std::move(progress), flag = &cancel] {
            return source->download(file.sha256, file.bytes, folder, progress, flag);
        };
        const fs::path downloaded = co_await runtime::runBlocking(*env_.blocking, std::move(transfer));
        cancel.throwIfCancelled();

        assign(note_, "Verifying " + name + "…", Property::note);
        const bool intact = co_await verify(downloaded, file);
        cancel.throwIfCancelled();
        if (!intact) {
            std::error_code ignored;
            // A failed delete is ignored so that the checksum error is the one reported.
            fs::remove(downloaded, ignored);
            throw ModelStorageError::checksumMismatch();
        }
        // Only a file whose digest matched ever takes the final name.
        if (::rename(downloaded.c_str(), location.c_str()) != 0)
            throw ModelStorageError::installFailed(std::strerror(errno));
        syncFolder(folder);
        assign(completedBytes_, base + file.bytes, Property::completedBytes);
    }
}

asio::awaitable<bool> DesktopDownloads::verify(fs::path file, File expected) {
    auto check = [cache = &cache_, file = std::move(file), expected = std::move(expected)] {
        return cache->verifyModelFile(file, expected.sha256, expected.bytes);
    };
    co_return co_await runtime::runBlocking(*env_.blocking, std::move(check));
}

void DesktopDownloads::reportProgress(const std::string& packageID, std::int64_t base, std::int64_t bytes) {
    if (activeID_ != packageID) return;
    assign(completedBytes_, base + bytes, Property::completedBytes);
}

}  // namespace moravel::models
