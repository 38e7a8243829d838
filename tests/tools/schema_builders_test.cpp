/*
 * Compares what each schema builder produces with its exact JSON text, so an added, missing or
 * changed key fails. The builders run while the table is being filled and the loop only turns
 * their results into text.
 */
#include "assistant/schema_builders.h"

#include <gtest/gtest.h>

namespace moravel::assistant {
namespace {

TEST(SchemaBuilders, WriteExactlyTheirKeys) {
    struct Case {
        const char* name;
        JSONValue schema;
        const char* json;
    };
    // A nullable property lists "null" as a second type. Text then also gets a null default, which
    // date-times do not. The date-time builder adds its own sentence on the format after the
    // caller's description.
    const Case cases[] = {
        {"text", stringPropertySchema("Name.", 5, false),
         R"({"description":"Name.","maxLength":5,"minLength":1,"type":"string"})"},
        {"nullable text keeps minLength and adds a null default", stringPropertySchema("Name.", 100, true),
         R"({"default":null,"description":"Name.","maxLength":100,"minLength":1,"type":["string","null"]})"},
        {"date-time", dateTimePropertySchema("Event start.", false),
         R"({"description":"Event start. ISO 8601 with explicit timezone, e.g. 2026-10-02T14:30:00+02:00 or 2026-10-02T12:30:00Z; years 2000-2100.","format":"date-time","type":"string"})"},
        {"nullable date-time has no default", dateTimePropertySchema("Due.", true),
         R"({"description":"Due. ISO 8601 with explicit timezone, e.g. 2026-10-02T14:30:00+02:00 or 2026-10-02T12:30:00Z; years 2000-2100.","format":"date-time","type":["string","null"]})"},
        {"enum keeps order and duplicates", enumPropertySchema("Pick.", {"b", "a", "b"}),
         R"({"description":"Pick.","enum":["b","a","b"],"type":"string"})"},
        {"empty enum", enumPropertySchema("Pick.", {}),
         R"({"description":"Pick.","enum":[],"type":"string"})"},
        {"object keeps the order of required, sorts properties",
         objectSchema({"z", "a"}, {{"z", JSONValue(1)}, {"a", JSONValue(2)}, {"m", JSONValue(3)}}),
         R"({"additionalProperties":false,"properties":{"a":2,"m":3,"z":1},"required":["z","a"],"type":"object"})"},
        {"empty object", objectSchema({}, {}),
         R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Object keys come out sorted but arrays do not: required stays z, a while the properties
        // become a, m, z. Property m is absent from required, so it is optional.
        EXPECT_EQ(c.schema.jsonText(), c.json);
    }
}

}  // namespace
}  // namespace moravel::assistant
