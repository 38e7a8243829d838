#include "models/second_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "models/download_fixtures.h"
#include "models/https_test_server.h"
#include "models/model_storage_error.h"
#include "platform/settings.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;
using moravel::testing::HttpsTestServer;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One 5,000-byte file on a loopback server whose answers each test chooses.
struct SourceHarness {
    moravel::testing::TempDir dir{"source"};
    std::string content = moravel::testing::randomBytes(5000, 7);
    std::string sha = moravel::testing::sha256Hex(content);
    fs::path served = dir / "served.bin";
    fs::path folder = dir / "models";
    HttpsTestServer server{dir.path(), [this](const HttpsTestServer::Request& r) {
                               return HttpsTestServer::serveFile(r, served);
                           }};
    std::vector<std::int64_t> reports;

    SourceHarness() {
        moravel::testing::writeBytes(served, content);
        fs::create_directory(folder);
    }
    SecondSource::Options options() const {
        return {server.baseURL(), kToken, server.caFile(), std::chrono::seconds(10),
                std::chrono::milliseconds(500)};
    }
    fs::path partial() const { return SecondSource::partialURL(sha, folder); }
    void seedPartial(const std::string& bytes) const { moravel::testing::writeBytes(partial(), bytes); }
    fs::path download(const SecondSource::Options& o, const runtime::CancellationFlag* cancel = nullptr) {
        return SecondSource(o).download(
            sha, 5000, folder, [this](std::int64_t b) { reports.push_back(b); }, cancel);
    }
    fs::path download() { return download(options()); }
};

ModelStorageError storageErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ModelStorageError& e) {
        return e;
    }
    ADD_FAILURE() << "no ModelStorageError";
    return ModelStorageError::busy();
}

TEST(SecondSource, FreshDownloadCreatesAPrivatePartialAndSendsTheToken) {
    SourceHarness h;
    const fs::path result = h.download();
    EXPECT_EQ(result, h.folder / (".staging-" + h.sha + ".source2"));
    EXPECT_TRUE(moravel::testing::readBytes(result) == h.content);
    struct stat info {};
    ASSERT_EQ(::stat(result.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_FALSE(h.reports.empty());
    EXPECT_EQ(h.reports.front(), 0);
    EXPECT_EQ(h.reports.back(), 5000);

    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/" + h.sha);
    EXPECT_EQ(requests[0].header("x-moravel-app"), kToken);
    EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST(SecondSource, ResumesFromThePartialSizeWithARangeRequest) {
    SourceHarness h;
    h.seedPartial(h.content.substr(0, 1000));
    h.download();
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
    EXPECT_EQ(h.reports.front(), 1000);
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_EQ(h.server.requests()[0].header("range"), "bytes=1000-");
}

TEST(SecondSource, AWholeFileAnswerToAResumeRewritesFromTheFirstByte) {
    SourceHarness h;
    h.seedPartial(std::string(1000, 'x'));
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        return HttpsTestServer::Response{200, {}, h.content};
    });
    h.download();
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);  // no hole, no stale prefix
}

TEST(SecondSource, RefusedAnswersKeepOrEmptyThePartialAsTheStatusSays) {
    struct Case {
        const char* name;
        HttpsTestServer::Response response;
        ModelStorageError expected;
        std::int64_t partialAfter;
    };
    const std::vector<Case> cases{
        {"206 from the wrong start",
         {206, {{"Content-Range", "bytes 0-4999/5000"}}, "x"},
         ModelStorageError::httpStatus(206),
         1000},
        {"206 without a range", {206, {}, "x"}, ModelStorageError::httpStatus(206), 1000},
        {"404", {404, {}, "missing"}, ModelStorageError::notOnSecondSource(), 1000},
        {"416 empties the partial", {416, {}, ""}, ModelStorageError::httpStatus(416), 0},
        {"403", {403, {}, "no"}, ModelStorageError::httpStatus(403), 1000},
        {"redirects are not followed",
         {302, {{"Location", "https://127.0.0.1:1/"}}, ""},
         ModelStorageError::httpStatus(302),
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceHarness h;
        const std::string seeded = h.content.substr(0, 1000);
        h.seedPartial(seeded);
        h.server.setHandler([&](const HttpsTestServer::Request&) { return c.response; });
        EXPECT_EQ(storageErrorOf([&] { h.download(); }), c.expected);
        EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == seeded.substr(0, c.partialAfter));
    }
}

TEST(SecondSource, NothingBeyondTheExpectedSizeIsWritten) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        return HttpsTestServer::Response{200, {}, h.content + "!"};
    });
    const auto error = storageErrorOf([&] { h.download(); });
    EXPECT_EQ(error.code(), ModelStorageError::Code::sizeMismatch);
    EXPECT_GT(error.first(), 5000);
    EXPECT_EQ(error.second(), 5000);
    EXPECT_LE(fs::file_size(h.partial()), 5000u);
}

TEST(SecondSource, AShortFileIsASizeMismatch) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        return HttpsTestServer::Response{200, {}, h.content.substr(0, 4000)};
    });
    EXPECT_EQ(storageErrorOf([&] { h.download(); }), ModelStorageError::sizeMismatch(4000, 5000));
}

TEST(SecondSource, ACompletePartialNeedsNoRequestAndALargerOneStartsOver) {
    SourceHarness h;
    h.seedPartial(h.content);
    h.download();
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_EQ(h.reports, (std::vector<std::int64_t>{5000}));

    h.seedPartial(h.content + "tail");
    h.download();
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_FALSE(h.server.requests()[0].headers.contains("range"));
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
}

TEST(SecondSource, AStalledServerTimesOutAndKeepsWhatArrived) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        HttpsTestServer::Response response{200, {}, h.content};
        response.stallAfter = 1500;
        return response;
    });
    auto options = h.options();
    options.timeout = std::chrono::milliseconds(400);
    EXPECT_EQ(storageErrorOf([&] { h.download(options); }),
              ModelStorageError::network("The request timed out."));
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content.substr(0, 1500));
}

TEST(SecondSource, CancellingKeepsTheBytesAndTheNextCallFinishes) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        HttpsTestServer::Response response{200, {}, h.content};
        response.stallAfter = 2000;
        return response;
    });
    runtime::CancellationFlag cancel;
    std::thread canceller([&] {
        while (!fs::exists(h.partial()) || fs::file_size(h.partial()) < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    EXPECT_THROW(h.download(h.options(), &cancel), runtime::CancellationError);
    canceller.join();
    EXPECT_EQ(fs::file_size(h.partial()), 2000u);

    h.server.setHandler(
        [&](const HttpsTestServer::Request& r) { return HttpsTestServer::serveFile(r, h.served); });
    h.download();
    EXPECT_EQ(h.server.requests().back().header("range"), "bytes=2000-");
    EXPECT_EQ(moravel::testing::sha256Hex(moravel::testing::readBytes(h.partial())), h.sha);
}

TEST(SecondSource, OnlyVerifiedHttpsIsSpoken) {
    SourceHarness h;
    auto untrusted = h.options();
    untrusted.caFile.reset();  // the system store does not know the test authority
    EXPECT_EQ(storageErrorOf([&] { h.download(untrusted); }).code(), ModelStorageError::Code::network);

    auto plain = h.options();
    plain.baseURL = "http://127.0.0.1:" + std::to_string(h.server.port()) + "/v1/";
    EXPECT_EQ(storageErrorOf([&] { h.download(plain); }).code(), ModelStorageError::Code::network);
    EXPECT_TRUE(h.server.requests().empty());
}

TEST(SecondSource, ContentRangeStart) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> start;
    };
    const std::vector<Case> cases{
        {"bytes 1000-4999/5000", 1000},
        {"bytes 0-0/1", 0},
        {"bytes */5000", std::nullopt},
        {"Bytes 1-2/3", std::nullopt},
        {"bytes  5-9/10", std::nullopt},
        {"bytes 12", 12},
        {"bytes 99999999999999999999-1/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SecondSource::contentRangeStart(c.value), c.start);
    }
}

TEST(SecondSource, SettingsReplaceTheServerAndOnlyAWellFormedToken) {
    moravel::testing::TempDir dir{"settings"};
    platform::Settings settings(dir / "settings.json");
    EXPECT_EQ(SecondSource::optionsFrom(settings).baseURL, SecondSource::defaultBaseURL());
    const std::string builtIn = SecondSource::optionsFrom(settings).appToken;
    EXPECT_EQ(builtIn.size(), 64u);

    settings.setString(SecondSource::baseURLSettingKey, "https://mirror.example/v1/");
    settings.setString(SecondSource::appTokenSettingKey, "not-a-token");
    EXPECT_EQ(SecondSource::optionsFrom(settings).baseURL, "https://mirror.example/v1/");
    EXPECT_EQ(SecondSource::optionsFrom(settings).appToken, builtIn);
    settings.setString(SecondSource::appTokenSettingKey, kToken);
    EXPECT_EQ(SecondSource::optionsFrom(settings).appToken, kToken);
}

}  // namespace
}  // namespace moravel::models
