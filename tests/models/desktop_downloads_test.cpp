/*
 * Runs the download manager against a local HTTPS server and temporary folders, then checks notes,
 * errors, settings and the files left on disk. Harness owns the parts and runs an event loop on
 * its own thread; tests reach the manager's state through onMain or run, which work on that
 * thread. The manager is made on first use, so a test that changes the cache, free space or trust
 * does it before that or resets the manager. The usual course is install, which waits until idle,
 * then takeNotes and a look at the files. The scan test needs no manager.
 */
#include "models/desktop_downloads.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <latch>
#include <thread>

#include "app/host_work_admission.h"
#include "models/download_fixtures.h"
#include "models/https_test_server.h"
#include "models/model_storage_error.h"
#include "models/verification_cache.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/thread_pools.h"
#include "support/temp_dir.h"

namespace moravel::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using moravel::testing::HttpsTestServer;
using File = DesktopModelCatalog::File;
using Package = DesktopModelCatalog::Package;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Size and digest are taken from the content itself, so a package description fits its bytes by
// construction. Tests cause faults by changing what is served or stored.
File fileOf(const std::string& path, const std::string& content) {
    return {path, static_cast<std::int64_t>(content.size()), moravel::testing::sha256Hex(content),
            std::nullopt};
}

// A manager on a main thread of its own, with a download server that serves files by digest.
struct Harness {
    // Members are built in this order and destroyed in reverse. The folder comes first because
    // settings, server and cache are given paths in it, and lock and overrides come before the
    // server, whose handler uses them.
    moravel::testing::TempDir dir{"downloads"};
    fs::path root = dir / "models";
    platform::Settings settings{dir / "settings.json"};
    app::HostWorkAdmission admission;
    runtime::ComputePool pool{2};
    asio::io_context main;
    // Without this guard run() would return as soon as it found no work, and mainThread could end
    // before the first task is posted.
    asio::executor_work_guard<asio::io_context::executor_type> keep{main.get_executor()};
    std::thread mainThread{[this] { main.run(); }};

    // Guards overrides, which a test may change while a request handler reads it.
    std::mutex lock;
    std::map<std::string, HttpsTestServer::Response> overrides;  // by digest
    HttpsTestServer server{dir.path(), [this](const HttpsTestServer::Request& r) { return answer(r); }};
    std::unique_ptr<VerificationCache> cache = std::make_unique<VerificationCache>(dir / "verified.json");

    std::string base = moravel::testing::randomBytes(3000, 1);
    std::string big = moravel::testing::randomBytes(200000, 2);
    std::string small = moravel::testing::randomBytes(4000, 3);
    Package basePackage{"base", "Base title", "s", "h", {}, {fileOf("base/one.bin", base)}};
    Package appPackage{"app", "App title", "s",
                       "h",   {"base"},    {fileOf("app.bin", big), fileOf("sub/two.bin", small)}};

    std::vector<Package> packages{basePackage, appPackage};  // offered by each manager made
    std::vector<std::string> notes;                          // main thread only
    int changes = 0;
    std::vector<std::vector<File>> prepared;
    // Handed over in make() and empty unless a test reports its own amount. Setting it later does
    // not reach a manager that already exists.
    std::function<std::int64_t(const fs::path&)> freeSpace;
    std::optional<fs::path> trust;  // the server's authority when absent
    std::shared_ptr<DesktopDownloads> manager;

    Harness() {
        fs::create_directories(dir / "served");
        for (const auto* content : {&base, &big, &small}) serve(*content);
        settings.setString(platform::settings_keys::modelsDirectory, root.string());
    }
    // The order matters: work has to finish before the manager goes, and the manager goes while
    // its loop still runs. Dropping the guard and stopping the loop lets run() return, so join()
    // can end. A thread still joinable when destroyed would terminate the program.
    ~Harness() {
        waitIdle();
        manager.reset();
        keep.reset();
        main.stop();
        mainThread.join();
    }

    void serve(const std::string& content) {
        moravel::testing::writeBytes(dir / "served" / moravel::testing::sha256Hex(content), content);
    }
    HttpsTestServer::Response answer(const HttpsTestServer::Request& request) {
        // The last part of the target is the digest, which is also the file's name in "served". An
        // override for that digest wins over the stored file, and a digest with neither gets 404.
        const std::string sha = request.target.substr(request.target.rfind('/') + 1);
        {
            std::lock_guard guard(lock);
            if (auto found = overrides.find(sha); found != overrides.end()) return found->second;
        }
        const fs::path file = dir / "served" / sha;
        if (!fs::exists(file)) return {404, {}, "missing"};
        return HttpsTestServer::serveFile(request, file);
    }
    void override(const std::string& sha, std::optional<HttpsTestServer::Response> response) {
        std::lock_guard guard(lock);
        if (response)
            overrides[sha] = *response;
        else
            overrides.erase(sha);
    }

    // Each call gives a new manager on the same settings and cache, which is how a test acts out a
    // restart.
    std::shared_ptr<DesktopDownloads> make() {
        DesktopDownloads::Environment environment;
        environment.main = main.get_executor();
        environment.blocking = &pool;
        environment.admission = &admission;
        // Deletes nothing; it records the files so that a test can see what was announced for
        // removal.
        environment.prepareRemoval = [this](std::vector<File> files) -> asio::awaitable<void> {
            prepared.push_back(std::move(files));
            co_return;
        };
        environment.settings = &settings;
        environment.cache = cache.get();
        environment.source =
            SecondSource::Options{server.baseURL(), kToken, trust.value_or(server.caFile()), 10s, 100ms};
        environment.freeSpace = freeSpace;
        auto made = std::make_shared<DesktopDownloads>(std::move(environment));
        run([&] {
            // The observer holds a raw pointer, because a shared one stored in the manager would
            // keep the manager alive through itself.
            made->observe([this, m = made.get()](DesktopDownloads::Property property) {
                if (property == DesktopDownloads::Property::note) notes.push_back(m->note());
            });
            made->setDidChange([this]() -> asio::awaitable<void> {
                ++changes;
                co_return;
            });
            made->setPackages(packages);
        });
        return made;
    }
    DesktopDownloads& m() { return *manager; }

    // Runs `f` on the main thread and waits for it; the manager is made first when needed.
    template <typename F>
    std::invoke_result_t<F&> onMain(F f) {
        // make() uses run() and not onMain(): with manager still unset, onMain() would call make()
        // again without end.
        if (!manager) manager = make();
        return run(std::move(f));
    }
    template <typename F>
    std::invoke_result_t<F&> run(F f) {
        // The packaged task carries the result of f, or its exception, back to the calling thread.
        // Calling this on the main thread would hang: get() would wait for a task that the blocked
        // thread has to run.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto future = task.get_future();
        asio::post(main, [&task] { task(); });
        return future.get();
    }
    void waitIdle() {
        if (!manager) return;
        // 3000 rounds of 10 ms give at least 30 seconds before the test fails. A running check
        // counts as well as a download, so no test reads the results of a half-done check.
        for (int i = 0; i < 3000; ++i) {
            if (run([&] { return !manager->busy() && !manager->checking(); })) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the manager did not become idle";
    }
    void refresh() {
        if (!manager) manager = make();
        asio::co_spawn(main, m().refresh(), asio::use_future).get();
    }
    void install(const Package& package) {
        onMain([&] { m().install(package); });
        waitIdle();
    }
    std::vector<std::string> takeNotes() {
        // Empties the list as it reads it, so the next call returns just the newer notes.
        return run([&] { return std::exchange(notes, {}); });
    }
};

// Each file brings three notes and the closing line comes once, so three files give ten.
std::vector<std::string> stepsOf(const std::vector<std::string>& names) {
    std::vector<std::string> steps;
    for (const auto& name : names) {
        steps.push_back("Checking " + name + "…");
        steps.push_back("Downloading " + name + "…");
        steps.push_back("Verifying " + name + "…");
    }
    steps.push_back("Installed and verified.");
    return steps;
}

TEST(DesktopDownloads, InstallsDependenciesFirstAndOnlyRenamesVerifiedFiles) {
    Harness h;
    h.install(h.appPackage);
    // The test asks for the app package alone; one.bin comes first because base is listed as its
    // dependency.
    EXPECT_EQ(h.takeNotes(), stepsOf({"one.bin", "app.bin", "two.bin"}));
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "base/one.bin") == h.base);
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "app.bin") == h.big);
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "sub/two.bin") == h.small);
    struct stat info {};
    ASSERT_EQ(::stat((h.root / "app.bin").c_str(), &info), 0);
    // The mask leaves the permission bits: the owner may read and write, others have no access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& entry : fs::recursive_directory_iterator(h.root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".staging-")) << entry.path();

    h.onMain([&] {
        EXPECT_EQ(h.m().ready(), (std::set<std::string>{"app", "base"}));
        EXPECT_EQ(h.m().completedBytes(), h.m().totalBytes());
        EXPECT_EQ(h.m().totalBytes(), 207000);
        EXPECT_FALSE(h.m().activeID());
        EXPECT_FALSE(h.m().pausedID());
        EXPECT_FALSE(h.m().error());
        EXPECT_TRUE(h.m().isReady(h.appPackage));
    });
    // The key names the package to resume, so a finished install must remove it.
    EXPECT_FALSE(h.settings.contains(platform::settings_keys::desktopDownloadPackage));
    EXPECT_EQ(h.changes, 1);

    // Intact files are only checked again.
    const auto requests = h.server.requests().size();
    h.install(h.appPackage);
    EXPECT_EQ(h.takeNotes(), (std::vector<std::string>{"Checking one.bin…", "Checking app.bin…",
                                                       "Checking two.bin…", "Installed and verified."}));
    // An unchanged count shows that the second install checked the disk without fetching anything.
    EXPECT_EQ(h.server.requests().size(), requests);
}

TEST(DesktopDownloads, PauseKeepsTheBytesAndResumeContinuesAfterARestart) {
    Harness h;
    const std::string sha = h.appPackage.files[0].sha256;
    // The server sends 120000 of the 200000 bytes and then stalls, so the pause meets a running
    // transfer at a known point.
    HttpsTestServer::Response stalled{200, {}, h.big};
    stalled.stallAfter = 120000;
    h.override(sha, stalled);

    h.onMain([&] { h.m().install(h.appPackage); });
    // The dependency is complete by then, so the progress to wait for is 3000 + 120000 = 123000
    // bytes. The loop gives up after 3000 rounds of 5 ms, at least 15 seconds.
    for (int i = 0; i < 3000 && h.onMain([&] { return h.m().completedBytes(); }) < 3000 + 120000; ++i)
        std::this_thread::sleep_for(5ms);
    h.onMain([&] {
        h.m().install(h.basePackage);  // a second install while one runs changes nothing
        EXPECT_EQ(h.m().activeID(), "app");
        h.m().pause();
    });
    h.waitIdle();
    const auto notes = h.takeNotes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[notes.size() - 2], "Pausing…");
    EXPECT_EQ(notes.back(), "Paused. Downloaded files are kept; choose Resume to continue.");
    h.onMain([&] {
        EXPECT_EQ(h.m().pausedID(), "app");
        EXPECT_FALSE(h.m().error());
        // A partial download is enough for present but not for ready; base had finished before the
        // pause and is ready.
        EXPECT_TRUE(h.m().present().contains("app"));
        EXPECT_FALSE(h.m().ready().contains("app"));
        EXPECT_TRUE(h.m().ready().contains("base"));
    });
    EXPECT_EQ(SecondSource::partialBytes(sha, h.root), 120000);
    EXPECT_FALSE(fs::exists(h.root / "app.bin"));

    // A new start finds the paused package before any check and resumes where it stopped.
    h.waitIdle();
    // The old manager goes before its successor is made. The new one learns of the paused package
    // from the settings, the one place that outlives it.
    h.manager.reset();
    h.override(sha, std::nullopt);
    auto restarted = h.make();
    h.onMain([&] { EXPECT_EQ(restarted->pausedID(), "app"); });
    h.manager = restarted;
    h.install(h.appPackage);
    EXPECT_EQ(h.server.requests().back().header("range"), "");  // two.bin, fresh
    bool resumed = false;
    // Offsets count from 0, so with 120000 bytes held the first one still needed is number 120000.
    for (const auto& request : h.server.requests())
        resumed = resumed || request.header("range") == "bytes=120000-";
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "app.bin") == h.big);
    EXPECT_FALSE(h.settings.contains(platform::settings_keys::desktopDownloadPackage));
}

TEST(DesktopDownloads, FailuresStopWithTheirTextAndRetryStartsAgain) {
    Harness h;
    const std::string sha = h.appPackage.files[0].sha256;
    struct Case {
        const char* name;
        HttpsTestServer::Response response;
        std::string error;
    };
    // The digest case must stay last, since the check after the loop wants its partial gone. Its
    // content has the expected 200000 bytes, so the size cannot give it away, while the first case
    // is one byte too long at 200001.
    const std::vector<Case> cases{
        {"too many bytes",
         {200, {}, h.big + "x"},
         ModelStorageError::sizeMismatch(200001, 200000).description()},
        {"not on the server", {404, {}, ""}, ModelStorageError::notOnSecondSource().description()},
        {"digest mismatch",
         {200, {}, moravel::testing::randomBytes(200000, 99)},
         ModelStorageError::checksumMismatch().description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.override(sha, c.response);
        // From the second case on this is also a retry, as the package is still paused from the
        // case before.
        h.install(h.appPackage);
        EXPECT_EQ(h.takeNotes().back(), "Download stopped. Choose Retry to continue.");
        h.onMain([&] {
            EXPECT_EQ(h.m().error(), c.error);
            EXPECT_EQ(h.m().pausedID(), "app");
        });
        EXPECT_FALSE(fs::exists(h.root / "app.bin"));
        EXPECT_TRUE(moravel::testing::readBytes(h.root / "base/one.bin") == h.base);
        EXPECT_EQ(h.settings.string(platform::settings_keys::desktopDownloadPackage), "app");
    }
    EXPECT_EQ(SecondSource::partialBytes(sha, h.root), 0);  // the mismatching download is deleted

    h.override(sha, std::nullopt);
    h.install(h.appPackage);
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "app.bin") == h.big);
    h.onMain([&] { EXPECT_FALSE(h.m().error()); });
}

TEST(DesktopDownloads, InstallsThroughTheHubRedirectAndStillVerifies) {
    const std::string damaged = moravel::testing::randomBytes(3000, 9);
    for (const bool intact : {true, false}) {
        SCOPED_TRACE(intact ? "intact" : "damaged on the content server");
        Harness h;
        const std::string sha = h.basePackage.files[0].sha256;
        HttpsTestServer content(h.dir.path(),
                                [&](const HttpsTestServer::Request& r) {
                                    // The damaged content has the expected 3000 bytes, so just the
                                    // digest tells it from the intact file.
                                    if (!intact) return HttpsTestServer::Response{200, {}, damaged};
                                    return HttpsTestServer::serveFile(r, h.dir / "served" / sha);
                                },
                                {"127.0.0.2"});
        // Two servers take part, so the trusted file has to cover both. It must be set before the
        // first install, because that makes the manager and hands over the trust file.
        h.trust = HttpsTestServer::trustAll(h.dir / "trust.pem", {&h.server, &content});
        h.override(sha, HttpsTestServer::redirect(content.origin() + "/xet/" + sha));

        h.install(h.basePackage);
        ASSERT_EQ(content.requests().size(), 1u);
        if (intact) {
            EXPECT_EQ(h.takeNotes(), stepsOf({"one.bin"}));
            EXPECT_TRUE(moravel::testing::readBytes(h.root / "base/one.bin") == h.base);
        } else {
            h.onMain([&] { EXPECT_EQ(h.m().error(), ModelStorageError::checksumMismatch().description()); });
            EXPECT_FALSE(fs::exists(h.root / "base/one.bin"));
        }
    }
}

TEST(DesktopDownloads, ACorruptFileInPlaceIsReplacedByTheVerifiedDownload) {
    Harness h;
    fs::create_directories(h.root / "base");
    // 3000 bytes of "z" match the expected size, so the wrong content shows in the digest alone.
    moravel::testing::writeBytes(h.root / "base/one.bin", std::string(3000, 'z'));
    h.refresh();
    h.onMain([&] {
        EXPECT_EQ(
            h.m().issues().at("base"),
            "one.bin is unreadable, incomplete, or does not match its required checksum. Choose Install to "
            "repair this package.");
    });
    h.install(h.basePackage);
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "base/one.bin") == h.base);
    h.onMain([&] { EXPECT_TRUE(h.m().issues().empty()); });
}

// A models folder on a 1 MiB file system (or, without the right to mount, a 1 MiB file size
// limit) fills up during the transfer.
TEST(DesktopDownloads, AFullDiskStopsWithoutLosingInstalledFiles) {
    Harness h;
    const fs::path small = h.dir / "small";
    fs::create_directories(small);
    const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    // Declared after h and therefore destroyed before it, so the file system is detached before
    // the temporary folder is removed. MNT_DETACH also works while something in the mount is still
    // in use.
    struct Unmount {
        fs::path path;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{small, mounted};
    if (!mounted) {
        // SIGXFSZ ends the process by default. Once it is ignored, a write past the limit fails
        // with an error that the manager can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    h.root = small / "models";
    h.settings.setString(platform::settings_keys::modelsDirectory, h.root.string());
    // 3 MiB exceed the 1 MiB of either setup, while the 3000 bytes of the dependency fit.
    const std::string huge = moravel::testing::randomBytes(3 << 20, 4);
    h.serve(huge);
    Package video{"video", "Video", "s", "h", {"base"}, {fileOf("video.bin", huge)}};
    h.packages = {h.basePackage, video};

    if (mounted) {
        // The free-space check alone refuses a file that cannot fit with its margin.
        h.install(video);
        h.onMain([&] {
            const auto error = h.m().error();
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->starts_with("Not enough free storage: ")) << *error;
        });
        h.takeNotes();
    }
    // The free-space function is handed over in make(), so a new manager is needed. The function
    // reports 1 TiB, which lets the check pass and leaves the failure to the write itself.
    h.manager.reset();
    h.freeSpace = [](const fs::path&) { return std::int64_t{1} << 40; };
    h.install(video);
    h.onMain([&] {
        const auto error = h.m().error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("Installation failed: ")) << *error;
    });
    EXPECT_TRUE(moravel::testing::readBytes(h.root / "base/one.bin") == h.base);
    EXPECT_FALSE(fs::exists(h.root / "video.bin"));
}

// A partial of 1,000 of the 3,000 bytes leaves 2,000 to come, plus the 512 MiB margin.
TEST(DesktopDownloads, FreeSpaceMustHoldWhatIsLeftToComeAndTheMargin) {
    // 512 MiB are 536870912 bytes, so 536872912 are needed. The loop tries one byte less, which is
    // refused, and the exact amount, which is enough.
    constexpr std::int64_t needed = 2000 + (std::int64_t{512} << 20);
    for (const std::int64_t available : {needed - 1, needed}) {
        SCOPED_TRACE(available);
        Harness h;
        fs::create_directories(h.root / "base");
        // The partial is placed in the folder of its target file, "base", and not in the models
        // root.
        moravel::testing::writeBytes(SecondSource::partialURL(h.basePackage.files[0].sha256, h.root / "base"),
                                     h.base.substr(0, 1000));
        h.freeSpace = [available](const fs::path&) { return available; };
        h.install(h.basePackage);
        h.onMain([&] {
            if (available < needed) {
                EXPECT_EQ(h.m().error(), ModelStorageError::insufficientDisk(available, needed).description());
            } else {
                EXPECT_FALSE(h.m().error());
            }
        });
        // With too little space the refusal comes before the server sees a request.
        EXPECT_EQ(h.server.requests().empty(), available < needed);
        EXPECT_EQ(fs::exists(h.root / "base/one.bin"), available >= needed);
    }
}

TEST(DesktopDownloads, RemovalWaitsForRunningWorkAndKeepsSharedFiles) {
    Harness h;
    // Lists the same sub/two.bin as the app package, so removing that package must leave the file
    // in place.
    Package other{"other", "Other", "s", "h", {}, {fileOf("sub/two.bin", h.small)}};
    h.onMain([&] { h.m().setPackages({h.basePackage, h.appPackage, other}); });
    h.install(h.appPackage);
    // This check lets other count as ready, since its one file came with the app package.
    h.refresh();
    h.takeNotes();
    std::vector<std::string> asked;
    h.onMain([&] {
        h.m().setPrompts({[&](const std::string& message, const std::string&) {
                              asked.push_back(message);
                              return true;
                          },
                          {},
                          {}});
    });

    h.admission.admit();  // a reply is running
    h.onMain([&] { h.m().remove(h.appPackage); });
    h.onMain([&] {
        EXPECT_EQ(h.m().error(),
                  "This Mac has a reply, photo request, or media job running or queued. Wait for it to "
                  "finish before "
                  "removing this package.");
        EXPECT_FALSE(h.m().busy());
    });
    EXPECT_FALSE(h.admission.maintaining());
    EXPECT_TRUE(fs::exists(h.root / "app.bin"));
    h.admission.release();

    bool maintainingDuringChange = false;
    h.onMain([&] {
        // Takes the place of the harness's counter. The flag is read inside the callback because
        // maintenance is over again once the manager is idle.
        h.m().setDidChange([&]() -> asio::awaitable<void> {
            maintainingDuringChange = h.admission.maintaining();
            co_return;
        });
        h.m().remove(h.appPackage);
    });
    h.waitIdle();
    // The refused attempt asked for confirmation too, so the question appears twice.
    EXPECT_EQ(asked, (std::vector<std::string>{"Remove App title?", "Remove App title?"}));
    EXPECT_TRUE(maintainingDuringChange);
    EXPECT_FALSE(h.admission.maintaining());
    ASSERT_EQ(h.prepared.size(), 1u);
    // Just the file that will be deleted is announced; sub/two.bin is left out because it is
    // shared.
    EXPECT_EQ(h.prepared[0], (std::vector<File>{h.appPackage.files[0]}));
    EXPECT_FALSE(fs::exists(h.root / "app.bin"));
    EXPECT_TRUE(fs::exists(h.root / "sub/two.bin"));   // another ready package lists it
    EXPECT_TRUE(fs::exists(h.root / "base/one.bin"));  // dependencies stay
    h.onMain([&] {
        EXPECT_FALSE(h.m().error());
        EXPECT_FALSE(h.m().ready().contains("app"));
    });
}

TEST(DesktopDownloads, RemovingThePausedPackageDeletesItsPartialsAndForgetsIt) {
    Harness h;
    const File& file = h.appPackage.files[0];
    fs::create_directories(h.root);
    // Both traces of a paused download are laid by hand before the first onMain makes the manager,
    // which takes pausedID from the key.
    moravel::testing::writeBytes(SecondSource::partialURL(file.sha256, h.root), h.big.substr(0, 500));
    h.settings.setString(platform::settings_keys::desktopDownloadPackage, "app");
    h.onMain([&] {
        EXPECT_EQ(h.m().pausedID(), "app");
        h.m().setPrompts({[](const std::string&, const std::string&) { return true; }, {}, {}});
        h.m().remove(h.appPackage);
    });
    h.waitIdle();
    EXPECT_FALSE(fs::exists(SecondSource::partialURL(file.sha256, h.root)));
    EXPECT_FALSE(h.settings.contains(platform::settings_keys::desktopDownloadPackage));
    h.onMain([&] {
        EXPECT_FALSE(h.m().pausedID());
        EXPECT_EQ(h.m().note(), "");
    });

    // Without a confirmation nothing happens.
    h.onMain([&] {
        h.m().setPrompts({[](const std::string&, const std::string&) { return false; }, {}, {}});
        h.m().remove(h.appPackage);
        EXPECT_FALSE(h.m().busy());
    });
    // The one entry comes from the first removal; the declined one announced no files.
    EXPECT_EQ(h.prepared.size(), 1u);
}

TEST(DesktopDownloads, ScanOfInstalledFiles) {
    moravel::testing::TempDir dir{"scan"};
    VerificationCache cache(dir / "verified.json");
    const std::string good = "good bytes";
    const File missing = fileOf("missing.bin", "absent");
    const File partial = fileOf("partial.bin", "partial content");
    const File bad1 = fileOf("bad1.bin", "right one");
    const File bad2 = fileOf("bad2.bin", "right two");
    // Both wrong contents are as long as the right ones, nine bytes each, so the size cannot tell
    // them apart.
    moravel::testing::writeBytes(dir / "bad1.bin", "wrong one");
    moravel::testing::writeBytes(dir / "bad2.bin", "wrong two");
    moravel::testing::writeBytes(SecondSource::partialURL(partial.sha256, dir.path()), "p");
    moravel::testing::writeBytes(dir / "good.bin", good);

    const std::vector<Package> packages{
        {"empty", "", "", "", {}, {}},
        {"good", "", "", "", {}, {fileOf("good.bin", good)}},
        {"missing", "", "", "", {}, {missing}},
        {"partial", "", "", "", {}, {partial}},
        {"twoBad", "", "", "", {}, {bad1, bad2}},
        {"badAndMissing", "", "", "", {}, {bad1, missing}},
    };
    // "empty" has no file that could fail, so it is ready, yet with nothing on disk it is not
    // present. "partial" is present through its partial download alone, and "missing" appears in
    // no result. With two bad files the issue names the later one, bad2.bin.
    const auto scan = DesktopDownloads::scanInstalledFiles(packages, dir.path(), cache);
    EXPECT_EQ(scan.ready, (std::set<std::string>{"empty", "good"}));
    EXPECT_EQ(scan.present, (std::set<std::string>{"good", "partial", "twoBad", "badAndMissing"}));
    const std::string suffix =
        " is unreadable, incomplete, or does not match its required checksum. Choose Install to repair this "
        "package.";
    EXPECT_EQ(scan.issues, (std::map<std::string, std::string>{{"twoBad", "bad2.bin" + suffix},
                                                               {"badAndMissing", "bad1.bin" + suffix}}));
}

TEST(DesktopDownloads, ARefreshAskedDuringACheckWaitsForAFreshOne) {
    Harness h;
    std::latch hashing(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    h.cache = std::make_unique<VerificationCache>(
        h.dir / "slow.json",
        VerificationCache::Hooks{[](std::string) {},
                                 [&](const fs::path& file) {
                                     if (first.exchange(false)) {
                                         hashing.count_down();
                                         released.wait();
                                     }
                                     return moravel::testing::sha256Hex(moravel::testing::readBytes(file));
                                 }});
    // "base" is scanned after "app": the first check passes "app" before its file exists.
    fs::create_directories(h.root / "base");
    moravel::testing::writeBytes(h.root / "base/one.bin", h.base);
    h.manager = h.make();
    h.onMain([&] { h.m().setPackages({h.appPackage, h.basePackage}); });
    auto firstCheck = asio::co_spawn(h.main, h.m().refresh(), asio::use_future);
    // Once hashing has begun, the first check has already passed the app package as missing, so
    // files written from here on are too late for it.
    hashing.wait();
    moravel::testing::writeBytes(h.root / "app.bin", h.big);
    fs::create_directories(h.root / "sub");
    moravel::testing::writeBytes(h.root / "sub/two.bin", h.small);
    auto secondCheck = asio::co_spawn(h.main, h.m().refresh(), asio::use_future);
    // The timeout shows that the second check does not finish while the first is still held.
    EXPECT_EQ(secondCheck.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    firstCheck.get();
    secondCheck.get();
    // The app package can be ready only through a scan that began after its files were written.
    h.onMain([&] { EXPECT_EQ(h.m().ready(), (std::set<std::string>{"app", "base"})); });
}

TEST(DesktopDownloads, RowValues) {
    Harness h;
    h.onMain([&] {
        // The dependency is counted in: 200000 + 4000 + 3000 = 207000.
        EXPECT_EQ(h.m().downloadSize(h.appPackage), 207000);
        EXPECT_EQ(h.m().includedPackages(h.appPackage), "Base title");
        EXPECT_EQ(h.m().includedPackages(h.basePackage), "");
        EXPECT_EQ(h.m().fraction(), 0.0);
        EXPECT_FALSE(h.m().isReady(h.appPackage));
    });
    h.install(h.basePackage);
    h.onMain([&] {
        EXPECT_TRUE(h.m().isReady(h.basePackage));
        EXPECT_FALSE(h.m().isReady(h.appPackage));  // its own files are missing
        EXPECT_EQ(h.m().fraction(), 1.0);
    });
}

TEST(DesktopDownloads, ModelsFolderChoice) {
    Harness h;
    h.install(h.basePackage);
    const fs::path elsewhere = h.dir / "elsewhere";
    std::vector<fs::path> opened;
    h.onMain([&] {
        h.m().setPrompts({{},
                          [&](const fs::path& start, const std::string& prompt, const std::string& message) {
                              EXPECT_EQ(start, h.root);
                              EXPECT_EQ(prompt, "Use Models Folder");
                              EXPECT_EQ(message,
                                        "Choose where Moravel stores its downloads. Existing files are not "
                                        "moved or deleted.");
                              return std::optional<fs::path>(elsewhere);
                          },
                          [&](const fs::path& folder) { opened.push_back(folder); }});
        h.m().chooseFolder();
        // Read in the same task as the choice: the old folder's results are dropped at once, not
        // after the new check.
        EXPECT_TRUE(h.m().ready().empty());
    });
    h.waitIdle();
    EXPECT_EQ(h.settings.string(platform::settings_keys::modelsDirectory), elsewhere.string());
    h.onMain([&] {
        EXPECT_EQ(h.m().root(), elsewhere);
        EXPECT_FALSE(h.m().ready().contains("base"));
        h.m().showInFinder();
    });
    // The test does not create this folder itself; the manager has made it by the time it is
    // shown.
    EXPECT_TRUE(fs::is_directory(elsewhere));
    EXPECT_EQ(opened, (std::vector<fs::path>{elsewhere}));

    h.onMain([&] { h.m().useDefaultFolder(); });
    h.waitIdle();
    const fs::path defaultFolder = platform::dataDirectory() / "Models";
    EXPECT_EQ(h.settings.string(platform::settings_keys::modelsDirectory), defaultFolder.string());
    EXPECT_EQ(h.changes, 3);  // the install and two folder changes
}

}  // namespace
}  // namespace moravel::models
