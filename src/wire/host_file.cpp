/*
 * Describes files by size and SHA-256 and checks arriving bytes against such a description.
 * sha256HexOfFile reads a file from disk and builds the description; a HostFileReceiver takes one,
 * feeds accepted chunks to an OpenSSL digest and compares the result in finish. Both paths share
 * newSha256 to start a digest and finalHex to end it as text. Chunks must come in file order,
 * because count and digest run on from one append to the next.
 */
#include "wire/host_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace moravel::wire {

namespace {

constexpr std::size_t diskBlockSize = 1'048'576;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

DigestContext newSha256(const char* operation) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error(std::string(operation) + ": SHA-256 could not be started");
    return context;
}

// The buffer fits the largest digest OpenSSL makes; `length` reports what was written, 32 bytes
// for SHA-256, which gives 64 characters.
std::string finalHex(EVP_MD_CTX* context, const char* operation) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1)
        throw std::runtime_error(std::string(operation) + ": SHA-256 could not be completed");
    return lowercaseHex(std::span<const std::uint8_t>(digest.data(), length));
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Closes on every path; an error on closing a file that was only read is of no interest.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct HostFileReceiver::Hasher {
    DigestContext context;
    // A finalised OpenSSL context takes no more updates, so append and finish test this flag
    // first.
    bool finished = false;
};

HostFileReceiver::HostFileReceiver(HostFileInfo file)
    : file_(std::move(file)), hasher_(new Hasher{newSha256("HostFileReceiver"), false}) {}

HostFileReceiver::~HostFileReceiver() = default;
HostFileReceiver::HostFileReceiver(HostFileReceiver&&) noexcept = default;
HostFileReceiver& HostFileReceiver::operator=(HostFileReceiver&&) noexcept = default;

HostFileReceiver::HostFileReceiver(const HostFileReceiver& other)
    : file_(other.file_), received_(other.received_) {
    // A moved-from receiver has no hasher, and a copy of it has none either; append and finish
    // test for that.
    if (!other.hasher_) return;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_MD_CTX_copy_ex(context.get(), other.hasher_->context.get()) != 1)
        throw std::runtime_error("HostFileReceiver: the digest state could not be copied");
    hasher_.reset(new Hasher{std::move(context), other.hasher_->finished});
}

HostFileReceiver& HostFileReceiver::operator=(const HostFileReceiver& other) {
    // The copy is complete before the move assignment touches this object, so a failed digest copy
    // leaves the target as it was.
    if (this != &other) *this = HostFileReceiver(other);
    return *this;
}

void HostFileReceiver::append(std::span<const std::uint8_t> chunk) { append(chunk.data(), chunk.size()); }

void HostFileReceiver::append(std::string_view chunk) { append(chunk.data(), chunk.size()); }

void HostFileReceiver::append(const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(hostFileFrameLimit))
        throw HostProtocolError::chunkTooLarge(
            size > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size));
    const auto n = static_cast<std::int64_t>(size);
    // Written as a subtraction so that no sum can overflow.
    if (n > file_.bytes - received_) throw HostProtocolError::fileOverflow(file_.bytes);
    // With 100 bytes announced and 90 received, a chunk of 10 gets this far and one of 11 has
    // already thrown. An empty chunk returns before the digest state is looked at, so it passes
    // even after finish.
    if (n == 0) return;
    if (!hasher_ || hasher_->finished) throw std::logic_error("HostFileReceiver::append: after finish");
    if (EVP_DigestUpdate(hasher_->context.get(), data, size) != 1)
        throw std::runtime_error("HostFileReceiver::append: SHA-256 update failed");
    // Counted after the digest has taken the bytes, so a failed update does not raise the count.
    received_ += n;
}

void HostFileReceiver::finish() {
    if (received_ != file_.bytes) throw HostProtocolError::fileIncomplete(file_.bytes, received_);
    if (!hasher_ || hasher_->finished) throw std::logic_error("HostFileReceiver::finish: called twice");
    // Set before the digest is finalised, so a mismatch also uses up the receiver and a second
    // call throws logic_error.
    hasher_->finished = true;
    const std::string digest = finalHex(hasher_->context.get(), "HostFileReceiver::finish");
    const std::string& announced = file_.sha256;
    bool same = announced.size() == digest.size();
    // The announced side alone is lowered, since finalHex already yields lowercase. Unequal
    // lengths skip the loop, which keeps the index inside both strings.
    for (std::size_t i = 0; same && i < digest.size(); ++i) same = asciiLower(announced[i]) == digest[i];
    if (!same) throw HostProtocolError::fileDigestMismatch();
}

std::string lowercaseHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: byte 0xA7 gives 'a' from 0xA7 >> 4 = 10, then '7'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string lowercaseHex(std::string_view bytes) {
    return lowercaseHex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

HostFileInfo sha256HexOfFile(std::string name, std::string mime, const std::filesystem::path& location) {
    FileDescriptor file;
    file.fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + location.string());
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    DigestContext context = newSha256("sha256HexOfFile");
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(diskBlockSize);
    std::int64_t count = 0;
    for (;;) {
        const ssize_t got = ::read(file.fd, block.get(), diskBlockSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + location.string());
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), block.get(), static_cast<std::size_t>(got)) != 1)
            throw std::runtime_error("sha256HexOfFile: SHA-256 update failed");
        count += got;
    }
    // The size is the sum of what was read, not a figure asked of the file system, so size and
    // digest describe the same bytes.
    return HostFileInfo{std::move(name), std::move(mime), count, finalHex(context.get(), "sha256HexOfFile")};
}

}  // namespace moravel::wire
