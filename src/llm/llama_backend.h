#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "assistant/generation_settings.h"
#include "assistant/tool.h"
#include "llm/evaluation_thread.h"
#include "llm/grammar_shortlist.h"
#include "llm/inference_profile.h"
#include "llm/sequence_snapshots.h"
#include "llm/utf8_stream_decoder.h"
#include "models/prompt_format.h"
#include "runtime/cancellation.h"

struct llama_model;
struct llama_vocab;
struct llama_context;
struct llama_batch_ext;
struct llama_sampler;
struct llama_token_data;

namespace moravel::llm {

using Token = std::int32_t;
using models::PromptFormat;

// Starts llama.cpp's backend once per process; it stays up until the process ends.
void ensureBackend();

// "llama.cpp-b<build>-<commit>;seqstate=<state format>;moravel-kv=1": stored in every
// checkpoint identity, so checkpoints of another library build are never restored.
const std::string& checkpointEngineVersion();

// Throws AssistantError::modelLoadFailed (and logs why) for a file that llama.cpp's loader
// would end the process on; call before llama.cpp opens a model file.
void refuseDamagedFile(const std::filesystem::path& file);

// Threads a context computes with: two cores left to the rest of the system, at most four.
int inferenceThreadCount(long processors);

// The flag that llama.cpp's abort and load-progress callbacks read on the library's threads.
class InferenceCancellation {
public:
    void setCancelled(bool value) { cancelled_.store(value, std::memory_order_release); }
    // Set, or the watched task cancelled. Lock-free: the library asks after every graph node,
    // on the path the other compute threads wait for.
    bool cancelled() const {
        if (cancelled_.load(std::memory_order_acquire)) return true;
        const runtime::CancellationFlag* task = task_.load(std::memory_order_acquire);
        return task != nullptr && task->isCancelled();
    }
    // Makes a task's cancellation count as this flag's until unwatched (null), so that it
    // stops an evaluation in progress; the task must outlive the watch, and no evaluation may
    // run when it is unwatched.
    void watch(const runtime::CancellationFlag* task) { task_.store(task, std::memory_order_release); }

    // Shapes of the library's callbacks; the user data is an InferenceCancellation or null.
    static bool abortCallback(void* data);
    static bool progressCallback(float progress, void* data);

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<const runtime::CancellationFlag*> task_{nullptr};
};

// Loaded GGUF weights and what the host reads from their metadata.
class LlamaModel {
public:
    // Loads the file, or throws runtime::CancellationError when `cancellation` was set during
    // the load and AssistantError::modelLoadFailed otherwise. Nothing stays loaded on failure.
    static std::shared_ptr<const LlamaModel> load(const std::filesystem::path& file,
                                                  const std::shared_ptr<InferenceCancellation>& cancellation);
    ~LlamaModel();
    LlamaModel(const LlamaModel&) = delete;
    LlamaModel& operator=(const LlamaModel&) = delete;

    const std::filesystem::path& url() const { return url_; }
    llama_model* model() const { return model_; }
    const llama_vocab* vocab() const { return vocab_; }
    const std::string& chatTemplate() const { return template_; }  // empty when the file has none
    const std::string& architecture() const { return architecture_; }
    PromptFormat format() const { return format_; }                // gemma for "gemma4" weights only
    std::int64_t slidingWindow() const { return slidingWindow_; }  // 0: none
    bool recurrent() const { return recurrent_; }                  // recurrent or hybrid
    const std::string& modelKey() const { return modelKey_; }

    // The metadata value as text (invalid UTF-8 repaired), or nothing when absent or when
    // it does not fit in `capacity` bytes with its terminator.
    std::optional<std::string> metadataString(const std::string& key, std::size_t capacity) const;
    // The value as a signed decimal integer, or nothing.
    std::optional<std::int64_t> metadataInteger(const std::string& key) const;

private:
    LlamaModel() = default;

    std::filesystem::path url_;
    llama_model* model_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    std::string template_;
    std::string architecture_;
    PromptFormat format_ = PromptFormat::qwen;
    std::int64_t slidingWindow_ = 0;
    bool recurrent_ = false;
    std::string modelKey_;
};

// One llama context and what lives as long as it: the batch, the sampler chain, the tokens
// whose KV entries sequence 0 holds, rollback snapshots and the buffers the decode loop reuses.
class LlamaResources {
public:
    static constexpr std::size_t shortlistCapacity = 64;
    static constexpr std::uint32_t partialStateFlag = 1;  // only the recurrent and sliding-window parts

    // Handles into the current chain that the shortlist sampling applies stage by stage.
    struct SamplerStages {
        std::vector<llama_sampler*> masks;  // grammar or logit bias, before top-k
        llama_sampler* topP = nullptr;
        llama_sampler* temperature = nullptr;
        llama_sampler* distribution = nullptr;
        std::int64_t topK = 0;
        double p = 1;
        bool greedy = false;
    };

    // Throws runtime::CancellationError when cancelled during creation, otherwise
    // AssistantError::unavailable with the settings sentence. Frees what it made on failure.
    LlamaResources(std::shared_ptr<const LlamaModel> weights, const InferenceProfile& profile,
                   std::shared_ptr<InferenceCancellation> cancellation);
    ~LlamaResources();
    LlamaResources(const LlamaResources&) = delete;
    LlamaResources& operator=(const LlamaResources&) = delete;

    const LlamaModel& weights() const { return *weights_; }
    const std::shared_ptr<const LlamaModel>& sharedWeights() const { return weights_; }
    llama_context* context() const { return context_; }
    const InferenceProfile& profile() const { return profile_; }
    InferenceCancellation& cancellation() const { return *cancellation_; }
    std::int64_t batchCapacity() const { return batchCapacity_; }
    const std::vector<Token>& cachedTokens() const { return cachedTokens_; }
    int vocabularySize() const;

    // Evaluates `tokens` (at most batchCapacity) after cachedTokens and appends them. Logits
    // are kept for every slot with `allLogits`, for the last with `lastLogits`. Throws
    // CancellationError when aborted, AssistantError::decodeFailed otherwise; on failure the
    // memory is cut back to cachedTokens (cleared with them when that is refused).
    void decode(std::span<const Token> tokens, bool allLogits, bool lastLogits);
    // decode of one token that then samples the next from its logits like sampleToken(-1), on
    // the thread that evaluated them (the row was just written there and is read from that
    // core's cache), while `meanwhile` runs on the caller. What either throws is thrown after
    // the evaluation has ended and its token is appended.
    template <typename Meanwhile>
    Token decodeAndSample(Token token, DecodeProfile& counters, Meanwhile&& meanwhile) {
        return decodeAndSampleErased(token, counters, &meanwhile, [](void* m) {
            (*static_cast<std::remove_reference_t<Meanwhile>*>(m))();
        });
    }

    // Runs `work` on the thread that evaluates this context's graphs (EvaluationThread); for
    // evaluations made outside decode, such as a photo pass's.
    template <typename F>
    void onEvaluationThread(F& work) {
        evaluation_->run(work);
    }

    // Bytes of KV memory the context allocates for the whole context size, from metadata;
    // nothing when a needed key is missing, negative, or the product overflows.
    std::optional<std::uint64_t> estimateKVBytes() const;

    // --- Sampler chain, sampling, text conversion ---
    // Prepares the chain for a reply; reuses (resets) it when settings, tools and flag match.
    void buildSampler(const assistant::GenerationSettings& settings,
                      const std::vector<assistant::ToolDefinition>& tools, bool requiresToolCall);
    // Samples from the logits of batch slot `index` (-1: the last), through the 64-candidate
    // shortlist when that provably gives the full chain's token; accepts it into the chain.
    Token sampleToken(std::int32_t index, DecodeProfile& counters);
    // The same over a logit row of vocabularySize() values held by the caller.
    Token sampleLogits(const float* logits, DecodeProfile& counters);
    bool allowedByMasks(Token token, float logit);
    std::vector<Token> tokenize(std::string_view text) const;
    // Appends the whole characters the token's bytes complete to `out`.
    void piece(Token token, UTF8StreamDecoder& decoder, std::string& out);
    const std::vector<Token>& thinkingCloseTokens();
    llama_sampler* sampler() const { return sampler_; }
    const std::optional<SamplerStages>& stages() const { return stages_; }

    // --- KV memory ---
    void clearMemory();
    void clearCache();
    std::int64_t trim(std::int64_t wanted);
    bool removeTokens(std::int64_t position);
    bool restoreSnapshot(const std::vector<std::uint8_t>& state, std::int64_t count);
    void takeSnapshot(bool resume);
    void keepSpareState(std::vector<std::uint8_t> state);
    bool loadState(const std::filesystem::path& file);
    const SequenceSnapshots<std::vector<std::uint8_t>>& snapshots() const { return snapshots_; }

private:
    void freeSampler();
    void keepSpareStates(std::vector<std::vector<std::uint8_t>> states);
    Token drawFrom(std::size_t count, bool applyTopP);

    std::shared_ptr<const LlamaModel> weights_;
    llama_context* context_ = nullptr;
    InferenceProfile profile_;
    std::shared_ptr<InferenceCancellation> cancellation_;
    std::int64_t batchCapacity_ = 0;
    llama_batch_ext* batch_ = nullptr;
    std::unique_ptr<EvaluationThread> evaluation_;

    Token decodeAndSampleErased(Token token, DecodeProfile& counters, void* meanwhile, void (*call)(void*));
    // decode, running `then` on the evaluation thread after a successful evaluation and
    // `meanwhile` on the caller while the evaluation runs.
    template <typename Then, typename Meanwhile>
    void decodeThen(std::span<const Token> tokens, bool allLogits, bool lastLogits, Then&& then,
                    Meanwhile&& meanwhile);

    llama_sampler* sampler_ = nullptr;
    std::optional<SamplerStages> stages_;
    std::optional<assistant::GenerationSettings> samplerSettings_;
    std::vector<assistant::ToolDefinition> samplerTools_;
    bool samplerRequiresToolCall_ = false;

    // Fixed buffers of the shortlist sampling, allocated once with the context.
    std::unique_ptr<GrammarShortlist::Candidate[]> shortlist_;
    std::unique_ptr<GrammarShortlist::Candidate[]> valid_;
    std::unique_ptr<llama_token_data[]> drawn_;
    std::vector<llama_token_data> vocabularyCandidates_;  // kept between steps

    std::vector<Token> cachedTokens_;
    SequenceSnapshots<std::vector<std::uint8_t>> snapshots_;
    std::optional<std::vector<std::uint8_t>> spareState_;
    std::vector<char> pieceBuffer_;
    std::optional<std::vector<Token>> thinkingCloseTokens_;
};

// SHA-256 of the tokens as 4-byte little-endian values, in lowercase hex.
std::string tokenHash(std::span<const Token> tokens);

}  // namespace moravel::llm
