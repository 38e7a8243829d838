// A phone's tool schema is outside input: compiling it in either dialect may refuse it with
// an assistant error, and must do nothing else (no crash, no runaway grammar).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assistant/assistant_error.h"
#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "assistant/tool_call_grammar.h"

using namespace moravel::assistant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JSONValue schema;
  try {
    schema = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JSONValueError&) {
    return 0;
  }
  ToolDefinition tool{"fuzz.tool", "A tool.", schema, ToolRisk::readOnly};
  for (bool gemma : {false, true}) {
    try {
      (void)toolCallGrammar({tool}, gemma);
    } catch (const AssistantError&) {
    }
  }
  return 0;
}
