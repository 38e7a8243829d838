#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "assistant/json_value.h"
#include "assistant/tool.h"

namespace moravel::assistant::grammar_testing {

inline JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// A tool with the given parameter schema written as JSON text.
inline ToolDefinition tool(std::string name, std::string_view parameters) {
    ToolDefinition definition;
    definition.name = std::move(name);
    definition.description = "test tool";
    definition.parameters = json(parameters);
    return definition;
}

}  // namespace moravel::assistant::grammar_testing
