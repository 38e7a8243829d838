/*
 * Runs the real host program and phone tool as separate processes and judges them by exit status,
 * printed text and result files. The port, host id and models folder go into the shared settings
 * before the host is spawned with the test's own environment. The host's standard error goes to a
 * file, which is read again at each poll to find pairing codes, while the phone tool runs through
 * the shell and its output is searched for JSON fragments. Waiting is done by polling with a
 * deadline.
 */
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "models/host_models.h"
#include "platform/settings.h"
#include "support/temp_dir.h"
#include "wire/host_file.h"

extern char** environ;

namespace moravel::testing {

namespace fs = std::filesystem;

// The command goes through a shell, so callers must quote anything the shell would split or
// expand. The status stays -1 when the pipe cannot be opened or the shell does not exit normally.
Output run(const std::string& command) {
    Output output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, count);
        // Output is read to its end before the close, since closing the pipe early could kill a
        // command that is still writing. The wait status is encoded: on Linux an exit code of 3
        // arrives as 768, and WEXITSTATUS turns it back into 3.
        const int status = ::pclose(pipe);
        output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

// Calls `done` on this thread about every 20 ms, so it must bear being called many times. A slow
// `done` can overrun the limit, because the clock is read only between calls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, so that a condition met during the final sleep still counts and a zero limit
    // still checks once.
    return done();
}

std::string phoneTool(const std::string& arguments) {
    return std::string(MORAVEL_PHONE_BINARY) + " " + arguments;
}

// The checks are EXPECTs, so a failed job still returns its output and the caller goes on. The
// fragments match only JSON written without spaces around the colon.
Output runMediaJob(const std::string& target, const std::string& job, const std::filesystem::path& out) {
    const auto output = run(phoneTool("job " + target + " " + job + " --out " + out.string()));
    EXPECT_EQ(output.status, 0) << output.text;
    EXPECT_NE(output.text.find("\"type\":\"job.done\""), std::string::npos) << output.text;
    EXPECT_NE(output.text.find("\"type\":\"job.progress\""), std::string::npos) << output.text;
    EXPECT_EQ(output.text.find("\"type\":\"error\""), std::string::npos) << output.text;
    return output;
}

fs::path installHost(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    const fs::path program = prefix / "bin" / "moravel-host";
    std::error_code linked;
    // The error code overload keeps a failed link, as across file systems, from throwing, and a
    // copy is made instead. `prefix` must not hold the program yet: the link would then fail and
    // copy_file would throw.
    fs::create_hard_link(MORAVEL_HOST_BINARY, program, linked);
    if (linked) fs::copy_file(MORAVEL_HOST_BINARY, program);
    const fs::path share = prefix / "share" / "moravel-host";
    fs::create_directories(share);
    // Resources are copied rather than linked, so a test can rewrite the manifest under `prefix`
    // without changing the source files.
    for (const auto& entry : fs::directory_iterator(models::hostResourcesDirectory()))
        fs::copy(entry.path(), share / entry.path().filename(), fs::copy_options::overwrite_existing);
    return program;
}

// The host laid out as installed under `prefix`, with the catalog entry `id` replaced by the
// model that `write` makes in the models folder (without the entry's projector, if it has one).
fs::path installHostWithTinyModel(const fs::path& prefix, const fs::path& modelsFolder, const std::string& id,
                                  const std::function<void(const fs::path&)>& write) {
    const fs::path program = installHost(prefix);
    const fs::path share = prefix / "share" / "moravel-host";
    nlohmann::ordered_json manifest =
        nlohmann::ordered_json::parse(std::ifstream(share / "ModelManifest.json"));
    for (auto& entry : manifest["models"]) {
        if (entry["id"] != id) continue;
        const fs::path weights = modelsFolder / entry["filename"].get<std::string>();
        fs::create_directories(modelsFolder);
        write(weights);
        // Must follow `write`, as the size and digest are taken from the finished file, and
        // precede the next line, which copies the new size.
        pin(entry, weights);
        entry["minimumAvailableBytes"] = entry["bytes"];
        entry.erase("projector");
    }
    std::ofstream(share / "ModelManifest.json") << manifest.dump(2);
    return program;
}

void pin(nlohmann::ordered_json& entry, const fs::path& file) {
    const auto info = wire::sha256HexOfFile(file.filename().string(), "application/octet-stream", file);
    entry["bytes"] = info.bytes;
    entry["sha256"] = info.sha256;
}

HeadlessHost::HeadlessHost(const fs::path& errors) : HeadlessHost(MORAVEL_HOST_BINARY, errors) {}

// A caller's `arguments` replace the default list, so "--headless" must be repeated if it is still
// wanted.
HeadlessHost::HeadlessHost(const fs::path& program, const fs::path& errors,
                           std::vector<std::string> arguments)
    : errors_(errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating drops the codes of an earlier host that used the same file, so codes() cannot
    // return stale ones.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string path = program.string();
    // The pointers borrow from `path` and `arguments`, which outlive the spawn call. The default
    // list gives {path, "--headless", nullptr}.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error instead of setting errno and may leave the pid unspecified,
    // hence the explicit -1 that running() and the destructor test for.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

HeadlessHost::~HeadlessHost() {
    // Without this guard a pid of -1 would make kill signal every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it has ended before the caller removes its settings or
    // folders.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::vector<std::string> HeadlessHost::codes() const {
    std::vector<std::string> codes;
    bool listening = false;
    std::stringstream lines(readFile(errors_));
    const std::string prefix = "pairing code ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("listening on port ", 0) == 0) listening = true;
        // The exact length skips a line caught half written: "pairing code 123456" has 13 + 6 = 19
        // characters and yields "123456", while "pairing code 1234" has 17 and is passed over.
        if (line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 6)
            codes.push_back(line.substr(prefix.size()));
    }
    // The code may be shown before the port opens; it is of use only once the host listens.
    if (!listening) codes.clear();
    return codes;
}

namespace {

// A host starting on a machine busy with other tests can take a while to open its port.
constexpr auto startLimit = std::chrono::seconds(60);

// What the host wrote, for a failure's message.
std::string hostOutput(const fs::path& errors) {
    const char* state = std::getenv("XDG_STATE_HOME");
    return readFile(errors) +
           (state ? "\nhost.log:\n" + readFile(fs::path(state) / "MoravelHost" / "host.log") : "");
}

}  // namespace

// After a timeout the list can be shorter than `count`, so check its size before indexing.
std::vector<std::string> HeadlessHost::waitForCodes(std::size_t count) const {
    if (!eventually([&] { return codes().size() >= count; }, startLimit))
        ADD_FAILURE() << "the host showed no pairing code: " << hostOutput(errors_);
    return codes();
}

std::string HeadlessHost::code(const std::string& used) const {
    std::string found;
    const bool shown = eventually(
        [&] {
            const auto shown = codes();
            found = shown.empty() ? "" : shown.back();
            // With codes {A} and `used` A the wait goes on; once B is shown, B is returned. An
            // empty `used` accepts the latest code at once.
            return !found.empty() && found != used;
        },
        startLimit);
    if (shown) return found;
    ADD_FAILURE() << "the host showed no new pairing code: " << hostOutput(errors_);
    return "";
}

bool HeadlessHost::alive() const {
    return pid_ > 0 && ::kill(pid_, 0) == 0;
}

ModelsFolder::ModelsFolder(const std::filesystem::path& folder) {
    platform::Settings::standard().setString(platform::settings_keys::modelsDirectory, folder.string());
}

// Removes the setting rather than restoring an earlier value, so two of these objects must not
// overlap.
ModelsFolder::~ModelsFolder() {
    platform::Settings::standard().remove(platform::settings_keys::modelsDirectory);
}

std::string phoneTarget(int port, const fs::path& state) {
    return "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state.string();
}

void pairAndGreet(const HeadlessHost& host, const std::string& target, const std::string& hostID,
                  const std::string& capability) {
    // code() waits until the host listens, so pairing needs no wait of its own. A failed ASSERT
    // leaves only this function; callers must check HasFatalFailure.
    const auto paired = run(phoneTool("pair " + target + " --code " + host.code() + " --host-id " + hostID));
    ASSERT_EQ(paired.status, 0) << paired.text;
    const auto hello = run(phoneTool("hello " + target));
    ASSERT_EQ(hello.status, 0) << hello.text;
    EXPECT_NE(hello.text.find(capability), std::string::npos) << hello.text;
}

fs::path samePictureTwice(const std::string& target, const std::string& job, const fs::path& dir,
                          const fs::path& errors) {
    const auto once = [&](const std::string& out) {
        runMediaJob(target, job, dir / out);
        return dir / out / "image.png";
    };
    const fs::path first = once("first");
    if (!fs::exists(first)) {
        ADD_FAILURE() << "no picture came back: " << readFile(errors);
        return first;
    }
    const fs::path second = once("second");
    EXPECT_TRUE(fs::exists(second));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of both pictures.
    EXPECT_TRUE(readFile(first) == readFile(second)) << "the same seed gives the same picture";
    return first;
}

fs::path drawTheSameAppleTwice(const fs::path& dir,
                               const std::function<void(const fs::path& media)>& installPack) {
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    // Declared before the host, so it is destroyed after it: the setting stays until the host has
    // ended.
    ModelsFolder models(dir / "models");
    installPack(dir / "models" / "media");
    if (::testing::Test::HasFatalFailure()) return {};

    HeadlessHost host(dir / "stderr.txt");
    if (!host.running()) {
        ADD_FAILURE() << "the host did not start: " << readFile(dir / "stderr.txt");
        return {};
    }
    const std::string target = phoneTarget(port, dir / "phone");
    // The quotes are part of the search text, so a hello that lists only "image.edit" does not
    // match.
    pairAndGreet(host, target, hostID, R"("image")");
    if (::testing::Test::HasFatalFailure()) return {};
    const fs::path first = samePictureTwice(
        target, R"(--kind image.generate --params '{"prompt":"a red apple on a wooden table","seed":7}')",
        dir, dir / "stderr.txt");
    EXPECT_TRUE(host.alive());
    return first;
}

}  // namespace moravel::testing
