// The media service of the real host program, with a tiny chat model and projector installed
// in the test's own folders under a catalog that names them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/host_log.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "media/picture_files.h"
#include "models/host_models.h"
#include "platform/settings.h"
#include "support/temp_dir.h"
#include "test_drawing.h"
#include "wire/host_file.h"

extern char** environ;

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command) {
    Output output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, count);
        const int status = ::pclose(pipe);
        output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

std::uint16_t freePort() {
    const auto text = run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                          "print(s.getsockname()[1])'")
                          .text;
    return static_cast<std::uint16_t>(std::stoi(text));
}

// The host program laid out as installed under `prefix` (bin/ and share/moravel-host/), so
// that it reads the catalog of that share folder.
fs::path installHost(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    const fs::path program = prefix / "bin" / "moravel-host";
    std::error_code linked;
    fs::create_hard_link(MORAVEL_HOST_BINARY, program, linked);
    if (linked) fs::copy_file(MORAVEL_HOST_BINARY, program);
    const fs::path share = prefix / "share" / "moravel-host";
    fs::create_directories(share);
    for (const auto& entry : fs::directory_iterator(models::hostResourcesDirectory()))
        fs::copy(entry.path(), share / entry.path().filename(), fs::copy_options::overwrite_existing);
    return program;
}

void pin(nlohmann::ordered_json& entry, const fs::path& file) {
    const auto info = wire::sha256HexOfFile(file.filename().string(), "application/octet-stream", file);
    entry["bytes"] = info.bytes;
    entry["sha256"] = info.sha256;
}

struct LookingModel {
    std::string id;
    fs::path projector;
};

// The catalog's chat model with a projector becomes a tiny one in the models folder.
LookingModel installTinyLookingModel(const fs::path& share, const fs::path& modelsFolder) {
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(std::ifstream(share / "ModelManifest.json"));
    for (auto& entry : manifest["models"]) {
        if (!entry.contains("projector")) continue;
        const fs::path weights = modelsFolder / entry["filename"].get<std::string>();
        const fs::path projector = modelsFolder / entry["projector"]["filename"].get<std::string>();
        fs::create_directories(modelsFolder);
        // A scripted model that answers "A cat", at the catalog's default context of 4096.
        fixtures::TokenScript script;
        script.pieces = {"A", " cat"};
        script.contextLength = 8192;
        const auto model = fixtures::writeScriptedQwen2(weights, script);
        fixtures::writeTinyMlpProjector(projector, static_cast<int>((model.vocabularySize + 31) / 32 * 32));
        pin(entry, weights);
        entry["minimumAvailableBytes"] = entry["bytes"];
        pin(entry["projector"], projector);
        std::ofstream(share / "ModelManifest.json") << manifest.dump(2);
        return {entry["id"].get<std::string>(), projector};
    }
    throw std::runtime_error("the catalog has no model with a projector");
}

class HeadlessHost {
public:
    HeadlessHost(const fs::path& program, const fs::path& errors, std::vector<std::string> arguments = {"--headless"})
        : errors_(errors) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string path = program.string();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HeadlessHost() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // The first pairing code the host shows.
    std::string code() const {
        const std::string prefix = "pairing code ";
        for (int i = 0; i < 1000; ++i) {
            std::stringstream lines(testing::readFile(errors_));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 6) return line.substr(prefix.size());
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the host showed no pairing code: " << testing::readFile(errors_);
        return "";
    }

    bool running() const { return pid_ > 0; }

private:
    fs::path errors_;
    pid_t pid_ = -1;
};

std::string phoneTool(const std::string& arguments) {
    return std::string(MORAVEL_PHONE_BINARY) + " " + arguments;
}

// Each test gets its own models folder; the setting is removed again at the end.
class ModelsFolder {
public:
    explicit ModelsFolder(const fs::path& folder) {
        platform::Settings::standard().setString(platform::settings_keys::modelsDirectory, folder.string());
    }
    ~ModelsFolder() { platform::Settings::standard().remove(platform::settings_keys::modelsDirectory); }
};

TEST(HeadlessHostMedia, TheWelcomeFollowsWhatIsInstalledAndTheChatModelLooksAtPhotos) {
    testing::TempDir dir("media-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    const fs::path program = installHost(dir / "prefix");
    const auto [modelId, projector] = installTinyLookingModel(dir / "prefix" / "share" / "moravel-host", dir / "models");
    {
        const auto picture = fixtures::makeTestPicture(48, 32);
        const auto png = media::encodePNG(platform::RGB8Picture(picture.width, picture.height, picture.pixels));
        std::ofstream(dir / "photo.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    HeadlessHost host(program, dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string code = host.code();
    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + code + " --host-id " + hostID)).status, 0);

    // The chat catalog is checked after start-up: wait until the welcome names the model ready.
    Output hello;
    for (int i = 0; i < 500; ++i) {
        hello = run(phoneTool("hello " + target));
        if (hello.status != 0 || hello.text.find(R"("ready":true)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(hello.status, 0) << hello.text;
    EXPECT_NE(hello.text.find(R"("capabilities":["text","look"])"), std::string::npos) << hello.text;

    const std::string asked = " --model " + modelId + " --photo " + (dir / "photo.png").string() + " 'what is in it?'";
    const auto look = run(phoneTool("look " + target + asked));
    EXPECT_EQ(look.status, 0) << look.text;
    EXPECT_NE(look.text.find("\"type\":\"text.done\""), std::string::npos) << look.text;
    EXPECT_NE(look.text.find("A cat"), std::string::npos) << look.text;
    EXPECT_EQ(look.text.find("\"type\":\"error\""), std::string::npos) << look.text;
    const std::string log = testing::readFile(app::hostLogFilePath());
    EXPECT_EQ(log.find("chat-model look failed"), std::string::npos) << log;

    // Without its projector the model cannot see: the welcome no longer offers looks.
    fs::remove(projector);
    const auto after = run(phoneTool("hello " + target));
    ASSERT_EQ(after.status, 0) << after.text;
    EXPECT_NE(after.text.find(R"("capabilities":["text"])"), std::string::npos) << after.text;
    const auto refused = run(phoneTool("look " + target + asked));
    EXPECT_EQ(refused.status, 1) << refused.text;
    EXPECT_NE(refused.text.find("Seeing photos is not set up on this Mac."), std::string::npos) << refused.text;
}

// The real server, media service and job runner, with a drawing engine that draws a known picture.
TEST(HeadlessHostMedia, ADrawingJobRunsToItsEndAndItsPictureArrivesIntact) {
    testing::TempDir dir("media-job-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    fs::create_directories(dir / "pack");
    HeadlessHost host(MEDIA_TEST_HOST, dir / "stderr.txt", {(dir / "pack").string()});
    ASSERT_TRUE(host.running());
    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + host.code() + " --host-id " + hostID)).status, 0);

    const auto job = run(phoneTool("job " + target + " --kind image.generate --params " +
                                   R"('{"prompt":"a red apple on a wooden table","seed":7}')" + " --out " +
                                   (dir / "out").string()));
    ASSERT_EQ(job.status, 0) << job.text;
    EXPECT_NE(job.text.find("\"type\":\"job.done\""), std::string::npos) << job.text;
    EXPECT_NE(job.text.find("\"type\":\"job.progress\""), std::string::npos) << job.text;

    // The picture is the engine's, square at 512 for this engine, with the seed asked for.
    const auto expected = media::encodePNG(testing::testDrawing(512, 512, 7));
    const fs::path reference = dir / "expected.png";
    std::ofstream(reference, std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    const auto want = wire::sha256HexOfFile("image.png", "image/png", reference);
    ASSERT_TRUE(fs::exists(dir / "out" / "image.png")) << job.text;
    const auto got = wire::sha256HexOfFile("image.png", "image/png", dir / "out" / "image.png");
    EXPECT_EQ(got.sha256, want.sha256);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_NE(job.text.find(want.sha256), std::string::npos) << "the host announces the digest it sent: " << job.text;
}

}  // namespace
}  // namespace moravel
