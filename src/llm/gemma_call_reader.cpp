/*
 * Turns the text of one Gemma tool call into a ToolCall by checking the prefix and bare name
 * first, then handing the text from the first brace on to a recursive-descent reader. The reader
 * moves a single position through a view of the caller's text, so each method must leave that
 * position just past what it consumed. There is no error value on this path: whatever breaks the
 * grammar ends in malformedCall, which throws and drops the partly built arguments. Strings, keys
 * and the name go through the same UTF-8 repair before they are stored.
 */
#include "llm/gemma_call_reader.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <span>

#include "assistant/assistant_error.h"
#include "llm/strict_json_scanner.h"
#include "models/gguf_probe.h"

namespace moravel::llm {

using assistant::AssistantError;
using assistant::JSONValue;

namespace {

constexpr std::size_t maximumNameBytes = 80;
constexpr int maximumCallDepth = 32;

bool isForbiddenCharacter(std::uint32_t c) {
    switch (c) {
        case '<':
        case '>':
        case '{':
        case '}':
        case '[':
        case ']':
        case '"':
        case '|':
        case ':':
        case ',':
            return true;
        default:
            return false;
    }
}

// The tabs, line breaks and U+0085 are listed by hand because Unicode files them under control
// characters, which the three separator categories do not cover. No-break space U+00A0 counts,
// through the space separator category.
bool isGemmaWhiteSpace(UChar32 c) {
    if (c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

std::string decoded(std::string_view bytes) {
    return models::utf8Repaired({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

[[noreturn]] void malformedCall() {
    throw AssistantError::malformedToolCall();
}

class GemmaCallReader {
public:
    explicit GemmaCallReader(std::string_view bytes, std::size_t position)
        : bytes_(bytes), position_(position) {}

    // Picks the form from the first byte alone and consumes exactly one value. Depth starts at 0
    // for the arguments object and grows by one per container, so a value at depth 32 is read and
    // one at depth 33 is rejected, which bounds the recursion.
    JSONValue value(int depth) {
        if (depth > maximumCallDepth || atEnd()) malformedCall();
        switch (bytes_[position_]) {
            case '<':
                return quotedString();
            case '[':
                return array(depth);
            case '{':
                return object(depth);
            case 't':
                literal("true");
                return JSONValue(true);
            case 'f':
                literal("false");
                return JSONValue(false);
            case 'n':
                literal("null");
                return JSONValue();
            default: {
                // Any other first byte must begin a number. The scanner reports where it ended,
                // and whatever follows is left for the caller to check.
                const auto number = scanJSONNumber(bytes_, position_);
                if (!number) malformedCall();
                position_ = number->end;
                return JSONValue(number->value);
            }
        }
    }

    bool atEnd() const { return position_ >= bytes_.size(); }

private:
    void literal(std::string_view word) {
        // Near the end of the text substr returns a shorter piece, so a cut-off word such as "tru"
        // compares unequal instead of reading past the end.
        if (bytes_.substr(position_, word.size()) != word) malformedCall();
        position_ += word.size();
    }

    void expect(char c) {
        if (atEnd() || bytes_[position_] != c) malformedCall();
        ++position_;
    }

    JSONValue quotedString() {
        if (bytes_.substr(position_, gemmaQuote.size()) != gemmaQuote) malformedCall();
        const std::size_t start = position_ + gemmaQuote.size();
        // The first closing quote ends the string, since nothing can escape it. Braces, commas and
        // line breaks in between are plain content.
        const std::size_t close = bytes_.find(gemmaQuote, start);
        if (close == std::string_view::npos) malformedCall();
        position_ = close + gemmaQuote.size();
        return JSONValue(decoded(bytes_.substr(start, close - start)));
    }

    JSONValue array(int depth) {
        ++position_;
        JSONValue::Array elements;
        // Only a bracket directly after the opening one gives an empty array. After a comma a
        // value is required, so "[1,]" fails inside value().
        if (!atEnd() && bytes_[position_] == ']') {
            ++position_;
            return JSONValue(std::move(elements));
        }
        while (true) {
            elements.push_back(value(depth + 1));
            if (atEnd()) malformedCall();
            const char c = bytes_[position_++];
            if (c == ']') return JSONValue(std::move(elements));
            if (c != ',') malformedCall();
        }
    }

    JSONValue object(int depth) {
        ++position_;
        JSONValue::Object members;
        if (!atEnd() && bytes_[position_] == '}') {
            ++position_;
            return JSONValue(std::move(members));
        }
        while (true) {
            // A valid key holds no colon, so stopping at the first byte a key cannot hold
            // gives the same verdict as reading up to the next colon, without scanning on.
            const std::size_t start = position_;
            while (!atEnd() && bytes_[position_] != ':' && isValidGemmaKey(bytes_.substr(position_, 1)))
                ++position_;
            const std::string_view key = bytes_.substr(start, position_ - start);
            if (key.empty()) malformedCall();
            expect(':');
            // Duplicates are judged on the repaired key, so two byte sequences that repair to the
            // same text collide. The slot stays valid during the recursive read because nested
            // containers build their own members.
            auto [slot, inserted] = members.try_emplace(decoded(key));
            if (!inserted) malformedCall();
            slot->second = value(depth + 1);
            if (atEnd()) malformedCall();
            const char c = bytes_[position_++];
            if (c == '}') return JSONValue(std::move(members));
            if (c != ',') malformedCall();
        }
    }

    std::string_view bytes_;
    std::size_t position_;
};

}  // namespace

bool isGemmaBareName(std::string_view name) {
    if (name.empty() || name.size() > maximumNameBytes) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // The cast cannot overflow, as the size was limited to 80 above.
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;  // an ill-formed byte is no white space and no reserved character
        if (isGemmaWhiteSpace(c) || isForbiddenCharacter(static_cast<std::uint32_t>(c))) return false;
    }
    return true;
}

bool isValidGemmaKey(std::string_view keyBytes) {
    if (keyBytes.empty()) return false;
    for (const char raw : keyBytes) {
        const auto byte = static_cast<unsigned char>(raw);
        if (byte < 33 || byte == 127 || isForbiddenCharacter(byte)) return false;
    }
    return true;
}

assistant::ToolCall parseGemmaToolCall(std::string_view text) {
    constexpr std::string_view prefix = "call:";
    if (!text.starts_with(prefix)) malformedCall();
    const std::size_t brace = text.find('{', prefix.size());
    const std::string_view nameBytes = text.substr(
        prefix.size(), brace == std::string_view::npos ? std::string_view::npos : brace - prefix.size());
    // Repair comes before the name check, so the 80-byte limit applies to the text that is stored.
    // In "call:add{a:1}" the brace is at 8 and the name is the 3 bytes from 5.
    std::string name = decoded(nameBytes);
    if (!isGemmaBareName(name) || brace == std::string_view::npos) malformedCall();
    GemmaCallReader reader(text, brace);
    JSONValue arguments = reader.value(0);
    // The object must use up the text: a single byte after its closing brace rejects the call.
    if (!arguments.isObject() || !reader.atEnd()) malformedCall();
    return assistant::ToolCall{platform::UUID::random(), std::move(name), std::move(arguments)};
}

}  // namespace moravel::llm
