// The sampler chain, the shortlist against llama.cpp's own full chain, text conversion,
// prompt rendering and token counting on the tiny generated models.
#include <gtest/gtest.h>

#if MORAVEL_HAVE_LLAMA

#include <llama.h>

#include <cmath>
#include <random>

#include "assistant/assistant_error.h"
#include "assistant/json_value.h"
#include "assistant/tool_call_grammar.h"
#include "fixtures/tiny_gguf.h"
#include "llama_test_support.h"
#include "llm/token_counting.h"
#include "support/temp_dir.h"

namespace moravel::llm {
namespace {

using assistant::AssistantError;
using assistant::GenerationSettings;
using assistant::JSONValue;
using assistant::ReasoningMode;
using assistant::ToolDefinition;
using testing::Loaded;

// A closed object with one required string is a schema the tool-call grammar can enforce; the
// tests below derive a refused tool from it by replacing the parameters.
ToolDefinition noteTool() {
    JSONValue::Object text{{"type", JSONValue("string")}};
    JSONValue::Object properties{{"text", JSONValue(text)}};
    JSONValue::Object schema{{"type", JSONValue("object")},
                             {"properties", JSONValue(properties)},
                             {"required", JSONValue(JSONValue::Array{JSONValue("text")})},
                             {"additionalProperties", JSONValue(false)}};
    return {"notes.add", "Adds a note.", JSONValue(schema)};
}

// Starts from the standard settings so that the mode stays Fast, which forced calls need. The seed
// is set here because the reference chain dereferences it.
GenerationSettings settings(float temperature, float topP, std::int32_t topK, std::uint32_t seed) {
    GenerationSettings s = GenerationSettings::standard();
    s.temperature = temperature, s.topP = topP, s.topK = topK, s.seed = seed;
    return s;
}

// Only AssistantError is turned into text; another exception escapes and fails the test. "no
// error" matches none of the expected sentences, so a missing throw shows up in the comparison.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssistantError& e) {
        return e.errorDescription();
    }
    return "no error";
}

class Sampling : public testing::TinyModelTest {};

// Follows one resources object through refusal, build, reuse, rebuild and failure. The order
// matters, as each step starts from the chain the one before it left.
TEST_F(Sampling, ChainIsBuiltForTheRequestAndReusedWhenUnchanged) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    const auto fast = GenerationSettings::standard();
    auto deep = fast;
    deep.mode = ReasoningMode::deep;
    // The third argument forces a call, which needs something to call and Fast mode. Dropping
    // either condition gives the same sentence.
    EXPECT_EQ(errorText([&] { r.buildSampler(fast, {}, true); }),
              "Structured planning needs tools and Fast mode.");
    EXPECT_EQ(errorText([&] { r.buildSampler(deep, {noteTool()}, true); }),
              "Structured planning needs tools and Fast mode.");

    r.buildSampler(fast, {noteTool()}, false);
    llama_sampler* chain = r.sampler();
    ASSERT_EQ(r.stages()->masks.size(), 1u);  // the lazy grammar
    r.buildSampler(fast, {noteTool()}, false);
    EXPECT_EQ(r.sampler(), chain);  // reset, not rebuilt
    r.buildSampler(settings(0.5f, 0.9f, 40, 1), {noteTool()}, false);
    // Checks for a chain rather than for a different pointer, because a new chain may be allocated
    // at the address of the freed one. The changed top-k below shows that the new settings
    // arrived.
    EXPECT_NE(r.sampler(), nullptr);
    EXPECT_EQ(r.stages()->topK, 40);

    // A tool whose schema cannot be enforced: the compiler's error, and no chain left behind.
    ToolDefinition bad = noteTool();
    // This schema is a bare object that neither lists its properties nor closes itself to others.
    // The build must throw and also drop the earlier chain, or a caller that went on would sample
    // under the rules of a previous request.
    bad.parameters = JSONValue(JSONValue::Object{{"type", JSONValue("object")}});
    EXPECT_THROW(r.buildSampler(fast, {bad}, false), AssistantError);
    EXPECT_EQ(r.sampler(), nullptr);
}

// With no tools there is still one mask, and it bans the token that opens a call. At temperature 0
// the highest allowed logit wins, so the result is fixed in spite of the seed.
TEST_F(Sampling, WithoutToolsTheCallOpeningTokenIsNeverSampled) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    r.buildSampler(settings(0, 1, 40, 1), {}, false);
    ASSERT_EQ(r.stages()->masks.size(), 1u);
    const Token opening = fixtures::tinyVocabulary().toolCallStart;
    EXPECT_FALSE(r.allowedByMasks(opening, 5.0f));
    EXPECT_TRUE(r.allowedByMasks(opening + 1, 5.0f));
    std::vector<float> row(static_cast<std::size_t>(r.vocabularySize()), 0.0f);
    // The banned token leads by 99, so token 5 can come out only if the mask is applied before the
    // choice is made.
    row[static_cast<std::size_t>(opening)] = 100.0f;
    row[5] = 1.0f;
    DecodeProfile counters;
    EXPECT_EQ(r.sampleLogits(row.data(), counters), 5);
    EXPECT_EQ(counters.constrainedSamples, 1);
    // The next best token was already among the highest ones, so the ban costs no pass over the
    // whole vocabulary.
    EXPECT_EQ(counters.fullVocabularySamples, 0);
    EXPECT_EQ(counters.samples, 1);
}

// Covers the case where none of the highest-ranked tokens is allowed by the grammar. The sampler
// must then search the whole vocabulary instead of returning a refused token or none.
TEST_F(Sampling, GrammarRefusingTheWholeShortlistFallsBackToTheVocabulary) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    r.buildSampler(settings(0, 1, 40, 1), {noteTool()}, true);  // the call opens with "<tool_call>"
    std::vector<float> row(static_cast<std::size_t>(r.vocabularySize()));
    // Logits fall with the token number, so the 64 highest are tokens 0 to 63. The byte token '<'
    // is number 60 and would be among them, which is why it is pushed down below.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(row.size() - i);
    // Both ways to begin the marker lie far below the 64 highest.
    row['<'] = -50.0f;
    row[static_cast<std::size_t>(fixtures::tinyVocabulary().toolCallStart)] = -40.0f;
    DecodeProfile counters;
    // Both openings are allowed by the grammar, and at temperature 0 the marker at -40 beats '<'
    // at -50.
    EXPECT_EQ(r.sampleLogits(row.data(), counters), fixtures::tinyVocabulary().toolCallStart);
    EXPECT_EQ(counters.constrainedSamples, 1);
    // The same sample counts as constrained and as a full-vocabulary one; the counters are not
    // exclusive.
    EXPECT_EQ(counters.fullVocabularySamples, 1);
}

// The full chain over the whole vocabulary, as llama.cpp runs it: the reference.
llama_sampler* referenceChain(const llama_vocab* vocab, const GenerationSettings& s,
                              const std::vector<ToolDefinition>& tools, bool forced) {
    // The caller frees the chain, and that frees its stages too, since adding a stage hands it
    // over. Stages run in the order they are added: the mask must come before top-k, or top-k
    // could keep nothing but tokens the mask refuses.
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (const auto grammar = assistant::toolCallGrammar(tools, false)) {
        // A forced call starts the grammar at its rule "call" from the first token. Otherwise the
        // grammar starts at "root" and sleeps until the trigger pattern matches.
        if (forced) {
            llama_sampler_chain_add(chain, llama_sampler_init_grammar(vocab, grammar->c_str(), "call"));
        } else {
            // The pattern is matched from the start of the output, and the grammar is fed from the
            // first capture group on, so free text before the marker is not held against it.
            // [\s\S] is used because a dot would stop at a line break.
            const char* pattern = "[\\s\\S]*?(<tool_call>)";
            llama_sampler_chain_add(chain, llama_sampler_init_grammar_lazy_patterns(
                                               vocab, grammar->c_str(), "root", &pattern, 1, nullptr, 0));
        }
    } else {
        // Without a grammar the opening token gets a bias of minus infinity, the counterpart of
        // the single mask that the sampler builds when there are no tools.
        const llama_logit_bias ban{fixtures::tinyVocabulary().toolCallStart, -INFINITY};
        llama_sampler_chain_add(chain, llama_sampler_init_logit_bias(llama_vocab_n_tokens(vocab), 1, &ban));
    }
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(s.topK));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(s.topP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(s.temperature));
    // The random stage draws from its own generator. Both chains stay in step as long as they
    // start from the same seed and make the same number of draws.
    llama_sampler_chain_add(chain, llama_sampler_init_dist(*s.seed));
    return chain;
}

// Compares the sampler with the reference chain token by token, over random settings and random
// logits. Equality has to be exact: a shortlist that is cut too early changes the probabilities
// and so the token drawn for the same seed.
TEST_F(Sampling, ShortlistPicksTheFullChainsTokenOnRandomRows) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    const llama_vocab* vocab = l.weights->vocab();
    const int V = r.vocabularySize();
    // The fixed seed lets a failing trial be repeated with the same build; the trace below prints
    // the settings it drew.
    std::mt19937 rng(20240);
    std::normal_distribution<float> normal;
    const float topPs[] = {1.0f, 0.95f, 0.8f, 0.5f, 0.2f};
    const float temperatures[] = {0.0f, 0.3f, 0.8f, 1.0f, 1.6f};
    const float spreads[] = {0.3f, 1.5f, 4.0f, 12.0f};
    std::vector<float> row(static_cast<std::size_t>(V));
    std::vector<llama_token_data> all(static_cast<std::size_t>(V));
    DecodeProfile counters;
    int compared = 0;
    for (int trial = 0; trial < 240; ++trial) {
        // Top-k 0 (no limit) too, where unseen tokens are bounded by the vocabulary.
        const auto s = settings(temperatures[rng() % 5], topPs[rng() % 5],
                                static_cast<std::int32_t>(rng() % 201), static_cast<std::uint32_t>(rng()));
        // Cycles through the kinds by trial number, so 240 trials give 80 of each whatever the
        // random settings are.
        const int kind = trial % 3;  // no tools, a lazy grammar, a forced call
        const std::vector<ToolDefinition> tools =
            kind == 0 ? std::vector<ToolDefinition>{} : std::vector{noteTool()};
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " k=" << s.topK << " p=" << s.topP
                                          << " t=" << s.temperature << " kind=" << kind);
        // The seed changes from trial to trial, and both chains are built before the first step,
        // so that grammar state and random state start out together.
        r.buildSampler(s, tools, kind == 2);
        llama_sampler* reference = referenceChain(vocab, s, tools, kind == 2);
        // The spread decides which way is taken. At 0.3 the logits are nearly level and top-p
        // needs many tokens, which calls for the whole vocabulary; at 12 a few tokens hold almost
        // all the probability.
        const float spread = spreads[rng() % 4];
        for (int step = 0; step < 24; ++step) {
            for (float& v : row) v = normal(rng) * spread;
            // Sometimes steer the lazy grammar into a call.
            if (kind == 1 && step == 3)
                row[static_cast<std::size_t>(fixtures::tinyVocabulary().toolCallStart)] += 100;
            // Refilled at each step because the stages reorder and cut the candidates in place.
            for (int t = 0; t < V; ++t)
                all[static_cast<std::size_t>(t)] = {t, row[static_cast<std::size_t>(t)], 0.0f};
            llama_token_data_array array{all.data(), all.size(), -1, false};
            llama_sampler_apply(reference, &array);
            // The selected value is an index into the reordered candidates, not a token number, so
            // the id has to be read from that entry.
            const Token expected = array.data[array.selected].id;
            const Token got = r.sampleLogits(row.data(), counters);
            // Stops at the first difference: after it the two sides have accepted different
            // tokens, and later steps would compare unrelated states.
            ASSERT_EQ(got, expected) << "step " << step;
            ++compared;
            // The reference has to be told of its token so that its grammar moves on. The other
            // side gets no such call, as sampleLogits takes in its own pick.
            llama_sampler_accept(reference, expected);
            // After an end-of-generation token there is nothing left to continue, and a completed
            // grammar has no further call to accept.
            if (llama_vocab_is_eog(vocab, got)) break;
        }
        llama_sampler_free(reference);
    }
    // 240 trials of 24 steps allow 5760 comparisons at most. The bound catches a run that passes
    // merely because most trials ended early.
    EXPECT_GT(compared, 3000);
    // Both ways were taken: the shortlist alone, and the whole vocabulary.
    EXPECT_GT(counters.samples - counters.fullVocabularySamples, counters.samples / 4);
    EXPECT_GT(counters.fullVocabularySamples, 0);
    EXPECT_GT(counters.constrainedSamples, 0);
}

// The scripted model has a single token whose text is 300 bytes long, so converting it takes more
// room than an ordinary piece.
TEST_F(Sampling, PiecesGrowTheirBufferAndHoldSplitCharacters) {
    const std::string longPiece(300, 'q');
    const auto script = fixtures::writeScriptedQwen2(dir_ / "script.gguf", {{longPiece}});
    Loaded l(dir_ / "script.gguf");
    LlamaResources& r = *l.resources;
    UTF8StreamDecoder decoder;
    std::string out;
    r.piece(script.script.front(), decoder, out);
    EXPECT_EQ(out, longPiece);
    out.clear();
    r.piece(0xF0, decoder, out);  // byte tokens: the emoji in two
    r.piece(0x9F, decoder, out);
    // 0xF0 announces a character of four bytes, so the decoder holds the first two back and writes
    // nothing. The state lives in the decoder, which must therefore be the same one for a whole
    // stream.
    EXPECT_EQ(out, "");
    r.piece(0x98, decoder, out);
    r.piece(0x80, decoder, out);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
    // The emoji is complete and the decoder holds nothing, so another continuation byte has no
    // character to belong to and is an error.
    EXPECT_THROW(r.piece(0x80, decoder, out), UTF8StreamDecoder::StreamError);

    const auto& close = r.thinkingCloseTokens();
    const auto& v = fixtures::tinyVocabulary();
    // The tokens spell a line break, the closing think tag and two more line breaks.
    EXPECT_EQ(close, (std::vector<Token>{'\n', v.thinkEnd, '\n', '\n'}));
    // The same address on the second call shows that the tokens are stored and not worked out
    // again, so references to them stay usable.
    EXPECT_EQ(&r.thinkingCloseTokens(), &close);
}

// The marker becomes one special token; read as ordinary text it would be split into several and
// the model would not see a turn begin.
TEST_F(Sampling, TokenizeParsesSpecialTokens) {
    Loaded l(model_);
    const auto& v = fixtures::tinyVocabulary();
    EXPECT_EQ(l.resources->tokenize("<|im_start|>Hello"), (std::vector<Token>{v.imStart, v.hello}));
    EXPECT_THROW(l.resources->tokenize(""), AssistantError);  // nothing to add, no tokens
}

// --- Prompt rendering and counting ---

assistant::InferenceRequest request(std::string question, ReasoningMode mode = ReasoningMode::fast) {
    // Makes the smallest chat with both a system text and a user message. The mode is set after
    // the standard settings, which would otherwise overwrite it.
    assistant::InferenceRequest r;
    r.system = "Be brief.";
    assistant::ModelMessage m;
    m.role = assistant::MessageRole::user;
    m.content = std::move(question);
    r.messages.push_back(m);
    r.settings = GenerationSettings::standard();
    r.settings.mode = mode;
    return r;
}

TEST_F(Sampling, RenderingAppendsTheThinkingSuffixOnlyWhereItBelongs) {
    fixtures::TinyQwen2Options o;
    // A template comment adds nothing to the output, but its words are enough for the model to
    // count as one with a thinking switch. The rendered text thus differs by the suffix alone.
    o.chatTemplate = fixtures::chatmlTemplate() + "{# enable_thinking #}";
    fixtures::writeTinyQwen2(dir_ / "thinking.gguf", o);
    Loaded l(dir_ / "thinking.gguf");
    const auto dialects = testing::chatmlDialects();
    const std::string chat = "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n";
    struct Case {
        ReasoningMode mode;
        bool generationPrompt;
        std::string text;
        bool suffix;
    };
    const Case cases[] = {
        {ReasoningMode::fast, true, chat + "<|im_start|>assistant\n<think>\n\n</think>\n\n", true},
        {ReasoningMode::deep, true, chat + "<|im_start|>assistant\n", false},
        {ReasoningMode::fast, false, chat, false},
    };
    // The suffix is an empty think block that closes the thinking part before the answer. It needs
    // Fast mode and an opened assistant turn; without the generation prompt there is no turn to
    // put it in.
    for (const Case& c : cases) {
        const auto rendered = renderPrompt(request("Hi", c.mode), *l.resources, c.generationPrompt, dialects);
        EXPECT_EQ(rendered.text, c.text);
        EXPECT_EQ(rendered.suffixApplied, c.suffix);
    }
    // The plain ChatML template never gets the suffix.
    Loaded plain(model_);
    EXPECT_FALSE(renderPrompt(request("Hi"), *plain.resources, true, dialects).suffixApplied);
}

// Separates a model without a template, one whose template is not supported, and a prompt that is
// too long. The limit is 1,048,576 bytes and applies both before and after rendering.
TEST_F(Sampling, TemplateFailuresHaveTheirSentences) {
    fixtures::TinyQwen2Options none;
    none.chatTemplate.clear();
    fixtures::writeTinyQwen2(dir_ / "none.gguf", none);
    fixtures::TinyQwen2Options odd;
    odd.chatTemplate = "{{ messages | tojson }}";
    fixtures::writeTinyQwen2(dir_ / "odd.gguf", odd);
    const std::vector<ChatTemplateMessage> hi = {{"user", "Hi"}};
    // The loaded model is a temporary that lives until the end of the statement inside the lambda,
    // so its weights outlast the call that uses them.
    EXPECT_EQ(errorText([&] { applyModelChatTemplate(hi, true, *Loaded(dir_ / "none.gguf").weights); }),
              "This download can't be used for chat.");
    EXPECT_EQ(errorText([&] { applyModelChatTemplate(hi, true, *Loaded(dir_ / "odd.gguf").weights); }),
              "This download can't be used for chat by this version of Moravel.");

    Loaded l(model_);
    // Roles and contents of 1,048,573 bytes are 1,048,577 with their terminators.
    const std::vector<ChatTemplateMessage> big = {{"user", std::string(1'048'573 - 4 - 9, 'a')},
                                                  {"assistant", ""}};
    EXPECT_EQ(errorText([&] { applyModelChatTemplate(big, false, *l.weights); }),
              AssistantError::contextOverflow().errorDescription());
    // One byte under the limit passes the size check; the rendered prompt then runs over it.
    const std::vector<ChatTemplateMessage> under = {{"user", std::string(1'048'573 - 4 - 9 - 2, 'a')}};
    EXPECT_EQ(errorText([&] { applyModelChatTemplate(under, false, *l.weights); }),
              "This download can't be used for chat by this version of Moravel.");
    // A prompt of exactly 1 MiB is accepted.
    const std::size_t overhead = applyModelChatTemplate({{"user", ""}}, false, *l.weights).size();
    const auto exact =
        applyModelChatTemplate({{"user", std::string(1'048'576 - overhead, 'a')}}, false, *l.weights);
    EXPECT_EQ(exact.size(), 1'048'576u);
    // Broken bytes come back repaired.
    EXPECT_EQ(applyModelChatTemplate({{"user", "a\xFF"}}, false, *l.weights),
              "<|im_start|>user\na\xEF\xBF\xBD<|im_end|>\n");
}

// Counts how often the messages are rendered to show which changes to a request make the prepared
// prompt unusable.
TEST_F(Sampling, CountingReusesThePreparedPrompt) {
    Loaded l(model_);
    int renders = 0;
    auto dialects = testing::chatmlDialects();
    // Keeps a copy of the original function for the counting wrapper; calling dialects.messages
    // from inside the wrapper would call the wrapper itself.
    const auto messages = dialects.messages;
    dialects.messages = [&](const auto& request, auto format) {
        ++renders;
        return messages(request, format);
    };
    PreparedPrompt prepared;
    EngineRuntimeStatistics statistics;
    auto first = request("Hello world");
    const auto tokens = countPromptTokens(prepared, first, *l.resources, true, statistics, dialects);
    EXPECT_EQ(tokens, l.resources->tokenize(renderPrompt(first, *l.resources, true, dialects).text));
    // The direct rendering in the comparison above went through the same wrapper, so the count has
    // to be cleared before reuse is measured.
    renders = 0;
    // Temperature and conversation change how an answer is drawn and filed but not the prompt
    // text, so the stored tokens must serve again.
    auto warmer = first;
    warmer.settings.temperature = 1.2f;
    warmer.conversationID = platform::UUID::random();
    EXPECT_EQ(countPromptTokens(prepared, warmer, *l.resources, true, statistics, dialects), tokens);
    EXPECT_EQ(renders, 0);
    auto deep = first;
    deep.settings.mode = ReasoningMode::deep;
    countPromptTokens(prepared, deep, *l.resources, true, statistics, dialects);
    // The mode is part of the match even though this model's template never takes the suffix.
    EXPECT_EQ(renders, 1);
    // Asking for the prompt without an opened assistant turn is a different text, so it is
    // rendered again.
    countPromptTokens(prepared, deep, *l.resources, false, statistics, dialects);
    EXPECT_EQ(renders, 2);

    // A failed rendering leaves the prepared prompt as it was.
    const auto before = prepared.tokens;
    auto failing = dialects;
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void and would not fit the function type.
    failing.messages = [](auto&&...) -> std::vector<ChatTemplateMessage> {
        throw AssistantError::contextOverflow();
    };
    // The request is back in Fast mode with a generation prompt while the stored one is Deep
    // without, so rendering is really tried. The new result may be stored only once it is
    // complete.
    EXPECT_THROW(countPromptTokens(prepared, first, *l.resources, true, statistics, failing), AssistantError);
    EXPECT_EQ(prepared.tokens, before);
    EXPECT_EQ(prepared.mode, ReasoningMode::deep);
}

// The traced token is whatever the caller passes, here 7 and 8, and need not be the best one. Row
// -1 is the last row of logits that the fed prompt left in the context.
TEST_F(Sampling, TraceRecordsBestAndRunnerUp) {
    Loaded l(model_);
    l.feed(l.resources->tokenize("<|im_start|>user\nHello<|im_end|>\n"));
    LogitTrace trace;
    traceLogits(trace, 7, -1, *l.resources);
    traceLogits(trace, 8, -1, *l.resources);
    ASSERT_EQ(trace.steps.size(), 2u);
    const float* row = llama_get_logits_ith(l.resources->context(), -1);
    const int n = l.resources->vocabularySize();
    // The whole row is kept for the first step alone; later steps record their token and the two
    // leading logits.
    EXPECT_EQ(trace.firstRow, std::vector<float>(row, row + n));
    const auto& step = trace.steps[0];
    EXPECT_EQ(step.token, 7);
    EXPECT_EQ(step.bestLogit, row[step.best]);
    EXPECT_EQ(step.runnerUpLogit, row[step.runnerUp]);
    // Checks the two leaders against the full row. The best token is left out of the second
    // comparison, and a tie for first place passes because the bound is inclusive.
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(row[i], step.bestLogit);
        if (i != step.best) EXPECT_LE(row[i], step.runnerUpLogit);
    }
    traceLogits(trace, 1, 12345, *l.resources);  // no such row: nothing recorded
    EXPECT_EQ(trace.steps.size(), 2u);
}

}  // namespace
}  // namespace moravel::llm

#else

// Keeps one visible, skipped test in a build without llama.cpp, so that the gap is reported
// instead of the suite just being shorter.
TEST(Sampling, Skipped) {
    GTEST_SKIP() << "llama.cpp is not installed: run scripts/bootstrap";
}

#endif
