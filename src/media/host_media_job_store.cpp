/*
 * Keeps each media job as a folder under one root and moves records between memory and disk. A new
 * job passes through create, which takes over the received files and writes the record last; save
 * later replaces that record whole. loadAll and purge both read entries through readEntry, so what
 * one skips as unreadable the other removes. No method here takes the lock, so callers must hold
 * it, or purge could meet a folder that create has not finished.
 */
#include "media/host_media_job_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/uuid.h"

namespace moravel::media {
namespace fs = std::filesystem;
namespace {

// Its presence marks a complete job: create writes it after everything else and refuses an id
// whose folder already has one.
constexpr const char* recordName = "job.json";
// What replaceFile names its temporary: "." + the target's name + "." + six characters.
constexpr std::string_view temporaryRecordPrefix = ".job.json.";
// Far above any real record; keeps a damaged file from being read whole.
constexpr std::size_t recordSizeLimit = 64 * 1024 * 1024;

// Reads errno, so call it straight after the failed call, before anything else can overwrite the
// value.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative number means
// that nothing is held, so the result of a failed open can be wrapped first and tested through
// get().
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close the same number again; by then another
    // thread could have been given it for a different file.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An existing folder is an error here, unlike in makeFolders. create depends on that: if a
// leftover could not be removed, it fails instead of mixing old files with new ones.
void makeFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throwErrno("cannot create folder", path);
}

// Works from the top down: with just /a present, a call for /a/b/c first makes /a/b through the
// recursion and then c.
void makeFolders(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return;
    // The recursion ends at the file system's root, which is its own parent, or at a relative path
    // with no parent left.
    if (path.has_parent_path() && path.parent_path() != path) makeFolders(path.parent_path());
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create folder", path);
}

// One write may take fewer bytes than it was offered. If 600 of 1000 bytes are taken, the next
// turn offers the remaining 400; a call interrupted by a signal is repeated with nothing skipped.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// A rename or a new entry is sure to outlast a power cut once the folder holding it is flushed
// too. Failure is ignored, since the change itself has already been made.
void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Temporary beside the target, flushed, then renamed over it: a reader (or the next start
// after a crash) sees the old record or the new one.
void replaceFile(const fs::path& target, const std::string& contents) {
    // The temporary sits in the target's own folder because rename cannot cross file systems.
    // mkostemp fills in the six X's in place, so afterwards the pattern holds the real name.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("cannot create temporary file", target);
    const fs::path temporary = pattern;
    try {
        writeAll(fd.get(), contents.data(), contents.size(), temporary);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete file.
        if (::fsync(fd.get()) != 0) throwErrno("cannot flush", temporary);
        if (::close(fd.release()) != 0) throwErrno("cannot close", temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno("cannot replace", target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(target.parent_path());
}

// Refuses a symbolic link as the source and any existing entry as the target. When it throws, a
// partly written target may remain, which moveFile removes.
void copyFile(const fs::path& from, const fs::path& to) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throwErrno("cannot open", from);
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throwErrno("cannot create", to);
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read", from);
        }
        if (got == 0) break;
        writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got), to);
    }
    if (::fsync(out.get()) != 0) throwErrno("cannot flush", to);
}

// A move; across file systems (the phone link's temporary folder may be on tmpfs) a copy
// followed by removing the original.
void moveFile(const fs::path& from, const fs::path& to) {
    // A rename keeps the mode the file came with, so 0600 is set afterwards; the copy gets that
    // mode when it is created.
    if (::rename(from.c_str(), to.c_str()) == 0) {
        ::chmod(to.c_str(), 0600);
        return;
    }
    if (errno != EXDEV) throwErrno("cannot move", from);
    try {
        // The original is removed after the copy has been flushed, so a failed copy leaves it
        // where it was.
        copyFile(from, to);
    } catch (...) {
        ::unlink(to.c_str());
        throw;
    }
    ::unlink(from.c_str());
}

// Renamed out of sight first, so that an interrupted removal never leaves a job folder that
// has lost part of its content; the hidden leftover goes at the next purge.
void removeEntry(const fs::path& path) {
    // symlink_status looks at the entry itself, so a dangling link still counts as present, and it
    // is the link that goes, not what it points to.
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return;
    // The random part keeps two removals of the same job from colliding. The name is no job id, so
    // readEntry rejects the leftover and a later purge clears it.
    fs::path doomed = path.parent_path() /
                      (".removing-" + path.filename().string() + "-" + platform::UUID::random().uuidString());
    // If the rename fails, the entry is deleted in place. Errors from the deletion are dropped, so
    // callers are not told of them.
    if (::rename(path.c_str(), doomed.c_str()) != 0) doomed = path;
    fs::remove_all(doomed, error);
}

std::optional<std::string> readRecordText(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the file examined is the one that is
    // read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::size_t>(info.st_size) > recordSizeLimit) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Counted again while reading, because the file may have grown since fstat gave its size.
        if (text.size() > recordSizeLimit) return std::nullopt;
    }
    return text;
}

// The record in an entry of the root, when there is a whole one that belongs to it.
std::optional<HostMediaJob> readEntry(const fs::path& entry) {
    auto text = readRecordText(entry / recordName);
    if (!text) return std::nullopt;
    try {
        auto job = decodeJobRecord(*text);
        // The id must match the folder's name exactly. A job folder copied under another name
        // would otherwise load as a second job with the same id, while its paths led to the first
        // folder.
        if (job.requestId.uuidString() != entry.filename().string()) return std::nullopt;
        return job;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Collects the names before returning, so callers can rename and remove entries as they walk the
// list. A folder that cannot be opened gives an empty list.
std::vector<fs::path> listEntries(const fs::path& root) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error) return {};
    for (const auto end = fs::directory_iterator(); it != end; it.increment(error)) {
        if (error) return {};
        entries.push_back(it->path());
    }
    return entries;
}

std::string describe(HostMediaJobStoreError::Case errorCase, const std::string& name, const UUID& id) {
    switch (errorCase) {
        case HostMediaJobStoreError::Case::badName:
            return "The file name \"" + name + "\" cannot be used.";
        case HostMediaJobStoreError::Case::exists:
            return "The job " + id.uuidString() + " already exists.";
        case HostMediaJobStoreError::Case::unknown:
            return "The job " + id.uuidString() + " is not stored.";
    }
    return {};
}

}  // namespace

// The description is built from the members, not the parameters, since name has been moved from by
// then. This relies on description_ being declared last in the class.
HostMediaJobStoreError::HostMediaJobStoreError(Case errorCase, std::string name, UUID id)
    : case_(errorCase), name_(std::move(name)), id_(id), description_(describe(case_, name_, id_)) {}

HostMediaJobStoreError HostMediaJobStoreError::badName(std::string name) {
    return {Case::badName, std::move(name), UUID()};
}
HostMediaJobStoreError HostMediaJobStoreError::exists(const UUID& id) {
    return {Case::exists, {}, id};
}
HostMediaJobStoreError HostMediaJobStoreError::unknown(const UUID& id) {
    return {Case::unknown, {}, id};
}

// With no slash and no leading dot, a name stays a single visible entry of its folder:
// "photo_1.png" passes, "../job.json" does not.
bool isAllowedJobFileName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

HostMediaJobStore::HostMediaJobStore(fs::path root) : root_(std::move(root)) {
    makeFolders(root_);
}

fs::path HostMediaJobStore::jobFolder(const UUID& id) const {
    return root_ / id.uuidString();
}

// Only the name is checked; the folder is joined as given, and the two forms below pass fixed
// ones.
fs::path HostMediaJobStore::fileURL(const UUID& id, std::string_view name, std::string_view folder) const {
    if (!isAllowedJobFileName(name)) throw HostMediaJobStoreError::badName(std::string(name));
    return jobFolder(id) / folder / name;
}

fs::path HostMediaJobStore::inputURL(const UUID& id, std::string_view name) const {
    return fileURL(id, name, "inputs");
}

fs::path HostMediaJobStore::outputURL(const UUID& id, std::string_view name) const {
    return fileURL(id, name, "outputs");
}

// create does not make this folder, so its user has to. It goes with the rest of the job folder.
fs::path HostMediaJobStore::workURL(const UUID& id) const {
    return jobFolder(id) / "work";
}

void HostMediaJobStore::writeRecord(const HostMediaJob& job) {
    replaceFile(jobFolder(job.requestId) / recordName, encodeJobRecord(job));
}

void HostMediaJobStore::create(const HostMediaJob& job, const std::vector<link::HostReceivedFile>& received) {
    const fs::path folder = jobFolder(job.requestId);
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder / recordName, error)))
        throw HostMediaJobStoreError::exists(job.requestId);
    std::vector<fs::path> destinations;
    // All names are checked before the disk is touched, so a bad one throws with the received
    // files still in place.
    for (const auto& file : received) destinations.push_back(inputURL(job.requestId, file.file.name));

    // A leftover of an interrupted attempt must not lend its files to this one.
    removeEntry(folder);
    try {
        makeFolder(folder);
        makeFolder(folder / "inputs");
        makeFolder(folder / "outputs");
        for (std::size_t i = 0; i < received.size(); ++i) moveFile(received[i].url, destinations[i]);
        // Last on purpose: a crash before this leaves a folder without a record, which loadAll
        // skips and purge removes.
        writeRecord(job);
    } catch (...) {
        // Received files already moved in are deleted with the folder, so the caller cannot count
        // on them after a failure.
        removeEntry(folder);
        throw;
    }
    syncFolder(root_);
}

void HostMediaJobStore::save(const HostMediaJob& job) {
    std::error_code error;
    // Without this check a late save would end in a plain file error instead of unknown. A
    // symbolic link in the folder's place counts as unknown too.
    if (!fs::is_directory(fs::symlink_status(jobFolder(job.requestId), error)))
        throw HostMediaJobStoreError::unknown(job.requestId);
    writeRecord(job);
}

std::vector<HostMediaJob> HostMediaJobStore::loadAll() const {
    std::vector<HostMediaJob> jobs;
    for (const auto& entry : listEntries(root_))
        if (auto job = readEntry(entry)) jobs.push_back(std::move(*job));
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const HostMediaJob& a, const HostMediaJob& b) { return a.createdAt < b.createdAt; });
    return jobs;
}

void HostMediaJobStore::sweepTemporaryRecords() {
    for (const auto& entry : listEntries(root_)) {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(entry, error))) continue;
        for (const auto& file : listEntries(entry)) {
            const std::string name = file.filename().string();
            // The prefix has 10 characters, so a match has 16, such as ".job.json.a1B2c3";
            // "job.json" itself never matches.
            if (name.size() == temporaryRecordPrefix.size() + 6 && name.starts_with(temporaryRecordPrefix))
                ::unlink(file.c_str());
        }
    }
}

std::vector<UUID> HostMediaJobStore::purge(assistant::Date now) {
    std::vector<UUID> removed;
    for (const auto& entry : listEntries(root_)) {
        std::optional<UUID> id;
        if (auto job = readEntry(entry)) {
            const double age = now.secondsSinceReferenceDate - job->createdAt.secondsSinceReferenceDate;
            // Age runs from creation, not from the finish: a job created 90000 seconds ago goes at
            // the first purge after it finishes, while one of 86399 seconds stays. A clock set
            // back gives a negative age, which also keeps the job.
            if (!job->isFinished() || age < retentionSeconds) continue;
            id = job->requestId;
        } else {
            // Without a readable record the folder's name is the one source for the id, and the
            // entry goes whatever its age.
            id = UUID::parse(entry.filename().string());
        }
        removeEntry(entry);
        if (id) removed.push_back(*id);
    }
    return removed;
}

}  // namespace moravel::media
