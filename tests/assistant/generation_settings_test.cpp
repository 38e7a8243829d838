/*
 * Checks the default generation settings and their JSON form in both directions. The tests start
 * from one JSON text that must equal the standard settings, change single keys in it, and expect
 * either a certain value or a JSONValueError. Writing is checked for digits and key order, reading
 * for missing keys, wrong types and numbers out of range.
 */
#include "assistant/generation_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/json_value.h"

namespace moravel::assistant {
namespace {

using nlohmann::json;

// Each call parses a new value, so a test can edit its copy without affecting the others.
json standardJSON() {
  return json::parse(R"({"contextSize":4096,"mode":"fast","maximumOutputTokens":512,"reasoningTokenBudget":768,
                         "temperature":0.7,"topP":0.8,"topK":20})");
}

TEST(GenerationSettings, StandardHasTheDefaultValues) {
  const auto& settings = GenerationSettings::standard();
  EXPECT_EQ(settings.contextSize, 4096);
  EXPECT_EQ(settings.mode, ReasoningMode::fast);
  EXPECT_EQ(settings.maximumOutputTokens, 512);
  EXPECT_EQ(settings.reasoningTokenBudget, 768);
  EXPECT_EQ(settings.temperature, 0.7f);
  EXPECT_EQ(settings.topP, 0.8f);
  EXPECT_EQ(settings.topK, 20);
  EXPECT_FALSE(settings.seed);
  EXPECT_EQ(standardJSON().get<GenerationSettings>(), settings);
}

TEST(GenerationSettingsJSON, FloatsAreWrittenWithTheirShortestDigits) {
  // Keys in the order of the fields.
  EXPECT_EQ(nlohmann::ordered_json(GenerationSettings::standard()).dump(),
            R"({"contextSize":4096,"mode":"fast","maximumOutputTokens":512,"reasoningTokenBudget":768,)"
            R"("temperature":0.7,"topP":0.8,"topK":20})");
}

TEST(GenerationSettingsJSON, SeedIsOptional) {
  json withNull = standardJSON();
  withNull["seed"] = nullptr;
  EXPECT_EQ(withNull.get<GenerationSettings>(), GenerationSettings::standard());

  json withSeed = standardJSON();
  // 4294967295 is the largest 32-bit unsigned value, so it must survive both ways without turning
  // negative.
  withSeed["seed"] = 4294967295u;
  auto seeded = withSeed.get<GenerationSettings>();
  EXPECT_EQ(seeded.seed, 4294967295u);
  EXPECT_EQ(json(seeded)["seed"], 4294967295u);
  EXPECT_EQ(json(seeded).get<GenerationSettings>(), seeded);

  // A seed of 0 is a real seed and must stay distinct from having none.
  withSeed["seed"] = 0;
  EXPECT_NE(withSeed.get<GenerationSettings>(), GenerationSettings::standard());
}

TEST(GenerationSettingsJSON, RefusesWhatDoesNotFit) {
  struct Case {
    const char* key;
    json value;  // null removes the key
  };
  // Several numbers lie just past a limit: 2147483648 is one above the signed 32-bit range,
  // 4294967296 one above the unsigned one, and 1e39 is beyond a float's maximum of about 3.4e38.
  const Case cases[] = {
      {"contextSize", nullptr}, {"mode", nullptr}, {"temperature", nullptr}, {"topK", nullptr},
      {"mode", "Deep"},          {"mode", "FAST"},    {"mode", ""},            {"mode", 1},
      {"topK", 2147483648LL},    {"topK", 1.5},       {"topK", true},          {"topK", "20"},
      {"seed", -1},              {"seed", 4294967296LL}, {"seed", 0.5},
      {"contextSize", 1e19},     {"temperature", 1e39}, {"temperature", "0.7"}, {"temperature", false},
      // A literal just below the 64-bit range reads as a float that rounds to -2^63.
      {"contextSize", json::parse("-9223372036854775809")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    json text = standardJSON();
    if (c.value.is_null()) {
      text.erase(c.key);
    } else {
      text[c.key] = c.value;
    }
    EXPECT_THROW(text.get<GenerationSettings>(), JSONValueError);
  }
}

TEST(GenerationSettingsJSON, ReadsDeepAndIntegralValuesWrittenWithAFraction) {
  json text = standardJSON();
  text["mode"] = "deep";
  // A fraction of zero is accepted for an integer field, unlike the 1.5 refused above.
  text["contextSize"] = 8192.0;
  text["topK"] = -1;
  auto settings = text.get<GenerationSettings>();
  EXPECT_EQ(settings.mode, ReasoningMode::deep);
  EXPECT_EQ(settings.contextSize, 8192);
  EXPECT_EQ(settings.topK, -1);  // the engine refuses it later, the wire does not
  EXPECT_EQ(json(settings).get<GenerationSettings>(), settings);
}

}  // namespace
}  // namespace moravel::assistant
