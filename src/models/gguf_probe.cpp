/*
 * Finds a GGUF file's architecture name by walking the metadata at its head. The path overload
 * reads the head into memory and hands it to the span overload, which checks the fixed header and
 * then goes entry by entry, skipping values until the wanted key appears. GGUFHeaderCursor does
 * the bounded reads and rewinds when a string or value cannot be passed, and utf8Repaired cleans
 * the text it returns. A damaged, cut-off or unusual file ends in nullopt.
 */
#include "models/gguf_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace moravel::models {
namespace {

constexpr std::size_t kHeadBytes = 4'194'304;
// Limits the entries examined, whatever count the header claims.
constexpr std::uint64_t kMaxEntries = 4096;
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;

// Bytes of one value of a fixed-size type, or 0 for strings, arrays and unknown types.
std::uint64_t fixedSize(std::uint32_t type) {
    // The cases are GGUF's value type ids. Strings and arrays reach the default because their size
    // is written in the data.
    switch (type) {
        case 0:
        case 1:
        case 7:
            return 1;
        case 2:
        case 3:
            return 2;
        case 4:
        case 5:
        case 6:
            return 4;
        case 10:
        case 11:
        case 12:
            return 8;
        default:
            return 0;
    }
}

void appendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// Closes the descriptor on every return path; copying is deleted because two owners would close it
// twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

}  // namespace

std::string utf8Repaired(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a first guess: one bad byte becomes three, so the text can outgrow the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // These narrower ranges refuse overlong forms after E0 and F0, surrogates after ED,
            // and values above U+10FFFF after F4.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            appendReplacement(out);
            ++i;
            continue;
        }
        // One U+FFFD per maximal ill-formed prefix, as Unicode recommends.
        std::size_t taken = 1;
        // For E2 82 41 the loop stops at 41 with two bytes taken: they become one U+FFFD, and 41
        // is then read afresh as "A".
        while (taken < length && i + taken < bytes.size()) {
            const std::uint8_t b = bytes[i + taken];
            const bool ok = taken == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++taken;
        }
        if (taken == length) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            appendReplacement(out);
        }
        i += taken;
    }
    return out;
}

// Comparing with what remains, instead of adding to the offset first, avoids overflow. The span is
// a view, valid only as long as the buffer behind the cursor.
std::optional<std::span<const std::uint8_t>> GGUFHeaderCursor::readBytes(std::int64_t count) {
    if (count < 0 || static_cast<std::uint64_t>(count) > remaining()) return std::nullopt;
    auto out = bytes_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(count));
    offset_ += count;
    return out;
}

std::optional<std::uint32_t> GGUFHeaderCursor::readUInt32() {
    const auto b = readBytes(4);
    if (!b) return std::nullopt;
    std::uint32_t v = 0;
    // The value is little-endian, so the last byte is folded in first: 03 00 00 00 gives 3.
    for (int i = 3; i >= 0; --i) v = (v << 8) | (*b)[i];
    return v;
}

std::optional<std::uint64_t> GGUFHeaderCursor::readUInt64() {
    const auto b = readBytes(8);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[i];
    return v;
}

std::optional<std::uint64_t> GGUFHeaderCursor::readStringLength() {
    const auto start = offset_;
    const auto length = readUInt64();
    // remaining() is taken after the eight length bytes, so it covers just the text that must
    // follow.
    if (!length || *length >= kMaxStringBytes || *length > remaining()) {
        offset_ = start;
        return std::nullopt;
    }
    return length;
}

std::optional<std::string> GGUFHeaderCursor::readString() {
    const auto start = offset_;
    const auto length = readStringLength();
    if (!length) return std::nullopt;
    const auto bytes = readBytes(static_cast<std::int64_t>(*length));
    if (!bytes) {
        offset_ = start;
        return std::nullopt;
    }
    return utf8Repaired(*bytes);
}

bool GGUFHeaderCursor::skip(std::uint64_t count) {
    if (count > remaining()) return false;
    offset_ += static_cast<std::int64_t>(count);
    return true;
}

bool GGUFHeaderCursor::skipValue(std::uint32_t type) {
    const auto start = offset_;
    // Nested arrays are walked with an explicit stack: a crafted head can nest them hundreds of
    // thousands deep within 4 MiB, far beyond what recursion on the thread's stack survives.
    struct Pending {
        // The element type of an open array and how many elements are still to be passed.
        std::uint32_t type;
        std::uint64_t count;
    };
    std::vector<Pending> stack;
    // Restores the position from before the whole value, even when the failure lies deep inside an
    // array.
    const auto fail = [&] {
        offset_ = start;
        return false;
    };
    // Moves past one value, or opens an array on the stack.
    const auto step = [&](std::uint32_t t) {
        if (const auto size = fixedSize(t)) return skip(size);
        if (t == kTypeString) {
            const auto length = readStringLength();
            return length && skip(*length);
        }
        if (t != kTypeArray) return false;
        const auto elementType = readUInt32();
        if (!elementType) return false;
        const auto count = readUInt64();
        if (!count || *count > kMaxArrayElements) return false;
        // An empty array passes whatever its element type, since there is nothing to size.
        if (*count == 0) return true;
        // At most 8 times 9,999,999, or 79,999,992 bytes, so the product cannot overflow.
        if (const auto size = fixedSize(*elementType)) return skip(size * *count);
        stack.push_back({*elementType, *count});
        return true;
    };

    if (!step(type)) return fail();
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.count == 0) {
            stack.pop_back();
            continue;
        }
        // Counted down before step, because step may push onto the vector and leave `top`
        // dangling. For two arrays of three 4-byte values, the outer count goes 2, 1, 0 and each
        // step passes a 12-byte inner header and 12 bytes of data.
        --top.count;
        if (!step(top.type)) return fail();
    }
    return true;
}

std::optional<std::string> ggufArchitecture(std::span<const std::uint8_t> head) {
    GGUFHeaderCursor cursor(head);
    const auto magic = cursor.readBytes(4);
    if (!magic || !std::equal(magic->begin(), magic->end(), "GGUF")) return std::nullopt;
    const auto version = cursor.readUInt32();
    // Version 1 wrote its counts and lengths in 32 bits, which the 64-bit reads below would
    // misread.
    if (!version || *version < 2) return std::nullopt;
    if (!cursor.readUInt64()) return std::nullopt;  // tensor count
    const auto count = cursor.readUInt64();
    if (!count || *count == 0) return std::nullopt;

    for (std::uint64_t budget = std::min(*count, kMaxEntries); budget > 0; --budget) {
        const auto key = cursor.readString();
        if (!key) return std::nullopt;
        const auto type = cursor.readUInt32();
        if (!type) return std::nullopt;
        if (*key == "general.architecture") {
            if (*type != kTypeString) return std::nullopt;
            return cursor.readString();
        }
        // The cursor must stand exactly behind this value for the next key to be read.
        if (!cursor.skipValue(*type)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> ggufArchitecture(const std::filesystem::path& file) {
    // Non-blocking so that a FIFO in the models folder cannot hang the probe.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileCloser closer(fd);

    std::size_t capacity = kHeadBytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        // A 1,000-byte file gets a 1,000-byte buffer; anything but a regular file keeps the full 4
        // MiB.
        capacity = std::min(capacity, static_cast<std::size_t>(info.st_size));
    }
    std::vector<std::uint8_t> head(capacity);
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so it repeats until the buffer is full or the
    // file ends.
    while (filled < head.size()) {
        const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) return std::nullopt;
    // Cuts off the unread zero bytes so that they are not parsed as metadata.
    head.resize(filled);
    return ggufArchitecture(std::span<const std::uint8_t>(head));
}

}  // namespace moravel::models
