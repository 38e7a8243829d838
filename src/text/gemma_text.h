#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "llm/gemma_call_reader.h"
#include "models/prompt_format.h"

namespace moravel::text {

using assistant::JSONValue;
using llm::gemmaQuote;
using llm::isGemmaBareName;
using llm::isValidGemmaKey;
using models::PromptFormat;

// U+200B, put inside a marker to keep it from being read as one.
inline constexpr std::string_view zeroWidthSpace = "\xE2\x80\x8B";

// The deepest argument value a Gemma call may hold (the arguments object is depth 0).
inline constexpr int maximumGemmaArgumentDepth = 32;

// "<bos>", "<eos>", "<pad>", "<unk>", "<mask>".
const std::vector<std::string>& gemmaReservedTokens();

// Keeps message text from forming the chat template's control markers: "<|" for qwen; for
// gemma also "|>" and the reserved tokens. Never fails.
std::string escapeSpecialMarkers(std::string_view text, PromptFormat format);

// Object keys ascending by their lower-cased form, then by the key itself.
std::vector<std::string> sortedGemmaKeys(const JSONValue::Object& object);

// Numbers (integral ones below 1e16 as integers, others in their shortest round-trip form),
// true, false, null, strings unquoted; objects and arrays as renderGemmaValue with quoted keys.
std::string gemmaScalarText(const JSONValue& value);

// The Gemma text form of a value: strings between gemmaQuote, keys in sortedGemmaKeys order,
// quoted when `quoteKeys`. Nothing inside strings is escaped.
std::string renderGemmaValue(const JSONValue& value, bool quoteKeys);

// The arguments made safe to write: string values escaped, keys and numbers checked, depth at
// most maximumGemmaArgumentDepth. Throws AssistantError::malformedToolCall.
JSONValue sanitizeGemmaArguments(const JSONValue& value, int depth = 0);

// "<|tool_call>call:name{key:value,...}<tool_call|>". `definition`, when given, must carry the
// call's name. Throws AssistantError::malformedToolCall; no partial text.
std::string renderGemmaToolCall(const assistant::ToolCall& call, const assistant::ToolDefinition* definition);

// Every occurrence of `from` in `text` replaced by `to`, left to right without overlaps.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

// The text without the scalars that `isSpace` names at either end; ill-formed bytes stop the trim.
std::string_view trimmingScalars(std::string_view text, bool (*isSpace)(std::int32_t scalar));

// JSON text with "<" and ">" written as \u003c and \u003e, so it cannot form markers.
std::string escapingAngleBrackets(std::string_view json);

}  // namespace moravel::text
