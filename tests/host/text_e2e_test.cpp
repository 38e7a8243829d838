// Chat replies and token counts from the real host program, with a tiny scripted chat model
// installed in the test's own folders under a catalog that names it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/generation_settings.h"
#include "cli/phone_client.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_variants.h"
#include "platform/settings.h"
#include "host_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* modelId = "moravel-speed";

using testing::eventually;
using testing::freePort;
using testing::HeadlessHost;
using testing::run;

// A phone command running in the background, its output in two files.
class Background {
public:
    Background(const std::string& command, const fs::path& out, const fs::path& err) : out_(out), err_(err) {
        // exec: the phone is the process itself, so killing it drops its connection.
        const std::string shell = "exec " + command + " >" + out.string() + " 2>" + err.string();
        const char* argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~Background() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    std::string out() const { return testing::readFile(out_); }
    std::string err() const { return testing::readFile(err_); }
    // The request id that the chat command names on standard error.
    std::string requestId() const {
        std::string id;
        eventually([&] {
            const auto text = err();
            const auto at = text.find("request ");
            if (at == std::string::npos || text.size() < at + 8 + 36) return false;
            id = text.substr(at + 8, 36);
            return true;
        });
        return id;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void killPhone() { ::kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

class TextEndToEnd : public ::testing::Test {
protected:
    // The catalog entry that a tiny model stands in for, and that model: for the speed model,
    // a scripted one that writes "ab" over and over.
    virtual std::string catalogId() const { return modelId; }
    virtual void writeModel(const fs::path& weights) const {
        fixtures::TokenScript script;
        script.pieces = {"a", "b"};
        script.loop = true;
        script.contextLength = 8192;
        fixtures::writeScriptedQwen2(weights, script);
    }

    void SetUp() override {
        auto& settings = platform::Settings::standard();
        settings.setInteger(platform::settings_keys::port, port);
        settings.setString(platform::settings_keys::hostID, hostID);
        settings.setString(platform::settings_keys::modelsDirectory, (dir / "models").string());
        program = testing::installHostWithTinyModel(dir / "prefix", dir / "models", catalogId(),
                                           [this](const fs::path& weights) { writeModel(weights); });
        host = std::make_unique<HeadlessHost>(program, dir / "stderr.txt");
        code = host->code();
        ASSERT_FALSE(code.empty()) << testing::readFile(dir / "stderr.txt");
        ASSERT_TRUE(pair("one"));
        code = host->code(code);
        ASSERT_TRUE(pair("two"));
        // The catalog is checked after start-up: wait until the welcome names the model ready.
        ASSERT_TRUE(eventually([&] {
            return run(phone("hello", "one")).text.find(R"("id":")" + catalogId()) != std::string::npos &&
                   run(phone("hello", "one")).text.find(R"("ready":true)") != std::string::npos;
        })) << run(phone("hello", "one")).text << hostLog();
    }
    static std::string hostLog() {
        return testing::readFile(fs::path(std::getenv("XDG_STATE_HOME")) / "MoravelHost" / "host.log");
    }
    void TearDown() override { platform::Settings::standard().remove(platform::settings_keys::modelsDirectory); }

    bool pair(const std::string& name) {
        const auto paired = run(std::string(MORAVEL_PHONE_BINARY) + " pair --host 127.0.0.1 --port " +
                                std::to_string(port) + " --code " + code + " --host-id " + hostID + " --state " +
                                (dir / name).string());
        EXPECT_EQ(paired.status, 0) << paired.text;
        return paired.status == 0;
    }
    std::string phone(const std::string& command, const std::string& name, const std::string& rest = "") const {
        return std::string(MORAVEL_PHONE_BINARY) + " " + command + " --host 127.0.0.1 --port " +
               std::to_string(port) + " --state " + (dir / name).string() + " " + rest;
    }
    std::unique_ptr<cli::PhoneConnection> connect(const std::string& name) const {
        return cli::openGreeted("127.0.0.1", port, cli::loadCredentials(dir / name), 30s);
    }

    testing::TempDir dir{"text-e2e"};
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const std::uint16_t port = freePort();
    fs::path program;
    std::unique_ptr<HeadlessHost> host;
    std::string code;
};

TEST_F(TextEndToEnd, ChatStreamsTheReplyAndCountsTokens) {
    const auto reply = run(phone("chat", "one", std::string("--model ") + modelId +
                                                    " --max-tokens 8 --temperature 0 'say something'"));
    ASSERT_EQ(reply.status, 0) << reply.text << testing::readFile(dir / "stderr.txt") << hostLog();
    EXPECT_NE(reply.text.find("abababab"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("stop length"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("8 generated"), std::string::npos) << reply.text;

    const auto count = run(phone("count", "one", std::string("--model ") + modelId + " 'say something'"));
    ASSERT_EQ(count.status, 0) << count.text;
    EXPECT_GT(std::stoi(count.text), 3) << count.text;
}

TEST_F(TextEndToEnd, CancelMidReplyAndAMissingModel) {
    Background chat(phone("chat", "one", std::string("--model ") + modelId +
                                             " --max-tokens 1900 --context 2048 --temperature 0 'go on'"),
                    dir / "out.txt", dir / "err.txt");
    const auto id = chat.requestId();
    ASSERT_FALSE(id.empty()) << chat.err();
    ASSERT_TRUE(eventually([&] { return !chat.out().empty(); })) << chat.err();
    ASSERT_EQ(run(phone("cancel", "one", id)).status, 0);
    EXPECT_EQ(chat.wait(), 0) << chat.err();
    EXPECT_NE(chat.err().find("stop cancelled, 0 prompt (0 reused), 0 generated"), std::string::npos) << chat.err();

    const auto missing = run(phone("chat", "one", "--model nowhere 'hello'"));
    EXPECT_EQ(missing.status, 1) << missing.text;
    EXPECT_NE(missing.text.find("error model_missing: nowhere is not available on this Mac."), std::string::npos)
        << missing.text;
}

TEST_F(TextEndToEnd, TwoPhonesQueueInOrderAndADisconnectStopsOnlyItsOwnReply) {
    // The log is the test program's: earlier tests' replies are in it too.
    const std::size_t logStart = hostLog().size();
    const std::string longChat =
        std::string("--model ") + modelId + " --max-tokens 1900 --context 2048 --temperature 0 'go on'";
    Background first(phone("chat", "one", longChat), dir / "1.out", dir / "1.err");
    ASSERT_TRUE(eventually([&] { return !first.out().empty(); })) << first.err();
    Background second(phone("chat", "two", std::string("--model ") + modelId + " --max-tokens 6 --temperature 0 'hi'"),
                      dir / "2.out", dir / "2.err");
    ASSERT_FALSE(second.requestId().empty());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(second.out().empty()) << "the second phone waits for the model: " << second.out();

    // The host logs a line for each reply that runs to its end, none for a stopped one.
    const auto replyLines = [logStart] {
        std::vector<std::string> lines;
        const std::string text = hostLog();
        std::istringstream log(text.substr(std::min(logStart, text.size())));
        for (std::string line; std::getline(log, line);)
            if (line.find(std::string(" text ") + modelId + ": ") != std::string::npos) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(replyLines().empty()) << "the first reply ended before its phone went away: " << hostLog();

    // The first phone goes away mid-reply: its reply stops, the second phone's runs.
    first.killPhone();
    first.wait();
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_NE(second.out().find("ababab"), std::string::npos) << second.out();
    EXPECT_NE(second.err().find("stop length"), std::string::npos) << second.err();
    // Had the first reply gone on after the disconnect, it would have finished all of its tokens,
    // and been logged, before the second began.
    ASSERT_TRUE(eventually([&] { return !replyLines().empty(); })) << hostLog();
    const auto lines = replyLines();
    ASSERT_EQ(lines.size(), 1u) << hostLog();
    EXPECT_NE(lines[0].find(" 6 generated"), std::string::npos) << lines[0];
    EXPECT_TRUE(host->alive());
}

TEST_F(TextEndToEnd, BadInputIsAnsweredAndTheHostServesOthers) {
    auto connection = connect("one");
    const std::string id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    const auto generate = [&](const std::string& request, const std::string& settings) {
        return R"({"type":"text.generate","requestId":")" + request +
               R"(","sessionId":"AAAAAAAA-BBBB-4CCC-8DDD-000000000001","modelId":")" + modelId +
               R"(","request":{"system":"","messages":[{"id":"AAAAAAAA-BBBB-4CCC-8DDD-000000000002","role":"user","content":"go","createdAt":0}],"settings":)" +
               settings + R"(,"toolDefinitions":[]}})";
    };
    const auto settingsText = [](std::int64_t outputTokens, float temperature) {
        auto settings = assistant::GenerationSettings::standard();
        settings.maximumOutputTokens = outputTokens;
        settings.temperature = temperature;
        nlohmann::json json = settings;
        return json.dump();
    };
    const std::string longSettings = settingsText(1900, 0);
    const std::string badSettings = settingsText(-5, -1);
    // The answer about a request: the first message that is not a delta.
    const auto answer = [&](const std::string& request) {
        for (;;) {
            const auto text = connection->receiveText();
            if (text.find(request) == std::string::npos || text.find("text.delta") != std::string::npos) continue;
            return text;
        }
    };

    connection->sendText(generate(id, longSettings));
    connection->sendText(generate(id, longSettings));  // the same id while the first runs
    const auto duplicate = answer(id);
    EXPECT_NE(duplicate.find(R"("code":"bad_request","message":"Duplicate request.")"), std::string::npos)
        << duplicate;
    connection->sendText(R"({"type":"cancel","requestId":")" + id + R"("})");
    const auto cancelled = answer(id);
    EXPECT_NE(cancelled.find(R"("stopReason":"cancelled")"), std::string::npos) << cancelled;

    const std::string other = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEE1";
    connection->sendText(generate(other, badSettings));
    const auto refused = answer(other);
    EXPECT_NE(refused.find(R"("type":"error")"), std::string::npos) << refused;
    EXPECT_NE(refused.find("These reply settings are not valid."), std::string::npos) << refused;

    // Malformed and unknown messages: the host answers or closes, and keeps serving others.
    try {
        connection->sendText(R"({"type":"text.generate","requestId":"not-a-uuid")");
        connection->sendText(std::string(1'000'000, '{'));
    } catch (const std::exception&) {
    }
    const auto reply = run(phone("chat", "two", std::string("--model ") + modelId + " --max-tokens 4 --temperature 0 'hi'"));
    EXPECT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("abab"), std::string::npos) << reply.text;
    EXPECT_TRUE(host->alive());
}

// A Gemma download (architecture "gemma4") run by the engine under the host's standard profile:
// the prompt is laid out in the Gemma dialect and the reply streams back to the phone.
class GemmaEndToEnd : public TextEndToEnd {
protected:
    std::string catalogId() const override { return "moravel-gemma"; }
    void writeModel(const fs::path& weights) const override {
        fixtures::TinyVariantOptions options;
        options.contextLength = 8192;
        fixtures::writeTinyGemma4(weights, options);
    }
};

TEST_F(GemmaEndToEnd, ChatRunsOnAGemmaModel) {
    const auto reply = run(phone("chat", "one", "--model moravel-gemma --max-tokens 8 --temperature 0 'say something'"));
    ASSERT_EQ(reply.status, 0) << reply.text << testing::readFile(dir / "stderr.txt") << hostLog();
    std::smatch stop;
    ASSERT_TRUE(std::regex_search(reply.text, stop, std::regex(R"(stop (\w+), (\d+) prompt \((\d+) reused\), (\d+) generated)")))
        << reply.text;
    EXPECT_GT(std::stoi(stop[2]), 0);
    EXPECT_GT(std::stoi(stop[4]), 0);
    EXPECT_NE(hostLog().find("loaded moravel-gemma"), std::string::npos) << hostLog();

    // Token counts lay the prompt out the same way.
    const auto count = run(phone("count", "one", "--model moravel-gemma 'say something'"));
    ASSERT_EQ(count.status, 0) << count.text;
    EXPECT_GT(std::stoi(count.text), 3) << count.text;
    EXPECT_TRUE(host->alive());
}

}  // namespace
}  // namespace moravel
