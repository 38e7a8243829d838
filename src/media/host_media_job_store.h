#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/date.h"
#include "link/host_media_handling.h"
#include "media/host_media_job.h"

namespace moravel::media {

// Why the store refused an operation. The cases carry no sentence for the phone: the front
// words them.
class HostMediaJobStoreError : public std::exception {
public:
    enum class Case { badName, exists, unknown };

    static HostMediaJobStoreError badName(std::string name);
    static HostMediaJobStoreError exists(const UUID& id);
    static HostMediaJobStoreError unknown(const UUID& id);

    Case errorCase() const { return case_; }
    const std::string& name() const { return name_; }  // badName
    const UUID& id() const { return id_; }             // exists, unknown
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const HostMediaJobStoreError& a, const HostMediaJobStoreError& b) {
        return a.case_ == b.case_ && a.name_ == b.name_ && a.id_ == b.id_;
    }

private:
    HostMediaJobStoreError(Case errorCase, std::string name, UUID id);
    Case case_;
    std::string name_;
    UUID id_;
    std::string description_;
};

// Whether a file name may be used inside a job folder: 1 to 128 characters of
// [A-Za-z0-9._-], not beginning with ".".
bool isAllowedJobFileName(std::string_view name);

// The job folders on disk: ROOT/<ID>/{job.json, inputs/, outputs/, work/}, ID being the
// job's canonical upper-case UUID. Folders are 0700, files 0600, and "job.json" is always
// replaced whole (temporary, fsync, rename), so a reader sees the old or the new record.
// Callers hold `lock` around create, save, loadAll and purge.
class HostMediaJobStore {
public:
    // Creates `root` with any missing parents (0700), or throws the file system's error.
    explicit HostMediaJobStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    std::mutex& lock() { return lock_; }

    // Paths only; nothing on disk is touched. The file forms throw badName.
    std::filesystem::path fileURL(const UUID& id, std::string_view name, std::string_view folder) const;
    std::filesystem::path inputURL(const UUID& id, std::string_view name) const;
    std::filesystem::path outputURL(const UUID& id, std::string_view name) const;
    std::filesystem::path workURL(const UUID& id) const;
    std::filesystem::path jobFolder(const UUID& id) const;

    // A complete new job folder (inputs moved in, outputs made, record written) or none.
    void create(const HostMediaJob& job, const std::vector<link::HostReceivedFile>& received);
    // Replaces the record of an existing job; unknown when its folder is gone.
    void save(const HostMediaJob& job);
    // Every readable record, oldest first; damaged and foreign entries are skipped.
    std::vector<HostMediaJob> loadAll() const;
    // Removes the folders of finished jobs created at least a day before `now`, and every
    // entry that holds no readable record; records of unfinished jobs stay whatever their
    // age (the runner fails them first). Returns the removed jobs' ids in listing order
    // (entries not named by a UUID are removed unreported). Never fails.
    std::vector<UUID> purge(assistant::Date now);
    // Removes the temporary records that a write interrupted by a kill left in job folders.
    // Only at start: a write in progress of this process would lose its temporary.
    void sweepTemporaryRecords();

    // How long a job is kept after its creation.
    static constexpr double retentionSeconds = 86'400;

private:
    void writeRecord(const HostMediaJob& job);

    std::filesystem::path root_;
    std::mutex lock_;
};

}  // namespace moravel::media
