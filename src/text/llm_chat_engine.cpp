/*
 * Adapts llm::LLMEngine to the ChatEngine interface through which HostEngines drives it.
 * hostPromptDialects supplies the callbacks that build prompts, converting between the message
 * structs of the llm and text namespaces. load, unload and loadedTarget work together on target_,
 * which the pool compares with the wanted target to decide whether a load is needed.
 */
#include "text/llm_chat_engine.h"

#include "assistant/assistant_error.h"
#include "llm/kv_checkpoint_store.h"
#include "text/chat_template_messages.h"
#include "text/gemma_prompt.h"
#include "text/host_engines.h"

namespace moravel::text {

llm::PromptDialects hostPromptDialects() {
    llm::PromptDialects dialects;
    dialects.messages = [](const assistant::InferenceRequest& request, models::PromptFormat format) {
        std::vector<llm::ChatTemplateMessage> messages;
        for (auto& message : chatTemplateMessages(request, format))
            messages.push_back({std::move(message.role), std::move(message.content)});
        return messages;
    };
    dialects.renderGemma = [](const std::vector<llm::ChatTemplateMessage>& messages,
                              const std::vector<assistant::ToolDefinition>& tools, bool addGenerationPrompt,
                              bool templateHasThoughtChannel, bool) {
        std::vector<ChatTemplateMessage> turns;
        // The source list is const, so the strings are copied here, whereas the callback above
        // moves them out of a list it owns.
        for (const auto& message : messages) turns.push_back({message.role, message.content});
        return renderGemmaPrompt(turns, tools, addGenerationPrompt, templateHasThoughtChannel);
    };
    dialects.beforeLastUserMessage = [](const assistant::InferenceRequest& request) {
        return beforeLastUserMessage(request);
    };
    return dialects;
}

LlmChatEngine::LlmChatEngine(std::filesystem::path checkpoints)
    : checkpoints_(std::move(checkpoints)),
      engine_(std::make_shared<llm::LongJobPauseGate>(), hostPromptDialects()) {}

void LlmChatEngine::attachCheckpointStore() {
    std::shared_ptr<llm::KVCheckpointStore> store;
    try {
        // If the constructor throws, `store` stays null and is still handed to the engine below,
        // so the lease goes on to its load.
        store = std::make_shared<llm::KVCheckpointStore>(llm::KVCheckpointStore::Configuration{
            checkpoints_, checkpointQuotaBytes, checkpointEntryBytes, checkpointEntries, checkpointFreeSpaceReserve});
    } catch (const std::exception&) {
        // Replies run without checkpoints then.
    }
    engine_.attachCheckpointStore(std::move(store));
}

std::optional<models::ModelLoadTarget> LlmChatEngine::loadedTarget() const {
    // target_ counts only while the engine itself reports a model, so a remembered target can't
    // pass for a loaded one.
    if (!engine_.isLoaded()) return std::nullopt;
    return target_;
}

std::int64_t LlmChatEngine::contextSize() const { return engine_.profile().contextSize; }

void LlmChatEngine::load(const models::ModelLoadTarget& target, std::int64_t contextSize,
                         const runtime::CancellationFlag* task) {
    // Cleared first so that a load that throws leaves no target. HostEngines::prepare then finds
    // no match and loads again at the next lease, even if the same model is asked for.
    target_.reset();
    engine_.load(target, contextSize, task);
    target_ = target;
}

void LlmChatEngine::unload() {
    engine_.unload();
    target_.reset();
}

void LlmChatEngine::forgetConversation(const platform::UUID& conversation) { engine_.forgetConversation(conversation); }

assistant::GenerationMetrics LlmChatEngine::respond(const assistant::InferenceRequest& request, bool forceToolCall,
                                                    const PieceHandler& onPiece,
                                                    const runtime::CancellationFlag* task) {
    return engine_.respond(request, forceToolCall, onPiece, task);
}

std::int64_t LlmChatEngine::countPromptTokens(const assistant::InferenceRequest& request) {
    // Counting needs the loaded model, so calling this before load() gives modelMissing rather
    // than a count of zero.
    if (!engine_.isLoaded()) throw assistant::AssistantError::modelMissing();
    return static_cast<std::int64_t>(engine_.countPromptTokens(request, true).size());
}

ChatEngineFactory llmChatEngineFactory() {
    // The model id is ignored because HostEngines::slot has already made it part of the checkpoint
    // path. The engine starts without a model; prepare attaches the store and loads it later.
    return [](const std::string&, const std::filesystem::path& checkpoints) -> std::shared_ptr<ChatEngine> {
        return std::make_shared<LlmChatEngine>(checkpoints);
    };
}

}  // namespace moravel::text
