#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "assistant/json_value.h"
#include "platform/uuid.h"

namespace moravel::assistant {

enum class ToolRisk { readOnly, reversibleWrite, externalCommunication, destructive, sensitive };

// The raw text of a risk class, and back; the reverse is exact, letter case included.
std::string_view rawValue(ToolRisk risk);
std::optional<ToolRisk> parseToolRisk(std::string_view raw);

// A tool offered to the model.
struct ToolDefinition {
  std::string name;  // dotted, as the model writes it in a call ("calendar.search")
  std::string description;
  JSONValue parameters;  // an object schema of the arguments
  ToolRisk risk = ToolRisk::readOnly;

  // The definition as chat templates expect it: {"type": "function", "function": {"name",
  // "description", "parameters"}}. The risk class stays out: prompts and tool digests are
  // made from this object's jsonText.
  JSONValue functionObject() const;

  friend bool operator==(const ToolDefinition& lhs, const ToolDefinition& rhs);
};

// One call read from the model's output.
struct ToolCall {
  platform::UUID id;  // fresh for each call read
  std::string name;
  JSONValue arguments;

  friend bool operator==(const ToolCall& lhs, const ToolCall& rhs);
};

// A call with the definition whose name it matched.
struct ValidatedToolCall {
  ToolCall call;
  ToolDefinition definition;
};

// What a tool returned for a call.
struct ToolResult {
  platform::UUID callID;
  std::string name;
  bool succeeded = false;
  JSONValue content;
  std::optional<double> executionSeconds;

  friend bool operator==(const ToolResult& lhs, const ToolResult& rhs);
};

// The shorter schema the compact prompt shows: at every depth drops "minLength",
// "maxLength" and "additionalProperties", and cuts the explanation that date-time fields
// carry at the end of their description.
JSONValue sanitizeSchemaForPrompt(const JSONValue& schema);

// JSON forms: required keys must be present and of their type, unknown keys are ignored,
// "executionSeconds" is written only when present. Decoding throws JSONValueError.
void to_json(nlohmann::json& json, ToolRisk risk);
void from_json(const nlohmann::json& json, ToolRisk& risk);
// The ordered forms write the keys in the order of the fields, as the records' text has them.
void to_json(nlohmann::json& json, const ToolDefinition& definition);
void to_json(nlohmann::ordered_json& json, const ToolDefinition& definition);
void from_json(const nlohmann::json& json, ToolDefinition& definition);
void to_json(nlohmann::json& json, const ToolCall& call);
void to_json(nlohmann::ordered_json& json, const ToolCall& call);
void from_json(const nlohmann::json& json, ToolCall& call);
void to_json(nlohmann::json& json, const ToolResult& result);
void to_json(nlohmann::ordered_json& json, const ToolResult& result);
void from_json(const nlohmann::json& json, ToolResult& result);

}  // namespace moravel::assistant
