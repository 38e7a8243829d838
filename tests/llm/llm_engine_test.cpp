#include "llm/llm_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "assistant/assistant_error.h"
#include "fixtures/tiny_gguf.h"
#include "llama_test_support.h"
#include "platform/paths.h"

namespace moravel::llm {
namespace {

namespace fs = std::filesystem;
using assistant::AssistantError;
using assistant::InferenceRequest;
using assistant::MessageRole;
using assistant::ReasoningMode;

InferenceProfile profile(std::int64_t context = 2048, SpeculationMode speculation = SpeculationMode::off) {
    InferenceProfile p = testing::smallProfile();
    p.contextSize = context;
    p.speculation = speculation;
    return p;
}

assistant::ModelMessage message(MessageRole role, std::string content) {
    assistant::ModelMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

InferenceRequest request(std::string system, std::vector<std::string> users, std::int64_t budget = 16,
                         std::int64_t context = 2048) {
    InferenceRequest r;
    r.system = std::move(system);
    for (auto& u : users) r.messages.push_back(message(MessageRole::user, std::move(u)));
    r.settings = assistant::GenerationSettings::standard();
    r.settings.contextSize = context;
    r.settings.maximumOutputTokens = budget;
    r.settings.temperature = 0;
    r.settings.topK = 1;
    r.settings.seed = 1;
    return r;
}

struct Reply {
    std::string text;
    assistant::GenerationMetrics metrics;
};

class EngineTest : public ::testing::Test {
protected:
    fs::path dir = platform::dataDirectory() / "models";
    std::shared_ptr<LongJobPauseGate> gate = std::make_shared<LongJobPauseGate>();

    void SetUp() override {
        fs::create_directories(dir);
        fixtures::quietLlamaLog();
    }
    fs::path scripted(std::vector<std::string> pieces, bool loop = false, const char* name = "s.gguf") {
        fixtures::writeScriptedQwen2(dir / name, {std::move(pieces), "\n", loop});
        return dir / name;
    }
    std::unique_ptr<LLMEngine> engine(const fs::path& model, InferenceProfile p = profile()) {
        auto e = std::make_unique<LLMEngine>(gate, testing::chatmlDialects(), p);
        e->load({model, {}}, p.contextSize);
        return e;
    }
    static Reply reply(LLMEngine& e, const InferenceRequest& r) {
        Reply out;
        out.metrics = e.respond(r, false, [&](std::string_view piece) { out.text += piece; });
        return out;
    }
};

TEST_F(EngineTest, ScriptedReplyStopsAtEndOfGenerationOrAtItsBudget) {
    auto e = engine(scripted({"Hello", " world"}));
    const Reply full = reply(*e, request("sys", {"hi"}));
    EXPECT_EQ(full.text, "Hello world");
    EXPECT_EQ(full.metrics.generatedTokens, 2);
    EXPECT_FALSE(full.metrics.endedAtTokenLimit);
    EXPECT_TRUE(full.metrics.timeToFirstTokenSeconds);
    EXPECT_GT(full.metrics.peakResidentBytes, 0u);

    const Reply one = reply(*e, request("sys", {"hi"}, 1));
    EXPECT_EQ(one.text, "Hello");
    EXPECT_TRUE(one.metrics.endedAtTokenLimit);
    // The same request again: everything but the last prompt token comes from the cache.
    EXPECT_EQ(one.metrics.reusedPromptTokens, one.metrics.promptTokens - 1);
}

TEST_F(EngineTest, ReasoningBudgetInjectsTheThinkingCloseOnce) {
    auto e = engine(scripted({"<think>", "a", "b", "c", "d"}));
    auto r = request("sys", {"hi"}, 64);
    r.settings.mode = ReasoningMode::deep;
    r.settings.reasoningTokenBudget = 2;
    // "<think>" and "a" are thinking tokens; at "b" the budget closes the section, and the
    // model's second thinking section runs to its end because the close is injected once.
    EXPECT_EQ(reply(*e, r).text, "<think>a\n</think>\n\n<think>abcd");

    r.settings.reasoningTokenBudget = 100;
    // Ending while thinking: the close replaces the end-of-generation token.
    EXPECT_EQ(reply(*e, r).text, "<think>abcd\n</think>\n\n<think>abcd");

    r.settings.mode = ReasoningMode::fast;
    EXPECT_EQ(reply(*e, r).text, "<think>abcd");
}

TEST_F(EngineTest, ACharacterCutByTheBudgetIsDroppedAndTheReplyEndsNormally) {
    // "é" is two byte tokens here: a budget of 2 ends after its first byte.
    auto e = engine(scripted({"x", "\xC3", "\xA9"}));
    const Reply cut = reply(*e, request("sys", {"hi"}, 2));
    EXPECT_EQ(cut.text, "x");
    EXPECT_TRUE(cut.metrics.endedAtTokenLimit);
    EXPECT_EQ(reply(*e, request("sys", {"hi"}, 3)).text, "x\xC3\xA9");
}

TEST_F(EngineTest, SettingsOutOfRangeAreRefusedWithoutRunning) {
    auto e = engine(scripted({"x"}));
    const std::array<std::function<void(assistant::GenerationSettings&)>, 9> changes = {
        [](auto& s) { s.maximumOutputTokens = 0; },
        [](auto& s) { s.maximumOutputTokens = 2049; },
        [](auto& s) { s.topK = 0; },
        [](auto& s) { s.topK = 201; },
        [](auto& s) { s.topP = 0.005f; },
        [](auto& s) { s.temperature = 2.5f; },
        [](auto& s) { s.temperature = NAN; },
        [](auto& s) { s.reasoningTokenBudget = 0; },
        [](auto& s) { s.contextSize = 4096; },
    };
    for (const auto& change : changes) {
        auto r = request("sys", {"hi"});
        change(r.settings);
        try {
            reply(*e, r);
            ADD_FAILURE();
        } catch (const AssistantError& error) {
            EXPECT_EQ(
                error.errorDescription(),
                "These reply settings are not valid. Turn off Custom reply style in Settings › Developer.");
        }
        EXPECT_FALSE(e->running());
    }
    // Prompt plus budget may fill the context exactly, not one token more.
    const auto prompt = e->countPromptTokens(request("sys", {"hi"}), true);
    const auto fits = static_cast<std::int64_t>(2048 - prompt.size());
    EXPECT_NO_THROW(reply(*e, request("sys", {"hi"}, fits)));
    EXPECT_THROW(reply(*e, request("sys", {"hi"}, fits + 1)), AssistantError);
}

TEST_F(EngineTest, CancelBusyAndPause) {
    auto e = engine(scripted({"a", "b", "c"}, true));
    // A second reply while the first waits in its handler is refused.
    bool sawBusy = false;
    EXPECT_THROW(e->respond(request("sys", {"hi"}, 50), false,
                            [&](std::string_view) {
                                try {
                                    reply(*e, request("sys", {"hi"}));
                                } catch (const AssistantError& error) {
                                    sawBusy = error.code() == AssistantError::Code::busy;
                                }
                                e->cancel();
                            }),
                 runtime::CancellationError);
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(e->running());
    EXPECT_GE(e->statistics().decode.steps, 1);

    // A closed gate holds the reply; it still reacts to cancellation, and opening lets it finish.
    gate->setClosed(true);
    std::string text;
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        EXPECT_TRUE(text.empty());
        gate->setClosed(false);
    });
    reply(*e, request("sys", {"again"}, 3));
    opener.join();
    gate->setClosed(true);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        e->cancel();
    });
    EXPECT_THROW(reply(*e, request("sys", {"third"}, 3)), runtime::CancellationError);
    canceller.join();
    gate->setClosed(false);
}

// A system text long enough (over 256 tokens) for checkpoints.
std::string longSystem() {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "w" + std::to_string(i) + " ";
    return s;
}

TEST_F(EngineTest, SwitchedConversationRestoresItsCheckpointAndEvaluatesOnlyNewTokens) {
    const fs::path model = scripted({"Hello", " world"});
    auto e = engine(model);
    auto store = std::make_shared<KVCheckpointStore>(
        KVCheckpointStore::Configuration{*checkpointDirectory("tiny"), 1ull << 30, 1ull << 28, 48, 0});
    e->attachCheckpointStore(store);
    const auto a = platform::UUID::random(), b = platform::UUID::random();

    auto first = request(longSystem(), {"first question"});
    first.conversationID = a;
    const Reply coldA = reply(*e, first);
    const auto cachedA = e->cachedTokens();

    auto other = request("other " + longSystem(), {"q"});
    other.conversationID = b;
    reply(*e, other);
    EXPECT_FALSE(e->statistics().conversationCheckpointRestored);

    auto next = first;
    next.messages.push_back(message(MessageRole::assistant, coldA.text));
    next.messages.push_back(message(MessageRole::user, "second"));
    const Reply back = reply(*e, next);
    EXPECT_TRUE(e->statistics().conversationCheckpointRestored);
    const auto prompt = e->countPromptTokens(next, true);
    std::size_t common = 0;
    while (common < cachedA.size() && cachedA[common] == prompt[common]) ++common;
    EXPECT_GE(common, 256u);
    EXPECT_EQ(back.metrics.reusedPromptTokens, static_cast<std::int64_t>(common));

    // Dropping a conversation removes its checkpoint.
    e->forgetConversation(b);
    EXPECT_EQ(store->lookup({CheckpointKey::Kind::conversationOf(b), {}, "", ""}, {}).kind,
              KVCheckpointStore::LookupResult::Kind::miss);
}

TEST_F(EngineTest, DamagedOrForeignCheckpointsFallBackToAColdPrefill) {
    const fs::path model = scripted({"Hello", " world", " the", "yes"});
    const auto dirA = *checkpointDirectory("random");
    enum class Damage { truncate, flip, otherModel };
    for (Damage damage : {Damage::truncate, Damage::flip, Damage::otherModel}) {
        SCOPED_TRACE(static_cast<int>(damage));
        fs::remove_all(dirA);
        auto store = std::make_shared<KVCheckpointStore>(
            KVCheckpointStore::Configuration{dirA, 1ull << 30, 1ull << 28, 48, 0});
        auto e = engine(model);
        e->attachCheckpointStore(store);
        const auto a = platform::UUID::random();
        auto r = request(longSystem(), {"tell me"}, 12);
        r.conversationID = a;
        reply(*e, r);
        auto away = r;
        away.conversationID = platform::UUID::random();
        reply(*e, away);  // leaves a: its checkpoint is written
        const fs::path state =
            dirA /
            (CheckpointKey{CheckpointKey::Kind::conversationOf(a), {}, "", ""}.fileStem() + ".kvstate");
        ASSERT_TRUE(fs::exists(state));
        if (damage == Damage::truncate) fs::resize_file(state, fs::file_size(state) - 7);
        if (damage == Damage::flip) {
            std::fstream f(state, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(100);
            const char c = static_cast<char>(f.get());
            f.seekp(100);
            f.put(static_cast<char>(c ^ 1));
        }
        std::unique_ptr<LLMEngine> fresh;
        if (damage == Damage::otherModel) {
            // The same checkpoints seen by another model's engine are swept when it attaches.
            const fs::path otherModel = scripted({"no", "yes"}, false, "other.gguf");
            fresh = engine(otherModel);
        } else {
            fresh = engine(model);
        }
        fresh->attachCheckpointStore(store);
        auto cont = r;
        cont.messages.push_back(message(MessageRole::user, "more"));
        const Reply restored = reply(*fresh, cont);
        EXPECT_FALSE(fresh->statistics().conversationCheckpointRestored);
        if (damage == Damage::truncate)
            EXPECT_EQ(fresh->statistics().checkpointRecomputeReason,
                      "Checkpoint size does not match its manifest.");
        if (damage == Damage::flip)
            EXPECT_EQ(fresh->statistics().checkpointRecomputeReason, "Checkpoint checksum mismatch.");
        EXPECT_FALSE(fs::exists(state));
        auto coldEngine = engine(damage == Damage::otherModel ? dir / "other.gguf" : model);
        cont.conversationID.reset();
        EXPECT_EQ(reply(*coldEngine, cont).text, restored.text);
    }
}

TEST_F(EngineTest, DraftingGivesTheSameTokensAsPlainDecoding) {
    const fs::path model = scripted({"a", "b", "c", "d", "e", "f"}, true);
    auto plain = engine(model);
    auto drafting = engine(model, profile(2048, SpeculationMode::ngram));
    const auto r = request("sys", {"abcdef abcdef"}, 40);
    const Reply p = reply(*plain, r);
    const Reply d = reply(*drafting, r);
    EXPECT_EQ(p.text, d.text);
    EXPECT_EQ(p.metrics.generatedTokens, 40);
    EXPECT_EQ(d.metrics.generatedTokens, 40);
    EXPECT_GT(drafting->statistics().speculativeAccepted, 0);
    // No unverified draft stays cached: the drafting cache is the plain one, plus at most the
    // last emitted token, which an accepted draft had evaluated.
    const auto a = plain->cachedTokens(), b = drafting->cachedTokens();
    ASSERT_GE(b.size(), a.size());
    EXPECT_LE(b.size(), a.size() + 1);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));

    // A prompt whose history suggests other continuations: rejected drafts roll back.
    const auto mixed = request("sys", {"abcxyz abdxyz acexyz"}, 30);
    EXPECT_EQ(reply(*plain, mixed).text, reply(*drafting, mixed).text);
}

#ifdef MORAVEL_LLAMA_BIN
// The engine's greedy reply equals llama.cpp's own completion tool on the same model and prompt.
TEST_F(EngineTest, GreedyTokensMatchLlamaCompletion) {
    const fs::path model = scripted({"Hello", " world", " the", "yes", "no", "x"}, false, "parity.gguf");
    auto e = engine(model, profile(512));
    auto r = request("You are terse.", {"Hello world"}, 24, 512);
    const std::string ours = reply(*e, r).text;
    // The prompt text exactly as the engine rendered it.
    std::string text =
        applyModelChatTemplate({{"system", r.system}, {"user", "Hello world"}}, true,
                               *LlamaModel::load(model, std::make_shared<InferenceCancellation>()));
    // Passed with -p and escapes (the tool drops a prompt file's final line feed).
    std::string escaped;
    for (const char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    ASSERT_EQ(escaped.find('\''), std::string::npos);
    const std::string command = std::string(MORAVEL_LLAMA_BIN) + "/llama-completion -m " + model.string() +
                                " -p '" + escaped + "'" +
                                " -n 24 --temp 0 --top-k 1 -s 1 -t 1 -c 512 --no-display-prompt --simple-io "
                                "--no-warmup -no-cnv -ngl 0 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string theirs;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) theirs.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << theirs;
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(theirs.substr(0, ours.size()), ours);
}
#endif

}  // namespace
}  // namespace moravel::llm
