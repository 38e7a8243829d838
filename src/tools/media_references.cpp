/*
 * Turns loosely written text into a media id or a photo number, or into nothing when it does not
 * fit. Both readers first trim Unicode white space and then narrow a view of the caller's text, so
 * nothing is copied. Letter case is ignored for ASCII letters only.
 */
#include "tools/media_references.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace moravel::tools {

namespace {

// Tab and the line breaks are not in Unicode's space separator category, so they are listed one by
// one. The category covers the rest, such as U+0020 and U+00A0.
bool isWhitespaceOrNewline(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           u_charType(c) == U_SPACE_SEPARATOR;
}

// The text without white space and line breaks at either end. Ill-formed bytes are not
// trimmed, so they stay and make the text unreadable as a reference.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        // Decoding advances a copy, so start still points at the first kept character when the
        // loop breaks.
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = next;
    }
    int32_t end = length;
    // Stops at start, so text that is all white space gives an empty view.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the text is lower-cased, so the suffix must be given in lower case.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (asciiLower(tail[i]) != suffix[i]) return false;
    return true;
}

}  // namespace

std::optional<platform::UUID> uuidFromMediaFileName(std::string_view text) {
    // Letters outside ASCII never lower-case to a suffix letter, so comparing ASCII
    // lower-case bytes matches the Unicode lower-case test.
    static constexpr std::array<std::string_view, 4> suffixes{".png", ".jpg", ".jpeg", ".mp4"};
    std::string_view name = trimmed(text);
    // The loop goes on after a match, so order matters: a name ending in ".jpg.png" loses both
    // endings, while one ending in ".png.jpg" loses only ".jpg" and goes to the parser with ".png"
    // still on it.
    for (const auto suffix : suffixes)
        if (endsWithIgnoringCase(name, suffix)) name.remove_suffix(suffix.size());
    return platform::UUID::parse(name);
}

std::optional<std::int64_t> parseFoundPhotoReference(std::string_view text) {
    std::string_view rest = trimmed(text);
    constexpr std::string_view prefix = "found";
    // The piece tested is at most as long as the prefix, so the suffix test here compares the
    // whole start of the text; anything shorter than five bytes fails.
    if (!endsWithIgnoringCase(rest.substr(0, std::min(rest.size(), prefix.size())), prefix))
        return std::nullopt;
    rest.remove_prefix(prefix.size());
    while (!rest.empty() &&
           (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_' || rest.front() == '#'))
        rest.remove_prefix(1);
    // Checking the length first keeps the value below 100, so it cannot overflow. "Found #12"
    // leaves "12" and gives 12, "found07" gives 7, and "found 100" is refused.
    if (rest.empty() || rest.size() > 2) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Photo numbers start at 1, so "0" and "00" are refused.
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace moravel::tools
