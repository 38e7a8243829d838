/*
 * Writes a conversation as one string of Gemma turn markers, and takes call and thought markers
 * back out of assistant text. renderGemmaPrompt puts a leading system message and the tools into
 * one system turn, then walks the messages, splitting assistant content into calls and text and
 * attaching the tool results that follow. Results are matched to calls by position, so message
 * order matters. Malformed calls, unmatched results, unknown roles and an oversized prompt all
 * throw.
 */
#include "text/gemma_prompt.h"

#include <cstdint>
#include <optional>

#include "assistant/assistant_error.h"
#include "llm/gemma_call_reader.h"
#include "text/gemma_declarations.h"
#include "text/gemma_text.h"

namespace moravel::text {

using assistant::AssistantError;

namespace {

constexpr std::string_view openCall = "<|tool_call>";
constexpr std::string_view closeCall = "<tool_call|>";
constexpr std::string_view openThought = "<|channel>";
constexpr std::string_view closeThought = "<channel|>";

// Takes code points, not bytes. The set is wider than C's isspace: it adds 0x1C to 0x1F, 0x85 and
// the Unicode spaces, but not the zero-width space 0x200B.
bool isGemmaWhiteSpace(std::int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Counts bytes, not tokens. Running it after each rendered message stops an overlong conversation
// before the rest is built.
void checkSize(const std::string& out) {
    if (out.size() > maximumGemmaPromptBytes) throw AssistantError::contextOverflow();
}

// How an assistant message stands with its calls: it made none, its calls still wait for results,
// or the results were written. This decides how its turn ends.
enum class CallState { none, withoutResponses, responded };

}  // namespace

std::string_view trimGemmaWhitespace(std::string_view text) {
    return trimmingScalars(text, isGemmaWhiteSpace);
}

// Cuts the text at closing markers and keeps each piece up to its first opening marker.
// "a<|channel>x<channel|>b" gives "ab"; a thought left unclosed is dropped to the end, and a stray
// closing marker just disappears.
std::string stripGemmaThoughts(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t close = text.find(closeThought, start);
        const std::string_view piece =
            text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
        out.append(piece.substr(0, piece.find(openThought)));
        if (close == std::string_view::npos) return out;
        start = close + closeThought.size();
    }
}

// Text around the calls is joined without a separator. An opening marker without its close throws,
// and so does a closing marker left over in the joined text.
GemmaAssistantContent splitGemmaAssistantContent(std::string_view content) {
    GemmaAssistantContent result;
    std::size_t start = 0;
    while (true) {
        const std::size_t open = content.find(openCall, start);
        if (open == std::string_view::npos) break;
        result.text.append(content.substr(start, open - start));
        const std::size_t bodyStart = open + openCall.size();
        const std::size_t close = content.find(closeCall, bodyStart);
        if (close == std::string_view::npos) throw AssistantError::malformedToolCall();
        result.calls.push_back(llm::parseGemmaToolCall(content.substr(bodyStart, close - bodyStart)));
        start = close + closeCall.size();
    }
    result.text.append(content.substr(start));
    if (result.text.find(closeCall) != std::string::npos) throw AssistantError::malformedToolCall();
    return result;
}

std::string renderGemmaPrompt(const std::vector<ChatTemplateMessage>& messages,
                              const std::vector<assistant::ToolDefinition>& tools, bool addGenerationPrompt,
                              bool templateHasThoughtChannel) {
    std::string out = "<bos>";
    std::size_t first = 0;
    const bool leadingSystem = !messages.empty() && messages.front().role == "system";
    // Tools need a system turn even when no system message leads. A system message further on is
    // not merged here but gets a turn of its own.
    if (leadingSystem || !tools.empty()) {
        out += "<|turn>system\n";
        if (leadingSystem) {
            out += trimGemmaWhitespace(messages.front().content);
            first = 1;
        }
        for (const auto& tool : tools) {
            out += "<|tool>";
            out += renderGemmaToolDeclaration(tool);
            out += "<tool|>";
        }
        out += "<turn|>\n";
    }

    std::vector<bool> answered(messages.size(), false);
    const ChatTemplateMessage* previous = nullptr;  // the previous message that is not a tool result
    CallState lastState = CallState::none;
    auto nextNonTool = [&](std::size_t after) -> const ChatTemplateMessage* {
        for (std::size_t k = after + 1; k < messages.size(); ++k) {
            if (messages[k].role != "tool") return &messages[k];
        }
        return nullptr;
    };

    for (std::size_t i = first; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (message.role == "tool") continue;
        const bool assistantTurn = message.role == "assistant";
        if (!assistantTurn && message.role != "system" && message.role != "user") {
            throw AssistantError::unavailable("Unsupported message role: " + message.role + ".");
        }
        // Consecutive assistant messages share one model turn, also across tool results, since
        // previous passes over those.
        if (!(assistantTurn && previous && previous->role == "assistant")) {
            out += "<|turn>";
            out += assistantTurn ? "model" : message.role;
            out += '\n';
        }
        CallState state = CallState::none;
        std::string text;
        if (assistantTurn) {
            GemmaAssistantContent split = splitGemmaAssistantContent(message.content);
            for (const auto& call : split.calls) out += renderGemmaToolCall(call, nullptr);
            if (!split.calls.empty()) {
                std::size_t responses = 0;
                // Counts the tool messages directly after this one. There must be none or exactly
                // one per call, because the r-th result is written under the name of the r-th
                // call.
                while (i + 1 + responses < messages.size() && messages[i + 1 + responses].role == "tool")
                    ++responses;
                if (responses != 0 && responses != split.calls.size())
                    throw AssistantError::malformedToolCall();
                for (std::size_t r = 0; r < responses; ++r) {
                    out += "<|tool_response>response:";
                    out += split.calls[r].name;
                    out += "{value:";
                    out += gemmaQuote;
                    out += escapeSpecialMarkers(messages[i + 1 + r].content, PromptFormat::gemma);
                    out += gemmaQuote;
                    out += "}<tool_response|>";
                    answered[i + 1 + r] = true;
                }
                state = responses > 0 ? CallState::responded : CallState::withoutResponses;
            }
            // Assigning to a std::string copies the trimmed view while the stripped temporary
            // still exists; a stored view would dangle.
            text = trimGemmaWhitespace(stripGemmaThoughts(split.text));
        } else {
            text = trimGemmaWhitespace(message.content);
        }
        out += text;

        const ChatTemplateMessage* next = nextNonTool(i);
        if (!assistantTurn) {
            out += "<turn|>\n";
        } else if (state == CallState::withoutResponses) {
            out += "<|tool_response>";
        } else if (next && next->role == "assistant") {
            // the next assistant message continues this model turn
        } else if (!next && state == CallState::responded && text.empty()) {
            // the model continues after the responses
        } else {
            out += "<turn|>\n";
        }
        checkSize(out);
        previous = &message;
        lastState = state;
    }

    // Results are marked as answered only when they directly follow an assistant message with
    // calls. Any other, such as one after a user message, is caught here instead of being dropped
    // silently.
    for (std::size_t i = first; i < messages.size(); ++i) {
        if (messages[i].role == "tool" && !answered[i]) {
            throw AssistantError::unavailable("A tool result has no matching call.");
        }
    }
    // A new model turn is opened only if the last rendered message made no calls, or if there was
    // none. After unanswered calls the text already ends in an open "<|tool_response>".
    if (addGenerationPrompt && lastState == CallState::none) {
        out += "<|turn>model\n";
        if (templateHasThoughtChannel) out += "<|channel>thought\n<channel|>";
    }
    checkSize(out);
    return out;
}

}  // namespace moravel::text
