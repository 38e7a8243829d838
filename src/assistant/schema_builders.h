#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"

// The building blocks from which every tool family writes its parameter schemas, so that
// all families share one shape per kind of property.
namespace moravel::assistant {

// One text property: "type" "string" (["string", "null"] when nullable), "description",
// "minLength" 1, "maxLength", and "default" null only when nullable.
JSONValue stringPropertySchema(std::string_view description, std::int64_t maxLength, bool nullable);

// One date-and-time property: "type", "format" "date-time" and the description followed
// by the format explanation that compact prompts cut off. No "default", even when nullable.
JSONValue dateTimePropertySchema(std::string_view description, bool nullable);

// The closed parameter object of one tool. The required names keep their order; whether
// each is a property is the caller's concern.
JSONValue objectSchema(const std::vector<std::string>& required, JSONValue::Object properties);

// A closed choice of texts: "type" "string", "description" and "enum" in the given order,
// duplicates kept. Never nullable, never a "default".
JSONValue enumPropertySchema(std::string_view description, const std::vector<std::string>& values);

// The first and last year that date-time descriptions name.
inline constexpr int dateTimeFirstYear = 2000;
inline constexpr int dateTimeLastYear = 2100;

}  // namespace moravel::assistant
