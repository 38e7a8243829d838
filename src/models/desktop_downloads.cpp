/*
 * Keeps the published state of the optional packages in step with the disk and manages the slot
 * for the one long operation. refresh copies the package list and folder, scans them on the
 * blocking pool and publishes the result on the main executor, merging requests that arrive
 * meanwhile. The row values are computed from that state and a package's dependency closure. An
 * operation enters through startTask, which fills task_; endOperation rescans, notifies and only
 * then frees it.
 */
#include "models/desktop_downloads.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "app/host_work_admission.h"
#include "models/host_models.h"
#include "models/verification_cache.h"
#include "platform/settings.h"
#include "runtime/run_blocking.h"

namespace moravel::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kIssueSuffix =
    " is unreadable, incomplete, or does not match its required checksum. Choose Install to repair this "
    "package.";

}  // namespace

// The initialisers read env_, not the moved-from parameter, so env_ must stay declared before the
// other members. Settings and cache are held by reference and must outlive this object.
DesktopDownloads::DesktopDownloads(Environment environment)
    : env_(std::move(environment)),
      source_(env_.source ? *env_.source
                          : SecondSource::optionsFrom(env_.settings ? *env_.settings
                                                                    : platform::Settings::standard())),
      settings_(env_.settings ? *env_.settings : platform::Settings::standard()),
      cache_(env_.cache ? *env_.cache : VerificationCache::shared()) {
    // Restores the install that storePausedPackage recorded in an earlier run.
    pausedID_ = settings_.string(platform::settings_keys::desktopDownloadPackage);
    root_ = modelsDirectory(settings_);
}

DesktopDownloads::~DesktopDownloads() = default;

// Starts no check: ready, present and issues describe the previous list until the next refresh.
void DesktopDownloads::setPackages(std::vector<Package> packages) {
    packages_ = std::move(packages);
    if (observer_) observer_(Property::packages);
}

asio::awaitable<void> DesktopDownloads::refresh() {
    // Keeps the object alive while the coroutine is suspended.
    auto self = shared_from_this();
    // Each call takes a ticket, and a scan serves the tickets issued before it began. If calls 2
    // and 3 arrive during scan 1, the loop runs once more with covered 3, and that one scan
    // releases both.
    const std::uint64_t wanted = ++checksAsked_;
    if (checking_) {
        // The running check may predate the caller's changes: wait for the one after it.
        asio::steady_timer wake(env_.main, asio::steady_timer::time_point::max());
        checkWaiters_.push_back(&wake);
        // A wake-up only means that some scan ended, so the ticket is compared again; the scan
        // that was already running does not satisfy it.
        while (checksDone_ < wanted) {
            boost::system::error_code ignored;
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            wake.expires_at(asio::steady_timer::time_point::max());
        }
        // The list holds a pointer to a timer in this coroutine's frame, so it has to go before
        // the frame does.
        std::erase(checkWaiters_, &wake);
        co_return;
    }
    assign(checking_, true, Property::checking);
    while (checksDone_ < checksAsked_) {
        const std::uint64_t covered = checksAsked_;
        // The scan works on copies, so the main executor may change the list or folder while the
        // pool thread reads.
        auto scan = [packages = packages_, root = root_, cache = &cache_] {
            return scanInstalledFiles(packages, root, *cache);
        };
        ScanResult result = co_await runtime::runBlocking(*env_.blocking, std::move(scan));
        assign(ready_, std::move(result.ready), Property::ready);
        assign(issues_, std::move(result.issues), Property::issues);
        assign(present_, std::move(result.present), Property::present);
        // Set after the results are published and before the waiters are woken, so they find the
        // new state.
        checksDone_ = covered;
        for (auto* waiter : checkWaiters_) waiter->cancel();
    }
    assign(checking_, false, Property::checking);
}

DesktopDownloads::ScanResult DesktopDownloads::scanInstalledFiles(const std::vector<Package>& packages,
                                                                  const fs::path& root,
                                                                  VerificationCache& cache) {
    ScanResult result;
    for (const auto& package : packages) {
        // A package without files has nothing to verify and counts as ready, though not as
        // present.
        if (package.files.empty()) {
            result.ready.insert(package.id);
            continue;
        }
        bool allVerified = true;
        for (const auto& file : package.files) {
            const fs::path location = root / file.path;
            std::error_code error;
            const bool exists = fs::exists(location, error);
            // One byte of a partial download is enough for present, even when the finished file is
            // missing.
            if (exists || SecondSource::partialBytes(file.sha256, location.parent_path()) >= 1)
                result.present.insert(package.id);
            if (exists && cache.verifyModelFile(location, file.sha256, file.bytes)) continue;
            allVerified = false;
            // Only an existing file that fails verification is an issue; a missing one just leaves
            // the package not ready. With several bad files the last one is named.
            if (exists) result.issues[package.id] = location.filename().string() + kIssueSuffix;
        }
        if (allVerified) result.ready.insert(package.id);
    }
    return result;
}

std::vector<DesktopDownloads::Package> DesktopDownloads::dependencyList(const Package& package) const {
    std::set<std::string> visited;
    std::vector<Package> list;
    DesktopModelCatalog::dependencyClosure(package.id, visited, packages_, list);
    return list;
}

bool DesktopDownloads::isReady(const Package& package) const {
    const auto list = dependencyList(package);
    return std::all_of(list.begin(), list.end(), [&](const Package& p) { return ready_.contains(p.id); });
}

// Sums the full catalogue sizes and subtracts nothing for files already on disk.
std::int64_t DesktopDownloads::downloadSize(const Package& package) const {
    std::int64_t total = 0;
    for (const auto& p : dependencyList(package))
        for (const auto& file : p.files) total += file.bytes;
    return total;
}

std::string DesktopDownloads::includedPackages(const Package& package) const {
    std::string text;
    for (const auto& p : dependencyList(package)) {
        if (p.id == package.id) continue;
        if (!text.empty()) text += ", ";
        text += p.title;
    }
    return text;
}

double DesktopDownloads::fraction() const {
    // Avoids dividing by zero before a total is known.
    if (totalBytes_ < 1) return 0;
    return std::min(1.0, static_cast<double>(completedBytes_) / static_cast<double>(totalBytes_));
}

void DesktopDownloads::startTask(asio::awaitable<void> body,
                                 std::shared_ptr<runtime::CancellationFlag> cancel) {
    // Filled before the body is spawned, so busy() is true at once.
    task_ = cancel;
    asio::co_spawn(env_.main, std::move(body), [self = shared_from_this(), cancel](std::exception_ptr) {
        // Each body clears the slot as its last step; this covers a body that did not get there.
        if (self->task_ == cancel) self->task_.reset();
    });
}

void DesktopDownloads::pause() {
    if (!task_) return;
    assign(note_, std::string("Pausing…"), Property::note);
    // The slot stays taken after this, so busy() holds until the body has wound down.
    task_->cancel();
}

asio::awaitable<void> DesktopDownloads::endOperation() {
    // The rescan comes first so that didChange_ sees current values, and the slot is freed last so
    // that no other operation looks possible in between.
    co_await refresh();
    if (didChange_) co_await didChange_();
    task_.reset();
}

// Writes the setting only; pausedID_ is not touched here.
void DesktopDownloads::storePausedPackage(const std::optional<std::string>& id) {
    // The key only carries a paused install across restarts; a store that cannot be written
    // leaves the running state as it is.
    try {
        if (id)
            settings_.setString(platform::settings_keys::desktopDownloadPackage, *id);
        else
            settings_.remove(platform::settings_keys::desktopDownloadPackage);
    } catch (const std::exception&) {
    }
}

}  // namespace moravel::models
