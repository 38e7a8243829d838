/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time. Both
 * directions use the same alphabet, from which the decoding table is built at compile time.
 * Malformed text yields nothing, while empty text yields empty bytes.
 */
#include "wire/base64.h"

#include <array>
#include <cstdint>

namespace moravel::wire {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, and so does '=', which is why padding has to be
// recognised before the lookup.
constexpr std::array<std::int8_t, 256> decodeTable = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned matter where char is signed: a byte of 0x80 or above would
        // otherwise spread its sign over the other bits.
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        text.push_back(alphabet[v >> 18 & 63]);
        text.push_back(alphabet[v >> 12 & 63]);
        text.push_back(alphabet[v >> 6 & 63]);
        text.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        text.push_back(alphabet[v >> 18 & 63]);
        text.push_back(alphabet[v >> 12 & 63]);
        text.push_back(rest == 2 ? alphabet[v >> 6 & 63] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        // Padding counts only at the end of the last group; a '=' anywhere else reaches the table
        // and fails the decoding.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const std::int8_t d = decodeTable[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        bytes.push_back(static_cast<char>(v >> 16 & 0xFF));
        // Each padding character stands for one byte less: "TWE=" yields two bytes, "TQ==" one.
        if (padding < 2) bytes.push_back(static_cast<char>(v >> 8 & 0xFF));
        if (padding < 1) bytes.push_back(static_cast<char>(v & 0xFF));
    }
    return bytes;
}

}  // namespace moravel::wire
