// KV checkpoints of one model: state files moved into place after they were synced, and
// manifests written atomically, so that a half-written state is never taken for a good one.
#include "llm/kv_checkpoint_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "assistant/assistant_error.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace moravel::llm {

namespace fs = std::filesystem;

namespace {

// 4 MiB per read keeps memory use constant however large the state file is.
constexpr std::size_t hashBlockBytes = 4'194'304;

struct Measured {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Takes errno as it stands, so it must directly follow the failed call, before anything else can
// overwrite it.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Byte count and SHA-256 of a file, read in fixed blocks; with `sync` the file is flushed to
// disk before it is trusted.
Measured measureFile(const fs::path& file, bool sync) {
    // With O_NOFOLLOW the open fails if the last path component is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno("open", file);
    // Closes the descriptor on every way out, including the throws below.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    if (sync && ::fsync(fd) != 0) throwErrno("fsync", file);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("measureFile: the digest failed");
    Measured out;
    std::vector<std::uint8_t> block(hashBlockBytes);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            // A signal can interrupt a read before any data arrives. Repeating it loses nothing,
            // as the file offset has not moved.
            if (errno == EINTR) continue;
            throwErrno("read", file);
        }
        if (n == 0) break;
        EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(n));
        out.bytes += static_cast<std::uint64_t>(n);
    }
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), raw, &length);
    static constexpr char hex[] = "0123456789abcdef";
    // Writes the high four bits first, so byte 0xAF becomes "af". The 32 digest bytes give 64
    // lower-case digits, the form later compared as plain text.
    for (unsigned int i = 0; i < length; ++i) {
        out.sha256.push_back(hex[raw[i] >> 4]);
        out.sha256.push_back(hex[raw[i] & 15]);
    }
    return out;
}

// A rename is an entry in the directory, so syncing the file alone does not make it durable. This
// is best effort: a failure is not reported.
void syncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

double millisecondsOf(KVCheckpointStore::Date date) {
    return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

// Rounds instead of truncating, because the double may lie just below the intended microsecond and
// would then lose one.
KVCheckpointStore::Date dateOf(double milliseconds) {
    // Microseconds survive the trip through a double of milliseconds; finer digits do not.
    return KVCheckpointStore::Date(std::chrono::round<std::chrono::microseconds>(
        std::chrono::duration<double, std::milli>(milliseconds)));
}

// Collects the paths before anything is done with them, so callers can delete files without
// disturbing a live iterator. An error ends the walk and returns what was found so far, which is
// nothing for a missing directory.
std::vector<fs::path> listing(const fs::path& directory) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        out.push_back(it->path());
    return out;
}

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// True for empty text as well, so the caller checks the length itself.
bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Kind and identity must agree in every case. The content and tool hashes count only for a static
// prefix; for other kinds a difference in them still matches.
bool keyMatches(const CheckpointKey& stored, const CheckpointKey& requested) {
    if (!(stored.kind == requested.kind) || !(stored.identity == requested.identity)) return false;
    if (!stored.kind.isStaticPrefix()) return true;
    return stored.contentHash == requested.contentHash && stored.toolHash == requested.toolHash;
}

std::optional<fs::path> checkpointDirectory(std::string_view modelID) {
    // The two dot names consist of permitted characters and would pass the check below, but they
    // name existing directories. An empty ID would yield the parent directory itself.
    if (modelID.empty() || modelID == "." || modelID == "..") return std::nullopt;
    const bool safe = std::all_of(modelID.begin(), modelID.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
    if (!safe) return std::nullopt;
    return platform::dataDirectory() / "KVCheckpoints" / std::string(modelID);
}

// Accepts just two forms, "conv-" with a lower-case UUID and "prefix-" with 40 lower-case hex
// digits. remove() relies on this, so files with other stems in the directory are left alone by
// it.
bool KVCheckpointStore::isCheckpointStem(std::string_view stem) {
    if (stem.starts_with("conv-")) {
        const std::string_view id = stem.substr(5);
        const auto uuid = platform::UUID::parse(id);
        if (!uuid) return false;
        // Writing the parsed UUID back and comparing demands the one canonical spelling, so an ID
        // with upper-case letters is refused even if the parser takes it.
        std::string lower = uuid->uuidString();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return lower == id;
    }
    if (stem.starts_with("prefix-")) {
        const std::string_view digits = stem.substr(7);
        return digits.size() == 40 && isLowerHex(digits);
    }
    return false;
}

// The private helpers do not lock. The constructor, save and lookup take the lock and hold it
// while they call them, so a helper that locked again would block itself.
KVCheckpointStore::KVCheckpointStore(Configuration configuration) : configuration_(std::move(configuration)) {
    platform::makePrivateDirectory(configuration_.directory);
    std::lock_guard guard(lock_);
    removeStrays();
}

// The staging file lies in the checkpoint directory so that save() can rename it within one file
// system. O_EXCL refuses an existing file, and mode 0600 limits access to the owner. A file left
// behind by a crash is removed by the next constructor run.
fs::path KVCheckpointStore::stagingURL() const {
    const fs::path file =
        configuration_.directory / ("staging-" + platform::UUID::random().uuidString() + ".tmp");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return file;
}

// Answers for this moment only and reserves nothing. Entries already stored are not counted
// against the quota, since save() evicts older ones afterwards.
bool KVCheckpointStore::canStore(std::int64_t bytes) const {
    if (bytes <= 0) return false;
    const auto size = static_cast<std::uint64_t>(bytes);
    if (size > configuration_.maximumEntryBytes || size > configuration_.quotaBytes) return false;
    struct statvfs volume {};
    if (::statvfs(configuration_.directory.c_str(), &volume) != 0) return false;
    const auto capacity =
        static_cast<long double>(volume.f_bavail) * static_cast<long double>(volume.f_frsize);
    // Floating point lets the difference go negative where unsigned arithmetic would wrap. With
    // 5000 bytes available and a reserve of 1000, 4000 bytes fit and 4001 do not.
    return capacity - static_cast<long double>(bytes) >=
           static_cast<long double>(configuration_.freeSpaceReserveBytes);
}

void KVCheckpointStore::discardStaging(const fs::path& file) {
    removeQuietly(file);
}

std::string KVCheckpointStore::manifestText(const Record& record) {
    nlohmann::json json;  // std::map-backed: keys come out sorted, nested objects too
    json["bytes"] = record.bytes;
    json["createdAt"] = millisecondsOf(record.createdAt);
    json["key"] = record.key;
    json["lastUsedAt"] = millisecondsOf(record.lastUsedAt);
    json["sha256"] = record.sha256;
    json["tokenCount"] = record.tokenCount;
    return json.dump();
}

// Gives nothing for broken JSON, a missing key or a wrong type, as the exceptions from parse, at
// and get all end in the handler below.
std::optional<KVCheckpointStore::Record> KVCheckpointStore::decodeManifest(std::string_view text) {
    try {
        const auto json = nlohmann::json::parse(text);
        const auto& bytes = json.at("bytes");
        const auto& tokens = json.at("tokenCount");
        const auto& created = json.at("createdAt");
        const auto& used = json.at("lastUsedAt");
        // The explicit type checks are needed because nlohmann converts between number types
        // silently: a negative or fractional byte count would otherwise turn into some unsigned
        // value.
        if (!bytes.is_number_unsigned() || !tokens.is_number_integer() || !created.is_number() ||
            !used.is_number() || !json.at("sha256").is_string())
            return std::nullopt;
        Record record;
        record.key = json.at("key").get<CheckpointKey>();
        record.bytes = bytes.get<std::uint64_t>();
        record.sha256 = json.at("sha256").get<std::string>();
        record.tokenCount = tokens.get<std::int64_t>();
        record.createdAt = dateOf(created.get<double>());
        record.lastUsedAt = dateOf(used.get<double>());
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void KVCheckpointStore::writeManifest(const Record& record, const std::string& stem) const {
    platform::writeFileAtomically(configuration_.directory / (stem + ".json"), manifestText(record));
}

// Takes over the staged file whatever the outcome. The order of steps is what makes a crash
// harmless: sync the data, drop the old manifest, move the state, write the new manifest.
KVCheckpointStore::Record KVCheckpointStore::save(const fs::path& staged, const CheckpointKey& key,
                                                  std::int64_t tokenCount, Date date) {
    std::lock_guard guard(lock_);
    // Removes the staged file on every exit. After a successful rename that path no longer exists
    // and the removal does nothing.
    struct Cleanup {
        const fs::path& file;
        ~Cleanup() { removeQuietly(file); }
    } cleanup{staged};

    const Measured measured = measureFile(staged, true);
    if (measured.bytes == 0 || measured.bytes > configuration_.maximumEntryBytes)
        throw assistant::AssistantError::unavailable("The context checkpoint exceeds its size limit.");
    const std::string stem = key.fileStem();
    if (!isCheckpointStem(stem)) throw std::invalid_argument("KVCheckpointStore::save: not a checkpoint key");
    Record record{key, measured.bytes, measured.sha256, tokenCount, date, date};

    // The old manifest must go before its state is replaced, or a crash in between would pair it
    // with the new data. A state without a manifest is cleared by removeStrays.
    removeQuietly(configuration_.directory / (stem + ".json"));
    const fs::path state = configuration_.directory / (stem + ".kvstate");
    if (::rename(staged.c_str(), state.c_str()) != 0) throwErrno("rename", state);
    syncDirectory(configuration_.directory);
    // Written last, because the manifest is what makes the state count as a checkpoint.
    writeManifest(record, stem);
    enforceLimits(stem);
    return record;
}

// Runs the cheap checks first and hashes the whole state only once the manifest, key and size
// agree. Corrupt or outdated entries are deleted on the spot, while files that merely could not be
// read are kept for a later attempt.
KVCheckpointStore::LookupResult KVCheckpointStore::lookup(const CheckpointKey& key, Date now) {
    using Kind = LookupResult::Kind;
    std::lock_guard guard(lock_);
    const std::string stem = key.fileStem();
    if (!isCheckpointStem(stem)) return {};
    const fs::path manifest = configuration_.directory / (stem + ".json");
    const fs::path state = configuration_.directory / (stem + ".kvstate");

    struct stat info {};
    if (::lstat(manifest.c_str(), &info) != 0) return {};
    std::string text;
    {
        std::ifstream in(manifest, std::ios::binary);
        if (!in) return {Kind::unreadable, {}, {}, std::error_code(errno, std::generic_category()).message()};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {Kind::unreadable, {}, {}, "The checkpoint manifest could not be read."};
    }
    auto record = decodeManifest(text);
    if (!record) {
        remove(stem);
        return {Kind::corrupt, {}, {}, "Checkpoint manifest is unreadable."};
    }
    // The file name alone does not prove a match, so the full key stored in the manifest is
    // compared.
    if (!keyMatches(record->key, key)) {
        remove(stem);
        return {Kind::invalidated, {}, {}, "Model, engine, profile, template or tools changed."};
    }
    // lstat does not follow links, so a symbolic link in place of the state fails the regular-file
    // test.
    if (::lstat(state.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        remove(stem);
        return {Kind::corrupt, {}, {}, "Checkpoint state file is missing."};
    }
    if (static_cast<std::uint64_t>(info.st_size) != record->bytes) {
        remove(stem);
        return {Kind::corrupt, {}, {}, "Checkpoint size does not match its manifest."};
    }
    Measured measured;
    // No sync is needed here, as save() flushed the data before the manifest was written.
    try {
        measured = measureFile(state, false);
    } catch (const fs::filesystem_error& error) {
        return {Kind::unreadable, {}, {}, error.code().message()};
    }
    if (measured.sha256 != record->sha256) {
        remove(stem);
        return {Kind::corrupt, {}, {}, "Checkpoint checksum mismatch."};
    }
    // Each hit rewrites the manifest with the new time, which is what makes the eviction order
    // least recently used.
    record->lastUsedAt = now;
    try {
        writeManifest(*record, stem);
    } catch (const std::exception&) {
        // The hit stands; only its place in the eviction order stays old.
    }
    return {Kind::hit, state, std::move(record), {}};
}

// A manifest that cannot be opened or decoded still yields an entry, with an empty record, so that
// enforceLimits can find and remove it.
std::vector<std::pair<std::string, std::optional<KVCheckpointStore::Record>>> KVCheckpointStore::records()
    const {
    std::vector<std::pair<std::string, std::optional<Record>>> out;
    for (const fs::path& file : listing(configuration_.directory)) {
        if (file.extension() != ".json") continue;
        std::optional<Record> record;
        std::ifstream in(file, std::ios::binary);
        if (in)
            record = decodeManifest(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        out.emplace_back(file.stem().string(), std::move(record));
    }
    return out;
}

void KVCheckpointStore::remove(const std::string& stem) {
    if (!isCheckpointStem(stem)) return;
    // The manifest goes first, so an interruption leaves a state without a manifest and not the
    // reverse.
    removeQuietly(configuration_.directory / (stem + ".json"));
    removeQuietly(configuration_.directory / (stem + ".kvstate"));
}

// Evicts the least recently used entries until both the byte quota and the entry count hold. With
// a quota of 10 and sizes 4, 5 and a protected 6, the total of 15 falls to 11 and then to 6,
// leaving only the protected one.
void KVCheckpointStore::enforceLimits(const std::string& protectedStem) {
    auto entries = records();
    for (const auto& [stem, record] : entries)
        if (!record) remove(stem);
    std::erase_if(entries, [](const auto& entry) { return !entry.second; });
    // Entries with equal times keep the order in which the directory listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second->lastUsedAt < b.second->lastUsedAt;
    });
    std::uint64_t total = 0;
    for (const auto& entry : entries) total += entry.second->bytes;
    auto count = static_cast<std::int64_t>(entries.size());
    for (const auto& [stem, record] : entries) {
        // The entry just saved is skipped even when the limits are still exceeded, so save() does
        // not delete its own result.
        if (stem == protectedStem) continue;
        if (total <= configuration_.quotaBytes && count <= configuration_.maximumEntries) break;
        remove(stem);
        total -= record->bytes;
        --count;
    }
}

// Clears what an interrupted save can leave behind: staging files, and states whose manifest was
// never written. A manifest without a state stays, and lookup removes it when its key is asked
// for.
void KVCheckpointStore::removeStrays() {
    const auto files = listing(configuration_.directory);
    std::vector<std::string> manifests;
    for (const fs::path& file : files)
        if (file.extension() == ".json") manifests.push_back(file.stem().string());
    for (const fs::path& file : files) {
        const auto extension = file.extension();
        if (extension == ".tmp" ||
            (extension == ".kvstate" &&
             std::find(manifests.begin(), manifests.end(), file.stem().string()) == manifests.end()))
            removeQuietly(file);
    }
}

}  // namespace moravel::llm
