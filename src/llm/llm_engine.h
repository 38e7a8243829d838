#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/agent_events.h"
#include "assistant/inference_request.h"
#include "llm/checkpoint_key.h"
#include "llm/engine_records.h"
#include "llm/inference_profile.h"
#include "llm/kv_checkpoint_store.h"
#include "llm/llama_backend.h"
#include "llm/picture_bitmap.h"
#include "llm/prompt_rendering.h"
#include "llm/sequence_snapshots.h"
#include "llm/token_counting.h"
#include "llm/vision_language_model.h"
#include "models/model_spec.h"
#include "platform/uuid.h"
#include "runtime/cancellation.h"

namespace moravel::llm {

// Receives one text piece of whole characters; may throw to end the reply with that error.
using PieceHandler = std::function<void(std::string_view)>;

// Runs one chat model: weights and context, the active conversation and its checkpoints,
// replies and token counts. Its operations block the calling thread (callers run them on the
// compute pool) and are serialized like an actor's: one runs at a time, except that a reply
// lets others in while it waits for its piece handler or at the pause gate. A second reply
// meanwhile is refused as busy; load and unload cancel the reply and wait for it to end.
class LLMEngine {
public:
    static constexpr std::int64_t minimumCheckpointTokens = 256;

    // `profile` is the profile of the first context; load changes only its context size.
    LLMEngine(std::shared_ptr<LongJobPauseGate> pauseGate, PromptDialects dialects,
              InferenceProfile profile = InferenceProfile::standard());
    ~LLMEngine();
    LLMEngine(const LLMEngine&) = delete;
    LLMEngine& operator=(const LLMEngine&) = delete;

    void attachCheckpointStore(std::shared_ptr<KVCheckpointStore> store);
    // `task` (optional) is the calling task's flag, read at the cancellation checks.
    void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
              const runtime::CancellationFlag* task = nullptr);
    void unload();
    void forgetConversation(const platform::UUID& id);
    assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool requiresToolCall,
                                         const PieceHandler& onPiece,
                                         const runtime::CancellationFlag* task = nullptr);
    void validateSettings(const assistant::GenerationSettings& settings) const;
    // The prompt tokens of a request (with or without the generation prompt).
    std::vector<Token> countPromptTokens(const assistant::InferenceRequest& request,
                                         bool addGenerationPrompt);
    // One look at a photo with the loaded model and `projectorFile`, between replies: the
    // active conversation is saved as a checkpoint and forgotten, and the KV memory is empty
    // before and after, whatever the outcome. AssistantError busy while a reply runs,
    // modelMissing when nothing is loaded; CancellationError once cancelled.
    VisionLanguageModel::Output describePhoto(const PictureBitmap& photo, std::string_view prompt,
                                              const std::filesystem::path& projectorFile,
                                              const runtime::CancellationFlag* task = nullptr);
    // Callable from any thread without waiting for the engine.
    void cancel() { cancellation_->setCancelled(true); }

    // What the engine pool, the text service and the tests read.
    double loadSeconds() const;
    EngineRuntimeStatistics statistics() const;
    InferenceProfile profile() const;
    bool isLoaded() const;
    bool running() const;
    std::optional<platform::UUID> activeConversation() const;
    std::vector<Token> cachedTokens() const;
    void setLogitTracing(bool on);
    LogitTrace logitTrace() const;
    void setExtraPrefillStops(std::vector<std::int64_t> stops);

private:
    using Lock = std::unique_lock<std::mutex>;
    struct GenerationState;
    struct ReusePlan {
        std::int64_t reused = 0;
        std::optional<std::pair<std::int64_t, CheckpointKey>> savePlan;
        SnapshotBoundaries boundaries;
    };
    // Releases the engine for the duration of a suspension (handler call, pause sleep).
    struct Suspension {
        Lock& lock;
        explicit Suspension(Lock& l) : lock(l) { lock.unlock(); }
        ~Suspension() { lock.lock(); }
    };

    void makeResources(const runtime::CancellationFlag* task);
    void saveConversationCheckpoint();
    void switchConversation(const std::optional<platform::UUID>& id);
    std::optional<CheckpointIdentity> preparedPromptIdentity() const;
    bool writeCheckpoint(const CheckpointKey::Kind& kind, const CheckpointIdentity& identity,
                         const std::string& toolHash, LlamaResources& resources);
    void sweepStore();
    void finishRun();
    void waitForIdle(Lock& lock);
    void forgetPreparedPrompt();
    bool cancelled(const runtime::CancellationFlag* task) const;

    assistant::GenerationMetrics generate(Lock& lock, const assistant::InferenceRequest& request,
                                          LlamaResources& resources, bool requiresToolCall,
                                          const PieceHandler& onPiece, const runtime::CancellationFlag* task);
    void prefill(Lock& lock, const std::vector<Token>& tokens, std::int64_t start,
                 const std::optional<std::pair<std::int64_t, CheckpointKey>>& savePlan,
                 const SnapshotBoundaries& boundaries, LlamaResources& resources, bool wantsLastLogits,
                 const runtime::CancellationFlag* task);
    bool emitPiece(Lock& lock, Token token, GenerationState& state, LlamaResources& resources,
                   const PieceHandler& onPiece, const runtime::CancellationFlag* task);
    std::optional<Token> closeThinking(Lock& lock, GenerationState& state, LlamaResources& resources,
                                       const PieceHandler& onPiece, const runtime::CancellationFlag* task);
    void waitWhilePaused(Lock& lock, const runtime::CancellationFlag* task);
    Token sampleAndTrace(LlamaResources& resources, std::int32_t index, DecodeProfile& counters);

    std::int64_t staticPrefixLength(const assistant::InferenceRequest& request,
                                    const std::vector<Token>& prompt, LlamaResources& resources);
    ReusePlan prepareStaticPrefix(const assistant::InferenceRequest& request,
                                  const std::vector<Token>& prompt, LlamaResources& resources,
                                  bool generationPrompt);
    SnapshotBoundaries planPromptReuse(const assistant::InferenceRequest& request,
                                       const std::vector<Token>& prompt, bool generationPrompt,
                                       std::int64_t staticPrefix, LlamaResources& resources);

    mutable std::mutex actor_;
    std::condition_variable idle_;

    std::shared_ptr<InferenceCancellation> cancellation_ = std::make_shared<InferenceCancellation>();
    std::shared_ptr<LongJobPauseGate> pauseGate_;
    PromptDialects dialects_;
    std::shared_ptr<const LlamaModel> weights_;
    std::optional<models::ModelLoadTarget> target_;
    std::unique_ptr<LlamaResources> resources_;
    InferenceProfile profile_ = InferenceProfile::standard();
    bool running_ = false;
    double loadSeconds_ = 0;
    PreparedPrompt prepared_;
    std::optional<std::string> preparedPrefixSystem_;
    std::int64_t preparedPrefixLength_ = 0;
    std::shared_ptr<KVCheckpointStore> store_;
    std::optional<platform::UUID> activeConversation_;
    EngineRuntimeStatistics statistics_;
    NGramDrafter drafter_;
    bool tracesLogits_ = false;
    LogitTrace logitTrace_;
    std::vector<std::int64_t> extraPrefillStops_;
    std::vector<Token> drafts_;
    std::vector<Token> batch_;
};

}  // namespace moravel::llm
