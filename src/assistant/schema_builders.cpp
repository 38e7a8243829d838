/*
 * Builds the JSON Schema fragments that describe tool parameters: text, date-time and enum
 * properties, and the closed object around them. A caller gathers the finished property values
 * into a map and hands it to objectSchema. Nothing is kept between calls.
 */
#include "assistant/schema_builders.h"

namespace moravel::assistant {

namespace {

JSONValue typeOf(bool nullable) {
    // A nullable property gets a type list, which compileTypeListRule accepts just like the single
    // name.
    if (nullable) return JSONValue::array({JSONValue("string"), JSONValue("null")});
    return JSONValue("string");
}

}  // namespace

JSONValue stringPropertySchema(std::string_view description, std::int64_t maxLength, bool nullable) {
    JSONValue::Object schema{
        {"type", typeOf(nullable)},
        {"description", JSONValue(description)},
        {"minLength", JSONValue(1)},
        {"maxLength", JSONValue(static_cast<double>(maxLength))},
    };
    if (nullable) schema.emplace("default", JSONValue::null());
    return JSONValue::object(std::move(schema));
}

JSONValue dateTimePropertySchema(std::string_view description, bool nullable) {
    std::string text(description);
    text += " ISO 8601 with explicit timezone";
    text += ", e.g. 2026-10-02T14:30:00+02:00 or 2026-10-02T12:30:00Z; years ";
    // With the shared constants 2000 and 2100 the text ends in "years 2000-2100.".
    text += std::to_string(dateTimeFirstYear) + "-" + std::to_string(dateTimeLastYear) + ".";
    return JSONValue::object({
        {"type", typeOf(nullable)},
        {"format", JSONValue("date-time")},
        {"description", JSONValue(std::move(text))},
    });
}

JSONValue objectSchema(const std::vector<std::string>& required, JSONValue::Object properties) {
    JSONValue::Array names;
    names.reserve(required.size());
    // Names are copied unchecked and may repeat; compileObjectProperties refuses one that the
    // properties do not declare.
    for (const auto& name : required) names.emplace_back(name);
    // compileObjectProperties also refuses an object without an explicit false for
    // additionalProperties, so that member must stay.
    return JSONValue::object({
        {"type", JSONValue("object")},
        {"properties", JSONValue::object(std::move(properties))},
        {"required", JSONValue::array(std::move(names))},
        {"additionalProperties", JSONValue(false)},
    });
}

JSONValue enumPropertySchema(std::string_view description, const std::vector<std::string>& values) {
    JSONValue::Array choices;
    choices.reserve(values.size());
    for (const auto& value : values) choices.emplace_back(value);
    return JSONValue::object({
        {"type", JSONValue("string")},
        {"description", JSONValue(description)},
        {"enum", JSONValue::array(std::move(choices))},
    });
}

}  // namespace moravel::assistant
