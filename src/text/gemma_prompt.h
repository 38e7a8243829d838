#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/tool.h"
#include "text/chat_template_messages.h"

namespace moravel::text {

// The longest prompt the Gemma writer produces, in UTF-8 bytes.
inline constexpr std::size_t maximumGemmaPromptBytes = 1'048'576;

// The whole prompt of a gemma model in its turn format: "<bos>", a system turn with the tool
// declarations, one turn per message with earlier calls and their responses written back,
// and the opening of the model's turn when `addGenerationPrompt`. Throws AssistantError:
// unavailable for an unknown role, a tool result without its call or a schema without Gemma
// form; malformedToolCall for unreadable calls in assistant text; contextOverflow past
// maximumGemmaPromptBytes.
std::string renderGemmaPrompt(const std::vector<ChatTemplateMessage>& messages,
                              const std::vector<assistant::ToolDefinition>& tools, bool addGenerationPrompt,
                              bool templateHasThoughtChannel);

// Assistant text split into the text outside its "<|tool_call>" segments and the calls read
// from them. Throws AssistantError::malformedToolCall for unpaired markers or unreadable calls.
struct GemmaAssistantContent {
    std::string text;
    std::vector<assistant::ToolCall> calls;
};
GemmaAssistantContent splitGemmaAssistantContent(std::string_view content);

// Model text without its thought blocks; an unfinished block drops the rest of the text.
std::string stripGemmaThoughts(std::string_view text);

// The text without the Gemma white space set at either end.
std::string_view trimGemmaWhitespace(std::string_view text);

}  // namespace moravel::text
