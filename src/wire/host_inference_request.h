#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/generation_settings.h"
#include "assistant/model_message.h"
#include "assistant/tool.h"

namespace moravel::wire {

// The body of "text.generate" and "text.count".
struct HostInferenceRequest {
    // A block of text placed at message index `index` of the prompt.
    struct Block {
        std::string text;
        std::int64_t index = 0;
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::string system;
    std::vector<assistant::ModelMessage> messages;
    assistant::GenerationSettings settings;
    std::vector<assistant::ToolDefinition> toolDefinitions;  // empty when no tools are offered
    std::optional<Block> turnBlock;

    friend bool operator==(const HostInferenceRequest&, const HostInferenceRequest&) = default;
};

void to_json(nlohmann::json& json, const HostInferenceRequest::Block& block);
void from_json(const nlohmann::json& json, HostInferenceRequest::Block& block);
void to_json(nlohmann::json& json, const HostInferenceRequest& request);
void from_json(const nlohmann::json& json, HostInferenceRequest& request);

}  // namespace moravel::wire
