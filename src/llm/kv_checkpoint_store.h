#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/checkpoint_key.h"

namespace moravel::llm {

// One model's KV checkpoints on disk: per key a state file (opaque llama sequence state) and
// a JSON manifest with its size, SHA-256, token count and times. Bounded by a quota, a
// largest entry, an entry count and a free-space reserve; least recently used goes first.
class KVCheckpointStore {
public:
    using Date = std::chrono::system_clock::time_point;

    struct Configuration {
        std::filesystem::path directory;
        std::uint64_t quotaBytes = 0;
        std::uint64_t maximumEntryBytes = 0;
        std::int64_t maximumEntries = 0;
        std::int64_t freeSpaceReserveBytes = 0;
    };

    struct Record {
        CheckpointKey key;
        std::uint64_t bytes = 0;
        std::string sha256;
        std::int64_t tokenCount = 0;
        Date createdAt;
        Date lastUsedAt;
        friend bool operator==(const Record&, const Record&) = default;
    };

    struct LookupResult {
        enum class Kind { hit, invalidated, corrupt, unreadable, miss };
        Kind kind = Kind::miss;
        std::filesystem::path stateFile;  // hit
        std::optional<Record> record;     // hit
        std::string reason;               // invalidated, corrupt, unreadable
        friend bool operator==(const LookupResult&, const LookupResult&) = default;
    };

    // Creates the folder (0700, missing parents too) and sweeps staging files and state files
    // without a manifest. Throws std::filesystem::filesystem_error when the folder cannot be made.
    explicit KVCheckpointStore(Configuration configuration);

    const Configuration& configuration() const { return configuration_; }
    // Guards the folder's contents; hold it around records() and remove().
    std::mutex& lock() { return lock_; }

    // A new, empty 0600 staging file in the folder for the engine to write a state into.
    std::filesystem::path stagingURL() const;
    bool canStore(std::int64_t bytes) const;
    // Moves the staged file into place under the key. Throws AssistantError::unavailable
    // ("The context checkpoint exceeds its size limit.") for an empty or oversized file and
    // filesystem errors otherwise; the staged file is gone afterwards in every case.
    Record save(const std::filesystem::path& staged, const CheckpointKey& key, std::int64_t tokenCount,
                Date date);
    LookupResult lookup(const CheckpointKey& key, Date now);

    // Every manifest as (stem, record or nothing when unreadable). Caller holds lock().
    std::vector<std::pair<std::string, std::optional<Record>>> records() const;
    // Deletes the stem's manifest and state file. Caller holds lock(). A name that is not a
    // checkpoint stem is ignored.
    void remove(const std::string& stem);
    static void discardStaging(const std::filesystem::path& file);

    // True for "conv-" + lower-case UUID and "prefix-" + 40 lower-case hex digits.
    static bool isCheckpointStem(std::string_view stem);
    // Manifest JSON text of a record (sorted keys, dates in milliseconds since 1970).
    static std::string manifestText(const Record& record);
    static std::optional<Record> decodeManifest(std::string_view text);

private:
    void writeManifest(const Record& record, const std::string& stem) const;
    void enforceLimits(const std::string& protectedStem);
    void removeStrays();

    Configuration configuration_;
    std::mutex lock_;
};

// The checkpoint folder of a catalog model below the host's data folder, or nothing when the
// id is not a safe folder name ([A-Za-z0-9._-]+, not "." or "..").
std::optional<std::filesystem::path> checkpointDirectory(std::string_view modelID);

// Whether a lookup's manifest key is one the requested key may reuse: same kind (and
// conversation), same identity, and for static-prefix keys the same content and tool hashes.
bool keyMatches(const CheckpointKey& stored, const CheckpointKey& requested);

}  // namespace moravel::llm
