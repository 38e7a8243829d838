/*
 * Decodes UTF-8 one byte at a time. A lead byte sets how many bytes must follow and the smallest
 * value allowed, and the last one triggers the checks and the output. This state lives in the
 * struct, so a character may span calls.
 */
#include "llm/utf8_stream_decoder.h"

namespace moravel::llm {

void UTF8StreamDecoder::decode(std::string_view bytes, std::string& out) {
    const auto fail = [this] {
        // Cleared before the throw, so a later call starts at a lead byte. Characters already
        // appended stay in `out`.
        pending = 0;
        throw StreamError(StreamError::Code::invalidUTF8);
    };
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (pending > 0) {
            if (b < 0x80 || b > 0xBF) fail();
            scalar = scalar << 6 | (b & 0x3F);
            if (--pending > 0) continue;
            // E0 80 80 yields 0, below the 0x800 minimum for three bytes, and fails as overlong.
            if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) fail();
            // Write the validated scalar back as its UTF-8 bytes.
            if (scalar < 0x800) {
                out.push_back(static_cast<char>(0xC0 | scalar >> 6));
            } else if (scalar < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | scalar >> 12));
                out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | scalar >> 18));
                out.push_back(static_cast<char>(0x80 | (scalar >> 12 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
            }
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else if (b < 0x80) {
            out.push_back(c);
        } else if (b >= 0xC2 && b <= 0xDF) {
            pending = 1, scalar = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            pending = 2, scalar = b & 0x0F, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            pending = 3, scalar = b & 0x07, minimum = 0x10000;
        } else {
            // Stray continuation bytes, C0 and C1 (always overlong) and F5 upwards (beyond
            // U+10FFFF) end here.
            fail();
        }
    }
}

}  // namespace moravel::llm
