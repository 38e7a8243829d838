#pragma once

#include <string>
#include <string_view>

#include "assistant/json_value.h"
#include "assistant/tool.h"

namespace moravel::text {

// One tool declared in the Gemma dialect: "declaration:name{description:...,parameters:{...}}",
// without the enclosing "<|tool>" and "<tool|>". Throws AssistantError::unavailable naming the
// tool when its schema has no Gemma form.
std::string renderGemmaToolDeclaration(const assistant::ToolDefinition& tool);

// The schema in a shape the dialect can express: discriminated oneOf flattened, type lists
// made single types with "nullable", recursively through properties and items.
assistant::JSONValue normalizeGemmaSchema(const assistant::JSONValue& schema, std::string_view toolName);

// A discriminated oneOf of closed objects as one object whose property descriptions say which
// variant needs what.
assistant::JSONValue flattenGemmaOneOf(const assistant::JSONValue& schema, std::string_view toolName);

}  // namespace moravel::text
