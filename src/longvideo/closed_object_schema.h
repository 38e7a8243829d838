#pragma once

#include <string>
#include <vector>

#include "assistant/json_value.h"

namespace moravel::longvideo {

// {"type": "object", "additionalProperties": false, "properties": …, "required": names}, the
// names in the given order: the shape of every answer the long-video road asks a model for.
inline assistant::JSONValue closedObjectSchema(assistant::JSONValue::Object properties,
                                               const std::vector<std::string>& names) {
    using assistant::JSONValue;
    JSONValue::Array required;
    for (const auto& name : names) required.emplace_back(name);
    return JSONValue::object({{"type", "object"},
                              {"additionalProperties", false},
                              {"properties", JSONValue::object(std::move(properties))},
                              {"required", JSONValue::array(std::move(required))}});
}

}  // namespace moravel::longvideo
