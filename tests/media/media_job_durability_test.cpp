#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "media/host_media_job_runner.h"
#include "media_job_host.h"
#include "support/temp_dir.h"

extern char** environ;

namespace moravel::media {
namespace {

namespace fs = std::filesystem;

pid_t startHost(const fs::path& dir, const char* mode) {
    const std::string program = MEDIA_JOB_HOST;
    const std::string folder = dir.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                    const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// The exit status, or -1 when the process had to be killed at the deadline.
int waitForExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> linesOf(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool accepted(const fs::path& dir, const UUID& id) { return fs::exists(dir / "accepted" / id.uuidString()); }

// Every request sent once, never again: a job whose record a kill destroyed is not made anew,
// so each accepted job must outlive every kill on its own.
TEST(MediaJobDurability, EveryAcceptedJobEndsWholeWhateverMomentTheHostIsKilled) {
    moravel::testing::TempDir dir{"durable"};
    fs::create_directories(dir / "requests");
    fs::create_directories(dir / "uploads");
    const auto seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    struct Request {
        UUID id;
        std::vector<std::pair<std::string, std::int64_t>> results;
        std::string upload;
    };
    std::vector<Request> requests;
    auto addRequest = [&](int n) {
        Request request{UUID::random(), {}, "upload " + std::to_string(n)};
        std::string kind = "image.generate";
        switch (n % 3) {
            case 0:
                request.results = {{"image.png", 700'000}};
                break;
            case 1:
                kind = "video.generate";
                request.results = {{"video.mp4", 2'600'000}, {"canonical.png", 300'000}};
                break;
            default:
                kind = "video.animate";
                request.results = {{"video.mp4", 1'200'000}};
        }
        nlohmann::json results = nlohmann::json::array();
        for (const auto& [name, bytes] : request.results) results.push_back({name, bytes});
        std::ofstream(dir / "uploads" / (request.id.uuidString() + ".in")) << request.upload;
        // Written whole before it is visible, as a phone's request arrives whole.
        const fs::path temporary = dir / "requests" / ".pending";
        std::ofstream(temporary) << nlohmann::json{{"kind", kind}, {"results", results}}.dump();
        fs::rename(temporary, dir / "requests" / (request.id.uuidString() + ".json"));
        requests.push_back(std::move(request));
    };

    // Kills at varied moments: while starting, restoring, writing results, saving records.
    constexpr int kills = 60;
    std::uniform_int_distribution<int> delay(0, 150);
    for (int round = 0; round < kills; ++round) {
        if (round < 45) addRequest(round);
        const pid_t host = startHost(dir.path(), "run");
        ASSERT_GT(host, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        // What the host took is on disk whole, whatever it was doing.
        for (const auto& request : requests) {
            if (!accepted(dir.path(), request.id)) continue;
            const auto text = contentsOf(dir / "jobs" / request.id.uuidString() / "job.json");
            std::optional<HostMediaJob> record;
            try {
                record = decodeJobRecord(text);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "round " << round << ": the record of " << request.id.uuidString()
                              << " is damaged (" << error.what() << "): " << text;
            }
            if (record) {
                EXPECT_EQ(record->requestId, request.id) << "round " << round;
            }
        }
        if (HasFailure()) return;
    }
    // A job may give up after repeated kills, and on a slow machine every job taken during the
    // kills may: the last requests arrive after them, so the drain always has jobs that end whole.
    for (int n = kills; n < kills + 3; ++n) addRequest(n);
    const pid_t last = startHost(dir.path(), "drain");
    ASSERT_GT(last, 0);
    ASSERT_EQ(waitForExit(last, std::chrono::seconds(90)), 0);

    // No restart lost a job it had accepted.
    EXPECT_EQ(contentsOf(dir / "lost"), "");

    const fs::path root = dir / "jobs";
    int succeeded = 0;
    int acceptedJobs = 0;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.id.uuidString());
        const fs::path folder = root / request.id.uuidString();
        // A kill during its submission may have kept a request from ever becoming a job; the
        // phone was told nothing then.
        if (accepted(dir.path(), request.id))
            ++acceptedJobs;
        else if (!fs::exists(folder))
            continue;
        const auto text = contentsOf(folder / "job.json");
        ASSERT_FALSE(text.empty());
        const auto job = decodeJobRecord(text);
        EXPECT_EQ(contentsOf(folder / "inputs" / "input.png"), request.upload);

        const auto events = linesOf(dir / "events" / (request.id.uuidString() + ".log"));
        ASSERT_FALSE(events.empty());
        for (const auto& line : events) {
            EXPECT_EQ(line.find("DAMAGED"), std::string::npos) << line;
            EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        }
        EXPECT_NE(events.back().find("\"job.done\""), std::string::npos) << events.back();

        if (job.phase == HostMediaJob::Phase::failed) {
            // Only a job that kept being interrupted may give up, and it says so.
            EXPECT_EQ(job.error, std::string(HostMediaJobRunner::abandonedText));
            EXPECT_GE(job.interruptions, HostMediaJobRunner::interruptionLimit);
            continue;
        }
        ASSERT_EQ(job.phase, HostMediaJob::Phase::succeeded);
        ++succeeded;
        ASSERT_EQ(job.files.size(), request.results.size());
        for (std::size_t i = 0; i < request.results.size(); ++i) {
            const auto& [name, bytes] = request.results[i];
            EXPECT_EQ(job.files[i].name, name);
            EXPECT_EQ(job.files[i].bytes, bytes);
            const fs::path result = folder / "outputs" / name;
            EXPECT_EQ(wire::sha256HexOfFile(name, job.files[i].mime, result), job.files[i]);
            const auto content = contentsOf(result);
            ASSERT_EQ(static_cast<std::int64_t>(content.size()), bytes);
            for (std::int64_t offset = 0; offset < bytes; offset += 4099)
                ASSERT_EQ(static_cast<std::uint8_t>(content[static_cast<std::size_t>(offset)]),
                          durability::resultByte(request.id, name, offset));
            EXPECT_NE(std::find(events.begin(), events.end(), "file " + name + " intact"), events.end());
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(acceptedJobs, 0);
    RecordProperty("succeeded", succeeded);
    RecordProperty("accepted", acceptedJobs);
    RecordProperty("jobs", static_cast<int>(requests.size()));
    // Nothing else is left in the root: no half-made folders, no leftovers of removals, and
    // no temporary record of a write that a kill interrupted.
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_TRUE(fs::exists(root / entry.path().filename() / "job.json")) << entry.path();
        std::error_code notAFolder;
        for (const auto& file : fs::directory_iterator(entry.path(), notAFolder))
            EXPECT_FALSE(file.path().filename().string().starts_with(".job.json.")) << file.path();
    }
}

}  // namespace
}  // namespace moravel::media
