/*
 * Covers the two ways a tool's data leaves the program's types: the schema and function object
 * meant for a prompt, and the JSON records for definitions, calls and results. The prompt side is
 * compared through jsonText, whose keys come out sorted, while the record side uses ordered_json
 * to pin the order of fields. Reading records ignores unknown keys but throws JSONValueError when
 * a required key is missing, a risk text is not exact or a type is wrong.
 */
#include "assistant/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/test_ids.h"

namespace moravel::assistant {
namespace {

using nlohmann::json;
using testing::testID;

JSONValue parse(const char* text) { return JSONValue::parse(text); }

TEST(SanitizeSchemaForPrompt, ShortensSchemasAtEveryDepth) {
  struct Case {
    const char* name;
    const char* schema;
    const char* sanitized;
  };
  // The description is cut only when the format is date-time and the text contains " ISO 8601 with
  // explicit timezone", leading space included. Everything from the first match to the end goes,
  // so "Start time. ISO 8601 with explicit timezone, for example ..." becomes "Start time." with
  // no trailing space. A description that starts with the phrase has no space before it and stays
  // whole. Removal looks at keys, so "minLength" as an array element survives.
  const Case cases[] = {
      {"limits and closedness dropped at every depth",
       R"({"type":"object","additionalProperties":false,"properties":{
            "q":{"type":"string","minLength":1,"maxLength":80},
            "items":{"type":"array","items":{"type":"object","properties":{"t":{"type":"string","maxLength":5}},
                                           "additionalProperties":false}}},
           "oneOf":[{"minLength":2,"const":"x"}]})",
       R"({"type":"object","properties":{"q":{"type":"string"},
            "items":{"type":"array","items":{"type":"object","properties":{"t":{"type":"string"}}}}},
           "oneOf":[{"const":"x"}]})"},
      {"date-time explanation cut, format kept",
       R"({"type":"string","format":"date-time",
           "description":"Start time. ISO 8601 with explicit timezone, for example 2025-01-01T09:00:00+01:00. Years 2000 to 2100."})",
       R"({"type":"string","format":"date-time","description":"Start time."})"},
      {"cut at the first occurrence",
       R"({"format":"date-time","description":"A ISO 8601 with explicit timezone B ISO 8601 with explicit timezone"})",
       R"({"format":"date-time","description":"A"})"},
      {"plain date keeps its description",
       R"({"format":"date","description":"Day. ISO 8601 with explicit timezone."})",
       R"({"format":"date","description":"Day. ISO 8601 with explicit timezone."})"},
      {"date-time without the text keeps its description",
       R"({"format":"date-time","description":"When it starts, ISO 8601."})",
       R"({"format":"date-time","description":"When it starts, ISO 8601."})"},
      {"the leading space is part of the match",
       R"({"format":"date-time","description":"ISO 8601 with explicit timezone"})",
       R"({"format":"date-time","description":"ISO 8601 with explicit timezone"})"},
      {"a property named like a keyword is a key of properties, and dropped too",
       R"({"properties":{"maxLength":{"type":"integer"}}})", R"({"properties":{}})"},
      {"scalars and arrays unchanged", R"([1,"minLength",null,[true]])", R"([1,"minLength",null,[true]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected schema is parsed and printed the same way as the result, so the line breaks and
    // key order in the literals above do not matter.
    EXPECT_EQ(sanitizeSchemaForPrompt(parse(c.schema)).jsonText(), parse(c.sanitized).jsonText());
  }
}

TEST(ToolDefinition, FunctionObjectHasExactlyTypeAndFunction) {
  ToolDefinition definition{"files.delete", "Deletes a file.", parse(R"({"type":"object","maxLength":3})"),
                            ToolRisk::destructive};
  // The risk is left out of the function object, and maxLength is still in its parameters:
  // functionObject does not shorten the schema, which is the separate job of
  // sanitizeSchemaForPrompt.
  EXPECT_EQ(definition.functionObject().jsonText(),
            R"({"function":{"description":"Deletes a file.","name":"files.delete",)"
            R"("parameters":{"maxLength":3,"type":"object"}},"type":"function"})");
}

TEST(ToolJSON, TextHasTheKeysInTheOrderOfTheFields) {
  const ToolDefinition definition{"files.delete", "Deletes a file.", parse(R"({"type":"object"})"),
                                  ToolRisk::destructive};
  // ordered_json keeps the order in which the conversion adds keys; plain json would sort them and
  // hide a change of order.
  EXPECT_EQ(nlohmann::ordered_json(definition).dump(),
            R"({"name":"files.delete","description":"Deletes a file.","parameters":{"type":"object"},"risk":"destructive"})");
  const ToolCall call{testID(1), "files.delete", parse(R"({"path":"a"})")};
  EXPECT_EQ(nlohmann::ordered_json(call).dump(),
            R"({"id":"01010101-0101-0101-0101-010101010101","name":"files.delete","arguments":{"path":"a"}})");
  const ToolResult result{testID(2), "files.delete", false, parse(R"("gone")"), 0.25};
  EXPECT_EQ(nlohmann::ordered_json(result).dump(),
            R"({"callID":"02020202-0202-0202-0202-020202020202","name":"files.delete","succeeded":false,)"
            R"("content":"gone","executionSeconds":0.25})");
}

TEST(ToolJSON, RecordsRoundTripAndIgnoreUnknownKeys) {
  ToolDefinition definition{"calendar.search", "Finds events.", parse(R"({"type":"object","properties":{}})"),
                            ToolRisk::externalCommunication};
  json definitionJSON = definition;
  EXPECT_EQ(definitionJSON["risk"], "externalCommunication");
  definitionJSON["extra"] = 1;
  EXPECT_EQ(definitionJSON.get<ToolDefinition>(), definition);

  ToolCall call{testID(1), "calendar.search", parse(R"({"q":"a/b","n":2})")};
  json callJSON = call;
  EXPECT_EQ(callJSON["id"], "01010101-0101-0101-0101-010101010101");
  EXPECT_EQ(json::parse(callJSON.dump()).get<ToolCall>(), call);

  // Without a measured time the key is not written at all, yet an explicit null must read back as
  // the same absent value.
  ToolResult result{testID(2), "calendar.search", true, parse(R"([{"title":"x"}])"), std::nullopt};
  json resultJSON = result;
  EXPECT_FALSE(resultJSON.contains("executionSeconds"));
  EXPECT_EQ(resultJSON.get<ToolResult>(), result);
  resultJSON["executionSeconds"] = nullptr;
  EXPECT_EQ(resultJSON.get<ToolResult>(), result);

  result.executionSeconds = 0.25;
  // 0.25 is exact in binary, so the time can be compared without a tolerance.
  EXPECT_EQ(json(result)["executionSeconds"], 0.25);
  EXPECT_EQ(json(result).get<ToolResult>(), result);
  // Guards the round trips above: if equality skipped executionSeconds, they would pass even with
  // the time lost.
  EXPECT_NE(json(result).get<ToolResult>(), (ToolResult{testID(2), "calendar.search", true, parse(R"([{"title":"x"}])"), std::nullopt}));
}

TEST(ToolJSON, RiskReadsOnlyFromItsExactTexts) {
  for (auto risk : {ToolRisk::readOnly, ToolRisk::reversibleWrite, ToolRisk::externalCommunication,
                    ToolRisk::destructive, ToolRisk::sensitive}) {
    EXPECT_EQ(json(std::string(rawValue(risk))).get<ToolRisk>(), risk);
  }
  // Valid except for the risk, which each pass of the loop fills in, so a throw can only come from
  // that value. The texts tried differ from "readOnly" in case or word separator, or are empty,
  // and a number is refused too.
  json definition = json::parse(R"({"name":"a","description":"b","parameters":{}})");
  for (json risk : {json("ReadOnly"), json("readonly"), json("read_only"), json(""), json(0)}) {
    SCOPED_TRACE(risk.dump());
    definition["risk"] = risk;
    EXPECT_THROW(definition.get<ToolDefinition>(), JSONValueError);
  }
}

TEST(ToolJSON, RefusesMissingRequiredKeys) {
  const json complete[] = {
      json::parse(R"({"name":"a","description":"b","parameters":{},"risk":"readOnly"})"),
      json::parse(R"({"id":"01010101-0101-0101-0101-010101010101","name":"a","arguments":{}})"),
      json::parse(R"({"callID":"01010101-0101-0101-0101-010101010101","name":"a","succeeded":true,"content":1})"),
  };
  // The three record types cannot share one static type, so the index picks which one to read. It
  // must match the position in complete.
  auto decode = [](int kind, const json& text) {
    if (kind == 0) (void)text.get<ToolDefinition>();
    if (kind == 1) (void)text.get<ToolCall>();
    if (kind == 2) (void)text.get<ToolResult>();
  };
  for (int kind = 0; kind < 3; ++kind) {
    // Shows first that the full record is accepted; otherwise the throws below could have a cause
    // other than the erased key.
    EXPECT_NO_THROW(decode(kind, complete[kind]));
    // Walks the untouched record and erases from a fresh copy, so the iteration stays valid and
    // one key is missing at a time. executionSeconds is not listed in the third record because it
    // may be absent.
    for (const auto& [key, value] : complete[kind].items()) {
      SCOPED_TRACE(key);
      json missing = complete[kind];
      missing.erase(key);
      EXPECT_THROW(decode(kind, missing), JSONValueError);
    }
  }
  json wrongType = complete[2];
  // A number is not taken as a boolean, even 1 for true.
  wrongType["succeeded"] = 1;
  EXPECT_THROW(wrongType.get<ToolResult>(), JSONValueError);
}

}  // namespace
}  // namespace moravel::assistant
