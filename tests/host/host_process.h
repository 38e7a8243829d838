#pragma once
// The host program run as a child of an end-to-end test, and the phone tool that speaks to it.
// Compiled into each such test, which names MORAVEL_HOST_BINARY and MORAVEL_PHONE_BINARY.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace moravel::testing {

struct Output {
    int status = -1;
    std::string text;
};

// A shell command's exit status and its standard output and error together.
Output run(const std::string& command);

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The phone tool's command line for `arguments`.
std::string phoneTool(const std::string& arguments);

// A media job through the phone tool (`target` names the host and the phone's state, `job` the
// kind, parameters and inputs) that must end in "job.done" with progress on the way and no
// error; its result files go to `out`.
Output runMediaJob(const std::string& target, const std::string& job, const std::filesystem::path& out);

// The host program laid out as installed under `prefix` (bin/ and share/moravel-host/), so
// that it reads the catalog of that share folder.
std::filesystem::path installHost(const std::filesystem::path& prefix);

// The host laid out as installed under `prefix`, with the catalog entry `id` replaced by the
// model that `write` makes in the models folder (without the entry's projector, if it has one).
std::filesystem::path installHostWithTinyModel(
    const std::filesystem::path& prefix, const std::filesystem::path& modelsFolder, const std::string& id,
    const std::function<void(const std::filesystem::path&)>& write);

// A catalog entry made to name `file`'s size and digest.
void pin(nlohmann::ordered_json& entry, const std::filesystem::path& file);

// Points the host's models folder setting at `folder` for the object's life.
class ModelsFolder {
public:
    explicit ModelsFolder(const std::filesystem::path& folder);
    ~ModelsFolder();
    ModelsFolder(const ModelsFolder&) = delete;
    ModelsFolder& operator=(const ModelsFolder&) = delete;
};

// A host program started in the test's own folders, its standard error in `errors`; stopped
// with SIGTERM when the object goes.
class HeadlessHost {
public:
    explicit HeadlessHost(const std::filesystem::path& errors);
    HeadlessHost(const std::filesystem::path& program, const std::filesystem::path& errors,
                 std::vector<std::string> arguments = {"--headless"});
    ~HeadlessHost();
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    // The pairing codes shown so far, oldest first, once the host listens.
    std::vector<std::string> codes() const;
    // At least `count` codes, waiting for them; a test failure when they do not come.
    std::vector<std::string> waitForCodes(std::size_t count) const;
    // The latest code shown other than `used` (a code serves one pairing), waiting for it; ""
    // and a test failure when none comes.
    std::string code(const std::string& used = "") const;

    bool running() const { return pid_ > 0; }
    bool alive() const;
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path errors_;
    pid_t pid_ = -1;
};

// The phone tool's arguments that name the host on 127.0.0.1:`port` and keep the phone's state in
// `state`.
std::string phoneTarget(int port, const std::filesystem::path& state);

// Pairs the phone tool (`target`) with `host` using its current code, then says hello; test
// failures unless both succeed and the hello lists `capability` (a quoted name).
void pairAndGreet(const HeadlessHost& host, const std::string& target, const std::string& hostID,
                  const std::string& capability);

// The same picture job (`job`: kind, parameters with a seed, inputs) run twice into `dir`/first and
// `dir`/second; test failures unless both bring "image.png" and the two are byte-equal (the host's
// standard error, `errors`, shown when the first fails). The first picture.
std::filesystem::path samePictureTwice(const std::string& target, const std::string& job,
                                       const std::filesystem::path& dir, const std::filesystem::path& errors);

// A headless host in `dir` (its own settings, models folder and phone) whose media folder
// `installPack` fills with a drawing pack, paired and asked twice for the same seeded picture of
// an apple (samePictureTwice); test failures unless the host stays up. The first picture (absent
// after a failure).
std::filesystem::path drawTheSameAppleTwice(
    const std::filesystem::path& dir,
    const std::function<void(const std::filesystem::path& media)>& installPack);

}  // namespace moravel::testing
