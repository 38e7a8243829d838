/*
 * Turns the generation settings and the reasoning mode into JSON and back, and supplies one
 * standard set of values. Writing goes through a single template, so the plain and the key-ordered
 * JSON types get the same members. Reading fetches each member and hands it to a checked reader,
 * which throws when the value does not fit the field.
 */
#include "assistant/generation_settings.h"

#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"

namespace moravel::assistant {

using namespace json_coding;

std::string_view rawValue(ReasoningMode mode) {
  switch (mode) {
    case ReasoningMode::fast: return "fast";
    case ReasoningMode::deep: return "deep";
  }
  // Reached only when mode holds a value outside the named ones; the text is then empty.
  return {};
}

// Compares raw with the text rawValue gives for each entry of allReasoningModes, so a new mode
// must join both or it will not read back.
std::optional<ReasoningMode> parseReasoningMode(std::string_view raw) {
  for (auto mode : allReasoningModes) {
    if (raw == rawValue(mode)) return mode;
  }
  return std::nullopt;
}

const GenerationSettings& GenerationSettings::standard() {
  static const GenerationSettings settings{
      .contextSize = 4096,
      .mode = ReasoningMode::fast,
      .maximumOutputTokens = 512,
      .reasoningTokenBudget = 768,
      .temperature = 0.7f,
      .topP = 0.8f,
      .topK = 20,
      .seed = std::nullopt,
  };
  return settings;
}

void to_json(json& out, ReasoningMode mode) { out = std::string(rawValue(mode)); }

void from_json(const json& in, ReasoningMode& mode) {
  auto parsed = parseReasoningMode(readString(in, "mode"));
  if (!parsed) throw JSONValueError("mode: unknown reasoning mode");
  mode = *parsed;
}

namespace {

// Written in the order of the fields, whichever JSON type holds the result.
template <class Json>
void writeSettings(Json& out, const GenerationSettings& settings) {
  out = Json::object();
  out["contextSize"] = settings.contextSize;
  out["mode"] = std::string(rawValue(settings.mode));
  out["maximumOutputTokens"] = settings.maximumOutputTokens;
  out["reasoningTokenBudget"] = settings.reasoningTokenBudget;
  // Assigning the float directly would widen it to double and write the extra digits; a non-finite
  // value throws here, with out already partly filled.
  out["temperature"] = Json(floatJSON(settings.temperature));
  out["topP"] = Json(floatJSON(settings.topP));
  out["topK"] = settings.topK;
  if (settings.seed) out["seed"] = *settings.seed;
}

}  // namespace

void to_json(json& out, const GenerationSettings& settings) { writeSettings(out, settings); }
void to_json(nlohmann::ordered_json& out, const GenerationSettings& settings) { writeSettings(out, settings); }

void from_json(const json& in, GenerationSettings& settings) {
  expectObject(in, "GenerationSettings");
  // Filled apart from the caller's object, so a throw on any member leaves settings as they were.
  GenerationSettings result;
  result.contextSize = readInteger<std::int64_t>(required(in, "contextSize"), "contextSize");
  result.mode = required(in, "mode").get<ReasoningMode>();
  result.maximumOutputTokens = readInteger<std::int64_t>(required(in, "maximumOutputTokens"), "maximumOutputTokens");
  result.reasoningTokenBudget =
      readInteger<std::int64_t>(required(in, "reasoningTokenBudget"), "reasoningTokenBudget");
  result.temperature = readFloat(required(in, "temperature"), "temperature");
  result.topP = readFloat(required(in, "topP"), "topP");
  result.topK = readInteger<std::int32_t>(required(in, "topK"), "topK");
  if (const json* seed = optional(in, "seed")) result.seed = readInteger<std::uint32_t>(*seed, "seed");
  settings = std::move(result);
}

}  // namespace moravel::assistant
