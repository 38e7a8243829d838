/*
 * Checks single tool-call arguments and turns them into C++ values, refusing bad input with a
 * message that names the argument. The typed readers look a key up with find, test its JSON type
 * and then its value; both text readers end in validateTextArgument. That function looks at the
 * text twice: as Unicode scalars for the character rules, and as grapheme clusters, through ICU,
 * for length and edges. Refusals leave through fail.
 */
#include "assistant/tool_argument_readers.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "assistant/assistant_error.h"

namespace moravel::assistant {

namespace {

// The callers rely on this never returning: they dereference a pointer right after the null check
// that calls it, and readIntegerArgument ends with it instead of a return.
[[noreturn]] void fail(std::string message) {
    throw AssistantError::invalidArguments(std::move(message));
}

std::string quoted(std::string_view key) {
    return "'" + std::string(key) + "'";
}

// The scalars of UTF-8 text; an ill-formed sequence becomes -1.
std::vector<UChar32> scalarsOf(std::string_view text) {
    // One scalar takes at least one byte, so the byte count is enough room.
    std::vector<UChar32> scalars;
    scalars.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i forward even over an ill-formed sequence, so the loop ends, and it
        // reports such a sequence as a negative c.
        U8_NEXT(bytes, i, length, c);
        scalars.push_back(c);
    }
    return scalars;
}

// Grapheme boundaries as indices into the text's UTF-16 form.
class Graphemes {
public:
    explicit Graphemes(std::string_view text)
        : text_(icu::UnicodeString::fromUTF8(
              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))) {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale keeps character boundaries independent of the user's language settings.
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // Missing break rules are a fault of the installation, not of the argument, hence a
        // different exception type from fail.
        if (U_FAILURE(status) || !iterator_)
            throw std::runtime_error("Graphemes: ICU has no character break rules");
        // The iterator keeps referring to text_ rather than owning a copy. text_ must stay
        // unchanged and in place for as long as the iterator is used.
        iterator_->setText(text_);
    }

    // The number of characters, counting no further than `limit`.
    std::int64_t countUpTo(std::int64_t limit) {
        // Each boundary after the first closes one character. For a maximum of 40 the caller
        // passes 41: a result of 41 means too long, and the rest of the text is not walked.
        std::int64_t count = 0;
        iterator_->first();
        while (iterator_->next() != icu::BreakIterator::DONE) {
            if (++count >= limit) break;
        }
        return count;
    }

    // The first scalar of the last character.
    UChar32 lastCharacterStart() {
        // Takes the start of the cluster, not its last scalar: in a text ending with a space plus
        // a combining accent, the result is the space. An empty text gives U_SENTINEL, which is
        // negative.
        const int32_t end = iterator_->last();
        const int32_t start = iterator_->previous();
        return start == icu::BreakIterator::DONE || start == end ? U_SENTINEL : text_.char32At(start);
    }

    // The UTF-8 text of the first `count` characters.
    std::string prefix(std::int64_t count) {
        // end holds the last boundary reached, so a text with fewer characters comes back whole
        // and a cluster is never split.
        int32_t end = iterator_->first();
        for (std::int64_t i = 0; i < count; ++i) {
            const int32_t next = iterator_->next();
            if (next == icu::BreakIterator::DONE) break;
            end = next;
        }
        std::string out;
        text_.tempSubString(0, end).toUTF8String(out);
        return out;
    }

private:
    icu::UnicodeString text_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

// The scalars that count as blank. The -1 of an ill-formed sequence is not among them, so such
// text passes the blank test and is refused later for its invalid characters.
bool isTrimmed(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

// Unicode classes these as format characters, which the category switch in validateTextArgument
// lets through, so they need this list of their own.
bool isDirectionalMark(UChar32 c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string keyPrefix(std::string_view key) {
    constexpr std::int64_t shown = 40;
    Graphemes graphemes(key);
    return graphemes.prefix(shown);
}

// Null means the key is absent; a key holding JSON null gives a valid pointer. The pointer refers
// into arguments.
const JSONValue* find(const JSONValue::Object& arguments, std::string_view key) {
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &it->second;
}

}  // namespace

void rejectUnexpectedProperties(const ToolArgumentNames& allowed, const JSONValue::Object& arguments) {
    if (arguments.empty()) return;
    std::set<std::string, std::less<>> canonicalAllowed;
    for (const auto& name : allowed) canonicalAllowed.insert(canonicalForm(name));
    // The object's keys are already in code point order, so the key reported does not
    // depend on the order the model wrote them in.
    for (const auto& [key, value] : arguments) {
        // The exact match comes first and spares the usual key a canonicalForm call. The second
        // test accepts, for example, "é" written as e plus U+0301 where the allowed name has
        // U+00E9.
        if (allowed.contains(key) || canonicalAllowed.contains(canonicalForm(key))) continue;
        fail("unexpected property '" + keyPrefix(key) + "'");
    }
}

std::int64_t readIntegerArgument(std::string_view key, std::int64_t minimum, std::int64_t maximum,
                                 const JSONValue::Object& arguments) {
    const JSONValue* value = find(arguments, key);
    const double* number = value ? value->numberValue() : nullptr;
    if (number == nullptr) fail(quoted(key) + " must be an integer");
    const double x = *number;
    // Doubles at or beyond ±2^63 lie outside every int64 range, so the cast below is exact.
    constexpr double limit = 9223372036854775808.0;
    // The upper bound is strict because 2^63 does not fit in int64, while -2^63 does. 4.5 fails
    // since it rounds to 5, and NaN fails isfinite.
    if (std::isfinite(x) && x == std::round(x) && x >= -limit && x < limit) {
        const auto integer = static_cast<std::int64_t>(x);
        if (integer >= minimum && integer <= maximum) return integer;
    }
    fail(quoted(key) + " must be an integer from " + std::to_string(minimum) + " to " +
         std::to_string(maximum));
}

std::optional<std::string> readOptionalTextArgument(std::string_view key, std::int64_t maxLength,
                                                    bool allowsLineBreaks,
                                                    const JSONValue::Object& arguments) {
    const JSONValue* value = find(arguments, key);
    if (value == nullptr || value->isNull()) return std::nullopt;
    const std::string* text = value->stringValue();
    if (text == nullptr) fail(quoted(key) + " must be a string");
    return validateTextArgument(*text, key, maxLength, allowsLineBreaks);
}

std::string readRequiredTextArgument(std::string_view key, std::int64_t maxLength, bool allowsLineBreaks,
                                     const JSONValue::Object& arguments) {
    // Tests absence separately so that it gets its own message; an empty result from the optional
    // reader below can then only mean null.
    if (find(arguments, key) == nullptr) fail(quoted(key) + " is required");
    auto text = readOptionalTextArgument(key, maxLength, allowsLineBreaks, arguments);
    if (!text) fail(quoted(key) + " must not be null");
    return std::move(*text);
}

std::optional<bool> readOptionalBoolArgument(std::string_view key, const JSONValue::Object& arguments) {
    const JSONValue* value = find(arguments, key);
    if (value == nullptr || value->isNull()) return std::nullopt;
    const bool* flag = value->boolValue();
    if (flag == nullptr) fail(quoted(key) + " must be a boolean");
    return *flag;
}

// The order of the checks decides which message a text with several faults gets: blank, length,
// edges, then content. The blank check also guarantees that scalars is not empty when front() is
// called.
std::string validateTextArgument(std::string_view text, std::string_view key, std::int64_t maxLength,
                                 bool allowsLineBreaks) {
    const auto scalars = scalarsOf(text);

    bool blank = true;
    for (const UChar32 c : scalars) {
        if (!isTrimmed(c)) {
            blank = false;
            break;
        }
    }
    if (blank) fail(quoted(key) + " must not be empty");

    // Bytes first: the cheap bound also caps the work of counting characters.
    const auto bytes = static_cast<std::int64_t>(text.size());
    // With maxLength 10, 40 bytes pass and 41 are too long. Comparing with bytes / 4 first keeps 4
    // * maxLength from overflowing for a huge maximum.
    const bool tooLong = maxLength < 0 || (maxLength <= bytes / 4 && bytes > 4 * maxLength);
    Graphemes graphemes(text);
    // A text never has more characters than bytes, so counting is needed only when bytes exceed
    // maxLength; that same test keeps maxLength + 1 from overflowing.
    if (tooLong || (maxLength < bytes && graphemes.countUpTo(maxLength + 1) > maxLength))
        fail(quoted(key) + " exceeds " + std::to_string(maxLength) + " characters");

    if (!allowsLineBreaks) {
        const UChar32 first = scalars.front();
        const UChar32 last = graphemes.lastCharacterStart();
        if ((first >= 0 && u_isUWhiteSpace(first)) || (last >= 0 && u_isUWhiteSpace(last)))
            fail(quoted(key) + " must not start or end with whitespace");
    }

    for (const UChar32 c : scalars) {
        if (c < 0) fail(quoted(key) + " contains invalid characters");
        switch (u_charType(c)) {
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                if (!allowsLineBreaks) fail(quoted(key) + " must be a single line");
                continue;
            case U_CONTROL_CHAR:
                // Only tab, line feed and carriage return pass, and only in multi-line mode;
                // U+0085 is refused in both. A line feed in single-line mode is reported here as a
                // control character.
                if (!(allowsLineBreaks && (c == 0x09 || c == 0x0A || c == 0x0D)))
                    fail(quoted(key) + " contains control characters");
                continue;
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            // What counts as unassigned depends on the Unicode data of the ICU library in use, so
            // characters newer than that data are refused.
            case U_UNASSIGNED:
                fail(quoted(key) + " contains invalid characters");
            default:
                break;
        }
        if (isDirectionalMark(c)) fail(quoted(key) + " contains directional formatting characters");
    }
    return std::string(text);
}

}  // namespace moravel::assistant
