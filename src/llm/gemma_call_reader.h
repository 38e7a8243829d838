#pragma once

#include <string>
#include <string_view>

#include "assistant/tool.h"

namespace moravel::llm {

// The string quote of the Gemma dialect: less-than, bar, double quote, bar, greater-than.
inline constexpr std::string_view gemmaQuote = "<|\"|>";

// A tool name the Gemma dialect can write bare: 1 to 80 UTF-8 bytes, no white space or line
// break, none of < > { } [ ] " | : and comma.
bool isGemmaBareName(std::string_view name);

// An argument key of the Gemma dialect: at least one byte, none below 33, none 127, none of
// the ten characters above. Bytes of other scripts are allowed.
bool isValidGemmaKey(std::string_view keyBytes);

// Reads the text between "<|tool_call>" and "<tool_call|>": "call:", a bare name and one
// Gemma-dialect object running to the end of the text, with no white space and no escapes.
// Returns the call with a fresh id. Throws AssistantError::malformedToolCall for anything
// else; linear in the text, nesting limited to 32 levels.
assistant::ToolCall parseGemmaToolCall(std::string_view text);

}  // namespace moravel::llm
