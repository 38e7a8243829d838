#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "llm/output_parser.h"
#include "models/prompt_format.h"

namespace moravel::text {

using assistant::ToolCall;
using assistant::ToolDefinition;
using models::PromptFormat;

// The user's saved capability descriptions, by tool name.
using CapabilityData = std::map<std::string, assistant::JSONValue, std::less<>>;

// The most bytes the escaped capability JSON may take in a prompt.
inline constexpr std::size_t maximumCapabilityBytes = 2048;

// The tools section of a system prompt: the no-tools sentence, the gemma rule line, or the
// qwen tool list with its calling instruction; then the capability data of offered tools.
// Throws AssistantError::unavailable when the capability data is too large.
std::string renderToolsBlock(const std::vector<ToolDefinition>& tools, PromptFormat format,
                             const CapabilityData& capabilities, bool compact);

// One call in the dialect of `format`; gemma looks the call's name up in `definitions`.
// Throws AssistantError or JSONValueError.
std::string renderToolCall(const ToolCall& call, PromptFormat format,
                           const std::vector<ToolDefinition>& definitions);

// An assistant turn: its visible text followed by its calls in the dialect of `format`.
std::string renderAssistantContent(std::string_view visibleText, const std::vector<ToolCall>& calls,
                                   PromptFormat format, const std::vector<ToolDefinition>& definitions);

// Tool calls that an earlier assistant turn holds in its text.
struct ExtractedToolCalls {
    std::string text;  // the visible text, trimmed
    std::vector<ToolCall> calls;
    PromptFormat format = PromptFormat::qwen;  // the dialect they were written in
    std::string visibleText;                   // untrimmed
    std::vector<std::string> renderedCalls;    // gemma: each call written afresh
};

// The calls of a finished output in either dialect (qwen tried first), or nothing when the
// text holds no complete, well-formed calls. Never fails.
std::optional<ExtractedToolCalls> extractToolCalls(std::string_view text);

// Assistant text made safe for the template of `format`; gemma calls in it are written afresh.
std::string sanitizeAssistantContent(std::string_view text, PromptFormat format);

// One assistant message of the history as the template of `format` gets it: calls written in
// the other dialect are rewritten (names looked up in `requestTools`, then the built-in tools),
// then the text is sanitised. A call that cannot be rewritten leaves the text as written.
std::string assistantTemplateContent(std::string_view content, PromptFormat format,
                                     const std::vector<ToolDefinition>& requestTools);

// A gemma parser over every built-in tool, built once; each use works on a copy.
const llm::OutputParser& sharedGemmaOutputParser();

}  // namespace moravel::text
