#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "models/prompt_format.h"

namespace moravel::llm {

// A run of visible text in a model's output.
struct OutputText {
    std::string text;
    friend bool operator==(const OutputText&, const OutputText&) = default;
};

// What one chunk of output yields: visible text or a complete, checked tool call.
using OutputEvent = std::variant<OutputText, assistant::ToolCall>;

// Reads a model's output, fed in chunks as it arrives, into visible text and tool calls;
// thinking is dropped. A marker split across chunks is held until the next chunk decides it.
// One parser reads one output. After any failure every later chunk is refused.
class OutputParser {
public:
    enum class Mode { text, thinking, tool, ended };

    using Schemas = std::map<std::string, assistant::JSONValue, std::less<>>;

    // The longest tool-call body, the most calls in one reply, the longest qwen tool name.
    static constexpr std::size_t maximumToolBytes = 16'384;
    static constexpr std::size_t maximumCalls = 4;
    static constexpr std::size_t maximumNameBytes = 80;

    // `tools` gives the offered names and their parameter schemas (the first of a repeated
    // name wins). Gemma calls must name an offered tool; qwen calls may name any.
    OutputParser(models::PromptFormat format, const std::vector<assistant::ToolDefinition>& tools);

    // Scans one chunk and returns its events in output order. Throws AssistantError:
    // malformedToolCall for malformed output (and for every chunk after a failure),
    // unknownTool for a Gemma call of a tool not offered, toolLimit for a fifth call, or the
    // Gemma call reader's error. A failing chunk returns no events.
    std::vector<OutputEvent> consume(std::string_view chunk);

    models::PromptFormat format() const { return format_; }
    const Schemas& schemas() const { return *schemas_; }
    std::string_view openTool() const { return openTool_; }
    std::string_view closeTool() const { return closeTool_; }
    std::string_view openThink() const { return openThink_; }
    std::string_view closeThink() const { return closeThink_; }
    std::string_view endMarker() const { return endMarker_; }
    Mode mode() const { return mode_; }
    const std::string& pending() const { return pending_; }
    const std::string& toolBytes() const { return toolBytes_; }
    bool quoted() const { return quoted_; }
    bool escaped() const { return escaped_; }
    bool failed() const { return failed_; }
    const std::string& visibleText() const { return visibleText_; }
    const std::vector<assistant::ToolCall>& calls() const { return calls_; }

    // A complete output read well: no failure, not inside a block, no half marker held.
    bool finishedCleanly() const {
        return !failed_ && (mode_ == Mode::text || mode_ == Mode::ended) && pending_.empty();
    }

private:
    enum class Step { advance, hold };

    Step scanText(std::size_t& j, std::size_t& w, std::vector<OutputEvent>& events);
    Step scanThinking(std::size_t& j, std::size_t& w);
    Step scanGemmaTool(std::size_t& j, std::size_t& w, std::vector<OutputEvent>& events);
    Step scanQwenTool(std::size_t& j, std::size_t& w, std::vector<OutputEvent>& events);
    void emitText(std::size_t from, std::size_t to, std::vector<OutputEvent>& events);
    void appendToolBytes(std::string_view bytes);
    void finishGemmaCall(std::vector<OutputEvent>& events);
    void finishQwenCall(std::vector<OutputEvent>& events);
    bool holdsPartial(std::size_t j, std::string_view marker) const;
    bool startsAt(std::size_t j, std::string_view marker) const;

    models::PromptFormat format_;
    // Shared between copies: the schemas never change after construction.
    std::shared_ptr<const Schemas> schemas_;
    std::string_view openTool_, closeTool_, openThink_, closeThink_, endMarker_;
    Mode mode_ = Mode::text;
    std::string pending_;
    std::string toolBytes_;
    bool quoted_ = false;
    bool escaped_ = false;
    bool failed_ = false;
    std::string visibleText_;
    std::vector<assistant::ToolCall> calls_;
};

}  // namespace moravel::llm
