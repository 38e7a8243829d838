/*
 * Drives the file name, text and JSON argument readers with arbitrary bytes and traps when a
 * result breaks its rule. One input serves them all: the first byte sets a length limit and the
 * rest is the text. An exception of any other type than those caught here ends the run as a
 * finding.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assistant/assistant_error.h"
#include "assistant/tool_argument_readers.h"
#include "tools/media_references.h"

using namespace moravel;

// Untrusted model output meets these readers: any text must give a value or the readers'
// own error, never a crash or an out-of-bounds read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is read next, so an empty input has to leave here.
    if (size == 0) return 0;
    // Gives limits from 0 to 63; a byte of 200, for example, gives 8.
    const std::int64_t maxLength = data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)tools::uuidFromMediaFileName(text);
    if (const auto found = tools::parseFoundPhotoReference(text)) {
        if (*found < 1 || *found > 99) __builtin_trap();
    }
    for (const bool lines : {false, true}) {
        try {
            // Accepted text must come back unchanged, neither trimmed nor shortened.
            if (assistant::validateTextArgument(text, "k", maxLength, lines) != text) __builtin_trap();
        } catch (const assistant::AssistantError&) {
        }
    }
    try {
        const auto value = assistant::JSONValue::parse(text);
        if (const auto* arguments = value.objectValue()) {
            // Each reader has its own try block, so a refusal by one does not skip the next.
            try {
                assistant::rejectUnexpectedProperties({"a", "b"}, *arguments);
            } catch (const assistant::AssistantError&) {
            }
            try {
                (void)assistant::readIntegerArgument("a", -5, 5, *arguments);
            } catch (const assistant::AssistantError&) {
            }
            try {
                (void)assistant::readOptionalTextArgument("b", maxLength, true, *arguments);
            } catch (const assistant::AssistantError&) {
            }
        }
    } catch (const assistant::JSONValueError&) {
    }
    return 0;
}
