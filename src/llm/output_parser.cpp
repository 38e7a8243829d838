/*
 * Turns streamed model output into visible text and tool calls with a state machine that has one
 * mode each for text, thinking, tool calls and the end. Each chunk joins the bytes left over in
 * pending_, and consume runs the scanner of the current mode until the bytes run out or a scanner
 * holds. Two cursors pass through the scanners: j is the next byte to read and w is where text not
 * yet emitted begins. Markers switch the mode, and a finished call switches it back to text.
 */
#include "llm/output_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "assistant/assistant_error.h"
#include "llm/gemma_call_reader.h"
#include "llm/strict_json_scanner.h"
#include "models/gguf_probe.h"

namespace moravel::llm {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolCall;

namespace {

[[noreturn]] void malformed() {
    throw AssistantError::malformedToolCall();
}

// Plain ASCII is copied as is; any byte of 0x80 or above sends the whole run through the UTF-8
// repair.
std::string repaired(std::string_view bytes) {
    // Most model text is ASCII, which needs no repair.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    return models::utf8Repaired({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Every marker of both dialects begins with "<", so the scan can leap from one to the next.
std::size_t nextLessThan(const std::string& bytes, std::size_t from) {
    // The position must not exceed the size, or the length would wrap around. Without a "<" the
    // result is the size, which callers take as the end of the pending bytes.
    const void* found = std::memchr(bytes.data() + from, '<', bytes.size() - from);
    return found == nullptr ? bytes.size()
                            : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace

OutputParser::OutputParser(models::PromptFormat format, const std::vector<assistant::ToolDefinition>& tools)
    : format_(format) {
    auto schemas = std::make_shared<Schemas>();
    for (const auto& tool : tools) schemas->try_emplace(tool.name, tool.parameters);
    schemas_ = std::move(schemas);
    if (format == models::PromptFormat::gemma) {
        // The markers are views of string literals, so they stay valid for as long as any parser
        // or copy of it.
        openTool_ = "<|tool_call>";
        closeTool_ = "<tool_call|>";
        openThink_ = "<|channel>";
        closeThink_ = "<channel|>";
        endMarker_ = "<|tool_response>";
    } else {
        openTool_ = "<tool_call>";
        closeTool_ = "</tool_call>";
        openThink_ = "<think>";
        closeThink_ = "</think>";
        // Empty means this dialect has no end marker. scanText tests for that first, because an
        // empty marker would match at every position.
        endMarker_ = {};
    }
}

std::vector<OutputEvent> OutputParser::consume(std::string_view chunk) {
    if (failed_) malformed();
    pending_.append(chunk);
    if (pending_.empty()) return {};
    std::vector<OutputEvent> events;
    std::size_t j = 0;
    std::size_t w = 0;
    try {
        while (j < pending_.size()) {
            Step step = Step::advance;
            switch (mode_) {
                case Mode::text:
                    step = scanText(j, w, events);
                    break;
                case Mode::thinking:
                    step = scanThinking(j, w);
                    break;
                case Mode::tool:
                    step = format_ == models::PromptFormat::gemma ? scanGemmaTool(j, w, events)
                                                                  : scanQwenTool(j, w, events);
                    break;
                case Mode::ended: {
                    const char c = pending_[j];
                    // After the end marker only whitespace may follow, and it is swallowed: w
                    // moves with j, so none of it becomes text.
                    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') malformed();
                    w = ++j;
                    break;
                }
            }
            if (step == Step::hold) break;
        }
        // Text goes out at the end of each chunk without waiting for a marker. On a hold j stands
        // at the "<", so for qwen "Hi <tool" emits "Hi " and keeps "<tool" for the next chunk.
        if (mode_ == Mode::text && j > w) emitText(w, j, events);
    } catch (...) {
        // Events of this chunk are lost, yet visibleText_ and calls_ may already include them and
        // pending_ is not trimmed, so scanning cannot resume from here.
        failed_ = true;
        throw;
    }
    pending_.erase(0, j);
    return events;
}

// True only when the bytes run out before the marker does. For "<tool_call>", the five bytes
// "<tool" at the end are partial, but the full eleven are not; startsAt handles those.
bool OutputParser::holdsPartial(std::size_t j, std::string_view marker) const {
    const std::size_t remaining = pending_.size() - j;
    return remaining < marker.size() && std::string_view(pending_).substr(j) == marker.substr(0, remaining);
}

bool OutputParser::startsAt(std::size_t j, std::string_view marker) const {
    return std::string_view(pending_).substr(j, marker.size()) == marker;
}

OutputParser::Step OutputParser::scanText(std::size_t& j, std::size_t& w, std::vector<OutputEvent>& events) {
    j = nextLessThan(pending_, j);
    if (j == pending_.size()) return Step::advance;
    // All markers are checked for a hold before any is matched, since some share a beginning:
    // "<|tool_" may become either a Gemma call or the end marker.
    for (std::string_view marker : {openTool_, openThink_, closeTool_, closeThink_, endMarker_}) {
        if (!marker.empty() && holdsPartial(j, marker)) return Step::hold;
    }
    auto enter = [&](Mode mode, std::string_view marker) {
        // Text before the marker must go out while w still points at its start; afterwards w skips
        // the marker, so it never shows.
        emitText(w, j, events);
        mode_ = mode;
        j += marker.size();
        w = j;
    };
    if (startsAt(j, openTool_)) {
        enter(Mode::tool, openTool_);
        toolBytes_.clear();
        quoted_ = false;
        escaped_ = false;
    } else if (startsAt(j, openThink_)) {
        enter(Mode::thinking, openThink_);
    } else if (!endMarker_.empty() && startsAt(j, endMarker_)) {
        // Waiting for tool results makes sense only after a call.
        if (calls_.empty()) malformed();
        enter(Mode::ended, endMarker_);
    } else if (startsAt(j, closeTool_) || startsAt(j, closeThink_)) {
        malformed();
    } else {
        // A lone "<", as in "a < b", is ordinary text. Leaving w behind keeps it in the current
        // run.
        ++j;
    }
    return Step::advance;
}

OutputParser::Step OutputParser::scanThinking(std::size_t& j, std::size_t& w) {
    // Moving w along with j is what drops the thinking, even when the chunk ends in a half marker.
    j = w = nextLessThan(pending_, j);
    if (j == pending_.size()) return Step::advance;
    if (holdsPartial(j, closeThink_)) return Step::hold;
    if (startsAt(j, closeThink_)) {
        mode_ = Mode::text;
        j += closeThink_.size();
    } else {
        ++j;
    }
    w = j;
    return Step::advance;
}

void OutputParser::appendToolBytes(std::string_view bytes) {
    // Checked before appending, so a body of exactly 16,384 bytes passes and one more byte fails.
    if (toolBytes_.size() + bytes.size() > maximumToolBytes) malformed();
    toolBytes_.append(bytes);
}

OutputParser::Step OutputParser::scanGemmaTool(std::size_t& j, std::size_t& w,
                                               std::vector<OutputEvent>& events) {
    const std::size_t marker = nextLessThan(pending_, j);
    const std::size_t before = toolBytes_.size();
    appendToolBytes(std::string_view(pending_).substr(j, marker - j));
    // A call opened inside a call: the run may complete "<|tool_call>" begun earlier.
    const std::size_t from = before >= openTool_.size() ? before - (openTool_.size() - 1) : 0;
    // With 100 bytes collected before this run, the search starts at 89, because up to 11 of the
    // marker's 12 bytes may lie in the earlier part.
    if (toolBytes_.find(openTool_, from) != std::string::npos) malformed();
    // The run is now stored, so j must pass it before a hold; otherwise the next chunk would
    // append it again.
    j = w = marker;
    if (j == pending_.size()) return Step::advance;
    if (holdsPartial(j, closeTool_)) return Step::hold;
    if (startsAt(j, closeTool_)) {
        finishGemmaCall(events);
        j = w = j + closeTool_.size();
        return Step::advance;
    }
    // This "<" belongs to the body. Taking it alone lets the next search start behind it instead
    // of finding it again.
    appendToolBytes(std::string_view(pending_).substr(j, 1));
    w = ++j;
    return Step::advance;
}

// Goes byte by byte to follow JSON strings, because a closing marker inside quotes is data and
// must not end the call.
OutputParser::Step OutputParser::scanQwenTool(std::size_t& j, std::size_t& w,
                                              std::vector<OutputEvent>& events) {
    const char c = pending_[j];
    if (quoted_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '"') {
            quoted_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        }
    } else {
        if (holdsPartial(j, closeTool_)) return Step::hold;
        if (startsAt(j, closeTool_)) {
            finishQwenCall(events);
            j = w = j + closeTool_.size();
            return Step::advance;
        }
        if (c == '"') quoted_ = true;
    }
    appendToolBytes(std::string_view(&pending_[j], 1));
    w = ++j;
    return Step::advance;
}

void OutputParser::finishGemmaCall(std::vector<OutputEvent>& events) {
    ToolCall call = parseGemmaToolCall(repaired(toolBytes_));
    // The name is checked before the call count, so an unknown fifth call reports the unknown
    // tool.
    if (schemas_->find(call.name) == schemas_->end()) throw AssistantError::unknownTool(call.name);
    if (calls_.size() >= maximumCalls) throw AssistantError::toolLimit();
    calls_.push_back(call);
    events.emplace_back(std::move(call));
    mode_ = Mode::text;
    toolBytes_.clear();
}

void OutputParser::finishQwenCall(std::vector<OutputEvent>& events) {
    if (!isSingleJSONValue(toolBytes_)) malformed();
    JSONValue body;
    try {
        body = JSONValue::parse(toolBytes_);
    } catch (const assistant::JSONValueError&) {
        malformed();
    }
    const JSONValue::Object* members = body.objectValue();
    // Exactly two members, together with the two lookups below, rules out any extra key.
    if (members == nullptr || members->size() != 2) malformed();
    const JSONValue* name = body.member("name");
    const JSONValue* arguments = body.member("arguments");
    if (name == nullptr || arguments == nullptr || !name->isString() || !arguments->isObject()) malformed();
    const std::string& nameText = *name->stringValue();
    if (nameText.empty() || nameText.size() > maximumNameBytes) malformed();
    if (calls_.size() >= maximumCalls) throw AssistantError::toolLimit();
    // The body holds only a name and arguments, so the call gets a fresh random id here.
    ToolCall call{platform::UUID::random(), nameText, *arguments};
    calls_.push_back(call);
    events.emplace_back(std::move(call));
    mode_ = Mode::text;
    toolBytes_.clear();
}

void OutputParser::emitText(std::size_t from, std::size_t to, std::vector<OutputEvent>& events) {
    // An empty range yields no event, so adjacent markers do not produce empty text.
    if (to <= from) return;
    std::string text = repaired(std::string_view(pending_).substr(from, to - from));
    visibleText_ += text;
    events.emplace_back(OutputText{std::move(text)});
}

}  // namespace moravel::llm
