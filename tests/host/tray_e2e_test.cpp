// With a display the host program is the tray application: the desktop's catalog load is the
// one that feeds the phones' model list and the engine pool, and chat works as without windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/tiny_gguf.h"
#include "host_process.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* modelId = "moravel-speed";

TEST(TrayHostEndToEnd, TheDesktopsCatalogLoadServesTheChatModel) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    TempDir dir{"tray-e2e"};
    const std::string hostID = "11111111-2222-4333-8444-555555555556";
    const std::uint16_t port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    settings.setString(platform::settings_keys::modelsDirectory, (dir / "models").string());
    // The tray shows the code, not standard error: it comes from the file scripts read.
    settings.setBoolean(platform::settings_keys::exposePairingCode, true);

    // The catalog's speed model replaced by a tiny one that writes "ab" over and over.
    const auto program = installHost(dir / "prefix");
    const fs::path catalog = dir / "prefix" / "share" / "moravel-host" / "ModelManifest.json";
    auto manifest = nlohmann::ordered_json::parse(std::ifstream(catalog));
    for (auto& entry : manifest["models"]) {
        if (entry["id"] != modelId) continue;
        const fs::path weights = dir / "models" / entry["filename"].get<std::string>();
        fs::create_directories(weights.parent_path());
        fixtures::TokenScript script;
        script.pieces = {"a", "b"};
        script.loop = true;
        script.contextLength = 8192;
        fixtures::writeScriptedQwen2(weights, script);
        pin(entry, weights);
        entry["minimumAvailableBytes"] = entry["bytes"];
    }
    std::ofstream(catalog) << manifest.dump(2);

    HeadlessHost host(program, dir / "stderr.txt", {});
    const auto hostLog = [] { return readFile(fs::path(std::getenv("XDG_STATE_HOME")) / "MoravelHost" / "host.log"); };
    const fs::path codeFile = platform::dataDirectory() / "pairing-code";
    std::string code;
    ASSERT_TRUE(eventually([&] {
        code = fs::exists(codeFile) ? readFile(codeFile) : "";
        return code.size() == 6;
    })) << readFile(dir / "stderr.txt") << hostLog();
    const auto phone = [&](const std::string& command, const std::string& rest) {
        return phoneTool(command + " --host 127.0.0.1 --port " + std::to_string(port) + " --state " +
                         (dir / "one").string() + " " + rest);
    };
    // The code can show before the listener is up.
    Output paired;
    ASSERT_TRUE(eventually([&] {
        paired = run(phone("pair", "--code " + code + " --host-id " + hostID));
        return paired.status == 0;
    })) << paired.text << readFile(dir / "stderr.txt") << hostLog();

    ASSERT_TRUE(eventually([&] {
        const auto hello = run(phone("hello", "")).text;
        return hello.find(std::string(R"("id":")") + modelId) != std::string::npos &&
               hello.find(R"("ready":true)") != std::string::npos;
    })) << run(phone("hello", "")).text << hostLog();
    const auto reply = run(phone("chat", std::string("--model ") + modelId + " --max-tokens 4 --temperature 0 'hi'"));
    EXPECT_EQ(reply.status, 0) << reply.text << hostLog();
    EXPECT_NE(reply.text.find("abab"), std::string::npos) << reply.text;

    // One load, not one for the views and another for the phones.
    const auto log = hostLog();
    const std::string ready = std::string("models ready: ") + modelId + "\n";
    EXPECT_NE(log.find(ready), std::string::npos) << log;
    EXPECT_EQ(log.find(ready), log.rfind(ready)) << log;
    EXPECT_TRUE(host.alive()) << readFile(dir / "stderr.txt");
    settings.remove(platform::settings_keys::modelsDirectory);
}

// The user starts the program again (from the menu, or twice at login): the running one
// shows its window and keeps serving, and the new one ends at once with success.
TEST(TrayHostEndToEnd, ASecondStartShowsTheRunningHostAndEnds) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    TempDir dir{"tray-twice"};
    const std::uint16_t port = freePort();
    platform::Settings::standard().setInteger(platform::settings_keys::port, port);
    HeadlessHost first(MORAVEL_HOST_BINARY, dir / "first.txt", {});
    const auto hostLog = [] { return readFile(fs::path(std::getenv("XDG_STATE_HOME")) / "MoravelHost" / "host.log"); };
    const auto serving = [&] {
        return run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "'").status == 0;
    };
    ASSERT_TRUE(eventually(serving)) << readFile(dir / "first.txt") << hostLog();

    const auto second = run(std::string("timeout 20 ") + MORAVEL_HOST_BINARY);
    EXPECT_EQ(second.status, 0) << second.text << hostLog();
    EXPECT_TRUE(first.alive()) << readFile(dir / "first.txt");
    EXPECT_TRUE(serving());
}

}  // namespace
}  // namespace moravel::testing
