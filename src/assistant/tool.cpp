/*
 * Converts tool definitions, calls and results to and from JSON, compares them, and derives the
 * shortened schema shown in prompts. Encoding runs through one write template per type, which
 * serves both the sorted and the ordered JSON form; decoding goes field by field through the
 * json_coding readers. The spelling of a risk class lives in rawValue alone: encoding writes it
 * and parseToolRisk searches it, so both directions agree.
 */
#include "assistant/tool.h"

#include <array>

#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"

namespace moravel::assistant {

using namespace json_coding;

namespace {

// parseToolRisk knows only the classes listed here. An enumerator added to ToolRisk and rawValue
// but not to this array would be written to JSON and then refused when read back.
constexpr std::array allRisks{ToolRisk::readOnly, ToolRisk::reversibleWrite, ToolRisk::externalCommunication,
                              ToolRisk::destructive, ToolRisk::sensitive};

// The start of the explanation that date-time property schemas append to their description.
constexpr std::string_view dateTimeExplanation = " ISO 8601 with explicit timezone";

// Rebuilds the value recursively and leaves the input untouched. Arrays keep their length and
// order, scalars come back as they are, and other limits such as "maxItems" stay in the objects.
JSONValue sanitize(const JSONValue& value) {
  if (const auto* elements = value.arrayValue()) {
    JSONValue::Array result;
    result.reserve(elements->size());
    for (const auto& element : *elements) result.push_back(sanitize(element));
    return JSONValue(std::move(result));
  }
  const auto* members = value.objectValue();
  if (members == nullptr) return value;

  JSONValue::Object result;
  for (const auto& [key, member] : *members) {
    if (key == "minLength" || key == "maxLength" || key == "additionalProperties") continue;
    result.emplace(key, sanitize(member));
  }
  // The format is read from the input, the edit goes to the copy. With format "date-time", the
  // description "Start. ISO 8601 with explicit timezone, required" matches at index 6 and becomes
  // "Start."; whatever follows the match goes too. A description that is missing or not a string
  // is left alone.
  const JSONValue* format = value.member("format");
  auto description = result.find("description");
  if (format != nullptr && format->stringValue() != nullptr && *format->stringValue() == "date-time" &&
      description != result.end() && description->second.stringValue() != nullptr) {
    const std::string& text = *description->second.stringValue();
    if (auto cut = text.find(dateTimeExplanation); cut != std::string::npos) {
      description->second = JSONValue(text.substr(0, cut));
    }
  }
  return JSONValue(std::move(result));
}

}  // namespace

std::string_view rawValue(ToolRisk risk) {
  switch (risk) {
    case ToolRisk::readOnly: return "readOnly";
    case ToolRisk::reversibleWrite: return "reversibleWrite";
    case ToolRisk::externalCommunication: return "externalCommunication";
    case ToolRisk::destructive: return "destructive";
    case ToolRisk::sensitive: return "sensitive";
  }
  // Reached only by a value outside the enumerators; parseToolRisk does not accept the empty text
  // it gives.
  return {};
}

std::optional<ToolRisk> parseToolRisk(std::string_view raw) {
  for (auto risk : allRisks) {
    if (raw == rawValue(risk)) return risk;
  }
  return std::nullopt;
}

JSONValue ToolDefinition::functionObject() const {
  return JSONValue::object({
      {"type", JSONValue("function")},
      {"function", JSONValue::object({{"name", JSONValue(name)},
                                      {"description", JSONValue(description)},
                                      {"parameters", parameters}})},
  });
}

// Name and description go through canonicallyEqual instead of a byte comparison, so two equal
// definitions need not have identical bytes.
bool operator==(const ToolDefinition& lhs, const ToolDefinition& rhs) {
  return canonicallyEqual(lhs.name, rhs.name) && canonicallyEqual(lhs.description, rhs.description) &&
         lhs.parameters == rhs.parameters && lhs.risk == rhs.risk;
}

bool operator==(const ToolCall& lhs, const ToolCall& rhs) {
  return lhs.id == rhs.id && canonicallyEqual(lhs.name, rhs.name) && lhs.arguments == rhs.arguments;
}

// Two results without a duration can be equal, but an absent duration differs from 0.0. A NaN
// duration makes a result unequal even to its own copy.
bool operator==(const ToolResult& lhs, const ToolResult& rhs) {
  return lhs.callID == rhs.callID && canonicallyEqual(lhs.name, rhs.name) && lhs.succeeded == rhs.succeeded &&
         lhs.content == rhs.content && lhs.executionSeconds == rhs.executionSeconds;
}

JSONValue sanitizeSchemaForPrompt(const JSONValue& schema) { return sanitize(schema); }

void to_json(json& out, ToolRisk risk) { out = std::string(rawValue(risk)); }

// Also runs when a ToolDefinition is decoded, through get<ToolRisk>(). An unknown class throws
// before risk is assigned.
void from_json(const json& in, ToolRisk& risk) {
  auto parsed = parseToolRisk(readString(in, "risk"));
  if (!parsed) throw JSONValueError("risk: unknown risk class");
  risk = *parsed;
}

namespace {

// Written in the order of the fields, whichever JSON type holds the result.
template <class Json>
void writeDefinition(Json& out, const ToolDefinition& definition) {
  out = Json::object();
  out["name"] = definition.name;
  out["description"] = definition.description;
  // The parameters become plain json first and are then converted to Json. Objects inside them
  // therefore have sorted keys even in the ordered form; only the outer keys follow the order of
  // assignment.
  out["parameters"] = Json(json(definition.parameters));
  out["risk"] = std::string(rawValue(definition.risk));
}

template <class Json>
void writeCall(Json& out, const ToolCall& call) {
  out = Json::object();
  out["id"] = uuidText(call.id);
  out["name"] = call.name;
  out["arguments"] = Json(json(call.arguments));
}

template <class Json>
void writeResult(Json& out, const ToolResult& result) {
  out = Json::object();
  out["callID"] = uuidText(result.callID);
  out["name"] = result.name;
  out["succeeded"] = result.succeeded;
  out["content"] = Json(json(result.content));
  if (result.executionSeconds) out["executionSeconds"] = Json(numberJSON(*result.executionSeconds));
}

}  // namespace

// Both overloads share one template, so a field added there appears in both forms. They differ in
// key order: json sorts, ordered_json keeps insertion order.
void to_json(json& out, const ToolDefinition& definition) { writeDefinition(out, definition); }
void to_json(nlohmann::ordered_json& out, const ToolDefinition& definition) { writeDefinition(out, definition); }

void from_json(const json& in, ToolDefinition& definition) {
  expectObject(in, "ToolDefinition");
  // Fields are collected in a local value and moved out at the end, so a throw halfway leaves the
  // caller's definition as it was. The first bad field in reading order decides the error.
  ToolDefinition result;
  result.name = readString(required(in, "name"), "name");
  result.description = readString(required(in, "description"), "description");
  result.parameters = required(in, "parameters").get<JSONValue>();
  result.risk = required(in, "risk").get<ToolRisk>();
  definition = std::move(result);
}

void to_json(json& out, const ToolCall& call) { writeCall(out, call); }
void to_json(nlohmann::ordered_json& out, const ToolCall& call) { writeCall(out, call); }

void from_json(const json& in, ToolCall& call) {
  expectObject(in, "ToolCall");
  ToolCall result;
  result.id = readUUID(required(in, "id"), "id");
  result.name = readString(required(in, "name"), "name");
  result.arguments = required(in, "arguments").get<JSONValue>();
  call = std::move(result);
}

void to_json(json& out, const ToolResult& result) { writeResult(out, result); }
void to_json(nlohmann::ordered_json& out, const ToolResult& result) { writeResult(out, result); }

void from_json(const json& in, ToolResult& result) {
  expectObject(in, "ToolResult");
  ToolResult value;
  value.callID = readUUID(required(in, "callID"), "callID");
  value.name = readString(required(in, "name"), "name");
  value.succeeded = readBool(required(in, "succeeded"), "succeeded");
  value.content = required(in, "content").get<JSONValue>();
  // Without the key the duration stays empty, which matches writeResult leaving it out.
  if (const json* seconds = optional(in, "executionSeconds")) value.executionSeconds = readDouble(*seconds, "executionSeconds");
  result = std::move(value);
}

}  // namespace moravel::assistant
