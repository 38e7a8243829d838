#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace moravel::models {

// Remembers the SHA-256 of verified files across launches in "verified.json", keyed by the
// resolved path and guarded by size, modification time, status-change time and inode, so that
// an unchanged file is accepted or refused after one stat. The status-change time moves with
// every write and cannot be set back the way a modification time can.
class VerificationCache {
public:
    struct Entry {
        std::int64_t bytes = 0;
        double modified = 0;  // seconds since 1970, as the file system reports it
        double changed = 0;   // status-change time, the same way
        std::uint64_t inode = 0;
        std::string sha256;  // of the contents as found, not the catalog's value
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // The host log and the file digest; tests replace them to watch what happens.
    struct Hooks {
        std::function<void(std::string)> log;
        std::function<std::string(const std::filesystem::path&)> sha256;
    };

    // The process-wide cache at the data folder's "verified.json", made on first use.
    static VerificationCache& shared();

    // A cache backed by `file`, loaded now; a missing or damaged file gives an empty cache.
    explicit VerificationCache(std::filesystem::path file, Hooks hooks = {});

    // True when the file has the expected size and SHA-256. Never throws; blocks while
    // hashing on a cache miss, so keep it off the main thread and the I/O threads.
    bool verifyModelFile(const std::filesystem::path& file, const std::string& expectedSHA256,
                         std::int64_t expectedBytes);

    const std::filesystem::path& file() const { return file_; }
    std::map<std::string, Entry> entries() const;

private:
    void storeAndSave(const std::string& key, Entry entry);

    const std::filesystem::path file_;
    const Hooks hooks_;
    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace moravel::models
