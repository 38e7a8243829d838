#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace moravel::models {

// A bounded view of the bytes read from a GGUF file's head. Every read checks what remains
// and advances only on success; nothing is ever allocated from a length the file claims.
class GGUFHeaderCursor {
public:
    static constexpr std::uint64_t kMaxStringBytes = 1'048'576;  // refused at this length
    static constexpr std::uint64_t kMaxArrayElements = 9'999'999;

    explicit GGUFHeaderCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::span<const std::uint8_t>> readBytes(std::int64_t count);
    std::optional<std::uint32_t> readUInt32();
    std::optional<std::uint64_t> readUInt64();
    // UTF-8 text; invalid sequences become U+FFFD.
    std::optional<std::string> readString();
    bool skipValue(std::uint32_t type);

    std::int64_t offset() const { return offset_; }

private:
    std::optional<std::uint64_t> readStringLength();
    bool skip(std::uint64_t count);
    std::uint64_t remaining() const { return bytes_.size() - static_cast<std::uint64_t>(offset_); }

    std::span<const std::uint8_t> bytes_;
    std::int64_t offset_ = 0;
};

// The "general.architecture" value of a GGUF file, read from at most its first 4 MiB, or
// nothing for any problem. Never throws.
std::optional<std::string> ggufArchitecture(const std::filesystem::path& file);

// The same over bytes already in memory (the head of a file).
std::optional<std::string> ggufArchitecture(std::span<const std::uint8_t> head);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8Repaired(std::span<const std::uint8_t> bytes);

}  // namespace moravel::models
