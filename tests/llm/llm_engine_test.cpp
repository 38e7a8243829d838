#include "llm/llm_engine.h"

#include <ggml.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "assistant/assistant_error.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_variants.h"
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
    PromptDialects dialects = testing::chatmlDialects();

    void SetUp() override {
        // Tests of one process share the data folder: no checkpoint crosses from one to another.
        fs::remove_all(platform::dataDirectory());
        fs::create_directories(dir);
        fixtures::quietLlamaLog();
    }
    fs::path scripted(std::vector<std::string> pieces, bool loop = false, const char* name = "s.gguf") {
        fixtures::writeScriptedQwen2(dir / name, {std::move(pieces), "\n", loop});
        return dir / name;
    }
    // A random model whose every reply token depends on the whole context (a scripted model
    // looks only at the last token): what a restored cache must reproduce exactly.
    fs::path attentive(const char* name = "attentive.gguf") {
        fixtures::TinyQwen2Options options;
        options.plainTextReplies = true;
        options.attentionGain = 3.0f;
        fixtures::writeTinyQwen2(dir / name, options);
        return dir / name;
    }
    std::unique_ptr<LLMEngine> engine(const fs::path& model, InferenceProfile p = profile()) {
        auto e = std::make_unique<LLMEngine>(gate, dialects, p);
        e->load({model, {}}, p.contextSize);
        return e;
    }
    static std::shared_ptr<KVCheckpointStore> store(const std::string& modelID) {
        return std::make_shared<KVCheckpointStore>(
            KVCheckpointStore::Configuration{*checkpointDirectory(modelID), 1ull << 30, 1ull << 28, 48, 0});
    }
    static Reply reply(LLMEngine& e, const InferenceRequest& r, bool requiresToolCall = false) {
        Reply out;
        out.metrics = e.respond(r, requiresToolCall, [&](std::string_view piece) { out.text += piece; });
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
    const fs::path model = attentive();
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
    // The restored cache answers as a cold prefill of the whole conversation does.
    ASSERT_EQ(back.metrics.generatedTokens, next.settings.maximumOutputTokens);
    next.conversationID.reset();
    EXPECT_EQ(reply(*engine(model), next).text, back.text);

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
        if (damage == Damage::truncate) {
            EXPECT_EQ(fresh->statistics().checkpointRecomputeReason,
                      "Checkpoint size does not match its manifest.");
        }
        if (damage == Damage::flip) {
            EXPECT_EQ(fresh->statistics().checkpointRecomputeReason, "Checkpoint checksum mismatch.");
        }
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

assistant::ToolDefinition tool(std::string name) {
    assistant::ToolDefinition t;
    t.name = std::move(name);
    t.description = "Does a thing.";
    t.parameters =
        assistant::JSONValue::parse(R"({"type":"object","additionalProperties":false,"properties":{}})");
    return t;
}

// Letters only, so every character is one token of the tiny vocabulary.
std::string letters(std::string_view pattern, std::size_t count) {
    std::string s;
    while (s.size() < count) s += pattern;
    s.resize(count);
    return s;
}

std::size_t commonLength(const std::vector<Token>& a, const std::vector<Token>& b) {
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                      b.begin())
            .first -
        a.begin());
}

// The token count of the system message rendered on its own.
std::size_t systemLength(LLMEngine& e, const std::string& system) {
    return e.countPromptTokens(request(system, {}), false).size();
}

TEST_F(EngineTest, StaticPrefixIsCheckpointedFrom256TokensAndRestoredIntoAnEmptyCache) {
    const fs::path model = attentive();
    const auto checkpoints = store("tiny");
    auto writer = engine(model);
    writer->attachCheckpointStore(checkpoints);

    // Under 256 tokens: nothing is written.
    const std::string shortSystem = letters("abcdefghij", 200);
    ASSERT_LT(systemLength(*writer, shortSystem), 256u);
    reply(*writer, request(shortSystem, {"hi"}));
    EXPECT_FALSE(writer->statistics().prefixCheckpointSaved);
    {
        std::lock_guard guard(checkpoints->lock());
        EXPECT_TRUE(checkpoints->records().empty());
    }

    const std::string system = letters("abcdefghij", 400);
    reply(*writer, request(system, {"first"}));
    EXPECT_TRUE(writer->statistics().prefixCheckpointSaved);
    EXPECT_FALSE(writer->statistics().prefixCheckpointRestored);

    // Another engine with an empty cache starts from the saved prefix, and answers as a cold
    // prefill of the same request does.
    auto reader = engine(model);
    reader->attachCheckpointStore(checkpoints);
    const Reply warm = reply(*reader, request(system, {"second"}));
    EXPECT_TRUE(reader->statistics().prefixCheckpointRestored);
    EXPECT_FALSE(reader->statistics().prefixCheckpointSaved);
    EXPECT_EQ(warm.metrics.reusedPromptTokens, static_cast<std::int64_t>(systemLength(*reader, system)));
    ASSERT_EQ(warm.metrics.generatedTokens, 16);
    EXPECT_EQ(reply(*engine(model), request(system, {"second"})).text, warm.text);
}

TEST_F(EngineTest, PrefixCheckpointIsLookedUpOnlyWhenTheCacheLacksMoreThan64OfItsTokens) {
    const fs::path model = scripted({"Hello", " world"});
    const std::string shared = letters("abcdefghij", 300);
    // The cache holds the shared part of the prefix; the tail decides the distance.
    for (const std::size_t tail : {40u, 150u}) {
        SCOPED_TRACE(tail);
        fs::remove_all(*checkpointDirectory("tiny"));
        const auto checkpoints = store("tiny");
        const auto target = request(shared + letters("klmnopqrst", tail), {"hi"});
        auto writer = engine(model);
        writer->attachCheckpointStore(checkpoints);
        reply(*writer, target);
        ASSERT_TRUE(writer->statistics().prefixCheckpointSaved);

        auto e = engine(model);
        e->attachCheckpointStore(checkpoints);
        reply(*e, request(shared + letters("z", 60), {"hi"}));
        const std::size_t common = commonLength(e->cachedTokens(), e->countPromptTokens(target, true));
        const std::size_t prefix = systemLength(*e, target.system);
        const Reply r = reply(*e, target);
        if (tail == 40u) {
            ASSERT_GE(common + 64, prefix);
            EXPECT_FALSE(e->statistics().prefixCheckpointRestored);
            EXPECT_EQ(r.metrics.reusedPromptTokens, static_cast<std::int64_t>(common));
        } else {
            ASSERT_LT(common + 64, prefix);
            EXPECT_TRUE(e->statistics().prefixCheckpointRestored);
            EXPECT_EQ(r.metrics.reusedPromptTokens, static_cast<std::int64_t>(prefix));
        }
    }
}

TEST_F(EngineTest, PersonaPrefixIgnoresTheToolsAndAnyOtherSystemTextDoesNot) {
    const fs::path model = scripted({"Hello", " world"});
    dialects.builtInPersona = letters("abcdefghij", 400);
    for (const bool persona : {true, false}) {
        SCOPED_TRACE(persona);
        fs::remove_all(*checkpointDirectory("tiny"));
        const auto checkpoints = store("tiny");
        auto first = request(persona ? dialects.builtInPersona : letters("klmnopqrst", 400), {"hi"});
        first.toolDefinitions = {tool("notes.add")};
        auto writer = engine(model);
        writer->attachCheckpointStore(checkpoints);
        reply(*writer, first);
        ASSERT_TRUE(writer->statistics().prefixCheckpointSaved);

        auto second = first;
        second.toolDefinitions = {tool("notes.remove")};
        auto e = engine(model);
        e->attachCheckpointStore(checkpoints);
        reply(*e, second);
        EXPECT_EQ(e->statistics().prefixCheckpointRestored, persona);
        EXPECT_EQ(e->statistics().prefixCheckpointSaved, !persona);
    }
}

TEST_F(EngineTest, RecurrentModelResumesFromItsSnapshotsAndNeverDrafts) {
    dialects.beforeLastUserMessage = [](const InferenceRequest& r) {
        InferenceRequest head = r;
        const auto last = std::find_if(head.messages.rbegin(), head.messages.rend(),
                                       [](const auto& m) { return m.role == MessageRole::user; });
        if (last != head.messages.rend()) head.messages.erase(std::prev(last.base()), head.messages.end());
        return head;
    };
    fixtures::writeTinyRecurrent(dir / "mamba.gguf");
    auto e = engine(dir / "mamba.gguf", profile(2048, SpeculationMode::ngram));
    const auto checkpoints = store("mamba");
    e->attachCheckpointStore(checkpoints);
    const auto a = platform::UUID::random();

    // Forced tool calls of a few tokens: the grammar keeps a random model's text readable.
    auto first = request(longSystem(), {"first"}, 3);
    first.toolDefinitions = {tool("notes.add")};
    first.messages.push_back(message(MessageRole::assistant, "ok"));
    first.messages.push_back(message(MessageRole::user, "second"));
    first.conversationID = a;
    const Reply one = reply(*e, first, true);
    EXPECT_EQ(e->statistics().speculationRestriction,
              "Word guessing is off for this download: it cannot take back guessed words.");
    EXPECT_EQ(e->statistics().speculativeDrafted, 0);

    // Another last question: the state cannot be cut back, so the reply resumes from the
    // snapshot taken before the last user message.
    auto edited = first;
    edited.messages.back().content = "other";
    auto head = first;
    head.messages.pop_back();
    const auto beforeLastUser = static_cast<std::int64_t>(e->countPromptTokens(head, false).size());
    const Reply two = reply(*e, edited, true);
    EXPECT_EQ(two.metrics.reusedPromptTokens, beforeLastUser);

    // The phone sends the reply back edited: the cache is cut back to the resume snapshot,
    // the whole previous request.
    auto next = edited;
    ASSERT_NE(two.text, "ok");
    next.messages.push_back(message(MessageRole::assistant, "ok"));
    next.messages.push_back(message(MessageRole::user, "third"));
    const auto resume = static_cast<std::int64_t>(e->countPromptTokens(edited, false).size());
    const Reply three = reply(*e, next, true);
    EXPECT_EQ(three.metrics.reusedPromptTokens, resume);

    // Leaving the conversation writes its checkpoint at the resume point; coming back restores it.
    auto other = request("other", {"hi"}, 3);
    other.toolDefinitions = first.toolDefinitions;
    other.conversationID = platform::UUID::random();
    reply(*e, other, true);
    auto fourth = next;
    fourth.messages.push_back(message(MessageRole::assistant, three.text));
    fourth.messages.push_back(message(MessageRole::user, "fourth"));
    const auto resumed = static_cast<std::int64_t>(e->countPromptTokens(next, false).size());
    const Reply four = reply(*e, fourth, true);
    EXPECT_TRUE(e->statistics().conversationCheckpointRestored);
    EXPECT_EQ(four.metrics.reusedPromptTokens, resumed);
    EXPECT_NE(one.metrics.promptTokens, 0);
}

// Every file under the folder with its size: what a checkpoint write, sweep or staging leaves.
std::map<std::string, std::uintmax_t> listing(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = entry.file_size();
    return files;
}

TEST_F(EngineTest, GemmaFormatModelNeverWritesRestoresOrSweepsCheckpoints) {
    // Gemma turns as plain text; the tiny vocabulary reads them byte by byte.
    dialects.renderGemma = [](const std::vector<ChatTemplateMessage>& messages, const auto&, bool generation, bool,
                              bool) {
        std::string text;
        for (const auto& m : messages) text += "<start_of_turn>" + m.role + "\n" + m.content + "<end_of_turn>\n";
        if (generation) text += "<start_of_turn>model\n";
        return text;
    };
    const auto checkpoints = store("gemma4");
    // An entry a Qwen-format model left in the folder: an engine with an identity would sweep it.
    {
        auto qwen = engine(scripted({"Hello", " world"}));
        qwen->attachCheckpointStore(checkpoints);
        auto r = request(longSystem(), {"hi"});
        r.conversationID = platform::UUID::random();
        reply(*qwen, r);
        reply(*qwen, request("sys", {"hi"}));  // leaves the conversation: its checkpoint is written
    }
    const auto before = listing(checkpoints->configuration().directory);
    ASSERT_FALSE(before.empty());

    const fs::path model = dir / "gemma4.gguf";
    fixtures::writeTinyGemma4(model);
    auto e = engine(model);
    e->attachCheckpointStore(checkpoints);
    const auto noCheckpoint = [&](const Reply& r) {
        EXPECT_GT(r.metrics.generatedTokens, 0);
        EXPECT_FALSE(e->statistics().conversationCheckpointRestored);
        EXPECT_FALSE(e->statistics().prefixCheckpointSaved);
        EXPECT_FALSE(e->statistics().prefixCheckpointRestored);
        EXPECT_EQ(listing(checkpoints->configuration().directory), before);
    };
    const auto a = platform::UUID::random();
    auto first = request(longSystem(), {"first question"}, 8);
    first.conversationID = a;
    const Reply one = reply(*e, first);
    noCheckpoint(one);
    EXPECT_GT(one.metrics.promptTokens, 256);

    auto other = request("other " + longSystem(), {"q"}, 8);
    other.conversationID = platform::UUID::random();
    noCheckpoint(reply(*e, other));

    // Back to the first conversation: nothing restored, so the whole prompt is evaluated, and the
    // reply is the one a fresh engine gives.
    auto next = first;
    next.messages.push_back(message(MessageRole::assistant, one.text));
    next.messages.push_back(message(MessageRole::user, "second"));
    const Reply back = reply(*e, next);
    noCheckpoint(back);
    EXPECT_EQ(back.metrics.reusedPromptTokens, 0);
    auto cold = engine(model);
    const Reply fresh = reply(*cold, next);
    EXPECT_EQ(back.text, fresh.text);
    EXPECT_EQ(back.metrics.generatedTokens, fresh.metrics.generatedTokens);

    // The same request again, in the active conversation: the cache in memory still serves it.
    const Reply again = reply(*e, next);
    noCheckpoint(again);
    EXPECT_EQ(again.metrics.reusedPromptTokens, again.metrics.promptTokens - 1);
    EXPECT_EQ(again.text, back.text);

    // A new context size, where a model with an identity saves its conversation and sweeps the store.
    e->load({model, {}}, 512);
    EXPECT_EQ(listing(checkpoints->configuration().directory), before);
    auto last = next;
    last.settings.contextSize = 512;
    noCheckpoint(reply(*e, last));
}

TEST_F(EngineTest, LoadIsANoOpForTheSameTargetAndKeepsTheWeightsForANewContextSize) {
    const fs::path model = scripted({"Hello", " world"});
    auto e = engine(model);
    const auto checkpoints = store("tiny");
    e->attachCheckpointStore(checkpoints);
    const auto a = platform::UUID::random();
    auto r = request(longSystem(), {"hi"});
    r.conversationID = a;
    reply(*e, r);
    const auto cached = e->cachedTokens();
    const double seconds = e->loadSeconds();

    e->load({model, {}}, 2048);
    EXPECT_EQ(e->loadSeconds(), seconds);
    EXPECT_EQ(e->cachedTokens(), cached);

    // The file is gone: only kept weights can make the new context.
    fs::remove(model);
    e->load({model, {}}, 512);
    EXPECT_TRUE(e->isLoaded());
    EXPECT_TRUE(e->cachedTokens().empty());
    EXPECT_EQ(e->profile().contextSize, 512);
    EXPECT_EQ(e->statistics().profile.contextSize, 512);
    EXPECT_EQ(e->statistics().decode.steps, 0);
    // The conversation was saved on the way out.
    EXPECT_TRUE(fs::exists(
        *checkpointDirectory("tiny") /
        (CheckpointKey{CheckpointKey::Kind::conversationOf(a), {}, "", ""}.fileStem() + ".kvstate")));
    EXPECT_EQ(reply(*e, request("sys", {"hi"}, 16, 512)).text, "Hello world");
}

TEST_F(EngineTest, LoadDuringAReplyCancelsItThenLoads) {
    const fs::path model = scripted({"a", "b", "c"}, true);
    auto e = engine(model);
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        bool first = true;
        return e->respond(request("sys", {"hi"}, 2000), false, [&](std::string_view) {
            if (std::exchange(first, false)) started.set_value();
            // The engine is free while the handler runs; a slow reader lets the load in.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    started.get_future().wait();
    e->load({model, {}}, 512);
    EXPECT_THROW(running.get(), runtime::CancellationError);
    EXPECT_FALSE(e->running());
    EXPECT_EQ(e->profile().contextSize, 512);
    EXPECT_EQ(reply(*e, request("sys", {"hi"}, 3, 512)).text, "abc");
}

TEST_F(EngineTest, TemplateThatFoldsTheSystemTextIntoTheFirstTurnHasNoStaticPrefix) {
    // Gemma's turns: the system text alone renders as nothing.
    fixtures::TinyQwen2Options turns;
    turns.chatTemplate =
        "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
        "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}"
        "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";
    fixtures::writeTinyQwen2(dir / "turns.gguf", turns);
    auto e = engine(dir / "turns.gguf");
    e->attachCheckpointStore(store("turns"));
    // A forced call keeps the random model's text readable.
    auto forced = request(longSystem(), {"hi"}, 3);
    forced.toolDefinitions = {tool("notes.add")};
    const Reply r = reply(*e, forced, true);
    EXPECT_FALSE(e->statistics().prefixCheckpointSaved);
    EXPECT_GT(r.metrics.promptTokens, 256);
}

// Threads of this process, as the kernel lists them.
std::size_t processThreads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(EngineTest, RepliesFromChangingThreadsLeaveNoThreadsBehind) {
    // The host's compute pool runs each reply on whichever of its threads is free. Here each
    // reply runs on a thread of its own, every one of them alive from before the first reply
    // to after the last, as pool threads are.
    constexpr int replies = 5;
    auto e = engine(attentive());
    std::vector<std::promise<void>> start(replies), finished(replies);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> pool;
    for (int i = 0; i < replies; ++i)
        pool.emplace_back([&e, &finished, i, go = start[i].get_future(), released]() mutable {
            go.wait();
            try {
                reply(*e, request("sys", {"question " + std::to_string(i)}, 24));
                finished[i].set_value();
            } catch (...) {
                finished[i].set_exception(std::current_exception());
            }
            released.wait();
        });
    std::vector<std::size_t> counts;
    for (int i = 0; i < replies; ++i) {
        start[i].set_value();
        EXPECT_NO_THROW(finished[i].get_future().get());
        counts.push_back(processThreads());
    }
    release.set_value();
    for (auto& thread : pool) thread.join();
    for (int i = 1; i < replies; ++i) EXPECT_EQ(counts[i], counts[0]) << "after reply " << i + 1;
}

TEST_F(EngineTest, TaskCancelStopsAPromptEvaluationInProgress) {
    // Wide enough that one chunk of about a thousand prompt tokens takes a good part of a
    // second: the cancel arrives while it is evaluated.
    fixtures::TinyQwen2Options wide;
    wide.width = 512;
    wide.heads = 8;
    wide.kvHeads = 4;
    wide.layers = 4;
    wide.feedForward = 1024;
    wide.plainTextReplies = true;
    fixtures::writeTinyQwen2(dir / "wide.gguf", wide);
    InferenceProfile p = profile();
    p.batchSize = p.microBatchSize = 1024;
    auto e = engine(dir / "wide.gguf", p);
    std::string words;
    for (int i = 0; i < 250; ++i) words += "w" + std::to_string(i) + " ";
    const auto r = request("sys", {words}, 4);
    const auto prompt = e->countPromptTokens(r, true);
    ASSERT_GT(prompt.size(), 700u);
    ASSERT_LT(prompt.size(), 1024u);  // one chunk

    runtime::CancellationFlag task;
    const PieceHandler ignore = [](std::string_view) {};
    auto running = std::async(std::launch::async, [&] { return e->respond(r, false, ignore, &task); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    task.cancel();
    EXPECT_THROW(running.get(), runtime::CancellationError);
    // The chunk was stopped where it stood: none of its tokens were kept.
    EXPECT_TRUE(e->cachedTokens().empty());
    EXPECT_FALSE(e->running());
    // The next reply runs normally.
    EXPECT_EQ(reply(*e, request("sys", {"hi"}, 4)).metrics.generatedTokens, 4);
}

TEST_F(EngineTest, ConversationSurvivesAnUnloadAndReload) {
    const fs::path model = attentive();
    auto first = request(longSystem(), {"first question"});
    first.conversationID = platform::UUID::random();
    auto e = engine(model);
    e->attachCheckpointStore(store("tiny"));
    const Reply answer = reply(*e, first);
    const auto cached = e->cachedTokens();
    const auto firstPrompt = e->countPromptTokens(first, true);

    // What the idle loop does, then the next lease.
    e->unload();
    e->load({model, {}}, 2048);
    auto next = first;
    next.messages.push_back(message(MessageRole::assistant, answer.text));
    next.messages.push_back(message(MessageRole::user, "second"));
    const Reply back = reply(*e, next);
    EXPECT_TRUE(e->statistics().conversationCheckpointRestored);
    // Every token the cache held that the new prompt repeats is reused: the whole first turn
    // and more, not only the static prefix.
    const auto prompt = e->countPromptTokens(next, true);
    std::size_t common = 0;
    while (common < cached.size() && common + 1 < prompt.size() && cached[common] == prompt[common]) ++common;
    EXPECT_GE(common, firstPrompt.size());
    EXPECT_EQ(back.metrics.reusedPromptTokens, static_cast<std::int64_t>(common));
    // And the restored cache answers as a cold prefill of the whole conversation does.
    next.conversationID.reset();
    EXPECT_EQ(reply(*engine(model), next).text, back.text);
}

#ifdef MORAVEL_LLAMA_BIN
// The engine's greedy reply equals llama.cpp's own completion tool on the same model, prompt,
// threads, batch sizes and cache: every reply token of this model depends on the whole prompt.
TEST_F(EngineTest, GreedyTokensMatchLlamaCompletion) {
    const fs::path model = attentive("parity.gguf");
    const InferenceProfile settings = profile(512);
    auto e = engine(model, settings);
    auto r = request("You are terse.", {"Hello world"}, 24, 512);
    const Reply reply = EngineTest::reply(*e, r);
    const std::string ours = reply.text;
    ASSERT_EQ(reply.metrics.generatedTokens, 24);
    // The prompt text exactly as the engine rendered it.
    std::string text =
        applyModelChatTemplate({{"system", r.system}, {"user", "Hello world"}}, true,
                               *LlamaModel::load(model, std::make_shared<InferenceCancellation>()));
    // Passed with -p and escapes (the tool drops a prompt file's final line feed).
    std::string escaped;
    for (const char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    ASSERT_EQ(escaped.find('\''), std::string::npos);
    const std::string threads = std::to_string(inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string cache = ggml_type_name(static_cast<ggml_type>(ggmlType(settings.kvCache)));
    const std::string command =
        std::string(MORAVEL_LLAMA_BIN) + "/llama-completion -m " + model.string() + " -p '" + escaped + "'" +
        " -n 24 --temp 0 --top-k 1 -s 1 -t " + threads + " -tb " + threads + " -c " +
        std::to_string(settings.contextSize) + " -b " + std::to_string(settings.batchSize) + " -ub " +
        std::to_string(settings.microBatchSize) + " -fa " + (settings.flashAttention ? "on" : "off") +
        " -ctk " + cache + " -ctv " + cache +
        " --no-display-prompt --simple-io --no-warmup -no-cnv -ngl 0 2>/dev/null";
    // The tool prints through a logging thread, which can lose the end of its output when the
    // process exits on a busy machine, whole pieces of it: a short output is asked for again.
    // A reply that really differs is as long as ours and fails below.
    std::string theirs;
    for (int attempt = 0; attempt < 20 && theirs.size() < ours.size(); ++attempt) {
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        theirs.clear();
        char buffer[256];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) theirs.append(buffer, n);
        ASSERT_EQ(::pclose(pipe), 0) << theirs;
    }
    EXPECT_EQ(theirs.substr(0, ours.size()), ours);
}
#endif

}  // namespace
}  // namespace moravel::llm
