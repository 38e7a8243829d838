// The strict scanner on arbitrary bytes: never crashes, and whatever it accepts the JSON
// reader reads too when the bytes are valid UTF-8 and within the reader's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assistant/json_value.h"
#include "llm/strict_json_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!moravel::llm::isSingleJSONValue(bytes)) return 0;
    for (unsigned char c : bytes) {
        if (c >= 0x80) return 0;  // the scanner takes such bytes as they are; the reader checks UTF-8
    }
    try {
        moravel::assistant::JSONValue::parse(bytes);
    } catch (const moravel::assistant::JSONValueError&) {
        std::abort();
    }
    return 0;
}
