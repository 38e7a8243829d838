// Feeds arbitrary output to both dialects, cut into chunks at the positions the input chooses.
// Whatever happens, the parser must not crash, the text events must add up to visibleText, a
// failure must be final, and a clean read must give the same text and calls as one chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/assistant_error.h"
#include "llm/output_parser.h"
#include "models/gguf_probe.h"

using moravel::assistant::AssistantError;
using moravel::assistant::JSONValue;
using moravel::assistant::ToolCall;
using moravel::assistant::ToolDefinition;
using moravel::llm::OutputParser;
using moravel::llm::OutputText;
using moravel::models::PromptFormat;

namespace {

struct Read {
    bool failed = false;
    std::string text;
    std::vector<ToolCall> calls;
};

Read read(PromptFormat format, std::string_view output, std::uint8_t step) {
    static const std::vector<ToolDefinition> tools{{"x", "", JSONValue::object(), {}},
                                                   {"get_time", "", JSONValue::object(), {}}};
    OutputParser parser(format, tools);
    Read result;
    std::size_t at = 0;
    while (at <= output.size()) {
        // Pieces keep characters whole, as the engine's decoder hands them over.
        std::size_t end = step == 0 ? output.size() + 1 : at + step;
        while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) ++end;
        const std::string_view piece = output.substr(at, end - at);
        at = end;
        try {
            for (const auto& event : parser.consume(piece)) {
                if (const auto* text = std::get_if<OutputText>(&event)) {
                    result.text += text->text;
                } else {
                    result.calls.push_back(std::get<ToolCall>(event));
                }
            }
        } catch (const AssistantError&) {
            result.failed = true;
            break;
        }
    }
    if (result.failed) {
        try {
            parser.consume("");
            std::abort();  // a failed parser must refuse every later chunk
        } catch (const AssistantError&) {
        }
        return result;
    }
    if (result.text != parser.visibleText() || result.calls.size() != parser.calls().size()) std::abort();
    if (parser.pending().size() > 16) std::abort();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t step = data[0] % 9;
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    for (PromptFormat format : {PromptFormat::qwen, PromptFormat::gemma}) {
        const Read whole = read(format, output, 0);
        const Read pieces = read(format, output, step);
        if (whole.failed != pieces.failed) std::abort();
        if (whole.failed) continue;
        // Ill-formed UTF-8 is repaired run by run, so only well-formed output must read alike.
        const bool wellFormed = moravel::models::utf8Repaired({data + 1, size - 1}) == output;
        if ((wellFormed && whole.text != pieces.text) || whole.calls.size() != pieces.calls.size())
            std::abort();
        for (std::size_t i = 0; i < whole.calls.size(); ++i) {
            if (whole.calls[i].name != pieces.calls[i].name ||
                !(whole.calls[i].arguments == pieces.calls[i].arguments)) {
                std::abort();
            }
        }
    }
    return 0;
}
