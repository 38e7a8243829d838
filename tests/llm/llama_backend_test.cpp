// Weights, context, decode and the KV memory on the tiny generated models.
#include <gtest/gtest.h>

#if MORAVEL_HAVE_LLAMA

#include <llama.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "assistant/assistant_error.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_variants.h"
#include "llama_test_support.h"
#include "llm/checkpoint_key.h"
#include "llm/llama_build.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::llm {
namespace {

using assistant::AssistantError;
using testing::Loaded;

// Cycles through 26 consecutive tokens, so a shorter run is always a prefix of a longer one with
// the same start, and equal arguments give equal input to two contexts.
std::vector<Token> someTokens(std::size_t n, Token first = 'a') {
    std::vector<Token> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(first + static_cast<Token>(i % 26));
    return out;
}

// The base fixture writes a new tiny model into its own folder for each test, so tests may add or
// damage files beside it.
class LlamaBackend : public testing::TinyModelTest {};

TEST_F(LlamaBackend, LoadReadsTheMetadataTheHostUses) {
    Loaded l(model_);
    const LlamaModel& w = *l.weights;
    EXPECT_EQ(w.architecture(), "qwen2");
    EXPECT_EQ(w.format(), PromptFormat::qwen);
    EXPECT_EQ(w.chatTemplate(), fixtures::chatmlTemplate());
    EXPECT_EQ(w.slidingWindow(), 0);
    EXPECT_FALSE(w.recurrent());
    EXPECT_EQ(w.metadataInteger("qwen2.block_count"), 2);
    // An absent key and a value of the wrong type both read as empty, so callers need no separate
    // check for either.
    EXPECT_EQ(w.metadataInteger("qwen2.no_such_key"), std::nullopt);
    EXPECT_EQ(w.metadataInteger("general.architecture"), std::nullopt);    // not a number
    // The value "qwen2" has five characters, and a limit of 5 is still too small for it.
    EXPECT_EQ(w.metadataString("general.architecture", 5), std::nullopt);  // does not fit
    ASSERT_EQ(w.modelKey().size(), 64u);

    // The key is of the weights and the file: a copy elsewhere is another file.
    std::filesystem::copy_file(model_, dir_ / "copy.gguf");
    EXPECT_NE(Loaded(dir_ / "copy.gguf").weights->modelKey(), w.modelKey());
    // Loading the same file again must give the same key, so nothing tied to a single load may
    // enter it.
    EXPECT_EQ(Loaded(model_).weights->modelKey(), w.modelKey());
}

TEST_F(LlamaBackend, ModelWithoutTemplateHasEmptyTemplate) {
    fixtures::TinyQwen2Options o;
    o.chatTemplate.clear();
    fixtures::writeTinyQwen2(dir_ / "bare.gguf", o);
    // A missing template is no load failure; the accessor gives empty text.
    EXPECT_EQ(Loaded(dir_ / "bare.gguf").weights->chatTemplate(), "");
}

TEST_F(LlamaBackend, BadFilesFailAsLoadFailures) {
    std::string bytes = moravel::testing::readFile(model_);
    struct Case {
        const char* name;
        std::string content;
    };
    std::string damaged = bytes;
    // Starts at byte 64 so the fixed header stays readable and the damage falls on the metadata
    // behind it.
    for (std::size_t i = 64; i < 4096 && i < damaged.size(); i += 7) damaged[i] = static_cast<char>(0xFF);
    // The 24 bytes of "header only" are the GGUF magic, version, tensor count and metadata count,
    // so the file announces contents that never follow.
    const Case cases[] = {
        {"empty", ""},
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"header only", bytes.substr(0, 24)},
        {"damaged metadata", damaged},
        {"not a GGUF", std::string(4096, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / "bad.gguf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        try {
            Loaded l(path);
            ADD_FAILURE() << "loaded";
        } catch (const AssistantError& e) {
            // The kind of damage does not show in the code: each of these is a load failure to the
            // caller.
            EXPECT_EQ(e.code(), AssistantError::Code::modelLoadFailed);
        }
    }
    // A GGUF of another kind: a vision projector.
    fixtures::writeTinyMlpProjector(dir_ / "projector.gguf", 64);
    // A well-formed GGUF must still be refused when it does not hold a language model.
    EXPECT_THROW(Loaded(dir_ / "projector.gguf"), AssistantError);
    EXPECT_THROW(Loaded(dir_ / "missing.gguf"), AssistantError);
}

TEST_F(LlamaBackend, CancelledLoadIsACancellationNotALoadFailure) {
    auto cancellation = std::make_shared<InferenceCancellation>();
    cancellation->setCancelled(true);
    // Needed here because this test loads the model directly, without the helper that otherwise
    // quiets the log.
    fixtures::quietLlamaLog();
    EXPECT_THROW(LlamaModel::load(model_, cancellation), runtime::CancellationError);
    // The same cancellation object serves again once cleared, so a cancelled load leaves nothing
    // behind in it.
    cancellation->setCancelled(false);
    EXPECT_NO_THROW(LlamaModel::load(model_, cancellation));
}

TEST_F(LlamaBackend, DecodeAppendsAndAbortKeepsMemoryInStep) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    EXPECT_EQ(r.batchCapacity(), 64);
    // With a capacity of 64 this goes in as runs of 64 and 36, and logits are asked for only with
    // the last run.
    l.feed(someTokens(100));
    EXPECT_EQ(r.cachedTokens().size(), 100u);
    // Positions count from zero, so 100 tokens end at 99. The token list and the library's memory
    // are compared side by side throughout, since reuse of the cache depends on the two agreeing.
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), 99);
    EXPECT_NE(llama_get_logits_ith(r.context(), -1), nullptr);

    l.cancellation->setCancelled(true);
    const auto more = someTokens(64);
    EXPECT_THROW(r.decode(more, false, true), runtime::CancellationError);
    EXPECT_EQ(r.cachedTokens().size(), 100u);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), 99);
    l.cancellation->setCancelled(false);

    // A watched task's cancel reaches the library's abort callback the same way.
    runtime::CancellationFlag task;
    l.cancellation->watch(&task);
    task.cancel();
    EXPECT_THROW(r.decode(more, false, true), runtime::CancellationError);
    EXPECT_EQ(r.cachedTokens().size(), 100u);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), 99);
    // The watched flag stays cancelled, so the feed below would stop too if it were still watched.
    // The flag is also destroyed before the object that watches it.
    l.cancellation->watch(nullptr);

    // Past the context's end the library refuses the batch.
    l.feed(someTokens(412));
    const Token one = 'a';
    try {
        r.decode({&one, 1}, false, true);
        ADD_FAILURE() << "decoded past the context";
    } catch (const AssistantError& e) {
        EXPECT_EQ(e.code(), AssistantError::Code::decodeFailed);
    }
    // The refused token must not have entered the list.
    EXPECT_EQ(r.cachedTokens().size(), 512u);
}

TEST_F(LlamaBackend, DecodeAndSampleRunsTheCallersWorkBesideTheEvaluationAndKeepsMemoryInStep) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    assistant::GenerationSettings greedy = assistant::GenerationSettings::standard();
    // Greedy sampling makes the choice depend on the logits alone, so two contexts fed alike can
    // be compared token by token.
    greedy.temperature = 0;
    r.buildSampler(greedy, {}, false);
    l.feed(someTokens(10));
    // A second, independent context takes the same tokens through the plain decode and sample
    // calls as the reference.
    Loaded twin(model_);
    twin.resources->buildSampler(greedy, {}, false);
    twin.feed(someTokens(10));
    DecodeProfile counters;

    // The token sampled beside the evaluation is the one sampled after it.
    int called = 0;
    const Token next = r.decodeAndSample('q', counters, [&] { ++called; });
    twin.resources->decode(std::vector<Token>{'q'}, false, true);
    EXPECT_EQ(next, twin.resources->sampleToken(-1, counters));
    EXPECT_EQ(called, 1);
    // Ten tokens fed and one evaluated; the sampled token is returned but not yet cached.
    EXPECT_EQ(r.cachedTokens().size(), 11u);

    // What the caller's work throws arrives after the evaluation, whose token is kept.
    EXPECT_THROW(r.decodeAndSample(next, counters, [] { throw std::runtime_error("phone gone"); }),
                 std::runtime_error);
    // The exception does not undo the evaluation: the count goes from 11 to 12, and the last
    // position is 11.
    EXPECT_EQ(r.cachedTokens().size(), 12u);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), 11);

    // A cancel made by the caller's work may or may not stop the evaluation in time; either
    // way the list and the memory agree.
    for (int round = 0; round < 8; ++round) {
        EXPECT_THROW(r.decodeAndSample('z', counters,
                                       [&] {
                                           l.cancellation->setCancelled(true);
                                           throw runtime::CancellationError();
                                       }),
                     runtime::CancellationError);
        // Without this reset the next round would start already cancelled and no longer test a
        // cancel made during the evaluation.
        l.cancellation->setCancelled(false);
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0),
                  static_cast<llama_pos>(r.cachedTokens().size()) - 1);
    }
}

TEST_F(LlamaBackend, ContextSettingsAndVersion) {
    // At least one thread even on a single processor, and fewer than half on a large machine: 12
    // processors give 4.
    EXPECT_EQ(inferenceThreadCount(1), 1);
    EXPECT_EQ(inferenceThreadCount(2), 1);
    EXPECT_EQ(inferenceThreadCount(4), 2);
    EXPECT_EQ(inferenceThreadCount(12), 4);
    // Joins the build number, the commit, the library's sequence state version and a format tag of
    // its own, so a change in any of them yields a different text.
    EXPECT_EQ(checkpointEngineVersion(),
              "llama.cpp-" + std::string(llamaBuildNumber) + "-" + std::string(llamaBuildCommit) +
                  ";seqstate=" + std::to_string(LLAMA_STATE_SEQ_VERSION) + ";moravel-kv=1");
    InferenceProfile big = testing::smallProfile();
    // The small profile has batch 256 and micro-batch 64, and its capacity is 64, so capacity does
    // not simply follow the batch size. Here both are set to 128.
    big.microBatchSize = big.batchSize = 128;
    Loaded l(model_, big);
    EXPECT_EQ(l.resources->batchCapacity(), 128);
    EXPECT_EQ(llama_n_ctx(l.resources->context()), 512u);

    InferenceProfile huge = testing::smallProfile();
    // Far more positions than a context can be given, so construction must fail, and with the
    // message meant for the user instead of a library error.
    huge.contextSize = std::int64_t{1} << 40;
    try {
        LlamaResources(l.weights, huge, l.cancellation);
        ADD_FAILURE();
    } catch (const AssistantError& e) {
        EXPECT_EQ(e.errorDescription(),
                  "Moravel could not start with these settings. Close other apps or reset the calibration in "
                  "Settings \u203a Performance.");
    }
}

TEST_F(LlamaBackend, KVEstimateFromMetadata) {
    // The tiny qwen2 file has no key and value lengths: no estimate.
    EXPECT_EQ(Loaded(model_).resources->estimateKVBytes(), std::nullopt);
    // gemma3 with 2 layers, 2 KV heads of 16, context 512; no sliding pattern key, so every
    // layer counts in full, f16 rows of 16 values.
    fixtures::writeTinySlidingWindow(dir_ / "swa.gguf");
    Loaded swa(dir_ / "swa.gguf");
    EXPECT_EQ(swa.weights->slidingWindow(), 16);
    // 16 values of two bytes make a row of 32 bytes. A key and a value row take 64, so 2 layers ×
    // 512 positions × 2 heads × 64 gives 131,072 bytes.
    const std::uint64_t row = ggml_row_size(GGML_TYPE_F16, 16);
    EXPECT_EQ(swa.resources->estimateKVBytes(), 2u * 512u * 2u * (2 * row));
}

// --- KV memory ---

TEST_F(LlamaBackend, TrimCutsBackByPosition) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    l.feed(someTokens(500));
    // A target beyond the end cuts nothing, and the result is the count actually kept, not the one
    // asked for.
    EXPECT_EQ(r.trim(600), 500);
    EXPECT_EQ(r.cachedTokens().size(), 500u);
    EXPECT_EQ(r.trim(300), 300);
    EXPECT_EQ(r.cachedTokens().size(), 300u);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), 299);
    // The cut memory continues where the tokens end.
    l.feed(someTokens(10));
    EXPECT_EQ(r.cachedTokens().size(), 310u);
    EXPECT_EQ(r.trim(0), 0);
    // Trimming to zero empties the list as well as the memory.
    EXPECT_TRUE(r.cachedTokens().empty());
}

TEST_F(LlamaBackend, RecurrentTrimRestoresTheNearestSnapshot) {
    fixtures::writeTinyRecurrent(dir_ / "mamba.gguf");
    Loaded l(dir_ / "mamba.gguf");
    LlamaResources& r = *l.resources;
    ASSERT_TRUE(l.weights->recurrent());
    const auto tokens = someTokens(90);
    for (std::size_t count : {10u, 40u, 90u}) {
        // Each round feeds only what is not cached yet, in runs of 10, 30 and 50 tokens, which
        // places the snapshots at 10, 40 and 90.
        l.feed(std::vector<Token>(tokens.begin() + static_cast<long>(r.cachedTokens().size()),
                                  tokens.begin() + static_cast<long>(count)));
        r.takeSnapshot(false);
    }
    ASSERT_EQ(r.snapshots().entries.size(), 3u);
    // A recurrent state cannot be cut at an arbitrary position, so the trim falls back to the
    // latest snapshot not past 70. That is 40; the caller must evaluate again from there, not from
    // 70.
    EXPECT_EQ(r.trim(70), 40);
    EXPECT_EQ(r.cachedTokens().size(), 40u);
    // The snapshot at 90 lies beyond the restored state and is dropped; those at 10 and 40 remain.
    ASSERT_EQ(r.snapshots().entries.size(), 2u);
    EXPECT_EQ(r.snapshots().entries.back().count, 40);

    // The restored state continues exactly as the first pass did.
    Loaded fresh(dir_ / "mamba.gguf");
    // Fed in the same runs, so the sums are taken in the same order.
    fresh.feed(std::vector<Token>(tokens.begin(), tokens.begin() + 10));
    fresh.feed(std::vector<Token>(tokens.begin() + 10, tokens.begin() + 40));
    fresh.feed({tokens[40]});
    l.feed({tokens[40]});
    const int n = r.vocabularySize();
    // Both pointers lead into buffers owned by their contexts, so they are read before either
    // context decodes again.
    const float* a = llama_get_logits_ith(r.context(), -1);
    const float* b = llama_get_logits_ith(fresh.resources->context(), -1);
    // Exact equality of every logit, with no tolerance: a restored state must not differ even in
    // rounding.
    EXPECT_EQ(std::vector<float>(a, a + n), std::vector<float>(b, b + n));

    // A snapshot that no longer restores is dropped and everything is cleared.
    r.clearCache();
    EXPECT_TRUE(r.snapshots().entries.empty());
    l.feed(std::vector<Token>(tokens.begin(), tokens.begin() + 20));
    // With no snapshot to fall back on, the result is 0 and the caller starts over.
    EXPECT_EQ(r.trim(5), 0);
    EXPECT_TRUE(r.cachedTokens().empty());
}

TEST_F(LlamaBackend, StateFilesFromElsewhereAreClearedAndRefused) {
    Loaded l(model_);
    LlamaResources& r = *l.resources;
    const auto tokens = someTokens(50);
    l.feed(tokens);
    const auto saved = dir_ / "conversation.kvstate";
    // The library returns the bytes written, and zero on failure. The tokens are stored in the
    // file together with the state.
    ASSERT_GT(llama_state_seq_save_file(r.context(), saved.c_str(), 0, tokens.data(), tokens.size()), 0u);
    EXPECT_TRUE(r.loadState(saved));
    EXPECT_EQ(r.cachedTokens(), tokens);

    const std::string good = moravel::testing::readFile(saved);
    struct Case {
        const char* name;
        std::string content;
    };
    std::string count = good, format = good;
    // Byte 8 is the low byte of the token count. 50 XOR 0x7F is 77, so the file claims 77 tokens
    // while holding 50.
    count[8] = static_cast<char>(count[8] ^ 0x7F);
    // Byte 4 begins the version field, so the file names a format the library does not read.
    format[4] = static_cast<char>(format[4] + 1);
    // The header takes 12 bytes and each token 4, so "tokens only" ends at byte 212, just where
    // the state would begin.
    const Case cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 12)},
        {"tokens only", good.substr(0, 12 + 50 * 4)},
        {"truncated state", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"token count", count},
        {"format", format},
        {"garbage", std::string(1000, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ / "bad.kvstate", std::ios::binary | std::ios::trunc) << c.content;
        // Puts something in the cache first, so the checks below show that a failed load clears it
        // and not that it was empty already.
        l.feed(someTokens(5));
        EXPECT_FALSE(r.loadState(dir_ / "bad.kvstate"));
        EXPECT_TRUE(r.cachedTokens().empty());
        // The library reports -1 for a sequence that holds nothing.
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.context()), 0), -1);
    }
    // A state of another model (wider) does not load into this one.
    fixtures::TinyQwen2Options wide;
    wide.width = 128;
    fixtures::writeTinyQwen2(dir_ / "wide.gguf", wide);
    Loaded other(dir_ / "wide.gguf");
    other.feed(tokens);
    const auto foreign = dir_ / "foreign.kvstate";
    // This file is complete and well formed, so only the shape of the state can give it away.
    ASSERT_GT(llama_state_seq_save_file(other.resources->context(), foreign.c_str(), 0, tokens.data(),
                                        tokens.size()),
              0u);
    EXPECT_FALSE(r.loadState(foreign));
    EXPECT_TRUE(r.cachedTokens().empty());
    // More tokens than the context holds.
    Loaded longer(model_, [] {
        InferenceProfile p = testing::smallProfile();
        p.contextSize = 2048;
        return p;
    }());
    // 600 tokens fit the 2048 positions of the context that saves them but not the 512 of the one
    // that loads them.
    const auto many = someTokens(600);
    longer.feed(many);
    ASSERT_GT(llama_state_seq_save_file(longer.resources->context(), (dir_ / "long.kvstate").c_str(), 0,
                                        many.data(), many.size()),
              0u);
    EXPECT_FALSE(r.loadState(dir_ / "long.kvstate"));
}

TEST(TokenHash, LittleEndianDigestOfTheTokens) {
    EXPECT_EQ(tokenHash({}), sha256Hex(""));
    const std::vector<Token> tokens = {1, 0x01020304, -1};
    // Each token adds four bytes, lowest first, so 0x01020304 becomes 04 03 02 01 and -1 becomes
    // four FF bytes. The length of 12 is passed because the text contains zero bytes and would
    // otherwise end at the first.
    EXPECT_EQ(tokenHash(tokens), sha256Hex(std::string("\x01\0\0\0\x04\x03\x02\x01\xFF\xFF\xFF\xFF", 12)));
    // 5000 tokens make 20,000 bytes, which is four full blocks and a partial one, so both the
    // block boundaries and the remainder are covered.
    std::vector<Token> big(5000, 7);  // more than one 4 KiB block
    std::string bytes;
    for (std::size_t i = 0; i < big.size(); ++i) bytes += std::string("\x07\0\0\0", 4);
    EXPECT_EQ(tokenHash(big), sha256Hex(bytes));
}

}  // namespace
}  // namespace moravel::llm

#else

// Keeps the suite visible as skipped in a build without the library, where it would otherwise
// vanish from the results.
TEST(LlamaBackend, Skipped) {
    GTEST_SKIP() << "llama.cpp is not installed: run scripts/bootstrap";
}

#endif
