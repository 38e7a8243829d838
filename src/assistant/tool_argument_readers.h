#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "assistant/json_value.h"

// Readers that check a tool call's arguments one by one, so that every decoder refuses bad
// input with the same rules and messages. Each failure throws
// AssistantError::invalidArguments with the message naming the argument.
namespace moravel::assistant {

using ToolArgumentNames = std::set<std::string, std::less<>>;

// Refuses the first key (in code point order) that is not one of `allowed`; keys match as
// Unicode text, so canonically equivalent spellings are accepted.
void rejectUnexpectedProperties(const ToolArgumentNames& allowed, const JSONValue::Object& arguments);

// An integral number within [minimum, maximum]; 4.0 reads as 4.
std::int64_t readIntegerArgument(std::string_view key, std::int64_t minimum, std::int64_t maximum,
                                 const JSONValue::Object& arguments);

// A text checked by validateTextArgument; absent or null is refused.
std::string readRequiredTextArgument(std::string_view key, std::int64_t maxLength, bool allowsLineBreaks,
                                     const JSONValue::Object& arguments);

// A text checked by validateTextArgument; absent or null gives nothing, an empty text is refused.
std::optional<std::string> readOptionalTextArgument(std::string_view key, std::int64_t maxLength,
                                                    bool allowsLineBreaks,
                                                    const JSONValue::Object& arguments);

// A boolean; absent or null gives nothing.
std::optional<bool> readOptionalBoolArgument(std::string_view key, const JSONValue::Object& arguments);

// Returns `text` unchanged when it is not blank, has at most `maxLength` user-perceived
// characters and 4 × `maxLength` bytes, and holds no control, private-use, unassigned or
// directional formatting characters; in single-line mode it also may not hold line breaks
// nor start or end with white space.
std::string validateTextArgument(std::string_view text, std::string_view key, std::int64_t maxLength,
                                 bool allowsLineBreaks);

}  // namespace moravel::assistant
