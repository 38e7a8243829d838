/*
 * Resolves the per-user folders from environment variables with fallbacks below the home folder,
 * and creates folders and files that only their owner can use. The config, data, state and cache
 * getters go through appFolder, so calling one also creates the folder or tightens its mode, and
 * may throw. File replacement goes through a temporary sibling that is renamed over the target,
 * and the cleanup function recognises such siblings by the same name pattern. Errors leave as
 * filesystem_error with the errno value.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace moravel::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "MoravelHost";

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Unset, empty and relative values all count as absent, so a folder does not come to depend on the
// working directory.
std::optional<fs::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

fs::path homeDirectory() {
    if (auto home = absoluteEnv("HOME")) return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // The call can succeed with a null result when the user has no entry. pw_dir points into
    // `buffer`, so it is copied into a path before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return fs::path(result->pw_dir);
    fail("home folder", fs::path(), ENOENT);
}

fs::path xdgBase(const char* variable, const char* fallbackBelowHome) {
    if (auto value = absoluteEnv(variable)) return *value;
    return homeDirectory() / fallbackBelowHome;
}

fs::path appFolder(const fs::path& base) {
    fs::path folder = base / kAppFolder;
    makePrivateDirectory(folder);
    return folder;
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept only part of the data: if it takes 4 of 10 bytes, the loop goes on with
        // the other 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string randomSuffix(size_t length) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters make 63 bytes, so
    // the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string out(length, 'x');
    for (char& c : out) c = alphabet[pick(engine)];
    return out;
}

}  // namespace

fs::path xdgConfigHome() {
    return xdgBase("XDG_CONFIG_HOME", ".config");
}
fs::path xdgDataHome() {
    return xdgBase("XDG_DATA_HOME", ".local/share");
}

fs::path configDirectory() {
    return appFolder(xdgConfigHome());
}
fs::path dataDirectory() {
    return appFolder(xdgDataHome());
}
fs::path stateDirectory() {
    return appFolder(xdgBase("XDG_STATE_HOME", ".local/state"));
}
fs::path cacheDirectory() {
    return appFolder(xdgBase("XDG_CACHE_HOME", ".cache"));
}

// Unlike the folders above, this one is returned as found: no app folder is added, nothing is
// created and no mode is changed.
fs::path runtimeDirectory() {
    if (auto dir = absoluteEnv("XDG_RUNTIME_DIR")) return *dir;
    if (auto dir = absoluteEnv("TMPDIR")) return *dir;
    return fs::path("/tmp");
}

void makePrivateDirectory(const fs::path& path) {
    if (path.empty()) fail("makePrivateDirectory", path, EINVAL);
    fs::path target = path.lexically_normal();
    if (target.has_filename() == false && target.has_parent_path())
        target = target.parent_path();  // "a/b/" → "a/b"

    // Walk down from the first missing ancestor, making each level private.
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        // Only a missing level is to be created; other errors, such as a denied search, are
        // reported with the level where they occurred.
        if (errno != ENOENT) fail("makePrivateDirectory", p, errno);
        missing.push_back(p);
        // The root is its own parent, so without this test the walk would not end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the level in between; the checks
        // below decide whether the target will do.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fail("makePrivateDirectory", *it, errno);
    }

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) fail("makePrivateDirectory", target, errno);
    if (!S_ISDIR(st.st_mode)) fail("makePrivateDirectory", target, ENOTDIR);
    // Checked before the mode, so a folder of another user is refused and not altered.
    if (st.st_uid != ::geteuid()) fail("makePrivateDirectory", target, EPERM);
    if ((st.st_mode & 07777) != 0700 && ::chmod(target.c_str(), 0700) != 0)
        fail("makePrivateDirectory", target, errno);
}

fs::path makePrivateTemporaryDirectory(const fs::path& parent, std::string_view prefix) {
    // A slash would move the folder elsewhere, and a NUL would cut the template short before its
    // X's.
    if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
        fail("makePrivateTemporaryDirectory", fs::path(std::string(prefix)), EINVAL);
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `templ` holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) fail("makePrivateTemporaryDirectory", parent, errno);
    return fs::path(templ);
}

void removeAtomicWriteLeftovers(const fs::path& target) {
    if (!target.has_filename()) return;
    // Has to match the name pattern in writeFileAtomically. A write still in progress uses the
    // same pattern, so call this only when none is running for the target.
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (!entry->path().filename().string().starts_with(prefix)) continue;
        std::error_code ignored;
        fs::remove(entry->path(), ignored);
    }
}

void writeFileAtomically(const fs::path& target, std::string_view contents) {
    if (!target.has_filename()) fail("writeFileAtomically", target, EISDIR);
    // The temporary file goes into the target's own folder because rename does not work across
    // file systems.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string base = "." + target.filename().string() + ".tmp-";

    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder / (base + randomSuffix(12));
        // O_EXCL makes a taken name fail with EEXIST, which leads to another random suffix, up to
        // 16 tries.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) fail("writeFileAtomically", temporary, errno);
    }
    if (fd < 0) fail("writeFileAtomically", temporary, EEXIST);

    // The error is passed by value, so close and unlink cannot overwrite the errno that is
    // reported.
    auto abandon = [&](int error) {
        closeQuietly(fd);
        ::unlink(temporary.c_str());
        fail("writeFileAtomically", target, error);
    };
    // The umask may have narrowed the mode further; the file's mode is exactly 0600.
    if (::fchmod(fd, 0600) != 0) abandon(errno);
    if (!writeAll(fd, contents)) abandon(errno);
    // The contents have to reach the disk before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (::fsync(fd) != 0) abandon(errno);
    int closed = ::close(fd);
    // Cleared before the check, so that abandon does not close a number that may already belong to
    // another file.
    fd = -1;
    if (closed != 0) abandon(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) abandon(errno);

    // Make the rename itself durable; a failure here no longer loses data.
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

}  // namespace moravel::platform
