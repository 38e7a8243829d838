// Reads arbitrary call text; a call that reads writes back to text that reads again, and
// writing that second reading gives the same text (escaping is done once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/assistant_error.h"
#include "llm/gemma_call_reader.h"
#include "text/gemma_text.h"

using moravel::assistant::AssistantError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    moravel::assistant::ToolCall call;
    try {
        call = moravel::llm::parseGemmaToolCall(text);
    } catch (const AssistantError&) {
        return 0;
    }
    constexpr std::string_view open = "<|tool_call>";
    constexpr std::string_view close = "<tool_call|>";
    // The writer accepts every call the reader gives: same name, key, depth and number rules.
    const std::string written = moravel::text::renderGemmaToolCall(call, nullptr);
    const auto again = moravel::llm::parseGemmaToolCall(
        std::string_view(written).substr(open.size(), written.size() - open.size() - close.size()));
    if (again.name != call.name) std::abort();
    if (moravel::text::renderGemmaToolCall(again, nullptr) != written) std::abort();
    return 0;
}
