/*
 * Drives the desktop updater through whole checks against an HTTPS server on loopback, after
 * testing its version, date and digest rules alone. A test alters the release record, the server's
 * answer or the installed version, then runs a check. The updater posts its results to a queue
 * that the test thread empties until checking ends. What counts afterwards is the message, the
 * failed flag, the requests the server saw and the files passed to the open callback.
 */
#include "desktop/desktop_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "models/https_test_server.h"
#include "runtime/main_executor.h"
#include "support/temp_dir.h"

namespace moravel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using Components = DesktopUpdater::Components;

// Shared by refusals of the record, the response and the downloaded file. Missing fields, an
// unreadable own version, a failed open and transport errors have texts of their own.
const std::string kInvalid =
    "Could not check for updates: The release information is unavailable or invalid. No download was opened.";

// The test thread plays the main thread: posted work runs when the test waits for it.
class QueueExecutor final : public runtime::MainExecutor {
public:
    void post(std::function<void()> work) override {
        {
            std::lock_guard guard(lock_);
            work_.push_back(std::move(work));
        }
        ready_.notify_all();
    }
    // Always true, since work runs only on the test thread, inside runUntil.
    bool isMainThread() const override { return true; }
    // Runs posted work in order and tests done between items, so anything still queued when done
    // turns true stays for a later call.
    void runUntil(const std::function<bool()>& done) {
        while (!done()) {
            std::unique_lock guard(lock_);
            // The predicate also covers work posted before the wait began. The 30 seconds outlast
            // the updater's 10 second timeout, so a stalled request can report its own error
            // first. On expiry the assertion leaves this function and marks the test failed.
            ASSERT_TRUE(ready_.wait_for(guard, std::chrono::seconds(30), [&] { return !work_.empty(); }));
            auto work = std::move(work_.front());
            work_.pop_front();
            // Released before the work runs, because the work may post again and post takes the
            // same lock.
            guard.unlock();
            work();
        }
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
};

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, then low: byte 0xAF gives "a" and then "f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

TEST(DesktopUpdaterRules, VersionComponents) {
    // Two or three plain numbers are accepted, and leading zeros vanish, so "2.01" equals 2.1. The
    // last row is 2^63, one more than a signed 64-bit number can hold, and must be refused rather
    // than wrap.
    const struct {
        const char* text;
        std::optional<Components> expected;
    } cases[] = {
        {"2.1", Components{2, 1}},  {"2.1.3", Components{2, 1, 3}}, {"2.01", Components{2, 1}},
        {"2", std::nullopt},        {"1.2.3.4", std::nullopt},      {"2..1", std::nullopt},
        {"2.1-beta", std::nullopt}, {"v2.1", std::nullopt},         {"2.1 ", std::nullopt},
        {"", std::nullopt},         {"2.+1", std::nullopt},         {"9223372036854775808.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DesktopUpdater::versionComponents(c.text), c.expected);
    }
}

// A missing third number counts as 0, so 2.1 and 2.1.0 are equal in both directions. The first
// difference decides: 2.2 is not older than 2.1.9, whatever follows.
TEST(DesktopUpdaterRules, IsOlderPadsWithZeros) {
    EXPECT_FALSE(DesktopUpdater::isOlder({2, 1}, {2, 1, 0}));
    EXPECT_FALSE(DesktopUpdater::isOlder({2, 1, 0}, {2, 1}));
    EXPECT_TRUE(DesktopUpdater::isOlder({2, 0}, {2, 1}));
    EXPECT_TRUE(DesktopUpdater::isOlder({14, 6, 1}, {15, 0}));
    EXPECT_FALSE(DesktopUpdater::isOlder({14, 6, 0}, {14, 6}));
    EXPECT_FALSE(DesktopUpdater::isOlder({2, 2}, {2, 1, 9}));
}

TEST(DesktopUpdaterRules, DatesAndHex) {
    EXPECT_TRUE(DesktopUpdater::parseDate("2026-03-01T12:30:00Z"));
    EXPECT_TRUE(DesktopUpdater::parseDate("2026-03-01T12:30:00.250Z"));
    EXPECT_TRUE(DesktopUpdater::parseDate("2026-03-01T14:30:00+02:00"));
    // 14:30 at two hours ahead of UTC is the same instant as 12:30Z, so the offset has to be
    // applied and not just accepted.
    EXPECT_EQ(DesktopUpdater::parseDate("2026-03-01T14:30:00+02:00"),
              DesktopUpdater::parseDate("2026-03-01T12:30:00Z"));
    EXPECT_FALSE(DesktopUpdater::parseDate("2026-03-01"));
    // A time without a zone names no single instant.
    EXPECT_FALSE(DesktopUpdater::parseDate("2026-03-01T12:30:00"));
    EXPECT_FALSE(DesktopUpdater::parseDate("2026-02-30T12:30:00Z"));
    // Empty text has no wrong character, so the digest's length needs a check of its own, which
    // the 63 and 65 character records below cover.
    EXPECT_FALSE(DesktopUpdater::containsNonHex(""));
    EXPECT_FALSE(DesktopUpdater::containsNonHex("09afAF"));
    EXPECT_TRUE(DesktopUpdater::containsNonHex("0g"));
}

// A download server on loopback serving one record and one release file.
class DesktopUpdaterCheck : public ::testing::Test {
protected:
    DesktopUpdaterCheck()
        : server_(folder_.path(),
                  [this](const HttpsTestServer::Request& request) { return answer(request); }) {
        // A record that passes every check against the defaults below, so a test has to change
        // only the field it is about. The download path repeats version and build as "2.1-40", and
        // the size and digest come from the body really served.
        record_ = {{"version", "2.1"},
                   {"build", 40},
                   {"minimumSystemVersion", "2.36"},
                   {"architecture", "x86_64"},
                   {"downloadURL", "https://127.0.0.1/desktop/releases/2.1-40/Moravel-Desktop.tar.gz"},
                   {"sha256", sha256Hex(releaseBody_)},
                   {"bytes", releaseBody_.size()},
                   {"publishedAt", "2026-03-01T12:30:00Z"}};
    }

    // A whole response set by the test wins over a raw body, which wins over the record. The
    // record is turned into text at each request, so changes made before a check are served.
    HttpsTestServer::Response answer(const HttpsTestServer::Request& request) {
        std::lock_guard guard(lock_);
        if (request.target == "/desktop/latest.json") {
            if (recordResponse_) return *recordResponse_;
            return {200, {{"Content-Type", "application/json"}}, recordBody_ ? *recordBody_ : record_.dump()};
        }
        if (request.target == "/desktop/releases/2.1-40/Moravel-Desktop.tar.gz")
            return {200, {}, releaseBody_};
        return {404, {}, "no"};
    }

    DesktopUpdater::Environment environment() {
        DesktopUpdater::Environment env;
        env.main = &main_;
        env.latestURL = "https://127.0.0.1:" + std::to_string(server_.port()) + "/desktop/latest.json";
        env.caFile = server_.caFile();
        env.timeout = std::chrono::seconds(10);
        // Version and build are read through the fixture when called, so a test can set them up to
        // the moment of the check.
        env.bundleVersion = [this] { return appVersion_; };
        env.bundleBuild = [this] { return appBuild_; };
        // Equal to the record's minimum of 2.36 once padded, so the default record also shows that
        // the minimum itself is enough.
        env.systemVersion = [] { return Components{2, 36, 0}; };
        env.machineArchitecture = "x86_64";
        env.downloadFolder = folder_ / "updates";
        // Stands in for opening the file: it notes the path and answers as the test chose.
        env.open = [this](const fs::path& file) {
            opened_.push_back(file);
            return openSucceeds_;
        };
        return env;
    }

    // Runs one check to its end and returns the updater's final state.
    DesktopUpdater& runCheck() {
        // Each call replaces the previous updater, so a reference returned earlier is dead after
        // the next call.
        updater_ = std::make_unique<DesktopUpdater>(environment());
        updater_->check();
        // Posted results run only inside runUntil, so the check must still be in progress here,
        // however fast the server answered.
        EXPECT_TRUE(updater_->checking());
        EXPECT_EQ(updater_->message(), "Checking for updates…");
        main_.runUntil([&] { return !updater_->checking(); });
        return *updater_;
    }

    // Tells a check that stopped at the record from one that went on to the download.
    std::size_t releaseRequests() const {
        std::size_t count = 0;
        for (const auto& request : server_.requests())
            if (request.target.find("/releases/") != std::string::npos) ++count;
        return count;
    }

    // Order matters. The folder comes before the server, which is built from its path. The server
    // comes after the data its handler reads, so it is destroyed first. The updater is last, so it
    // goes before the queue and the server it uses.
    testing::TempDir folder_;
    QueueExecutor main_;
    std::string releaseBody_ = std::string(100'000, 'r');
    nlohmann::json record_;
    std::mutex lock_;
    std::optional<std::string> recordBody_;
    std::optional<HttpsTestServer::Response> recordResponse_;
    HttpsTestServer server_;
    std::string appVersion_ = "2.1.0";
    std::string appBuild_ = "39";
    bool openSucceeds_ = true;
    std::vector<fs::path> opened_;
    std::unique_ptr<DesktopUpdater> updater_;
};

// Installed is 2.1.0 build 39 and offered is 2.1 build 40. The versions are equal after padding,
// so the build number alone makes the release newer.
TEST_F(DesktopUpdaterCheck, NewerBuildIsDownloadedCheckedAndOpened) {
    auto& updater = runCheck();
    EXPECT_FALSE(updater.failed());
    EXPECT_EQ(
        updater.message(),
        "Version 2.1 (40) was downloaded, checked and opened. Quit Moravel Desktop and replace the program "
        "with the new one; your downloads and pairings stay.");
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(testing::readFile(opened_[0]), releaseBody_);
    EXPECT_EQ(opened_[0].filename(), "Moravel-Desktop.tar.gz");
}

TEST_F(DesktopUpdaterCheck, CurrentWhenBuildNotGreaterOrVersionOlder) {
    const struct {
        const char* version;
        int build;
    } cases[] = {{"2.2", 39}, {"2.0", 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        record_["version"] = c.version;
        record_["build"] = c.build;
        // The path must name the same version and build as the record, or the check would end as
        // invalid before comparing anything.
        record_["downloadURL"] = std::string("https://127.0.0.1/desktop/releases/") + c.version + "-" +
                                 std::to_string(c.build) + "/Moravel-Desktop.tar.gz";
        appVersion_ = "2.1";
        auto& updater = runCheck();
        EXPECT_FALSE(updater.failed());
        EXPECT_EQ(updater.message(), "You're up to date (2.1, build 39).");
    }
    EXPECT_EQ(releaseRequests(), 0u);
    EXPECT_TRUE(opened_.empty());
}

TEST_F(DesktopUpdaterCheck, NewerSystemNeededQuotesTheRecord) {
    // One step above the 2.36 the environment reports. The release is then not for this system,
    // which is an answer and not a failure, and nothing is downloaded.
    record_["minimumSystemVersion"] = "2.38";
    auto& updater = runCheck();
    EXPECT_FALSE(updater.failed());
    EXPECT_EQ(updater.message(), "Version 2.1 requires a Linux system with glibc 2.38 or later.");
    EXPECT_EQ(releaseRequests(), 0u);
}

TEST_F(DesktopUpdaterCheck, RecordDefectsAreInvalid) {
    const std::string good = record_["downloadURL"];
    // One defect for each row, in a record that is otherwise good. Even port 443, the default for
    // https, is refused when written out, and so is a path whose version or build differs from the
    // record's own fields.
    const struct {
        const char* name;
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"port", "downloadURL", "https://127.0.0.1:443/desktop/releases/2.1-40/Moravel-Desktop.tar.gz"},
        {"query", "downloadURL", good + "?a=1"},
        {"fragment", "downloadURL", good + "#x"},
        {"user", "downloadURL", "https://me@127.0.0.1/desktop/releases/2.1-40/Moravel-Desktop.tar.gz"},
        {"http", "downloadURL", "http://127.0.0.1/desktop/releases/2.1-40/Moravel-Desktop.tar.gz"},
        {"other host", "downloadURL", "https://example.com/desktop/releases/2.1-40/Moravel-Desktop.tar.gz"},
        {"other file", "downloadURL", "https://127.0.0.1/desktop/releases/2.1-40/Other.tar.gz"},
        {"other build", "downloadURL", "https://127.0.0.1/desktop/releases/2.1-41/Moravel-Desktop.tar.gz"},
        {"other version", "downloadURL", "https://127.0.0.1/desktop/releases/2.2-40/Moravel-Desktop.tar.gz"},
        {"sha 63", "sha256", std::string(63, 'a')},
        {"sha 65", "sha256", std::string(65, 'a')},
        {"sha letter", "sha256", std::string(63, 'a') + "g"},
        {"architecture", "architecture", "arm64"},
        {"build 0", "build", 0},
        {"bytes 0", "bytes", 0},
        {"one-number minimum", "minimumSystemVersion", "14"},
        {"bad version", "version", "2.1-beta"},
        {"date only", "publishedAt", "2026-03-01"},
    };
    const auto original = record_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the good record again, so each row tests its own defect and no earlier one.
        record_ = original;
        record_[c.key] = c.value;
        auto& updater = runCheck();
        EXPECT_TRUE(updater.failed());
        EXPECT_EQ(updater.message(), kInvalid);
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(DesktopUpdaterCheck, UpperCaseDigestAndFractionalDateAreAccepted) {
    std::string upper = record_["sha256"];
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    record_["sha256"] = upper;
    record_["publishedAt"] = "2026-03-01T12:30:00.123Z";
    auto& updater = runCheck();
    EXPECT_FALSE(updater.failed()) << updater.message().value_or("");
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(DesktopUpdaterCheck, BodyLimitIsInclusive) {
    const std::string json = record_.dump();
    for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
        SCOPED_TRACE(size);
        // Trailing spaces are legal in JSON, so both bodies hold the same valid record and only
        // their size differs. 65,536 bytes is the last size accepted.
        recordBody_ = json + std::string(size - json.size(), ' ');
        auto& updater = runCheck();
        if (size == 65'536) {
            EXPECT_FALSE(updater.failed()) << updater.message().value_or("");
        } else {
            EXPECT_EQ(updater.message(), kInvalid);
        }
    }
}

TEST_F(DesktopUpdaterCheck, StatusesAndRedirectsAreRefused) {
    // The redirect points back to this same server, so following it would show up as a second
    // request.
    const std::string location =
        "https://127.0.0.1:" + std::to_string(server_.port()) + "/desktop/latest.json";
    const HttpsTestServer::Response responses[] = {
        {404, {}, "missing"},
        {304, {}, ""},
        {302, {{"Location", location + "?again"}}, ""},
    };
    for (const auto& response : responses) {
        SCOPED_TRACE(response.status);
        recordResponse_ = response;
        // The server's list grows over the whole test, so each round compares with the count
        // before it.
        const auto before = server_.requests().size();
        auto& updater = runCheck();
        EXPECT_EQ(updater.message(), kInvalid);
        EXPECT_EQ(server_.requests().size(), before + 1);  // nothing followed
    }
}

TEST_F(DesktopUpdaterCheck, DecodingErrorKeepsItsOwnText) {
    record_.erase("sha256");
    auto& updater = runCheck();
    EXPECT_TRUE(updater.failed());
    EXPECT_EQ(updater.message(), "Could not check for updates: The release record has no \"sha256\".");
}

TEST_F(DesktopUpdaterCheck, ReleaseThatDoesNotMatchItsDigestIsNeverOpened) {
    // A well-formed digest of other data: the record passes its checks, and the mismatch appears
    // only once the file has been downloaded.
    record_["sha256"] = sha256Hex("something else");
    auto& updater = runCheck();
    EXPECT_EQ(updater.message(), kInvalid);
    EXPECT_TRUE(opened_.empty());
    // Not opening it is not enough: the refused file must not stay under its final name either.
    EXPECT_FALSE(fs::exists(folder_ / "updates" / "2.1-40" / "Moravel-Desktop.tar.gz"));
}

TEST_F(DesktopUpdaterCheck, UnreadableOwnVersionIsALocalError) {
    // One row spoils the version and the other the build, since both are needed for the
    // comparison.
    for (const auto& [version, build] : {std::pair{"Unknown", "39"}, std::pair{"2.1", "Unknown"}}) {
        appVersion_ = version;
        appBuild_ = build;
        auto& updater = runCheck();
        EXPECT_TRUE(updater.failed());
        EXPECT_EQ(
            updater.message(),
            "Could not check for updates: The version of this installation is unreadable, so it cannot be "
            "compared with a release.");
    }
    // The installation's own version is looked at before anything is sent, so the server hears
    // nothing.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DesktopUpdaterCheck, BrowserFailure) {
    // The download and its checks succeed here, and only the last step reports failure.
    openSucceeds_ = false;
    auto& updater = runCheck();
    EXPECT_TRUE(updater.failed());
    EXPECT_EQ(updater.message(),
              "Could not check for updates: The desktop could not open the downloaded release.");
}

TEST_F(DesktopUpdaterCheck, UntrustedServerIsATransportError) {
    // The same answers from a server whose authority the client does not know; the client
    // trusts a real file holding another authority.
    HttpsTestServer untrusted(folder_.path(),
                              [this](const HttpsTestServer::Request& request) { return answer(request); });
    auto env = environment();
    env.latestURL = "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/desktop/latest.json";
    // Makes sure the failure comes from an unknown authority and not from a missing certificate
    // file.
    ASSERT_TRUE(fs::is_regular_file(*env.caFile));
    DesktopUpdater updater(env);
    updater.check();
    main_.runUntil([&] { return !updater.checking(); });
    EXPECT_TRUE(updater.failed());
    ASSERT_TRUE(updater.message());
    EXPECT_TRUE(updater.message()->starts_with("Could not check for updates: "));
    // A failed connection says nothing about the record, so it must not be reported as an invalid
    // one.
    EXPECT_NE(*updater.message(), kInvalid);
    // The connection is refused during the TLS handshake, before any HTTP request is sent.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(opened_.empty());
}

TEST_F(DesktopUpdaterCheck, SecondCheckWhileRunningChangesNothing) {
    DesktopUpdater updater(environment());
    int changes = 0;
    updater.observe([&] { ++changes; });
    updater.check();
    // Taken after the first check has reported its start, so any further notice must come from the
    // second call.
    const int afterFirst = changes;
    updater.check();
    EXPECT_EQ(changes, afterFirst);
    main_.runUntil([&] { return !updater.checking(); });
    std::size_t recordRequests = 0;
    for (const auto& request : server_.requests())
        if (request.target == "/desktop/latest.json") ++recordRequests;
    // Counted after the first check has ended, which shows that the second call was dropped and
    // not queued for later.
    EXPECT_EQ(recordRequests, 1u);
}

}  // namespace
}  // namespace moravel::desktop
