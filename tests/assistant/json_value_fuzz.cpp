// Decodes arbitrary bytes; whatever decodes must write canonical text that reads back to
// an equal value and the same text, and the ordinary coder must agree with the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assistant/json_value.h"

using moravel::assistant::JSONValue;
using moravel::assistant::JSONValueError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  JSONValue value;
  try {
    value = JSONValue::parse(input);
  } catch (const JSONValueError&) {
    return 0;
  }
  std::string text = value.jsonText();
  JSONValue again = JSONValue::parse(text);
  if (!(again == value) || again.jsonText() != text) std::abort();
  if (!(JSONValue::parse(value.jsonText(true)) == value)) std::abort();

  nlohmann::json viaCoder = nlohmann::json::parse(input);
  if (!(viaCoder.get<JSONValue>() == value)) std::abort();
  if (!(nlohmann::json(value).get<JSONValue>() == value)) std::abort();
  return 0;
}
