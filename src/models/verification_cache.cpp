/*
 * Decides whether a file has an expected digest, hashing it only when its stat data differ from
 * those remembered. verifyModelFile stats the resolved path and compares the result with the entry
 * in memory; on a miss it hashes, stats again and hands the digest to storeAndSave, which rewrites
 * the whole JSON file. The JSON is read once, in the constructor; from then on the map under lock_
 * is what answers. The lock is free during hashing, so two threads that miss on the same file both
 * hash it.
 */
#include "models/verification_cache.h"

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/host_log.h"
#include "wire/host_file.h"
#include "platform/paths.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;

// Entries gather in a local map and leave only through the last return, so an exception halfway
// discards those already read.
std::map<std::string, VerificationCache::Entry> loadEntries(const fs::path& file) {
    std::map<std::string, VerificationCache::Entry> entries;
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto root = nlohmann::json::parse(text);
        if (!root.is_object()) return {};
        for (const auto& [path, value] : root.items()) {
            // One bad entry spoils the whole file: the cache starts empty.
            if (!value.is_object()) return {};
            const auto bytes = value.find("bytes");
            const auto modified = value.find("modified");
            const auto changed = value.find("changed");
            const auto inode = value.find("inode");
            const auto sha256 = value.find("sha256");
            if (bytes == value.end() || !bytes->is_number_integer()) return {};
            // A non-negative JSON number is parsed as unsigned, and get<std::int64_t> converts
            // without a range check: 9223372036854775808 would come out negative.
            if (bytes->is_number_unsigned() && bytes->get<std::uint64_t>() > INT64_MAX) return {};
            if (modified == value.end() || !modified->is_number()) return {};
            if (changed == value.end() || !changed->is_number()) return {};
            if (inode == value.end() || !inode->is_number_unsigned()) return {};
            if (sha256 == value.end() || !sha256->is_string()) return {};
            entries[path] = {bytes->get<std::int64_t>(), modified->get<double>(), changed->get<double>(),
                             inode->get<std::uint64_t>(), sha256->get<std::string>()};
        }
    } catch (const std::exception&) {
        return {};
    }
    return entries;
}

fs::path sharedCacheFile() {
    try {
        return platform::dataDirectory() / "verified.json";
    } catch (const std::exception&) {
        // The folder is made again at the first save; the path alone is enough here.
        return platform::xdgDataHome() / "MoravelHost" / "verified.json";
    }
}

// At today's times a double resolves about 0.24 microseconds, so nanoseconds are rounded. The same
// timespec still gives the same double, and the JSON text reads back to the same value, which lets
// sameFile compare with ==.
double seconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Everything but the digest.
bool sameFile(const VerificationCache::Entry& a, const VerificationCache::Entry& b) {
    return a.bytes == b.bytes && a.modified == b.modified && a.changed == b.changed && a.inode == b.inode;
}

// Follows symbolic links and tolerates missing components, so that different spellings of one file
// share a key. On an error it falls back to the absolute path, then to the path as given.
fs::path resolvedPath(const fs::path& file) {
    std::error_code error;
    fs::path absolute = fs::absolute(file, error);
    if (error) absolute = file;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

}  // namespace

VerificationCache& VerificationCache::shared() {
    static VerificationCache cache(sharedCacheFile());
    return cache;
}

// Members are initialised in declaration order, file_ before entries_; loadEntries must read
// file_, because the parameter has been moved from by then.
VerificationCache::VerificationCache(fs::path file, Hooks hooks)
    : file_(std::move(file)), hooks_(std::move(hooks)), entries_(loadEntries(file_)) {}

// Returns a copy, which the caller can walk while other threads store entries.
std::map<std::string, VerificationCache::Entry> VerificationCache::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

bool VerificationCache::verifyModelFile(const fs::path& file, const std::string& expectedSHA256,
                                        std::int64_t expectedBytes) {
    try {
        const fs::path resolved = resolvedPath(file);
        const auto look = [&]() -> std::optional<Entry> {
            struct stat info {};
            if (::stat(resolved.c_str(), &info) != 0) return std::nullopt;
            return Entry{static_cast<std::int64_t>(info.st_size), seconds(info.st_mtim), seconds(info.st_ctim),
                         static_cast<std::uint64_t>(info.st_ino), ""};
        };
        const auto found = look();
        // A size mismatch is refused before any reading, and nothing is cached for it.
        if (!found || found->bytes != expectedBytes) return false;
        const std::string key = resolved.string();

        std::optional<Entry> cached;
        {
            std::lock_guard guard(lock_);
            if (const auto it = entries_.find(key); it != entries_.end()) cached = it->second;
        }
        // A hit answers both ways: a file known to be wrong is refused without hashing. As the
        // entry holds the digest found, a new expected value needs no rehash either.
        if (cached && sameFile(*cached, *found)) {
            return cached->sha256 == expectedSHA256;
        }

        const std::string name = resolved.filename().string();
        const auto log = [this](std::string line) {
            if (hooks_.log) {
                hooks_.log(std::move(line));
            } else {
                app::hostLog(std::move(line));
            }
        };
        log("verifying " + name);
        std::string digest;
        try {
            digest =
                hooks_.sha256 ? hooks_.sha256(resolved) : wire::sha256HexOfFile(name, "", resolved).sha256;
        } catch (const std::exception&) {
            // Nothing is stored after a failed read, so the next call hashes again.
            return false;
        }
        // A file that changed while it was read has no digest worth keeping.
        const auto after = look();
        if (!after || !sameFile(*after, *found)) return false;
        Entry entry = *found;
        entry.sha256 = digest;
        // Stored before the digest is compared, so that a mismatch is remembered too.
        storeAndSave(key, std::move(entry));
        if (digest == expectedSHA256) return true;
        log(name + " does not match the catalog");
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// The lock is held through the write; otherwise a slower thread could put an older map over a
// newer file.
void VerificationCache::storeAndSave(const std::string& key, Entry entry) {
    std::lock_guard guard(lock_);
    entries_[key] = std::move(entry);
    try {
        platform::makePrivateDirectory(file_.parent_path());
    } catch (const std::exception&) {
        // The write below fails too, and verification goes on without memory.
    }
    try {
        nlohmann::json root = nlohmann::json::object();
        for (const auto& [path, e] : entries_) {
            root[path] = {
                {"bytes", e.bytes}, {"modified", e.modified}, {"changed", e.changed},
                {"inode", e.inode}, {"sha256", e.sha256}};
        }
        // A path that is not UTF-8 is written with U+FFFD; it only misses on the next launch.
        platform::writeFileAtomically(file_,
                                      root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        // The entry stays in memory; the file catches up at the next miss.
    }
}

}  // namespace moravel::models
