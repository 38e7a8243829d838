#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/generation_settings.h"
#include "assistant/model_message.h"
#include "assistant/tool.h"
#include "platform/uuid.h"

namespace moravel::assistant {

// A block of text that the prompt layout places at a position of the conversation.
struct TurnBlock {
  std::string text;
  std::int64_t index = 0;  // a position in InferenceRequest::messages

  friend bool operator==(const TurnBlock&, const TurnBlock&) = default;
};

// What a language-model engine is asked to answer. Lives only inside the host.
struct InferenceRequest {
  std::string system;
  std::vector<ModelMessage> messages;  // oldest first
  GenerationSettings settings;
  std::vector<ToolDefinition> toolDefinitions;  // in the phone's order
  // Keys the engine's per-conversation checkpoint; absent for token counts.
  std::optional<platform::UUID> conversationID;
  std::optional<TurnBlock> turnBlock;
};

}  // namespace moravel::assistant
