#pragma once

#include <filesystem>

namespace moravel::app {

// One host per data folder: two would take each other's pairing code, keys and media jobs.
// The lock is an flock on a file in the folder, so it goes with the process, also when it is
// killed.
class DataFolderLock {
public:
    enum class Claim {
        held,      // this process holds the folder
        taken,     // another process holds it
        unusable,  // the lock file cannot be made or locked; the host runs unguarded
    };

    explicit DataFolderLock(std::filesystem::path folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    Claim claim();
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    int lock_ = -1;
};

}  // namespace moravel::app
