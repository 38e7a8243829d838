#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/agent_events.h"
#include "assistant/inference_request.h"
#include "models/model_spec.h"
#include "platform/uuid.h"
#include "runtime/cancellation.h"

namespace moravel::text {

// What the engine pool needs of one chat model's engine. Every call blocks the calling thread
// (the pool runs them on the compute pool); the engine serialises them itself.
class ChatEngine {
public:
    using PieceHandler = std::function<void(std::string_view)>;

    virtual ~ChatEngine() = default;

    // Hands the engine its conversation checkpoint store (none when it could not be made).
    virtual void attachCheckpointStore() = 0;
    // What the engine holds: its target while it has live context resources.
    virtual std::optional<models::ModelLoadTarget> loadedTarget() const = 0;
    virtual std::int64_t contextSize() const = 0;
    virtual void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
                      const runtime::CancellationFlag* task) = 0;
    virtual void unload() = 0;
    virtual void forgetConversation(const platform::UUID& conversation) = 0;
    // Streams the reply's visible text, in order, to `onPiece`.
    virtual assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool forceToolCall,
                                                 const PieceHandler& onPiece,
                                                 const runtime::CancellationFlag* task) = 0;
    // The prompt tokens of the request with the generation prompt; AssistantError modelMissing
    // without live context resources.
    virtual std::int64_t countPromptTokens(const assistant::InferenceRequest& request) = 0;
};

// Makes the engine of a model's slot; `checkpoints` is the slot's checkpoint folder.
using ChatEngineFactory =
    std::function<std::shared_ptr<ChatEngine>(const std::string& modelId, const std::filesystem::path& checkpoints)>;

}  // namespace moravel::text
