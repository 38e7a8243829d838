#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"

namespace moravel::assistant {

// The grammar that constrains a reply's tool calls: rule "root" matches one to four calls,
// rule "call" exactly one. JSON-dialect calls for qwen models, Gemma notation when `gemma`.
// Nothing when no tool is offered. Throws AssistantError::unavailable naming the first tool
// whose parameters cannot be enforced; no partial grammar is returned.
std::optional<std::string> toolCallGrammar(const std::vector<ToolDefinition>& tools, bool gemma);

std::optional<std::string> gemmaToolCallGrammar(const std::vector<ToolDefinition>& tools);

// The grammar that makes a vision answer one closed JSON object of `schema`, with free
// strings limited to printable ASCII. Refusals name "structured observation".
std::string structuredObservationGrammar(const JSONValue& schema);

}  // namespace moravel::assistant
