#pragma once

#include <filesystem>
#include <memory>

#include "llm/llm_engine.h"
#include "text/chat_engine.h"

namespace moravel::text {

// The prompt dialects of the host's chat models: the message list of a request, the Gemma
// renderer and the cut before the last user message.
llm::PromptDialects hostPromptDialects();

// A chat model's engine on llama.cpp, with its own pause gate and checkpoint folder.
class LlmChatEngine final : public ChatEngine {
public:
    explicit LlmChatEngine(std::filesystem::path checkpoints);

    void attachCheckpointStore() override;
    std::optional<models::ModelLoadTarget> loadedTarget() const override;
    std::int64_t contextSize() const override;
    void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
              const runtime::CancellationFlag* task) override;
    void unload() override;
    void forgetConversation(const platform::UUID& conversation) override;
    assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool forceToolCall,
                                         const PieceHandler& onPiece, const runtime::CancellationFlag* task) override;
    std::int64_t countPromptTokens(const assistant::InferenceRequest& request) override;

    llm::LLMEngine& engine() { return engine_; }

private:
    std::filesystem::path checkpoints_;
    llm::LLMEngine engine_;
    std::optional<models::ModelLoadTarget> target_;  // what load() last asked for
};

// Makes an LlmChatEngine for each model slot.
ChatEngineFactory llmChatEngineFactory();

}  // namespace moravel::text
