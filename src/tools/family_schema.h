#pragma once

// Small schema pieces the tool families build by hand, beside the shared builders.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/schema_builders.h"
#include "assistant/tool.h"

namespace moravel::tools::detail {

using assistant::JSONValue;

inline JSONValue stringArray(std::initializer_list<std::string_view> values) {
    JSONValue::Array array;
    for (std::string_view value : values) array.emplace_back(value);
    return JSONValue(std::move(array));
}

// {"type": "boolean", "description"}; the type is ["boolean", "null"] when nullable.
inline JSONValue booleanSchema(std::string_view description, bool nullable = false) {
    return JSONValue::object({{"type", nullable ? stringArray({"boolean", "null"}) : JSONValue("boolean")},
                              {"description", description}});
}

// {"type", "description", "minimum", "maximum"} where type is a name or a list of names.
inline JSONValue boundedSchema(JSONValue type, std::string_view description, double minimum, double maximum) {
    return JSONValue::object({{"type", std::move(type)},
                              {"description", description},
                              {"minimum", minimum},
                              {"maximum", maximum}});
}

inline JSONValue nullableType(std::string_view name) {
    return stringArray({name, "null"});
}

// {"description", "enum"} without a type; the choice may end with JSON null.
inline JSONValue untypedChoice(std::string_view description, const std::vector<std::string>& values,
                               bool endsWithNull) {
    JSONValue::Array choices(values.begin(), values.end());
    if (endsWithNull) choices.emplace_back(nullptr);
    return JSONValue::object({{"description", description}, {"enum", JSONValue(std::move(choices))}});
}

inline assistant::ToolDefinition makeDefinition(std::string name, std::string description,
                                                assistant::ToolRisk risk, std::vector<std::string> required,
                                                JSONValue::Object properties) {
    return assistant::ToolDefinition{std::move(name), std::move(description),
                                     assistant::objectSchema(std::move(required), std::move(properties)),
                                     risk};
}

// Joins maps that share no key.
inline JSONValue::Object joined(JSONValue::Object base, const JSONValue::Object& more) {
    for (const auto& [key, value] : more) base.emplace(key, value);
    return base;
}

}  // namespace moravel::tools::detail
