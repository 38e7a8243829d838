// moravel-soak: an endurance run of the real moravel-host on loopback. The host is laid out as
// installed with a tiny chat model, a tiny vision model and a tiny Bonsai drawing pack; paired
// phones chat, count, look, draw, attach, cancel and drop at random while strangers on other
// loopback addresses flood handshakes, stall pairing and send garbage, and the host is killed
// with SIGKILL and restarted with the same folders now and then. Each round ends at a quiet
// point where the host's memory and descriptors are read; the run ends with a table and exits
// non-zero when anything was lost, hung, damaged, left behind or crashed.
//   moravel-soak --host PROGRAM --resources DIR [--seconds N] [--round-seconds N]
//                [--kill-every N] [--phones N] [--seed N] [--memory-bound MIB] [--keep]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/utility_tools.h"
#include "bonsai_test_folder.h"
#include "cli/phone_client.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "link/loopback_attack.h"
#include "link/psk.h"
#include "media/picture_files.h"
#include "models/image_model_asset.h"
#include "pinned_pack.h"
#include "platform/process_memory.h"
#include "platform/settings.h"
#include "wire/host_file.h"
#include "wire/host_message.h"

// Drives one host process with a crowd of client threads and judges it by what they tally. main
// parses the options, layOut builds a private installation with its settings, and Soak::run starts
// the host, pairs the phones, launches the threads and alternates load with quiet points and
// kills. The threads take their cue from up_, pausing_ and stopping_ under one mutex, and remember
// the generation they began in, so that a broken connection can be charged to a kill or to the
// host. The layout must exist before the host starts, and pairing must finish before the phone
// threads run.
extern char** environ;

namespace {

using namespace moravel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* chatModel = "moravel-speed";
// Written into the host's settings by layOut and used again to pair phones and to derive the
// strangers' pairing key, so both sides must see the same text. It has to stay a well-formed UUID,
// because its parse result is dereferenced unchecked.
constexpr const char* hostID = "5a0c0000-1111-4222-8333-444455556666";

// Defaults describe a half-hour run: 1800 s in rounds of 60 s makes 30 rounds, with a kill due at
// 150 s and then at intervals of 300 s. Only the host and the resources have no usable default;
// main refuses to run without them.
struct Options {
    fs::path host, resources;
    double seconds = 1800;
    double roundSeconds = 60;
    // Seconds between kills; zero or less turns the kills off, since the round loop tests for a
    // positive value first.
    double killEvery = 300;
    int phones = 20;
    unsigned seed = 1;
    bool keep = false;
    // The most the host may grow from the end of the first round to the end (MiB); 0 only
    // reports it (a run of a minute mostly sees models loading).
    double memoryBound = 64;
};

// Elapsed time in milliseconds, the unit of the request limits and of the latency table. The
// steady clock keeps a change of the wall clock from making a request look hung.
double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Reads the whole file at once. A file that cannot be opened gives an empty string, which suits
// callers that poll a log the host may not have created yet.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- What the run saw -------------------------------------------------------------------------

// Outcomes that fail the run.
const std::set<std::string> failures = {"hung", "lost", "damaged", "admitted", "unexpected"};

// Collects outcomes from the phone, stranger, watcher and main threads under its own mutex. The
// public methods lock it themselves and do not call one another, which matters because the mutex
// is not recursive.
class Tally {
public:
    // Records one finished request. The detail is used only for outcomes that fail the run and for
    // "error", so callers may pass an explanation that fits the bad case even when the outcome
    // turns out to be "ok".
    void add(const std::string& kind, const std::string& outcome, double ms, const std::string& detail = "") {
        std::lock_guard lock(mutex_);
        counts_[kind][outcome] += 1;
        outcomes_.insert(outcome);
        // A request cut off by a kill says nothing about the host's speed, so its time stays out
        // of the percentiles.
        if (outcome != "killed") latencies_[kind].push_back(ms);
        if (failures.count(outcome)) {
            std::fprintf(stderr, "soak: %s %s after %.0f ms: %s\n", kind.c_str(), outcome.c_str(), ms, detail.c_str());
            // Failures stop filling the notes at 40 while note() may go on to 60, so a flood of
            // failures still leaves room for kills, crashes and leftovers. What no longer fits is
            // still printed to standard error and counted.
            if (notes_.size() < 40) notes_.push_back(kind + " " + outcome + ": " + detail);
        }
        // Errors are grouped by kind and the first 90 characters of the message, which keeps long
        // messages that differ only near their end in one row.
        if (outcome == "error" && !detail.empty()) errors_[kind + ": " + detail.substr(0, 90)] += 1;
        ++requests_;
    }
    // Adds a line about the run itself rather than about a request: it appears on standard error
    // at once and, while there is room, again in the final report.
    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (notes_.size() < 60) notes_.push_back(line);
        std::fprintf(stderr, "soak: %s\n", line.c_str());
    }
    // Sums the counts whose outcome is in the failures set. Outcomes such as "error", "failed",
    // "refused" or "killed" appear in the table but do not add to this number.
    long failed() const {
        std::lock_guard lock(mutex_);
        long n = 0;
        for (const auto& [kind, byOutcome] : counts_)
            for (const auto& [outcome, count] : byOutcome)
                if (failures.count(outcome)) n += count;
        return n;
    }
    long requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Prints one row per kind and one column per outcome seen anywhere in the run, so a kind that
    // never had some outcome shows 0 there. The mutex stays held throughout, so the table is one
    // consistent picture.
    void print() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> columns(outcomes_.begin(), outcomes_.end());
        std::printf("\n%-18s", "kind");
        for (const auto& c : columns) std::printf(" %9s", c.c_str());
        std::printf(" | %8s %8s %8s %8s  (ms)\n", "p50", "p90", "p99", "max");
        for (const auto& [kind, byOutcome] : counts_) {
            std::printf("%-18s", kind.c_str());
            for (const auto& c : columns) {
                const auto found = byOutcome.find(c);
                std::printf(" %9ld", found == byOutcome.end() ? 0L : found->second);
            }
            // Works on a copy, because the method is const and sorting would reorder the stored
            // times. A kind whose requests were all killed has no times and prints zeros.
            auto values = latencies_.count(kind) ? latencies_.at(kind) : std::vector<double>{};
            std::sort(values.begin(), values.end());
            // Picks a percentile by index without interpolation: of 10 sorted times, 0.5 takes
            // index 5 and 0.9 takes index 9. The min keeps the index inside the vector, and an
            // empty list is caught before the subtraction could wrap.
            const auto at = [&](double q) {
                return values.empty() ? 0.0 : values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
            };
            std::printf(" | %8.0f %8.0f %8.0f %8.0f\n", at(0.5), at(0.9), at(0.99), values.empty() ? 0.0 : values.back());
        }
        if (!errors_.empty()) {
            std::printf("\nerrors the host answered (kind: message: count)\n");
            for (const auto& [text, count] : errors_) std::printf("  %s: %ld\n", text.c_str(), count);
        }
        if (!notes_.empty()) {
            std::printf("\nnotes\n");
            for (const auto& line : notes_) std::printf("  %s\n", line.c_str());
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, long>> counts_;
    std::map<std::string, std::vector<double>> latencies_;
    std::map<std::string, long> errors_;
    std::set<std::string> outcomes_;
    std::vector<std::string> notes_;
    long requests_ = 0;
};

// ---- The host process -------------------------------------------------------------------------

class HostProcess {
public:
    HostProcess(fs::path program, fs::path logs) : program_(std::move(program)), logs_(std::move(logs)) {}

    // Starts the host and waits until it listens; false when it does not within a minute.
    bool start() {
        // The lock is held until the host listens or has failed, so errors(), kill9(), stop() and
        // endedByItself() wait out a start in progress.
        std::lock_guard lock(mutex_);
        ++starts_;
        // A fresh log for each start, host-1.err, host-2.err and so on. The search for the
        // listening line and for pairing codes therefore cannot match the output of an earlier
        // life.
        errors_ = logs_ / ("host-" + std::to_string(starts_) + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 goes to the log because start() and pair() read what the host prints there;
        // standard output is discarded.
        posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string path = program_.string();
        std::string headless = "--headless";
        char* argv[] = {const_cast<char*>(path.c_str()), headless.data(), nullptr};
        pid_t pid = -1;
        // posix_spawn returns the error number itself, and zero means success. Passing environ
        // hands the child the private folders that makeRoot put into this process's environment.
        const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return false;
        pid_ = pid;
        startedAt_ = Clock::now();
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (readText(errors_).find("listening on port ") != std::string::npos) return true;
            // A host that exits before it listens is noticed here instead of after the full
            // minute. waitpid has then reaped it, so the stored pid is cleared and cannot be
            // signalled later by mistake.
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Ends the host without a chance to clean up and waits until it is reaped, so the old process
    // is gone before the next start. Clearing the pid also keeps endedByItself from reporting this
    // death as a crash.
    void kill9() {
        std::lock_guard lock(mutex_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

    // Asks the host to end in an orderly way and falls back to SIGKILL when it does not. Calling
    // it with no host running does nothing.
    void stop() {
        std::lock_guard lock(mutex_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Allows 300 polls of 50 ms, about 15 s. If the loop reaps the host, the next waitpid
        // returns -1 rather than 0, so the forced kill below is skipped.
        for (int i = 0; i < 300 && ::waitpid(pid_, &status_, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::waitpid(pid_, &status_, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        pid_ = -1;
    }

    // How the host ended when it ended by itself since the last look, else nothing.
    std::optional<std::string> endedByItself() {
        std::lock_guard lock(mutex_);
        // WNOHANG makes this a quick look rather than a wait. One death is reported once: the
        // successful waitpid reaps the process, the pid is cleared, and later looks return nothing
        // until another start.
        if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
        return "exit status " + std::to_string(WEXITSTATUS(status_));
    }

    // Reads the atomic without the mutex, so a caller does not block behind a start; the value is
    // -1 once the host has been reaped.
    pid_t pid() const { return pid_; }
    fs::path errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    Clock::time_point startedAt() const { return startedAt_; }

private:
    fs::path program_, logs_, errors_;
    mutable std::mutex mutex_;
    std::atomic<pid_t> pid_{-1};
    int status_ = 0;
    int starts_ = 0;
    Clock::time_point startedAt_;
};

// Asks the kernel for the memory of another process through its status file. When that cannot be
// read, as for a host that has gone, the answer is 0.
std::uint64_t residentBytes(pid_t pid) {
    const auto memory = platform::readProcessMemory("/proc/" + std::to_string(pid) + "/status");
    return memory ? memory->residentBytes : 0;
}

// Counts the entries of the process's fd folder. The error_code forms keep a host that disappears
// during the walk from throwing.
long openDescriptors(pid_t pid) {
    std::error_code error;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++n;
    // -1 sets a folder that could not be read apart from a true count.
    return error ? -1 : n;
}

// ---- The layout -------------------------------------------------------------------------------

struct Layout {
    fs::path root, program, photo, badPhoto;
    std::uint16_t port = 0;
    std::string visionModel;
};

// Makes a manifest entry describe the small generated file by writing its real size and digest.
// Call it after the file is complete, since the digest covers the bytes found at that moment.
void pinEntry(nlohmann::ordered_json& entry, const fs::path& file) {
    const auto info = wire::sha256HexOfFile(file.filename().string(), "application/octet-stream", file);
    entry["bytes"] = info.bytes;
    entry["sha256"] = info.sha256;
}

// The address is zero-initialised, so the bind asks for port 0 and the kernel chooses a free one,
// which getsockname then reports. The socket is closed again so that the host can bind the port
// itself.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Private folders for everything the host and the phones write, set before anything reads them.
fs::path makeRoot() {
    // mkdtemp replaces the six X characters in place, which is why the path is held in a writable
    // string and read back from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "moravel-soak-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make the soak folder");
    const fs::path root = pattern;
    struct Var {
        const char* name;
        const char* sub;
    };
    // Each variable gets its own subfolder with owner-only access. Both this process and the host
    // it spawns read them, which is how settings written here reach the host; TMPDIR also keeps
    // temporary files inside the folder that checkStray walks.
    for (const Var& v : {Var{"HOME", "home"}, Var{"XDG_CONFIG_HOME", "config"}, Var{"XDG_DATA_HOME", "data"},
                         Var{"XDG_STATE_HOME", "state"}, Var{"XDG_CACHE_HOME", "cache"},
                         Var{"XDG_RUNTIME_DIR", "run"}, Var{"TMPDIR", "tmp"}}) {
        fs::create_directories(root / v.sub);
        ::chmod((root / v.sub).c_str(), 0700);
        ::setenv(v.name, (root / v.sub).c_str(), 1);
    }
    // No session bus: keys go to the private file and nothing is advertised.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    return root;
}

// Builds everything the host needs on disk and returns where it is. makeRoot must come first: the
// settings written near the end belong in the private folders, not in the user's own.
Layout layOut(const Options& options) {
    Layout layout;
    layout.root = makeRoot();
    const fs::path prefix = layout.root / "prefix";
    const fs::path share = prefix / "share" / "moravel-host";
    const fs::path models = layout.root / "models";
    fs::create_directories(prefix / "bin");
    fs::create_directories(share);
    fs::create_directories(models);
    layout.program = prefix / "bin" / "moravel-host";
    fs::copy_file(options.host, layout.program);
    for (const auto& entry : fs::directory_iterator(options.resources))
        fs::copy(entry.path(), share / entry.path().filename(), fs::copy_options::overwrite_existing);

    // The copied manifest is edited, not the one in the resources folder. ordered_json keeps the
    // keys in the order they had.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(std::ifstream(share / "ModelManifest.json"));
    // Two entries are given generated weights: the chat model, and the first other entry that has
    // a projector, which becomes the vision model. The remaining entries pass through unchanged
    // and get no file in the models folder.
    for (auto& entry : manifest["models"]) {
        const fs::path weights = models / entry["filename"].get<std::string>();
        if (entry["id"] == chatModel) {
            // Writes "a", "b" without end: every reply runs to its token limit unless cancelled.
            fixtures::TokenScript script;
            script.pieces = {"a", "b"};
            script.loop = true;
            script.contextLength = 8192;
            fixtures::writeScriptedQwen2(weights, script);
            pinEntry(entry, weights);
            // The memory requirement drops to the size of the tiny file, so the requirement of the
            // full-size model does not decide whether this one may load.
            entry["minimumAvailableBytes"] = entry["bytes"];
            entry.erase("projector");
        } else if (entry.contains("projector") && layout.visionModel.empty()) {
            fixtures::TokenScript script;
            script.pieces = {"A", " cat"};
            script.contextLength = 8192;
            const auto model = fixtures::writeScriptedQwen2(weights, script);
            const fs::path projector = models / entry["projector"]["filename"].get<std::string>();
            // Rounds the vocabulary size up to a multiple of 32 with integer division: 33 gives 64
            // / 32 * 32 = 64, while 32 gives 63 / 32 * 32 = 32. The projector's width has to
            // follow the model just written, so the order of these calls matters.
            fixtures::writeTinyMlpProjector(projector, static_cast<int>((model.vocabularySize + 31) / 32 * 32));
            pinEntry(entry, weights);
            entry["minimumAvailableBytes"] = entry["bytes"];
            pinEntry(entry["projector"], projector);
            // Filling this in also stops the search, because the branch above requires it to be
            // empty.
            layout.visionModel = entry["id"].get<std::string>();
        }
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the host reads it.
    std::ofstream(share / "ModelManifest.json") << manifest.dump(2);

    const fs::path pack = models / "media" / models::bonsaiPack().id;
    image::testing::writeTinyBonsaiFolder(pack, 3);
    ::moravel::testing::pinTinyPack(pack, models::bonsaiPack());

    layout.port = freeLoopbackPort();
    // The host's command line carries only --headless, so the port, its identity and the models
    // folder are passed through the settings.
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, layout.port);
    settings.setString(platform::settings_keys::hostID, hostID);
    settings.setString(platform::settings_keys::modelsDirectory, models.string());

    const auto picture = fixtures::makeTestPicture(48, 32);
    const auto png = media::encodePNG(platform::RGB8Picture(picture.width, picture.height, picture.pixels));
    layout.photo = layout.root / "photo.png";
    std::ofstream(layout.photo, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return layout;
}

// ---- The run ----------------------------------------------------------------------------------

struct PendingJob {
    // A drawing job that was accepted and whose end has not been seen. The generation is the one
    // in which it was first requested, and it decides between "attach" and "job.resume" when the
    // phone comes back for it.
    wire::UUID id;
    int generation = 0;
};

// Runs the phones, the strangers and the watcher against one host. mutex_ with changed_ guards the
// run's state, lifeMutex_ serialises restarts, jobsMutex_ guards the owed jobs and gateMutex_ the
// handshake count. Where two are held together, lifeMutex_ or jobsMutex_ is taken before mutex_;
// taking them the other way round could deadlock.
class Soak {
public:
    Soak(Options options, Layout layout)
        : options_(std::move(options)), layout_(std::move(layout)),
          host_(layout_.program, layout_.root), random_(options_.seed) {}

    int run();

private:
    // -- the host's lifetimes
    // Each start of the host is a generation; `killedBySoak_` holds those the soak itself ended.
    bool waitUp(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return up_ || stopping_; }) && up_;
    }
    // Whether a request of generation `generation` that lost its connection lost it to a kill.
    // A request begun while a kill's restart was under way counts as the kill's too.
    bool endedByKill(int generation) {
        // Suppose generation 3 is killed and generation_ becomes 4. A request begun in 3 is
        // excused by the first test. One begun in 4 is excused by the second test only while the
        // host is not yet up; once up_ is true, its failure counts against the host.
        std::lock_guard lock(mutex_);
        if (generation != generation_ && killedBySoak_.count(generation)) return true;
        return generation == generation_ && !up_ && killedBySoak_.count(generation_ - 1);
    }
    void restart(const std::string& why, bool byKill);
    void checkStray();
    void watchHost();

    // -- phones
    void phoneLoop(int index);
    void oneRequest(int index, std::mt19937& random);
    std::unique_ptr<cli::PhoneConnection> greeted(int index, std::chrono::milliseconds limit);
    void chat(int index, std::mt19937& random, const std::string& kind);
    void queueCancel(int index);
    void count(int index);
    void look(int index, bool damaged);
    void draw(int index, std::mt19937& random, const std::string& mode);
    void resumeJobs(int index);
    void followJob(int index, const std::string& kind, cli::PhoneConnection& connection, const wire::UUID& id,
                   Clock::time_point start, int generation, double limitMs, bool detachWhenAccepted,
                   bool cancelWhenAccepted);
    void stale(int index);
    void garbage(int index, std::mt19937& random);
    void hello(int index, const std::string& kind);

    // Classifies a request whose connection failed.
    void connectionFailed(const std::string& kind, Clock::time_point start, int generation, double limitMs,
                          const std::string& what);

    // -- strangers
    void strangerHandshakes();
    void strangerStalls(int which);
    void strangerGarbage();

    void pair(int index);
    std::size_t pendingJobCount() {
        std::lock_guard lock(jobsMutex_);
        std::size_t n = 0;
        for (const auto& [phone, jobs] : pendingJobs_) n += jobs.size();
        return n;
    }
    int generation() {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    Options options_;
    Layout layout_;
    // Built from layout_, so it must stay declared after it: members are initialised in
    // declaration order, whatever the initialiser list says.
    HostProcess host_;
    Tally tally_;
    std::mt19937 random_;

    std::mutex lifeMutex_;  // one kill, restart or look at the host's end at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    // True while clients may use the host. restart() lowers it before the old process is ended and
    // raises it only after the new one has been checked for leftovers.
    bool up_ = false;
    // Once set it stays set, and the threads leave their loops on seeing it. It also rises early
    // when the host cannot be started again.
    bool stopping_ = false;
    // Holds phones back from new requests during a quiet point. The strangers do not look at it
    // and go on through the pause.
    bool pausing_ = false;
    // The host takes at most 8 connections of one address through TLS at once and closes the
    // rest; real phones each have their own address, these all share 127.0.0.1, so they keep
    // to 6 at once.
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    int handshaking_ = 0;
    // Takes one of six places for as long as the object lives, waiting when they are taken. Time
    // spent waiting counts towards the request's own limit, because callers start their clock
    // earlier.
    struct HandshakeSlot {
        explicit HandshakeSlot(Soak* soak) : soak(soak) {
            std::unique_lock lock(soak->gateMutex_);
            soak->gateChanged_.wait(lock, [&] { return soak->handshaking_ < 6; });
            ++soak->handshaking_;
        }
        ~HandshakeSlot() {
            {
                std::lock_guard lock(soak->gateMutex_);
                --soak->handshaking_;
            }
            // One release frees one place and the waiters all wait for the same condition, so
            // waking a single thread is enough.
            soak->gateChanged_.notify_one();
        }
        Soak* soak;
    };
    int busy_ = 0;  // phones inside a request
    int followingJobs_ = 0;  // of those, phones following a drawing job, which a quiet point does not wait for
    // Marks, for its lifetime, a phone that is following a drawing. A quiet point compares busy_
    // with this count, so it can begin while long drawings are still running.
    struct FollowingJob {
        explicit FollowingJob(Soak* soak) : soak(soak) {
            std::lock_guard lock(soak->mutex_);
            ++soak->followingJobs_;
        }
        ~FollowingJob() {
            {
                std::lock_guard lock(soak->mutex_);
                --soak->followingJobs_;
            }
            // changed_ is shared by threads waiting for different conditions, so all are woken and
            // each tests its own.
            soak->changed_.notify_all();
        }
        Soak* soak;
    };
    // Counts restarts from zero. It is raised when the old host is given up, not when the new one
    // is ready, so requests begun in between already carry the new number.
    int generation_ = 0;
    std::set<int> killedBySoak_;
    int crashes_ = 0;
    int kills_ = 0;
    long stray_ = 0;
    // Paths of leftovers already reported, relative to the root. restart() is the sole user,
    // through checkStray, and its lifeMutex_ keeps two walks apart.
    std::set<std::string> strayKnown_;

    // Sized and filled before the threads start and left unchanged afterwards, which is why phones
    // read their own entry without a lock.
    std::vector<cli::PhoneCredentials> phones_;
    std::mutex jobsMutex_;
    std::map<int, std::vector<PendingJob>> pendingJobs_;  // by phone
    // Limits drawings to two at once across the phones and tells the round loop whether a kill
    // would land during one.
    std::atomic<int> jobsInFlight_{0};
    // Photos handed over and not yet answered; read by the round loop when it chooses the moment
    // of a kill.
    std::atomic<int> looksInFlight_{0};
    std::set<std::string> codesUsed_;
};

// Pairs one phone by reading the code from the host's log, as a person would read it off the
// screen. Phones are paired one after another from run(), so codesUsed_ needs no lock. Gives up by
// throwing after 60 s.
void Soak::pair(int index) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        std::stringstream lines(readText(host_.errors()));
        std::string newest;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("pairing code ", 0) == 0 && line.size() == 19 && !codesUsed_.count(line.substr(13)))
                newest = line.substr(13);
        if (!newest.empty()) {
            // The code is marked as used before the attempt. If pairing fails, the loop waits for
            // the host to print another rather than trying the same one again.
            codesUsed_.insert(newest);
            try {
                phones_[index] = cli::pairWithHost("127.0.0.1", layout_.port, newest, *wire::UUID::parse(hostID));
                return;
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("phone " + std::to_string(index) + " could not pair");
}

// The slot is given back when this returns, so it covers opening and greeting but not the
// conversation that follows. A long reply therefore does not keep other phones from connecting.
std::unique_ptr<cli::PhoneConnection> Soak::greeted(int index, std::chrono::milliseconds limit) {
    const HandshakeSlot slot(this);
    return cli::openGreeted("127.0.0.1", layout_.port, phones_[index], limit);
}

void Soak::connectionFailed(const std::string& kind, Clock::time_point start, int generation, double limitMs,
                            const std::string& what) {
    // Separates a kill, a timeout and a lost connection. A failure in the last 250 ms of the limit
    // is taken for the timeout itself: with a limit of 30000 ms, one at 29800 ms is "hung" and one
    // at 5000 ms is "lost", unless a kill explains it.
    const double ms = since(start);
    if (endedByKill(generation)) {
        tally_.add(kind, "killed", ms);
    } else if (ms >= limitMs - 250) {
        tally_.add(kind, "hung", ms, what);
    } else {
        // A crash ends the connection before the watcher notices: give it a moment.
        std::this_thread::sleep_for(300ms);
        if (endedByKill(generation)) tally_.add(kind, "killed", ms);
        else tally_.add(kind, "lost", ms, what);
    }
}

// The host cancels every running reply of a phone whenever any connection of that phone
// closes, and each request here closes the phone's previous connection just before: a reply
// that ends cancelled at its very start, before any piece, lost that race. Later is a fault.
std::string cancelledByClose(int pieces, Clock::time_point start) {
    return pieces == 0 && since(start) < 1000 ? "closed-race" : "unexpected";
}

wire::HostTextGenerate textRequest(const std::string& model, const std::string& prompt, std::int64_t maxTokens,
                                   bool tools) {
    // Fresh random ids make each request independent, and they let a reader pick its own replies
    // out of a shared connection.
    wire::HostTextGenerate request;
    request.requestId = wire::UUID::random();
    request.sessionId = wire::UUID::random();
    request.modelId = model;
    assistant::ModelMessage message;
    message.id = wire::UUID::random();
    message.role = assistant::MessageRole::user;
    message.content = prompt;
    message.createdAt = assistant::Date::from(std::chrono::system_clock::now());
    request.request.messages.push_back(std::move(message));
    request.request.settings = assistant::GenerationSettings::standard();
    request.request.settings.contextSize = 2048;
    request.request.settings.maximumOutputTokens = maxTokens;
    // Temperature zero removes sampling from the reply, leaving the token limit as what varies
    // between requests.
    request.request.settings.temperature = 0;
    if (tools) {
        // Takes at most two definitions and copes with a shorter list, so a changed tool set does
        // not break the run.
        const auto& definitions = assistant::utilityToolDefinitions();
        for (std::size_t i = 0; i < std::min<std::size_t>(2, definitions.size()); ++i)
            request.request.toolDefinitions.push_back(definitions[i]);
    }
    return request;
}

// A chat reply, streamed; "chat.cancel" cancels it in-band after a few pieces and "chat.drop"
// closes the connection after the first piece, then says hello again.
void Soak::chat(int index, std::mt19937& random, const std::string& kind) {
    const double limit = 120000;
    const auto start = Clock::now();
    // Taken before connecting, so a kill during the handshake is also recognised as the cause.
    const int gen = generation();
    const bool tools = kind == "chat.tools";
    auto request = textRequest(chatModel, "Tell phone " + std::to_string(index) + " a story.",
                               std::uniform_int_distribution<int>(4, 48)(random), tools);
    // 0 sends the cancel right behind the request, before a piece can have been read; 1 to 3 send
    // it after that many pieces. A reply that ends before that is recorded as "ok".
    const int cancelAfter = std::uniform_int_distribution<int>(0, 3)(random);
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        connection->sendText(wire::HostMessage(request).encode());
        if (kind == "chat.cancel" && cancelAfter == 0)
            connection->sendText(wire::HostMessage(wire::HostCancel{request.requestId}).encode());
        int pieces = 0;
        while (since(start) < limit) {
            const auto message = wire::HostMessage::decode(connection->receiveText());
            // Messages that carry another request's id are skipped, while those without an id are
            // still looked at, because an error may come without one.
            if (message.requestId() && *message.requestId() != request.requestId) continue;
            if (message.get<wire::HostTextDelta>()) {
                ++pieces;
                if (kind == "chat.drop") {
                    // Closes the connection in the middle of the reply, before the hello below
                    // opens a new one. The object must not be used after this line, hence the
                    // return.
                    connection.reset();
                    tally_.add(kind, "dropped", since(start));
                    hello(index, "reconnect");
                    return;
                }
                if (kind == "chat.cancel" && pieces == cancelAfter)
                    connection->sendText(wire::HostMessage(wire::HostCancel{request.requestId}).encode());
            } else if (const auto* done = message.get<wire::HostTextDone>()) {
                // A cancel does not end the loop by itself. The phone goes on reading until the
                // host confirms the end, so a cancel that is ignored shows up as a full reply or
                // as "hung".
                const bool cancelled = done->stopReason == wire::HostStopReason::cancelled;
                if (cancelled && kind != "chat.cancel")
                    tally_.add(kind, cancelledByClose(pieces, start), since(start), "cancelled without a cancel");
                else
                    tally_.add(kind, cancelled ? "cancelled" : "ok", since(start));
                return;
            } else if (const auto* error = message.get<wire::HostError>()) {
                tally_.add(kind, "error", since(start), std::string(wire::rawValue(error->code)) + " " + error->message);
                return;
            }
        }
        tally_.add(kind, "hung", since(start), "no end within the limit");
    } catch (const std::exception& error) {
        connectionFailed(kind, start, gen, limit, error.what());
    }
}

// Three replies queued on one connection, the middle one cancelled while it waits its turn.
void Soak::queueCancel(int index) {
    // One tally entry is made for each reply that ends, so a complete run of this method adds
    // three under "chat.queued".
    const double limit = 120000;
    const auto start = Clock::now();
    const int gen = generation();
    std::vector<wire::HostTextGenerate> requests;
    for (int i = 0; i < 3; ++i)
        requests.push_back(textRequest(chatModel, "Queued story " + std::to_string(i), 24, false));
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        for (const auto& request : requests) connection->sendText(wire::HostMessage(request).encode());
        // Sent straight after the three requests, so the middle reply is normally still waiting.
        // Should it have finished already, it counts as "ok".
        connection->sendText(wire::HostMessage(wire::HostCancel{requests[1].requestId}).encode());
        int open = 3;
        std::set<std::string> ended;
        while (open > 0 && since(start) < limit) {
            const auto message = wire::HostMessage::decode(connection->receiveText());
            const auto id = message.requestId();
            // Messages for a reply that has already ended are ignored; otherwise a repeated end
            // would lower the open count twice and leave another reply unwatched.
            if (!id || ended.count(id->uuidString())) continue;
            const bool middle = *id == requests[1].requestId;
            if (const auto* done = message.get<wire::HostTextDone>()) {
                const bool cancelled = done->stopReason == wire::HostStopReason::cancelled;
                // Pieces are not counted here, so 0 is passed. A first or third reply that ends
                // cancelled is then excused during the first second only, and counts as
                // "unexpected" after it.
                tally_.add("chat.queued", cancelled ? (middle ? "cancelled" : cancelledByClose(0, start)) : "ok",
                           since(start), cancelled ? "a reply not cancelled ended cancelled" : "");
            } else if (const auto* error = message.get<wire::HostError>()) {
                tally_.add("chat.queued", "error", since(start),
                           std::string(wire::rawValue(error->code)) + " " + error->message);
            } else {
                continue;
            }
            ended.insert(id->uuidString());
            --open;
        }
        // Replies still open at the limit are each recorded, so two stuck replies count as two
        // failures.
        for (int i = 0; i < open; ++i) tally_.add("chat.queued", "hung", since(start), "no end within the limit");
    } catch (const std::exception& error) {
        connectionFailed("chat.queued", start, gen, limit, error.what());
    }
}

// Asks how many tokens a prompt takes without generating a reply. The prompt is never empty, so a
// count of zero is treated as a wrong answer.
void Soak::count(int index) {
    const double limit = 60000;
    const auto start = Clock::now();
    const int gen = generation();
    wire::HostTextCount request;
    request.requestId = wire::UUID::random();
    request.modelId = chatModel;
    request.request = textRequest(chatModel, "How many tokens is this?", 16, false).request;
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        connection->sendText(wire::HostMessage(request).encode());
        while (since(start) < limit) {
            const auto message = wire::HostMessage::decode(connection->receiveText());
            if (message.requestId() && *message.requestId() != request.requestId) continue;
            if (const auto* counted = message.get<wire::HostTextCounted>()) {
                tally_.add("count", counted->tokens > 0 ? "ok" : "unexpected", since(start), "no tokens counted");
                return;
            }
            if (const auto* error = message.get<wire::HostError>()) {
                tally_.add("count", "error", since(start), std::string(wire::rawValue(error->code)) + " " + error->message);
                return;
            }
        }
        tally_.add("count", "hung", since(start), "no count within the limit");
    } catch (const std::exception& error) {
        connectionFailed("count", start, gen, limit, error.what());
    }
}

// A photo question; `damaged` announces a digest the bytes do not have, which must be refused.
void Soak::look(int index, bool damaged) {
    const std::string kind = damaged ? "look.damaged" : "look";
    const double limit = 120000;
    const auto start = Clock::now();
    const int gen = generation();
    wire::HostLook request;
    request.requestId = wire::UUID::random();
    request.modelId = layout_.visionModel;
    request.question = "What is in this photo?";
    request.image = cli::describeLocalFile(layout_.photo);
    // The digest keeps the right length and alphabet, so it reads as a proper SHA-256 and can be
    // found wrong only by comparing it with the bytes received.
    if (damaged) request.image.sha256 = std::string(64, 'a');
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        connection->sendText(wire::HostMessage(request).encode());
        cli::sendFileBytes(*connection, layout_.photo);
        // Counted from the moment the bytes are sent, so a kill timed by this counter finds the
        // photo with the host rather than still on its way.
        ++looksInFlight_;
        // Serves as a scope guard: a shared_ptr built with a deleter runs it even for a null
        // pointer. The counter therefore drops on each return and on an exception as well.
        const std::shared_ptr<void> lookEnds(nullptr, [this](void*) { --looksInFlight_; });
        while (since(start) < limit) {
            const auto message = wire::HostMessage::decode(connection->receiveText());
            if (message.requestId() && *message.requestId() != request.requestId) continue;
            if (message.get<wire::HostTextDone>()) {
                // For the damaged photo the meaning is reversed: an answer means bad bytes were
                // admitted and fails the run, while an error is the wanted outcome.
                tally_.add(kind, damaged ? "admitted" : "ok", since(start), "a damaged photo was answered");
                return;
            }
            if (const auto* error = message.get<wire::HostError>()) {
                tally_.add(kind, damaged ? "refused" : "error", since(start),
                           std::string(wire::rawValue(error->code)) + " " + error->message);
                return;
            }
        }
        tally_.add(kind, "hung", since(start), "no answer within the limit");
    } catch (const std::exception& error) {
        // The host may close a connection that sent a damaged file.
        if (damaged && !endedByKill(gen) && since(start) < limit - 250) tally_.add(kind, "refused", since(start));
        else connectionFailed(kind, start, gen, limit, error.what());
    }
}

// Follows a drawing job to its end: files checked against the digests announced, then job.done.
void Soak::followJob(int index, const std::string& kind, cli::PhoneConnection& connection, const wire::UUID& id,
                     Clock::time_point start, int gen, double limit, bool detachWhenAccepted,
                     bool cancelWhenAccepted) {
    // Holds the file being received. It is set by a header, fed by binary frames and cleared when
    // complete, so whether it is set tells which kind of frame may come next.
    std::optional<wire::HostFileReceiver> file;
    bool accepted = false;
    bool cancelSent = false;
    // The first progress message proves that the host took the job. From then on the phone is owed
    // an end, even if the connection breaks.
    const auto accept = [&] {
        if (accepted) return;
        accepted = true;
        std::lock_guard lock(jobsMutex_);
        auto& mine = pendingJobs_[index];
        // An attached job is already in the list and keeps its first generation. Adding it again
        // would make the phone follow the same job twice.
        if (std::none_of(mine.begin(), mine.end(), [&](const PendingJob& job) { return job.id == id; }))
            mine.push_back({id, gen});
    };
    // Strikes the job off once its fate is known, so it is not attached to again. Leaving by
    // timeout, by detaching or by an exception skips this on purpose: the job is still owed and is
    // picked up later.
    const auto settle = [&] {
        std::lock_guard lock(jobsMutex_);
        std::erase_if(pendingJobs_[index], [&](const PendingJob& job) { return job.id == id; });
    };
    while (since(start) < limit) {
        const auto frame = connection.receive();
        if (frame.binary) {
            if (!file) {
                tally_.add(kind, "unexpected", since(start), "file bytes without a header");
                settle();
                return;
            }
            try {
                file->append(frame.bytes);
                if (file->isComplete()) {
                    // finish() is where the received bytes are checked against the header, and a
                    // mismatch throws into the "damaged" case. Resetting afterwards makes room for
                    // the next header.
                    file->finish();
                    file.reset();
                }
            } catch (const std::exception& error) {
                tally_.add(kind, "damaged", since(start), error.what());
                settle();
                return;
            }
            continue;
        }
        const auto message = wire::HostMessage::decode(frame.bytes);
        if (message.requestId() && *message.requestId() != id) continue;
        if (const auto* header = message.get<wire::HostFileHeader>()) {
            // A new header while a file is still open means the earlier one ended short of its
            // announced size.
            if (file) {
                tally_.add(kind, "damaged", since(start), "a file was cut short");
                settle();
                return;
            }
            file.emplace(header->fileInfo());
            continue;
        }
        if (message.get<wire::HostJobProgress>()) {
            accept();
            // Returns with the job still in the pending list, which is what lets resumeJobs find
            // it later.
            if (detachWhenAccepted) {
                tally_.add(kind, "detached", since(start));
                return;
            }
            if (cancelWhenAccepted && !cancelSent) {
                cancelSent = true;
                // The cancel travels over a second, short-lived connection that closes at the end
                // of this statement, while the first one goes on waiting for the job's end.
                // cancelSent keeps later progress messages from sending another.
                greeted(index, 10s)->sendText(wire::HostMessage(wire::HostCancel{id}).encode());
            }
            continue;
        }
        if (const auto* done = message.get<wire::HostJobDone>()) {
            // A job.done with a file still open is reported as damaged, whatever the host says
            // about success. A drawing that finished before its cancel took effect counts as "ok".
            settle();
            if (file) tally_.add(kind, "damaged", since(start), "a file was cut short");
            else if (done->ok) tally_.add(kind, "ok", since(start));
            else tally_.add(kind, cancelSent ? "cancelled" : "failed", since(start), done->error.value_or(""));
            return;
        }
        if (const auto* error = message.get<wire::HostError>()) {
            settle();
            // A job the host no longer knows after it was accepted is a lost job.
            const bool lost = kind == "job.resume" || kind == "attach";
            tally_.add(kind, lost ? "lost" : "error", since(start),
                       std::string(wire::rawValue(error->code)) + " " + error->message);
            return;
        }
    }
    tally_.add(kind, "hung", since(start), "no end within the limit");
}

// "draw" follows a job; "draw.detach" leaves once it is accepted and attaches again later;
// "draw.cancel" cancels it from another connection once it is accepted.
void Soak::draw(int index, std::mt19937& random, const std::string& mode) {
    const double limit = 300000;
    // The counter is raised first and tested on its old value, so two phones cannot both take the
    // last place. A phone that finds two drawings running gives its place back and chats instead.
    if (jobsInFlight_.fetch_add(1) >= 2) {
        jobsInFlight_.fetch_sub(1);
        return chat(index, random, "chat");
    }
    const auto start = Clock::now();
    const int gen = generation();
    wire::HostJobStart request;
    request.requestId = wire::UUID::random();
    request.kind = wire::HostJobKind::imageGenerate;
    request.params = assistant::JSONValue::parse(
        R"({"prompt":"a lighthouse at dusk","seed":)" + std::to_string(std::uniform_int_distribution<int>(1, 999)(random)) + "}");
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        connection->sendText(wire::HostMessage(request).encode());
        // Created only after the request is sent, so a quiet point still waits for a phone that is
        // connecting.
        const FollowingJob following(this);
        followJob(index, mode, *connection, request.requestId, start, gen, limit, mode == "draw.detach",
                  mode == "draw.cancel");
    } catch (const std::exception& error) {
        connectionFailed(mode, start, gen, limit, error.what());
    }
    jobsInFlight_.fetch_sub(1);
    if (mode == "draw.detach") {
        // Stays away between 0.1 and 3 s, so the attach may find the job still running or already
        // finished. The job's place is given back before this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 3000)(random)));
        resumeJobs(index);
    }
}

// Attaches to every job of this phone that was accepted and has not ended (detached, or
// accepted before a kill), and follows each to its end.
void Soak::resumeJobs(int index) {
    std::vector<PendingJob> jobs;
    {
        std::lock_guard lock(jobsMutex_);
        // Works on a copy, because followJob takes the same mutex and removes entries from the
        // list while this loop runs.
        jobs = pendingJobs_[index];
    }
    for (const auto& job : jobs) {
        const double limit = 300000;
        const auto start = Clock::now();
        const int gen = generation();
        // The name tells whether the host was restarted since the job was requested. In both cases
        // an error from the host counts as a lost job.
        const std::string kind = job.generation == gen ? "attach" : "job.resume";
        try {
            auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
            connection->sendText(wire::HostMessage(wire::HostJobAttach{job.id}).encode());
            const FollowingJob following(this);
            followJob(index, kind, *connection, job.id, start, gen, limit, false, false);
        } catch (const std::exception& error) {
            connectionFailed(kind, start, gen, limit, error.what());
        }
    }
}

// A hello from an old build of the phone app, and one of an older protocol, which must be
// answered with an error rather than a welcome.
void Soak::stale(int index) {
    // The old build speaks the current protocol and must be welcomed; only the second hello, with
    // protocol 0, has to be turned away.
    hello(index, "hello.stale");
    const double limit = 30000;
    const auto start = Clock::now();
    const int gen = generation();
    try {
        const auto& phone = phones_[index];
        // Opened without the usual greeting so that a hand-made hello can be sent. The lambda is
        // called at once and limits the handshake slot to the opening.
        auto connection = [&] {
            const HandshakeSlot slot(this);
            return cli::PhoneConnection::open("127.0.0.1", layout_.port, phone.clientId.uuidString(), phone.key,
                                              std::chrono::milliseconds(static_cast<long>(limit)));
        }();
        connection->sendText(wire::HostMessage(wire::HostHello{0, phone.clientId, "12"}).encode());
        const auto message = wire::HostMessage::decode(connection->receiveText());
        tally_.add("hello.old-protocol", message.get<wire::HostError>() ? "refused" : "admitted", since(start),
                   "an old protocol was welcomed");
    } catch (const std::exception& error) {
        if (!endedByKill(gen) && since(start) < limit - 250) tally_.add("hello.old-protocol", "refused", since(start));
        else connectionFailed("hello.old-protocol", start, gen, limit, error.what());
    }
}

// Connects, greets and leaves. Other scenarios use it afterwards to show that the phone is still
// welcome, and its result is tallied under the name the caller gives.
void Soak::hello(int index, const std::string& kind) {
    const double limit = 30000;
    const auto start = Clock::now();
    const int gen = generation();
    try {
        const HandshakeSlot slot(this);
        cli::helloHost("127.0.0.1", layout_.port, phones_[index], kind == "hello.stale" ? "7" : "moravel-soak");
        tally_.add(kind, "ok", since(start));
    } catch (const std::exception& error) {
        connectionFailed(kind, start, gen, limit, error.what());
    }
}

// Frames a phone app never sends: bad JSON, an unknown type, file bytes nobody announced. The
// host answers with an error or closes; either way the next hello is welcomed.
void Soak::garbage(int index, std::mt19937& random) {
    const double limit = 30000;
    const auto start = Clock::now();
    const int gen = generation();
    // Chooses JSON that breaks off, a well-formed message of an unknown type, or 4096 bytes that
    // no header announced.
    const int which = std::uniform_int_distribution<int>(0, 2)(random);
    try {
        auto connection = greeted(index, std::chrono::milliseconds(static_cast<long>(limit)));
        if (which == 0) connection->sendText("{\"type\":\"text.generate\",\"requestId\":");
        else if (which == 1)
            connection->sendText(R"({"type":"teleport","requestId":")" + wire::UUID::random().uuidString() + "\"}");
        else connection->sendBinary(std::string(4096, '\x5a'));
        // The inner try covers only the answer, where a closed connection is a proper refusal. A
        // failure before that point, while connecting, goes to the outer handler and may count as
        // lost.
        try {
            const auto message = wire::HostMessage::decode(connection->receiveText());
            tally_.add("phone.garbage", message.get<wire::HostError>() ? "refused" : "unexpected", since(start),
                       "garbage answered with " + std::string(message.type()));
        } catch (const std::exception&) {
            if (endedByKill(gen)) tally_.add("phone.garbage", "killed", since(start));
            else if (since(start) >= limit - 250) tally_.add("phone.garbage", "hung", since(start), "no answer");
            else tally_.add("phone.garbage", "refused", since(start));
        }
    } catch (const std::exception& error) {
        connectionFailed("phone.garbage", start, gen, limit, error.what());
    }
    hello(index, "hello");
}

void Soak::oneRequest(int index, std::mt19937& random) {
    // The thresholds are running totals out of 100: below 22 is a plain chat, 22 to 29 a chat with
    // tools, and so on, leaving 92 to 99 for a plain hello. Inserting a case means moving the
    // thresholds after it.
    const int pick = std::uniform_int_distribution<int>(0, 99)(random);
    if (pick < 22) chat(index, random, "chat");
    else if (pick < 30) chat(index, random, "chat.tools");
    else if (pick < 38) chat(index, random, "chat.cancel");
    else if (pick < 44) chat(index, random, "chat.drop");
    else if (pick < 48) queueCancel(index);
    else if (pick < 58) count(index);
    else if (pick < 66) look(index, false);
    else if (pick < 69) look(index, true);
    else if (pick < 74) draw(index, random, "draw");
    else if (pick < 77) draw(index, random, "draw.detach");
    else if (pick < 80) draw(index, random, "draw.cancel");
    else if (pick < 86) stale(index);
    else if (pick < 92) garbage(index, random);
    else hello(index, "hello");
}

void Soak::phoneLoop(int index) {
    // Gives each phone its own repeatable sequence. With seed 1 and 20 phones the generators start
    // from 7919 to 7938, and seed 2 begins at 15838, so neighbouring seeds do not share phones.
    std::mt19937 random(options_.seed * 7919 + static_cast<unsigned>(index));
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The state is tested and busy_ raised under one lock. Otherwise a quiet point could
            // begin between the two and miss this phone.
            changed_.wait(lock, [&] { return stopping_ || (up_ && !pausing_); });
            if (stopping_) return;
            ++busy_;
        }
        // Jobs accepted before a kill are attached to first, once the host is back.
        bool owed = false;
        {
            std::lock_guard lock(jobsMutex_);
            // Takes mutex_ while jobsMutex_ is held. Code that holds mutex_ must therefore not ask
            // for jobsMutex_.
            const int gen = generation();
            for (const auto& job : pendingJobs_[index]) owed = owed || job.generation != gen;
        }
        if (owed) resumeJobs(index);
        else oneRequest(index, random);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        // Wakes the main thread, which may be waiting at a quiet point for busy_ to fall.
        changed_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
    }
}

// Handshakes from 127.0.0.2 with made-up identities and keys: every one must be refused.
void Soak::strangerHandshakes() {
    // One context serves the handshakes of this thread, so the loop leaves by break rather than
    // return to reach the call that frees it.
    SSL_CTX* context = link::testing::strangerContext();
    while (true) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || up_; });
            if (stopping_) break;
        }
        const auto start = Clock::now();
        const int gen = generation();
        // The key has 32 bytes, all the same random value, and goes with a fresh random identity.
        const std::string key(32, static_cast<char>(std::rand() & 0xff));
        const bool admitted = link::testing::strangerHandshake(context, layout_.port, wire::UUID::random().uuidString(), key);
        if (admitted) tally_.add("stranger.handshake", "admitted", since(start), "a made-up identity was admitted");
        else tally_.add("stranger.handshake", endedByKill(gen) ? "killed" : "refused", since(start));
        std::this_thread::sleep_for(50ms);
    }
    SSL_CTX_free(context);
}

// "pair" handshakes with a wrong key from 127.0.0.3-5, each held until the host closes it.
void Soak::strangerStalls(int which) {
    const std::string source = "127.0.0." + std::to_string(3 + which);
    // Derived with the host's real identity, so the pairing code is the part that is wrong.
    const std::string wrongKey = link::pairingKey("000000", *wire::UUID::parse(hostID));
    const double limit = 60000;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || up_; });
            if (stopping_) break;
        }
        const auto start = Clock::now();
        const int gen = generation();
        link::testing::StalledPairing stalled(layout_.port, wrongKey, source.c_str());
        bool closed = false;
        while (!closed && since(start) < limit) {
            // Waits in steps of 200 ms so that the end of the run is noticed promptly, instead of
            // after the full minute a stall may take.
            closed = stalled.closedWithin(200ms);
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (endedByKill(gen)) tally_.add("stranger.stall", "killed", since(start));
        else tally_.add("stranger.stall", closed ? "refused" : "hung", since(start), "a stalled pairing was held open");
        std::this_thread::sleep_for(200ms);
    }
}

// Random bytes, and bytes that begin like a TLS record, from 127.0.0.6-9.
void Soak::strangerGarbage() {
    std::mt19937 random(options_.seed + 17);
    const double limit = 60000;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || up_; });
            if (stopping_) break;
        }
        const auto start = Clock::now();
        const int gen = generation();
        // The remainder is 0 to 3, giving the addresses ending in 6 to 9.
        const std::string source = "127.0.0." + std::to_string(6 + random() % 4);
        const int fd = link::testing::connectFrom(source.c_str(), layout_.port);
        if (fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        std::string bytes(std::uniform_int_distribution<int>(1, 20000)(random), '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        // About half the time the data begins with the type and version bytes of a TLS handshake
        // record, which takes the host further into its parser than plain noise. A string shorter
        // than three bytes simply grows.
        if (random() % 2) bytes.replace(0, 3, "\x16\x03\x03");
        (void)!::write(fd, bytes.data(), bytes.size());
        bool closed = false;
        char sink[4096];
        while (!closed && since(start) < limit) {
            pollfd watched{fd, POLLIN, 0};
            // The read follows only when poll reports something, so it does not block. Data the
            // host sends is thrown away; end of stream or an error means it closed the connection.
            if (::poll(&watched, 1, 200) > 0) closed = ::read(fd, sink, sizeof sink) <= 0;
            std::lock_guard lock(mutex_);
            // Leaves only the inner loop, so that the descriptor is closed below. The same test
            // after that ends the thread without recording an unfinished attempt.
            if (stopping_) break;
        }
        ::close(fd);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (endedByKill(gen)) tally_.add("stranger.garbage", "killed", since(start));
        else tally_.add("stranger.garbage", closed ? "refused" : "hung", since(start), "garbage held open");
        std::this_thread::sleep_for(100ms);
    }
}

// What a killed host may leave and a restarted one must clear: temporary job records and
// results in the jobs folder, and the folders of files received from phones in the runtime
// and temporary folders.
void Soak::checkStray() {
    std::vector<std::string> found;
    for (const auto* folder : {"data", "run", "tmp"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(layout_.root / folder, error), end; !error && it != end;
             it.increment(error)) {
            // In the data folder only names that look temporary count, since finished results
            // belong there. In the runtime and temporary folders whatever is found counts.
            const std::string name = it->path().filename().string();
            const bool temporary = name.starts_with(".") || name.ends_with(".partial") || name.ends_with(".tmp") ||
                                   std::string(folder) != "data";
            // Each leftover counts once, however many restarts leave it.
            const auto relative = fs::relative(it->path(), layout_.root).string();
            if (temporary && strayKnown_.insert(relative).second) found.push_back(relative);
        }
    }
    if (!found.empty()) {
        stray_ += static_cast<long>(found.size());
        std::string list;
        for (std::size_t i = 0; i < std::min<std::size_t>(found.size(), 5); ++i) list += " " + found[i];
        tally_.note("after restart " + std::to_string(generation()) + ": " + std::to_string(found.size()) +
                    " stray temporary item(s):" + list);
    }
}

// Replaces the host and lets the clients in again once the new one has been checked. lifeMutex_ is
// held throughout, so a kill and the watcher cannot both restart it. Callers must not hold that
// mutex already.
void Soak::restart(const std::string& why, bool byKill) {
    std::lock_guard life(lifeMutex_);
    {
        std::lock_guard lock(mutex_);
        up_ = false;
        // Recorded before the process is killed. A client whose connection breaks a moment later
        // must already find the kill here, or it would report the request as lost.
        if (byKill) killedBySoak_.insert(generation_);
        ++generation_;
    }
    if (byKill) {
        host_.kill9();
        ++kills_;
    } else {
        ++crashes_;
        tally_.note("the host ended by itself (" + why + "); its standard error: " + host_.errors().string());
        // Keep the dead host's output for the report.
        const auto log = readText(host_.errors());
        const auto tail = log.size() > 600 ? log.substr(log.size() - 600) : log;
        std::fprintf(stderr, "soak: last host output:\n%s\n", tail.c_str());
    }
    if (!host_.start()) {
        tally_.note("the host did not start again");
        // Without a host the run cannot go on, so the threads are told to stop and up_ stays
        // false. The report still follows.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
        return;
    }
    // The host clears what its last run left while it starts; give it until the phones are welcome.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        try {
            // Called directly rather than through hello(), so attempts made while the host is
            // getting ready are not tallied as failures. After 30 s the loop ends even without a
            // welcome.
            cli::helloHost("127.0.0.1", layout_.port, phones_[0]);
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    std::this_thread::sleep_for(1s);
    // Must come before up_ is raised: once phones work again, files being received in the runtime
    // and temporary folders would be taken for leftovers.
    checkStray();
    {
        std::lock_guard lock(mutex_);
        up_ = true;
    }
    changed_.notify_all();
}

void Soak::watchHost() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        std::optional<std::string> ended;
        {
            // The look is taken between restarts, not during one. The lock is released before
            // restart() is called, because restart() locks the same non-recursive mutex.
            std::lock_guard life(lifeMutex_);
            ended = host_.endedByItself();
        }
        if (ended) restart(*ended, false);
        std::this_thread::sleep_for(100ms);
    }
}

int Soak::run() {
    if (!host_.start()) {
        std::fprintf(stderr, "soak: the host did not start: %s\n", readText(host_.errors()).c_str());
        return 1;
    }
    // Done once, before a thread exists. Growing the vector later would move credentials that
    // phones are reading.
    phones_.resize(static_cast<std::size_t>(options_.phones));
    for (int i = 0; i < options_.phones; ++i) pair(i);
    // Wait until the chat model is ready in the welcome.
    for (auto deadline = Clock::now() + 120s;;) {
        try {
            // A host that listens may still be loading its model. Looking for the ready flag in
            // the raw welcome is enough here, and a failed hello is simply tried again until the
            // deadline.
            if (cli::helloHost("127.0.0.1", layout_.port, phones_[0]).text.find(R"("ready":true)") != std::string::npos)
                break;
        } catch (const std::exception&) {
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "soak: the chat model never became ready\n");
            return 1;
        }
        std::this_thread::sleep_for(200ms);
    }
    std::printf("soak: %d phones, %.0f s in rounds of %.0f s, a kill every %.0f s, host pid %d, folder %s\n",
                options_.phones, options_.seconds, options_.roundSeconds, options_.killEvery, host_.pid(),
                layout_.root.c_str());
    std::fflush(stdout);
    {
        std::lock_guard lock(mutex_);
        up_ = true;
    }
    // Warm: the chat and vision models and the drawing pack load once before the first round,
    // so that the memory of its end is that of a host that has done everything once.
    {
        std::mt19937 random(options_.seed);
        chat(0, random, "chat");
        look(0, false);
        draw(0, random, "draw");
    }
    // With the default 20 phones this makes 25 threads, five of them strangers, and the watcher
    // besides. They begin only after pairing and warming up, which run undisturbed on this thread.
    std::vector<std::thread> threads;
    for (int i = 0; i < options_.phones; ++i) threads.emplace_back([this, i] { phoneLoop(i); });
    threads.emplace_back([this] { strangerHandshakes(); });
    for (int i = 0; i < 3; ++i) threads.emplace_back([this, i] { strangerStalls(i); });
    threads.emplace_back([this] { strangerGarbage(); });
    std::thread watcher([this] { watchHost(); });

    struct Sample {
        int round;
        int generation;
        pid_t pid;
        double residentMiB;
        long descriptors;
        long requests;
        bool alive;
    };
    std::vector<Sample> samples;
    const auto begin = Clock::now();
    // The first kill is due after half an interval, at 150 s by default. Until 160 s it waits for
    // a drawing and a photo together, until 180 s for either one, and then it happens regardless.
    auto nextKill = begin + std::chrono::milliseconds(static_cast<long>(options_.killEvery * 1000 * 0.5));
    // Rounds to the nearest whole number and runs at least one: 90 s in rounds of 60 s gives 2,
    // and 20 s gives 1.
    const int rounds = std::max(1, static_cast<int>(options_.seconds / options_.roundSeconds + 0.5));
    for (int round = 1; round <= rounds; ++round) {
        // A long quiet point leaves the next round at least a quarter of its time.
        const auto roundEnd =
            std::max(begin + std::chrono::milliseconds(static_cast<long>(round * options_.roundSeconds * 1000)),
                     Clock::now() + std::chrono::milliseconds(static_cast<long>(options_.roundSeconds * 250)));
        while (Clock::now() < roundEnd) {
            // The kill lands while a drawing job runs and a photo is with the host when that
            // happens within 10 s of its time; else while either is so within 30 s; else then.
            const bool jobRunning = jobsInFlight_.load() > 0 && pendingJobCount() > 0;
            const bool looking = looksInFlight_.load() > 0;
            const auto now = Clock::now();
            if (options_.killEvery > 0 && now >= nextKill &&
                ((jobRunning && looking) || (now >= nextKill + 10s && (jobRunning || looking)) ||
                 now >= nextKill + 30s)) {
                tally_.note("kill -9 of the host (pid " + std::to_string(host_.pid()) + ") at " +
                            std::to_string(static_cast<int>(since(begin) / 1000)) + " s");
                // Runs on this thread, so the round stands still until the new host is up or has
                // failed to start.
                restart("", true);
                // Counted from the planned time, not from now, so a kill that waited for its
                // moment does not push back the later ones.
                nextKill += std::chrono::milliseconds(static_cast<long>(options_.killEvery * 1000));
            }
            std::this_thread::sleep_for(100ms);
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        // A quiet point: every phone finishes its request, then the host is read.
        {
            std::unique_lock lock(mutex_);
            pausing_ = true;
            // Phones following a drawing are left out of the count. The wait of 330 s is a little
            // longer than the longest request limit of 300 s, so one stuck request cannot hold up
            // the run for good.
            changed_.wait_for(lock, 330s, [&] { return busy_ <= followingJobs_ || stopping_; });
        }
        std::this_thread::sleep_for(1s);
        const pid_t pid = host_.pid();
        // Signal 0 delivers nothing and only asks whether the process exists. The test for a
        // positive pid is needed because kill gives -1 a special meaning.
        const bool alive = pid > 0 && ::kill(pid, 0) == 0;
        samples.push_back({round, generation(), pid, residentBytes(pid) / (1024.0 * 1024.0), openDescriptors(pid),
                           tally_.requests(), alive});
        std::fprintf(stderr, "soak: round %d: pid %d, resident %.1f MiB, descriptors %ld, requests %ld, failed %ld\n",
                     round, pid, samples.back().residentMiB, samples.back().descriptors, samples.back().requests,
                     tally_.failed());
        {
            std::lock_guard lock(mutex_);
            pausing_ = false;
            if (stopping_) break;
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Cleared together with the stop, so that no thread is held by a pause that has lost its
        // purpose.
        pausing_ = false;
    }
    changed_.notify_all();
    for (auto& thread : threads) thread.join();
    // After both joins the main thread is alone, so the counters of crashes, kills and leftovers
    // can be read below without a lock.
    watcher.join();
    // Jobs still owed an end get one last chance.
    {
        std::lock_guard lock(mutex_);
        // With the host running, endedByKill no longer excuses a request begun now, so a job that
        // cannot be followed to its end here is charged to the host.
        up_ = host_.pid() > 0;
    }
    for (int i = 0; i < options_.phones; ++i) resumeJobs(i);
    // Comes after the last attempts to attach, which need a running host, and before the report,
    // so that nothing is writing when the folders are removed.
    host_.stop();

    // The report.
    tally_.print();
    std::printf("\n%-6s %-10s %-8s %12s %12s %10s\n", "round", "host start", "pid", "resident MiB", "descriptors",
                "requests");
    for (const auto& s : samples)
        std::printf("%-6d %-10d %-8d %12.1f %12ld %10ld%s\n", s.round, s.generation + 1, s.pid, s.residentMiB,
                    s.descriptors, s.requests, s.alive ? "" : "  (host not running)");
    double growth = 0, lifetimeGrowth = 0;
    long descriptorSpread = 0;
    if (!samples.empty()) {
        // Compares the first and last quiet points even if the host was restarted between them.
        // The warm-up has loaded the models before the first one, so loading does not count as
        // growth.
        growth = samples.back().residentMiB - samples.front().residentMiB;
        long low = samples.front().descriptors, high = low;
        for (const auto& s : samples) {
            low = std::min(low, s.descriptors);
            high = std::max(high, s.descriptors);
        }
        // The distance between the lowest and highest count over the run: readings of 40, 52 and
        // 44 give 12, within the bound of 16.
        descriptorSpread = high - low;
        // Within each life of the host, from its first quiet point to its last.
        for (std::size_t i = 0; i < samples.size();) {
            // Finds the last sample of the same generation. With 200 and 210 MiB in one life and
            // 190, 205 and 220 in the next, the growths are 10 and 30, and 30 is kept. This figure
            // is reported but does not decide the result.
            std::size_t j = i;
            while (j + 1 < samples.size() && samples[j + 1].generation == samples[i].generation) ++j;
            lifetimeGrowth = std::max(lifetimeGrowth, samples[j].residentMiB - samples[i].residentMiB);
            i = j + 1;
        }
    }
    const long failedRequests = tally_.failed();
    const bool memoryOk = options_.memoryBound <= 0 || growth < options_.memoryBound;
    const bool descriptorsOk = descriptorSpread <= 16;
    std::printf("\nrequests %ld | crashes %d (kills by the soak %d) | lost, hung, damaged or wrongly admitted %ld | "
                "stray temporary items %ld\n",
                tally_.requests(), crashes_, kills_, failedRequests, stray_);
    std::printf("resident memory: round 1 end %.1f MiB, last round end %.1f MiB, growth %+.1f MiB (bound %s), largest growth "
                "within one life of the host %+.1f MiB | descriptors spread %ld (bound 16)\n",
                samples.empty() ? 0.0 : samples.front().residentMiB, samples.empty() ? 0.0 : samples.back().residentMiB,
                growth, options_.memoryBound > 0 ? std::to_string(static_cast<int>(options_.memoryBound)).c_str() : "none: reported only",
                lifetimeGrowth, descriptorSpread);
    // The result needs each condition at once, among them a host that was running at each quiet
    // point. Kills by the soak do not count as crashes.
    const bool pass = crashes_ == 0 && failedRequests == 0 && stray_ == 0 && memoryOk && descriptorsOk &&
                      !samples.empty() && std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.alive; });
    std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
    // The folders hold the host's logs and job files, so they are kept after a failure even
    // without --keep.
    if (!options_.keep && pass) {
        std::error_code error;
        fs::remove_all(layout_.root, error);
    } else {
        std::printf("soak: folders kept in %s\n", layout_.root.c_str());
    }
    return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Takes the next word as the option's value and moves the loop's index past it, so the
        // value is not read as an option. When there is none, the program ends with status 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "moravel-soak: %s needs a value\n", word.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (word == "--host") options.host = value();
        else if (word == "--resources") options.resources = value();
        else if (word == "--seconds") options.seconds = std::stod(value());
        else if (word == "--round-seconds") options.roundSeconds = std::stod(value());
        else if (word == "--kill-every") options.killEvery = std::stod(value());
        else if (word == "--phones") options.phones = std::stoi(value());
        else if (word == "--seed") options.seed = static_cast<unsigned>(std::stoul(value()));
        else if (word == "--memory-bound") options.memoryBound = std::stod(value());
        else if (word == "--keep") options.keep = true;
        else {
            std::fprintf(stderr, "moravel-soak: unknown argument %s\n", word.c_str());
            return 2;
        }
    }
    if (options.host.empty() || options.resources.empty() || options.phones < 1) {
        std::fprintf(stderr, "usage: moravel-soak --host PROGRAM --resources DIR [--seconds N] [--round-seconds N] "
                             "[--kill-every N] [--phones N] [--seed N] [--memory-bound MIB] [--keep]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Seeds std::rand, from which the stranger handshakes draw their keys; the other generators
    // are seeded from the same option.
    std::srand(options.seed);
    try {
        options.host = fs::absolute(options.host);
        options.resources = fs::absolute(options.resources);
        // layOut runs before the Soak is constructed, so the private folders and the settings are
        // in place when the host's paths are handed over.
        Soak soak(options, layOut(options));
        return soak.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "moravel-soak: %s\n", error.what());
        return 1;
    }
}
