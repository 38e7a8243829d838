/*
 * Tests the receiving side of a chunked file transfer and the helper that describes a file on
 * disk. Most receiver cases derive the announcement from the content, append chunks, then check
 * finish() or the exact error, numbers included. Expected digests come from a single OpenSSL call
 * over the whole content, so they cannot depend on how the tested code splits the bytes.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "wire/host_file.h"
#include "support/temp_dir.h"

namespace moravel::wire {
namespace {

std::string sha256Hex(std::string_view content) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    return lowercaseHex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Written out rather than computed, so sha256Hex, and lowercaseHex under it, are checked against a
// value neither produced.
const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Size and digest are true of the content, so a receiver should fail only where a test then
// departs from it.
HostFileInfo announce(const std::string& content) { return {"a.bin", "application/octet-stream", static_cast<std::int64_t>(content.size()), sha256Hex(content)}; }

// ADD_FAILURE marks the test as failed but does not leave the function, so some error must still
// be returned. Exceptions of other types pass through to the test.
template <typename F>
HostProtocolError protocolErrorOf(F&& f) {
    try {
        f();
    } catch (const HostProtocolError& e) {
        return e;
    }
    ADD_FAILURE() << "no HostProtocolError";
    return HostProtocolError::fileDigestMismatch();
}

TEST(LowercaseHex, KeepsLeadingZerosAndUsesLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(lowercaseHex(std::span<const std::uint8_t>(bytes)), "00ab0f");
    EXPECT_EQ(lowercaseHex(std::string_view()), "");
    EXPECT_EQ(sha256Hex(""), emptySha256);
}

TEST(HostFileReceiver, FrameLimitIsSixteenMebibytes) {
    const std::string full(16'777'216, 'x');
    const std::string content = full + "y";
    HostFileReceiver receiver(announce(content));

    // Exactly the announced size, so the file has room for it and only the chunk limit (16 * 1024
    // * 1024 = 16'777'216) can refuse it.
    const std::string tooLarge(16'777'217, 'x');
    EXPECT_EQ(protocolErrorOf([&] { receiver.append(tooLarge); }), HostProtocolError::chunkTooLarge(16'777'217));
    EXPECT_EQ(receiver.received(), 0);

    // The refused bytes must not have reached the digest either, or finish() below would throw.
    receiver.append(full);
    receiver.append(std::string_view("y"));
    EXPECT_TRUE(receiver.isComplete());
    EXPECT_NO_THROW(receiver.finish());
}

TEST(HostFileReceiver, CountsChunksAgainstTheAnnouncedSize) {
    const std::string content = "0123456789";
    {
        HostFileReceiver receiver(announce(content));
        receiver.append(content.substr(0, 6));
        receiver.append(content.substr(6, 4));
        EXPECT_EQ(receiver.received(), 10);
        EXPECT_NO_THROW(receiver.finish());
    }
    {
        // Five bytes where four remain: the end of this file and the start of the next.
        HostFileReceiver receiver(announce(content));
        receiver.append(content.substr(0, 6));
        // 6 + 5 = 11 exceeds 10. The chunk is refused whole, not cut to the four bytes that fit.
        EXPECT_EQ(protocolErrorOf([&] { receiver.append(std::string("67890")); }),
                  HostProtocolError::fileOverflow(10));
        EXPECT_EQ(receiver.received(), 6);
        // Unchanged: the right remainder still completes it.
        receiver.append(content.substr(6, 4));
        EXPECT_NO_THROW(receiver.finish());
    }
    {
        HostFileReceiver receiver(announce(content));
        receiver.append(content.substr(0, 6));
        EXPECT_EQ(protocolErrorOf([&] { receiver.finish(); }), HostProtocolError::fileIncomplete(10, 6));
    }
}

TEST(HostFileReceiver, ChecksTheDigestInEitherCase) {
    const std::string content = "hello, phone";
    HostFileInfo upper = announce(content);
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HostFileReceiver accepted(upper);
    accepted.append(content);
    EXPECT_NO_THROW(accepted.finish());

    HostFileReceiver altered(announce(content));
    // Same length as announced, so the size check passes and only the digest can tell.
    altered.append(std::string("hello, phonE"));
    EXPECT_EQ(protocolErrorOf([&] { altered.finish(); }), HostProtocolError::fileDigestMismatch());

    HostFileInfo truncatedDigest = announce(content);
    // 63 characters: a matching prefix must not pass.
    truncatedDigest.sha256.pop_back();
    HostFileReceiver shortDigest(truncatedDigest);
    shortDigest.append(content);
    EXPECT_EQ(protocolErrorOf([&] { shortDigest.finish(); }), HostProtocolError::fileDigestMismatch());
}

TEST(HostFileReceiver, EmptyFilesAndEmptyChunks) {
    HostFileReceiver empty(HostFileInfo{"e", "text/plain", 0, emptySha256});
    EXPECT_TRUE(empty.isComplete());
    empty.append(std::string_view());
    EXPECT_NO_THROW(empty.finish());

    HostFileReceiver wrongDigest(HostFileInfo{"e", "text/plain", 0, sha256Hex("x")});
    EXPECT_EQ(protocolErrorOf([&] { wrongDigest.finish(); }), HostProtocolError::fileDigestMismatch());

    HostFileReceiver receiver(announce("abc"));
    receiver.append(std::string_view());
    EXPECT_EQ(receiver.received(), 0);
}

// If the two shared digest state, it would hash "abcdefdef" and finish() would throw.
TEST(HostFileReceiver, ACopyCarriesTheDigestSoFar) {
    const std::string content = "abcdef";
    HostFileReceiver original(announce(content));
    original.append(content.substr(0, 3));
    HostFileReceiver copy = original;
    original.append(content.substr(3));
    copy.append(content.substr(3));
    EXPECT_NO_THROW(original.finish());
    EXPECT_NO_THROW(copy.finish());
}

TEST(Sha256HexOfFile, DescribesFilesOfAnySizeInBlocks) {
    testing::TempDir dir;
    struct Case {
        std::size_t size;
    } cases[] = {{0}, {1}, {1'048'576}, {1'048'577}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        // Without i / 251 the bytes would repeat every 256, and blocks hashed in the wrong order
        // could go unnoticed.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        const auto path = dir / ("f" + std::to_string(c.size));
        // The temporary stream closes at the end of this statement, so the file is fully written
        // before it is read.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

        const HostFileInfo info = sha256HexOfFile("name.png", "image/png", path);
        EXPECT_EQ(info, (HostFileInfo{"name.png", "image/png", static_cast<std::int64_t>(c.size), sha256Hex(content)}));
    }
}

TEST(Sha256HexOfFile, PassesTheFileSystemErrorOn) {
    testing::TempDir dir;
    try {
        sha256HexOfFile("", "", dir / "missing");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // Above, the open fails; here the open succeeds and the read fails. Both paths must keep
    // errno's value.
    try {
        sha256HexOfFile("", "", dir.path());  // opens, but cannot be read
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}

}  // namespace
}  // namespace moravel::wire
