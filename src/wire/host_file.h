#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wire/host_protocol_error.h"
#include "wire/uuid.h"

namespace moravel::wire {

// The largest binary frame of file bytes (16 MiB).
inline constexpr std::int64_t hostFileFrameLimit = 16'777'216;
// The largest WebSocket message the host's listener accepts: a full frame plus 1 KiB.
inline constexpr std::size_t hostMessageSizeLimit = 16'778'240;

// The description of one file that travels as binary frames.
struct HostFileInfo {
    std::string name;  // the sender's name for it; never used unchanged as a path
    std::string mime;
    std::int64_t bytes = 0;
    std::string sha256;  // 64 lowercase hex characters

    friend bool operator==(const HostFileInfo&, const HostFileInfo&) = default;
};

// The payload of the "file" message that announces a result file of a media job.
struct HostFileHeader {
    UUID requestId;
    std::string name;
    std::string mime;
    std::int64_t bytes = 0;
    std::string sha256;

    HostFileInfo fileInfo() const { return {name, mime, bytes, sha256}; }
    static HostFileHeader forFile(const UUID& requestId, const HostFileInfo& file) {
        return {requestId, file.name, file.mime, file.bytes, file.sha256};
    }

    friend bool operator==(const HostFileHeader&, const HostFileHeader&) = default;
};

// Counts and hashes the bytes of one announced file as they arrive; holds no content (its
// owner stores each accepted chunk). Copyable: a copy carries the digest state so far.
class HostFileReceiver {
public:
    explicit HostFileReceiver(HostFileInfo file);
    ~HostFileReceiver();
    HostFileReceiver(const HostFileReceiver& other);
    HostFileReceiver& operator=(const HostFileReceiver& other);
    HostFileReceiver(HostFileReceiver&&) noexcept;
    HostFileReceiver& operator=(HostFileReceiver&&) noexcept;

    // Accepts the bytes of one binary frame, or throws HostProtocolError (chunkTooLarge,
    // fileOverflow) and stays unchanged. An empty chunk changes nothing.
    void append(std::span<const std::uint8_t> chunk);
    void append(std::string_view chunk);
    void append(const void* data, std::size_t size);

    // After the last chunk: returns when size and digest match the announcement, else
    // throws HostProtocolError (fileIncomplete before any digest is formed, then
    // fileDigestMismatch). Ends the digest state; call it once.
    void finish();

    const HostFileInfo& file() const { return file_; }
    std::int64_t received() const { return received_; }
    bool isComplete() const { return received_ == file_.bytes; }

private:
    struct Hasher;
    HostFileInfo file_;
    std::int64_t received_ = 0;
    std::unique_ptr<Hasher> hasher_;
};

// JSON form: an object of the four keys, all required.
void to_json(nlohmann::json& json, const HostFileInfo& file);
void from_json(const nlohmann::json& json, HostFileInfo& file);

// Two lowercase hex digits per byte, no separators.
std::string lowercaseHex(std::span<const std::uint8_t> bytes);
std::string lowercaseHex(std::string_view bytes);

// Reads the file at `location` in 1 MiB blocks and describes it: the given name and MIME
// type, its byte count and the lowercase hex of its SHA-256. Throws std::system_error with
// the file system's error when the file cannot be opened or read. Blocking: run it off the
// I/O threads for large files.
HostFileInfo sha256HexOfFile(std::string name, std::string mime,
                             const std::filesystem::path& location);

}  // namespace moravel::wire
