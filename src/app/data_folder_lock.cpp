/*
 * Claims a folder through an flock on host.lock and keeps the descriptor open until the object is
 * destroyed, so a repeated claim returns held at once.
 */
#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/host_log.h"

namespace moravel::app {

DataFolderLock::DataFolderLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

DataFolderLock::~DataFolderLock() {
    if (lock_ >= 0) ::close(lock_);
}

DataFolderLock::Claim DataFolderLock::claim() {
    if (lock_ >= 0) return Claim::held;
    const auto file = folder_ / "host.lock";
    // O_CLOEXEC keeps programs started by exec from inheriting the descriptor and holding the lock
    // after this process.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        hostLog("data folder lock unusable: " + std::string(std::strerror(errno)));
        return Claim::unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Claim::taken;
        hostLog("data folder lock unusable: " + std::string(std::strerror(error)));
        return Claim::unusable;
    }
    lock_ = fd;
    return Claim::held;
}

}  // namespace moravel::app
