/*
 * Checks when a digest cache for model files hashes a file, when it answers from a stored record,
 * and what it saves to its JSON file. The Harness hands the cache two callbacks, one collecting
 * log lines and one counting hashes, so a remembered answer shows as a counter that stays put.
 * Records are keyed by canonical path and have to survive a second cache built on the same file,
 * which stands in for a new process. Tests that need a hash to fail or a file to change halfway
 * pass callbacks of their own.
 */
#include "models/verification_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "wire/host_file.h"
#include "support/temp_dir.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;

// The digest expected of a file holding the five bytes "hello". The tests use "hellO" as its
// counterpart: the size is the same, so only the contents can tell the two apart.
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns. Writing to an existing path truncates it in place and keeps its inode.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cache over a file of its own, recording log lines and hashes.
struct Harness {
    moravel::testing::TempDir dir{"verify"};
    std::vector<std::string> log;
    int hashes = 0;

    // Nothing in the harness creates the `state` directory, so the first save has to create it
    // along with the file.
    fs::path cacheFile() const { return dir / "state" / "verified.json"; }

    // The callbacks capture `this`, so the harness must outlive the cache and stay where it is.
    // Two caches made from one harness add to the same log and the same count.
    VerificationCache make() {
        return VerificationCache(cacheFile(), {[this](std::string line) { log.push_back(std::move(line)); },
                                               [this](const fs::path& file) {
                                                   // Counted before the digest is computed, so an
                                                   // attempt that throws would count too.
                                                   ++hashes;
                                                   return wire::sha256HexOfFile("", "", file).sha256;
                                               }});
    }
};

TEST(VerificationCache, GoodFileIsHashedOnceAndRemembered) {
    Harness h;
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    auto cache = h.make();
    EXPECT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    // Only the file name is logged, not the path.
    EXPECT_EQ(h.log, (std::vector<std::string>{"verifying m.gguf"}));
    EXPECT_EQ(h.hashes, 1);
    EXPECT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.log.size(), 1u);
    EXPECT_EQ(h.hashes, 1);

    const auto saved = nlohmann::json::parse(readText(h.cacheFile()));
    ASSERT_EQ(saved.size(), 1u);
    // Records are keyed by canonical path, so the lookup must resolve the path the same way; the
    // temporary directory may itself lie behind a link.
    const auto& entry = saved[fs::canonical(model).string()];
    EXPECT_EQ(entry["bytes"], 5);
    EXPECT_EQ(entry["sha256"], kHelloDigest);
    EXPECT_TRUE(entry["modified"].is_number_float());
    struct stat info {};
    ASSERT_EQ(::stat(model.c_str(), &info), 0);
    EXPECT_EQ(entry["inode"].get<std::uint64_t>(), info.st_ino);
    EXPECT_EQ(::stat(h.cacheFile().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // A new process sees the entry through the file.
    h.log.clear();
    auto reloaded = h.make();
    EXPECT_TRUE(reloaded.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(h.hashes, 1);
}

TEST(VerificationCache, WrongSizeIsRefusedWithoutHashing) {
    Harness h;
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    auto cache = h.make();
    // The file has 5 bytes, so 6 and 4 miss it on either side. A missing file gets the same plain
    // false rather than an exception.
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 6));
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 4));
    EXPECT_FALSE(cache.verifyModelFile(h.dir / "missing.gguf", kHelloDigest, 5));
    EXPECT_EQ(h.hashes, 0);
    EXPECT_TRUE(h.log.empty());
    // A refusal on size leaves no record behind, so not even the cache file comes into being.
    EXPECT_FALSE(fs::exists(h.cacheFile()));
}

TEST(VerificationCache, WrongContentsAreLoggedAndRemembered) {
    Harness h;
    const auto model = h.dir / "m.gguf";
    writeText(model, "hellO");
    auto cache = h.make();
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.log, (std::vector<std::string>{"verifying m.gguf", "m.gguf does not match the catalog"}));
    // The stored record answers this call. A mismatch is remembered like a match, so a bad file is
    // neither hashed nor reported twice.
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.log.size(), 2u);
    EXPECT_EQ(h.hashes, 1);
    // The record keeps the digest the file really has, not the expected one or a bare verdict.
    EXPECT_NE(cache.entries().begin()->second.sha256, kHelloDigest);
}

TEST(VerificationCache, TouchedFileIsHashedAgain) {
    Harness h;
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    auto cache = h.make();
    ASSERT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    const auto before = fs::last_write_time(model);
    // The contents are unchanged, so the answer stays true, but the new time makes the record
    // stale and costs a second hash.
    fs::last_write_time(model, before + std::chrono::seconds(3));
    EXPECT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.hashes, 2);

    // Same size, new contents, new inode: a replaced file.
    writeText(h.dir / "other", "hellO");
    // The rename puts another inode under the same path, so the record kept for that path no
    // longer fits.
    fs::rename(h.dir / "other", model);
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.hashes, 3);

    // One byte mended in place, same size and inode, the modification time set back: only the
    // status-change time tells. A clock tick passes first, so the change gets a later one.
    const auto replacedAt = fs::last_write_time(model);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::fstream f(model, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 4 is the last of the five bytes, which turns "hellO" back into "hello". Opening
        // for both reading and writing does not truncate, so size and inode stay.
        f.seekp(4);
        f.put('o');
    }
    fs::last_write_time(model, replacedAt);
    // The old record holds the digest of "hellO" and would give false; true shows that the file
    // was read again.
    EXPECT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_EQ(h.hashes, 4);
    // A new process reading the saved records sees the same.
    EXPECT_TRUE(h.make().verifyModelFile(model, kHelloDigest, 5));
    // The times must come back from JSON equal to those of the file, or this reload would hash a
    // fifth time.
    EXPECT_EQ(h.hashes, 4);
}

TEST(VerificationCache, FileChangedWhileHashedIsNotRemembered) {
    Harness h;
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    auto cache = VerificationCache(h.cacheFile(), {[](std::string) {},
                                                   [&](const fs::path& file) {
                                                       ++h.hashes;
                                                       const auto digest = wire::sha256HexOfFile("", "", file).sha256;
                                                       // The digest is already taken from "hello" when the
                                                       // file changes, so it matches the expected one. The
                                                       // pause gives the write a later time stamp than the
                                                       // state seen before hashing.
                                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                       writeText(model, "hellO");
                                                       return digest;
                                                   }});
    // Although the returned digest is the right one, it no longer describes the file on disk, so
    // the answer is false and no record is kept.
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 5));
    EXPECT_TRUE(cache.entries().empty());
}

TEST(VerificationCache, SymbolicLinkIsKeyedByItsTarget) {
    Harness h;
    fs::create_directory(h.dir / "real");
    const auto target = h.dir / "real" / "m.gguf";
    writeText(target, "hello");
    fs::create_symlink(target, h.dir / "link.gguf");
    auto cache = h.make();
    EXPECT_TRUE(cache.verifyModelFile(h.dir / "link.gguf", kHelloDigest, 5));
    // The log names the target, m.gguf, not the link.gguf that was asked for.
    EXPECT_EQ(h.log, (std::vector<std::string>{"verifying m.gguf"}));
    const auto entries = cache.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, fs::canonical(target).string());
    // Asking by the real path finds the record made through the link, so the count stays at one.
    EXPECT_TRUE(cache.verifyModelFile(target, kHelloDigest, 5));
    EXPECT_EQ(h.hashes, 1);
}

TEST(VerificationCache, DamagedCacheFileIsIgnoredWhole) {
    Harness h;
    fs::create_directories(h.cacheFile().parent_path());
    const std::string good =
        R"({"bytes": 5, "modified": 1.5, "changed": 1.5, "inode": 7, "sha256": ")" + kHelloDigest + "\"}";
    // The first four cases pair a sound record "/a" with a damaged "/b". A loader that skipped
    // only the bad record would leave one entry and fail the check below.
    const std::string cases[] = {
        R"({"/a": )" + good + R"(, "/b": {"bytes": 5, "modified": 1.5, "changed": 1.5, "sha256": "x"}})",
        // A record of an older host, which knew no status-change time.
        R"({"/a": )" + good + R"(, "/b": {"bytes": 5, "modified": 1.5, "inode": 7, "sha256": "x"}})",
        R"({"/a": )" + good + R"(, "/b": {"bytes": "5", "modified": 1.5, "inode": 7, "sha256": "x"}})",
        R"({"/a": )" + good + R"(, "/b": {"bytes": 5, "modified": 1.5, "inode": -7, "sha256": "x"}})",
        "[1, 2]",
        "{not json",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        writeText(h.cacheFile(), text);
        EXPECT_TRUE(h.make().entries().empty());
    }
    // The counterpart: "/a" alone does load, so it is its neighbour that gets it dropped above.
    writeText(h.cacheFile(), R"({"/a": )" + good + "}");
    EXPECT_EQ(h.make().entries().size(), 1u);

    // The next miss rewrites the file with only what this process knows.
    writeText(h.cacheFile(), cases[0]);
    auto cache = h.make();
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    ASSERT_TRUE(cache.verifyModelFile(model, kHelloDigest, 5));
    const auto saved = nlohmann::json::parse(readText(h.cacheFile()));
    // "/a" was sound but was dropped with the rest, so the save must not bring it back.
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.contains(fs::canonical(model).string()));
}

TEST(VerificationCache, UnreadableFileIsFalseAndNotStored) {
    Harness h;
    auto cache = VerificationCache(h.cacheFile(), {[&](std::string line) { h.log.push_back(line); },
                                                   [](const fs::path&) -> std::string {
                                                       throw std::system_error(EIO, std::generic_category());
                                                   }});
    const auto model = h.dir / "m.gguf";
    writeText(model, "hello");
    EXPECT_FALSE(cache.verifyModelFile(model, kHelloDigest, 5));
    // No "does not match" line follows: a failed read says nothing about the contents.
    EXPECT_EQ(h.log, (std::vector<std::string>{"verifying m.gguf"}));
    EXPECT_TRUE(cache.entries().empty());
}

TEST(VerificationCache, ConcurrentVerificationsAgree) {
    moravel::testing::TempDir dir;
    // The hash callback is left empty, so the cache has to compute the digests by itself for the
    // calls below to succeed.
    VerificationCache cache(dir / "verified.json", {[](std::string) {}, {}});
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir / ("m" + std::to_string(i) + ".gguf"));
        writeText(files.back(), "hello");
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them.
        threads.emplace_back([&, t] {
            // Threads 0 and 4 both go through files 0, 1, 2, 3, 0, so the same file is asked for
            // at the same time. Eight threads of five rounds make the 40 expected below.
            for (int round = 0; round < 5; ++round)
                good += cache.verifyModelFile(files[(t + round) % 4], kHelloDigest, 5);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 40);
    // That the file parses and holds all four records shows that overlapping saves neither tore it
    // nor lost an entry.
    EXPECT_EQ(nlohmann::json::parse(readText(dir / "verified.json")).size(), 4u);
}

}  // namespace
}  // namespace moravel::models
