/*
 * Exercises `SecondSource` downloads against loopback HTTPS servers, from the first request to the
 * partial file left on disk. That file is the only state carried between calls: its size decides
 * whether the next one starts fresh, resumes with a range request or needs no request. The tests
 * script the server's answers, then check the returned error, the requests that arrived and the
 * bytes kept. Redirects, certificates and proxies are covered the same way, and the end deals with
 * header parsing and settings.
 */
#include "models/second_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "models/connect_proxy.h"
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

// Has 64 hex digits, the form `optionsFrom` accepts from settings in the last test.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One 5,000-byte file on a loopback server whose answers each test chooses.
struct SourceHarness {
    // The order of these members matters: the hash needs the content, and the paths and server
    // need the directory. Destruction runs in reverse, so the server goes before the paths its
    // handler reads and before the directory.
    moravel::testing::TempDir dir{"source"};
    std::string content = moravel::testing::randomBytes(5000, 7);
    std::string sha = moravel::testing::sha256Hex(content);
    fs::path served = dir / "served.bin";
    fs::path folder = dir / "models";
    HttpsTestServer server{dir.path(), [this](const HttpsTestServer::Request& r) {
                               return HttpsTestServer::serveFile(r, served);
                           }};
    // Collects the progress values in the order they arrive and is not cleared between downloads
    // on the same harness.
    std::vector<std::int64_t> reports;

    // The server is already constructed when this body runs, which works because its handler opens
    // `served` only when a request comes in.
    SourceHarness() {
        moravel::testing::writeBytes(served, content);
        fs::create_directory(folder);
    }
    SecondSource::Options options() const {
        return {server.baseURL(), kToken, server.caFile(), std::chrono::seconds(10),
                std::chrono::milliseconds(500)};
    }
    // Derived from the hash and folder alone, so a test can seed or inspect the file before any
    // download object exists.
    fs::path partial() const { return SecondSource::partialURL(sha, folder); }
    void seedPartial(const std::string& bytes) const { moravel::testing::writeBytes(partial(), bytes); }
    // Makes a new `SecondSource` for each call, so a resume can rely only on what the previous
    // call left on disk.
    fs::path download(const SecondSource::Options& o, const runtime::CancellationFlag* cancel = nullptr) {
        return SecondSource(o).download(
            sha, 5000, folder, [this](std::int64_t b) { reports.push_back(b); }, cancel);
    }
    fs::path download() { return download(options()); }
};

// Errors of other types pass through, so a cancellation or a filesystem error is not mistaken for
// a storage error.
ModelStorageError storageErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ModelStorageError& e) {
        return e;
    }
    // The failure is recorded here; the value returned below only satisfies the return type.
    ADD_FAILURE() << "no ModelStorageError";
    return ModelStorageError::busy();
}

TEST(SecondSource, FreshDownloadCreatesAPrivatePartialAndSendsTheToken) {
    SourceHarness h;
    const fs::path result = h.download();
    // The finished download stays under its staging name, which is also the path `partial()`
    // gives.
    EXPECT_EQ(result, h.folder / (".staging-" + h.sha + ".source2"));
    // Comparing inside `EXPECT_TRUE` keeps a failure from printing two 5,000-byte binary strings.
    EXPECT_TRUE(moravel::testing::readBytes(result) == h.content);
    struct stat info {};
    ASSERT_EQ(::stat(result.c_str(), &info), 0);
    // The mask leaves the permission bits: read and write for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_FALSE(h.reports.empty());
    // The first report is the starting offset, 0 for a fresh download, and the last is the full
    // size.
    EXPECT_EQ(h.reports.front(), 0);
    EXPECT_EQ(h.reports.back(), 5000);

    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/" + h.sha);
    EXPECT_EQ(requests[0].header("x-moravel-app"), kToken);
    // Without a partial the client asks for the whole file and sends no range at all.
    EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST(SecondSource, ResumesFromThePartialSizeWithARangeRequest) {
    SourceHarness h;
    h.seedPartial(h.content.substr(0, 1000));
    h.download();
    // The whole content is compared because the size alone would not reveal bytes joined at the
    // wrong offset.
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
    // Progress starts at the bytes already on disk, so a resumed download does not appear to begin
    // again from zero.
    EXPECT_EQ(h.reports.front(), 1000);
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_EQ(h.server.requests()[0].header("range"), "bytes=1000-");
}

TEST(SecondSource, AWholeFileAnswerToAResumeRewritesFromTheFirstByte) {
    SourceHarness h;
    // The seeded bytes differ from the real content, so any that survive show up in the
    // comparison. Appending the 200 answer would leave 6,000 bytes with a wrong start.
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
        // How many of the 1,000 seeded bytes must remain after the refusal.
        std::int64_t partialAfter;
    };
    // A 206 is accepted only if its range begins where the partial ends; here one starts at 0
    // instead of 1000 and one gives no range. A 416 says the requested offset is unusable, so the
    // partial is emptied and the next call can start from zero. The other refusals keep the bytes
    // for a later attempt. A 304 is not followed even though it carries a `Location`.
    const std::vector<Case> cases{
        {"206 from the wrong start",
         {206, {{"Content-Range", "bytes 0-4999/5000"}}, "x"},
         ModelStorageError::httpStatus(206),
         1000},
        {"206 without a range", {206, {}, "x"}, ModelStorageError::httpStatus(206), 1000},
        {"404", {404, {}, "missing"}, ModelStorageError::notOnSecondSource(), 1000},
        {"416 empties the partial", {416, {}, ""}, ModelStorageError::httpStatus(416), 0},
        {"403", {403, {}, "no"}, ModelStorageError::httpStatus(403), 1000},
        {"a redirect without a target", {302, {}, ""}, ModelStorageError::httpStatus(302), 1000},
        {"304 is no redirect", {304, {{"Location", "/v1/x"}}, ""}, ModelStorageError::httpStatus(304), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case gives each its own folder and server, so no partial carries over.
        SourceHarness h;
        const std::string seeded = h.content.substr(0, 1000);
        h.seedPartial(seeded);
        h.server.setHandler([&](const HttpsTestServer::Request&) { return c.response; });
        EXPECT_EQ(storageErrorOf([&] { h.download(); }), c.expected);
        // With 1000 the cut returns the full seed and with 0 an empty string. This also shows that
        // no byte of a refused body was written.
        EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == seeded.substr(0, c.partialAfter));
    }
}

TEST(SecondSource, NothingBeyondTheExpectedSizeIsWritten) {
    SourceHarness h;
    // The body is 5,001 bytes, one more than the caller asked for.
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        return HttpsTestServer::Response{200, {}, h.content + "!"};
    });
    const auto error = storageErrorOf([&] { h.download(); });
    EXPECT_EQ(error.code(), ModelStorageError::Code::sizeMismatch);
    // Only a lower bound is fixed for the received count, while the file itself must stay within
    // the limit.
    EXPECT_GT(error.first(), 5000);
    EXPECT_EQ(error.second(), 5000);
    EXPECT_LE(fs::file_size(h.partial()), 5000u);
}

TEST(SecondSource, AShortFileIsASizeMismatch) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        return HttpsTestServer::Response{200, {}, h.content.substr(0, 4000)};
    });
    // The connection ended normally after 4,000 bytes, so this is reported as a wrong size and not
    // as a network error.
    EXPECT_EQ(storageErrorOf([&] { h.download(); }), ModelStorageError::sizeMismatch(4000, 5000));
}

TEST(SecondSource, ACompletePartialNeedsNoRequestAndALargerOneStartsOver) {
    SourceHarness h;
    h.seedPartial(h.content);
    h.download();
    // A partial of the full size is returned without contacting the server, and the only progress
    // report is the final size.
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_EQ(h.reports, (std::vector<std::int64_t>{5000}));

    // At 5,004 bytes the partial cannot be a prefix of the file, so it is discarded and no range
    // is sent.
    h.seedPartial(h.content + "tail");
    h.download();
    // One request in total, because the first download made none.
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_FALSE(h.server.requests()[0].headers.contains("range"));
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
}

TEST(SecondSource, AStalledServerTimesOutAndKeepsWhatArrived) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        HttpsTestServer::Response response{200, {}, h.content};
        // The server sends 1,500 bytes and then goes quiet, so the client has to end the wait
        // itself.
        response.stallAfter = 1500;
        return response;
    });
    auto options = h.options();
    // A short limit keeps the test quick.
    options.timeout = std::chrono::milliseconds(400);
    EXPECT_EQ(storageErrorOf([&] { h.download(options); }),
              ModelStorageError::network("The request timed out."));
    // The arrived bytes remain on disk, so a later call can resume from 1,500.
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content.substr(0, 1500));
}

TEST(SecondSource, CancellingKeepsTheBytesAndTheNextCallFinishes) {
    SourceHarness h;
    h.server.setHandler([&](const HttpsTestServer::Request&) {
        HttpsTestServer::Response response{200, {}, h.content};
        // The pause leaves the download waiting with exactly 2,000 bytes written, a fixed point at
        // which to cancel.
        response.stallAfter = 2000;
        return response;
    });
    runtime::CancellationFlag cancel;
    std::thread canceller([&] {
        // Existence is tested first because `file_size` throws for a missing file. Waiting for the
        // size makes sure the cancellation lands in the middle of the transfer.
        while (!fs::exists(h.partial()) || fs::file_size(h.partial()) < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    // Cancelling surfaces as its own error type, not as a `ModelStorageError`.
    EXPECT_THROW(h.download(h.options(), &cancel), runtime::CancellationError);
    canceller.join();
    EXPECT_EQ(fs::file_size(h.partial()), 2000u);

    // The stalling handler has to be replaced before the second call, or that one would stall too.
    h.server.setHandler(
        [&](const HttpsTestServer::Request& r) { return HttpsTestServer::serveFile(r, h.served); });
    h.download();
    // The server still remembers the cancelled request, so the resumed one is the last in the
    // list.
    EXPECT_EQ(h.server.requests().back().header("range"), "bytes=2000-");
    // Hashing the joined file proves that the two parts meet without a gap or an overlap.
    EXPECT_EQ(moravel::testing::sha256Hex(moravel::testing::readBytes(h.partial())), h.sha);
}

TEST(SecondSource, OnlyVerifiedHttpsIsSpoken) {
    SourceHarness h;
    const auto serve = [&](const HttpsTestServer::Request& r) {
        return HttpsTestServer::serveFile(r, h.served);
    };
    // Trusted authority, but the certificate names 127.0.0.1 and the server is 127.0.0.2.
    HttpsTestServer misnamed(h.dir.path(), serve, {"127.0.0.2", "IP:127.0.0.1,DNS:localhost"});
    struct Case {
        const char* name;
        // A reference, because the cases look at servers that are already running and at the
        // requests they logged.
        const HttpsTestServer& server;
        std::filesystem::path caFile;
    };
    // The client's authority is always a real file, so only the server's certificate can fail.
    const std::vector<Case> cases{
        {"signed by an authority the client does not trust", h.server, misnamed.caFile()},
        {"a certificate for another name", misnamed, misnamed.caFile()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = h.options();
        options.baseURL = c.server.baseURL();
        options.caFile = c.caFile;
        // Only the kind of error is compared, since the wording for a failed certificate check is
        // not fixed here.
        EXPECT_EQ(storageErrorOf([&] { h.download(options); }).code(), ModelStorageError::Code::network);
        // The connection fails before a request is sent, so neither the path nor the app token
        // reaches the server.
        EXPECT_TRUE(c.server.requests().empty());
        // The partial is created before the connection is made, so an empty file remains after the
        // failure.
        EXPECT_EQ(fs::file_size(h.partial()), 0u);
    }

    auto plain = h.options();
    // Uses the real server's port, so the refusal is due to the scheme and not to a missing
    // listener.
    plain.baseURL = "http://127.0.0.1:" + std::to_string(h.server.port()) + "/v1/";
    EXPECT_EQ(storageErrorOf([&] { h.download(plain); }).code(), ModelStorageError::Code::network);
    EXPECT_TRUE(h.server.requests().empty());
}

// The model hub answers "resolve" addresses with a redirect to a content server elsewhere.
struct HubHarness : SourceHarness {
    // Has its own loopback address and its own certificate, so reaching it is a real change of
    // host for the client.
    HttpsTestServer cdn{
        dir.path(),
        [this](const HttpsTestServer::Request& r) { return HttpsTestServer::serveFile(r, served); },
        {"127.0.0.2"}};
    // Replaces the base harness's file handler; from here on the first server only redirects and
    // the file itself comes from `cdn`.
    HubHarness() {
        server.setHandler([this](const HttpsTestServer::Request&) {
            return HttpsTestServer::redirect(cdn.origin() + "/xet/" + sha + "?X-Amz-Signature=abc");
        });
    }
    // Hides the base version but does not override it, since that one is not virtual. The
    // inherited `download()` without arguments would still use the base options, so hub tests pass
    // `h.options()` explicitly.
    SecondSource::Options options() const {
        auto o = SourceHarness::options();
        o.baseURL = server.origin() + "/Qwen/Qwen3-4B-GGUF/resolve/bc640142/";
        // The two servers are signed by different authorities, so the client needs both in a
        // single file to complete the redirect.
        o.caFile = HttpsTestServer::trustAll(dir / "hub-and-content.pem", {&server, &cdn});
        return o;
    }
};

TEST(SecondSource, FollowsTheHubRedirectToItsContentServer) {
    HubHarness h;
    h.download(h.options());
    EXPECT_EQ(moravel::testing::sha256Hex(moravel::testing::readBytes(h.partial())), h.sha);
    ASSERT_EQ(h.server.requests().size(), 1u);
    EXPECT_EQ(h.server.requests()[0].header("x-moravel-app"), kToken);
    ASSERT_EQ(h.cdn.requests().size(), 1u);
    // The query must arrive unchanged, as a content server may rely on it to authorise the
    // request.
    EXPECT_EQ(h.cdn.requests()[0].target, "/xet/" + h.sha + "?X-Amz-Signature=abc");
    // The app's token is for the first server only.
    EXPECT_FALSE(h.cdn.requests()[0].headers.contains("x-moravel-app"));

    // A resumed download asks the content server for the rest.
    h.seedPartial(h.content.substr(0, 1000));
    h.download(h.options());
    // The range has to be repeated after the redirect, because the content server is the one that
    // sends the bytes.
    EXPECT_EQ(h.cdn.requests().back().header("range"), "bytes=1000-");
    EXPECT_EQ(moravel::testing::sha256Hex(moravel::testing::readBytes(h.partial())), h.sha);
}

TEST(SecondSource, FollowsFiveRedirectsAndRefusesTheSixth) {
    // With 5, requests go to hops 0 to 5 and the last serves the file after five redirects. With
    // 6, hop 5 answers with a sixth redirect and the client stops there.
    for (const int hops : {5, 6}) {
        SCOPED_TRACE(hops);
        SourceHarness h;
        h.server.setHandler([&](const HttpsTestServer::Request& r) {
            // The target looks like "/hop/3/" followed by the hash; `stoi` reads the number and
            // stops at the next slash.
            const int hop = std::stoi(r.target.substr(std::string("/hop/").size()));
            if (hop == hops) return HttpsTestServer::serveFile(r, h.served);
            // The location is only a path, so the client must resolve it against the server it is
            // talking to.
            return HttpsTestServer::redirect("/hop/" + std::to_string(hop + 1) + "/" + h.sha, 307);
        });
        auto options = h.options();
        options.baseURL = h.server.origin() + "/hop/0/";
        if (hops == 5) {
            h.download(options);
            EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
        } else {
            EXPECT_EQ(storageErrorOf([&] { h.download(options); }),
                      ModelStorageError::network("The download server redirected too many times."));
            // The first request plus five followed redirects make six; hop 6 is never asked.
            EXPECT_EQ(h.server.requests().size(), 6u);
            EXPECT_EQ(fs::file_size(h.partial()), 0u);
        }
    }
}

TEST(SecondSource, RedirectsThatLeaveVerifiedHttpsAreRefused) {
    struct Case {
        const char* name;
        std::function<std::string(const HubHarness&)> location;
        std::function<std::filesystem::path(const HubHarness&)> trust;
        // Empty when the failure comes from the certificate check, in which case only the error
        // kind is compared.
        std::optional<std::string> error;  // the network error's text when it is ours
    };
    // This options object is temporary, so the path is returned by value.
    const auto trustBoth = [](const HubHarness& h) { return h.options().caFile.value(); };
    // Leaves out the content server's authority, so the redirect is followed but its certificate
    // is not accepted.
    const auto trustHubOnly = [](const HubHarness& h) { return h.server.caFile(); };
    const auto contentFile = [](const HubHarness& h) { return h.cdn.origin() + "/xet/" + h.sha; };
    const std::vector<Case> cases{
        {"to http:",
         [](const HubHarness& h) {
             return "http://127.0.0.2:" + std::to_string(h.cdn.port()) + "/xet/" + h.sha;
         },
         trustBoth, "The download server redirected to an address that is not HTTPS."},
        {"to another scheme", [](const HubHarness&) { return std::string("ftp://127.0.0.2/x"); }, trustBoth,
         "The download server redirected to an address that is not HTTPS."},
        {"to a server signed by an authority the client does not trust", contentFile, trustHubOnly,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubHarness h;
        // A seeded partial shows whether a refused redirect costs the user bytes already
        // downloaded.
        h.seedPartial(std::string(1000, 'p'));
        const std::string location = c.location(h);
        h.server.setHandler(
            [&](const HttpsTestServer::Request&) { return HttpsTestServer::redirect(location); });
        auto options = h.options();
        options.caFile = c.trust(h);
        const auto error = storageErrorOf([&] { h.download(options); });
        EXPECT_EQ(error.code(), ModelStorageError::Code::network);
        if (c.error) {
            EXPECT_EQ(error, ModelStorageError::network(*c.error));
        }
        // The refusal comes before any request reaches the second server, in the plain HTTP case
        // as well.
        EXPECT_TRUE(h.cdn.requests().empty());
        EXPECT_EQ(fs::file_size(h.partial()), 1000u);
    }
}

TEST(SecondSource, ACompanyProxyCarriesFreshAndResumedDownloads) {
    SourceHarness h;
    moravel::testing::ConnectProxy proxy;
    // Named so that it stays in scope for both downloads; an unnamed temporary would be gone
    // before the first.
    const moravel::testing::ProxyEnvironment environment(proxy.url());
    h.download();
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);

    h.seedPartial(h.content.substr(0, 1000));
    h.download();
    EXPECT_TRUE(moravel::testing::readBytes(h.partial()) == h.content);
    EXPECT_EQ(h.server.requests().back().header("range"), "bytes=1000-");

    const std::string server = "127.0.0.1:" + std::to_string(h.server.port());
    // Each download opens a tunnel of its own, and both lead to the server's address. Without
    // these entries a direct connection would pass the other checks as well.
    EXPECT_EQ(proxy.tunnels(), (std::vector<std::string>{server, server}));
}

TEST(SecondSource, ContentRangeStart) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> start;
    };
    // The unit must be lower-case "bytes" with a single space, and the digits after it are read up
    // to the first other character, so "bytes 12" gives 12. An asterisk has no start, and a number
    // too large for 64 bits yields nothing instead of wrapping around.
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
    // Nothing has been stored yet, so both values come from the built-in defaults.
    EXPECT_EQ(SecondSource::optionsFrom(settings).baseURL, SecondSource::defaultBaseURL());
    const std::string builtIn = SecondSource::optionsFrom(settings).appToken;
    EXPECT_EQ(builtIn.size(), 64u);

    settings.setString(SecondSource::baseURLSettingKey, "https://mirror.example/v1/");
    settings.setString(SecondSource::appTokenSettingKey, "not-a-token");
    // The two settings are judged separately: the new address takes effect although the token
    // beside it is malformed and the built-in one stays in use.
    EXPECT_EQ(SecondSource::optionsFrom(settings).baseURL, "https://mirror.example/v1/");
    EXPECT_EQ(SecondSource::optionsFrom(settings).appToken, builtIn);
    // A well-formed token replaces the built-in one on the next read of the settings.
    settings.setString(SecondSource::appTokenSettingKey, kToken);
    EXPECT_EQ(SecondSource::optionsFrom(settings).appToken, kToken);
}

}  // namespace
}  // namespace moravel::models
