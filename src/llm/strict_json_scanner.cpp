/*
 * Checks JSON text by recursive descent, without building a tree. Reading a value picks a reader
 * from its first character, and arrays and objects call back into it with a depth one higher. The
 * readers share one read position that moves forward past what they accept, and the first false
 * travels straight up and ends the scan. Numbers go through a free function that takes its own
 * position, so other code can use the same number rules without a scanner.
 */
#include "llm/strict_json_scanner.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "assistant/json_value.h"
#include "models/gguf_probe.h"

namespace moravel::llm {

namespace {

// Bounds the recursion, and with it the stack, on input such as a long run of '['. The outermost
// container has depth 1, so 32 nested brackets pass and the 33rd fails.
constexpr int maximumDepth = 32;

// A plain comparison does not depend on the locale and accepts negative chars, which std::isdigit
// does not.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtod in the C locale, whatever locale the process runs in.
double parseDouble(const std::string& text) {
    // Built once on the first call and kept for the life of the process. Plain strtod follows the
    // process locale: where the decimal mark is a comma, it would read "1.5" as 1.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// Expects a scalar that is no surrogate and at most 0x10FFFF, which the string reader ensures.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// An object serves one scan, since the position is not reset. After true, a reader has moved past
// its text; after false, the position has no meaning.
class StrictJSONScanner {
public:
    explicit StrictJSONScanner(std::string_view bytes) : bytes_(bytes) {}

    bool scan() {
        if (!value(0)) return false;
        skipWhiteSpace();
        // Anything left after the value fails, so "1 2" is rejected although each number is valid.
        return position_ == bytes_.size();
    }

private:
    bool atEnd() const { return position_ >= bytes_.size(); }
    // Unchecked access: test atEnd() first.
    char current() const { return bytes_[position_]; }

    void skipWhiteSpace() {
        while (!atEnd()) {
            const char c = current();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++position_;
        }
    }

    // `depth` counts the containers around this value. Only '[' and '{' raise it, so scalars are
    // allowed inside the deepest container.
    bool value(int depth) {
        skipWhiteSpace();
        if (atEnd()) return false;
        switch (current()) {
            case '"':
                ++position_;
                return string(nullptr);
            case '[':
                ++position_;
                return array(depth + 1);
            case '{':
                ++position_;
                return object(depth + 1);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                if (current() == '-' || isDigit(current())) {
                    // What follows the number is left to the caller: "01" reads as 0, and the
                    // leftover 1 then fails there.
                    const auto number = scanJSONNumber(bytes_, position_);
                    if (!number) return false;
                    position_ = number->end;
                    return true;
                }
                return false;
        }
    }

    bool literal(std::string_view word) {
        // substr shortens at the end of the input, so a cut-off word such as "tru" compares
        // unequal instead of reading past the end.
        if (bytes_.substr(position_, word.size()) != word) return false;
        position_ += word.size();
        return true;
    }

    // Four hex digits at the position, or -1.
    int hexQuad() {
        // The position never exceeds the size, so this unsigned subtraction cannot wrap.
        if (bytes_.size() - position_ < 4) return -1;
        int result = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(bytes_[position_ + i]);
            if (digit < 0) return -1;
            // "00e9" builds up as 0, 0, 14, then 14 * 16 + 9 = 233.
            result = result * 16 + digit;
        }
        position_ += 4;
        return result;
    }

    // After the opening quote. When `decoded` is given, the string's text is written into it.
    bool string(std::string* decoded) {
        while (true) {
            if (atEnd()) return false;
            const auto c = static_cast<unsigned char>(current());
            // Control characters must come escaped. The unsigned type matters here: as a signed
            // char, a byte from 0x80 up would be negative and be refused too.
            if (c < 0x20) return false;
            ++position_;
            if (c == '"') return true;
            if (c != '\\') {
                if (decoded) decoded->push_back(static_cast<char>(c));
                continue;
            }
            if (atEnd()) return false;
            const char escape = current();
            ++position_;
            char plain = 0;
            switch (escape) {
                case '"':
                    plain = '"';
                    break;
                case '/':
                    plain = '/';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    const int first = hexQuad();
                    if (first < 0) return false;
                    std::uint32_t scalar = static_cast<std::uint32_t>(first);
                    // A low surrogate is valid only as the second half of a pair, which the next
                    // branch reads.
                    if (first >= 0xDC00 && first <= 0xDFFF) return false;
                    if (first >= 0xD800 && first <= 0xDBFF) {
                        if (bytes_.substr(position_, 2) != "\\u") return false;
                        position_ += 2;
                        const int second = hexQuad();
                        // The lower bound also catches the -1 of a failed hexQuad().
                        if (second < 0xDC00 || second > 0xDFFF) return false;
                        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        scalar = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
                                 (static_cast<std::uint32_t>(second) - 0xDC00);
                    }
                    if (decoded) appendUTF8(*decoded, scalar);
                    // Continues the outer loop, skipping the push of `plain`, which is unset for
                    // this escape.
                    continue;
                }
                default:
                    return false;
            }
            if (decoded) decoded->push_back(plain);
        }
    }

    bool array(int depth) {
        if (depth > maximumDepth) return false;
        skipWhiteSpace();
        // The empty array is settled here because the loop demands a value on each pass. That is
        // also why "[1,]" fails: after the comma, value() meets ']'.
        if (!atEnd() && current() == ']') {
            ++position_;
            return true;
        }
        while (true) {
            if (!value(depth)) return false;
            skipWhiteSpace();
            if (atEnd()) return false;
            const char c = current();
            ++position_;
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    bool object(int depth) {
        if (depth > maximumDepth) return false;
        skipWhiteSpace();
        if (!atEnd() && current() == '}') {
            ++position_;
            return true;
        }
        // One set per object, so a nested object may use a key of its parent again.
        std::set<std::string, std::less<>> seen;
        while (true) {
            skipWhiteSpace();
            if (atEnd() || current() != '"') return false;
            ++position_;
            keyBuffer_.clear();
            if (!string(&keyBuffer_)) return false;
            const auto* raw = reinterpret_cast<const std::uint8_t*>(keyBuffer_.data());
            const std::string text = models::utf8Repaired({raw, keyBuffer_.size()});
            if (!seen.insert(assistant::canonicalForm(text)).second) return false;
            skipWhiteSpace();
            if (atEnd() || current() != ':') return false;
            ++position_;
            if (!value(depth)) return false;
            skipWhiteSpace();
            if (atEnd()) return false;
            const char c = current();
            ++position_;
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
    std::string keyBuffer_;  // reused for every key
};

}  // namespace

// Walks the grammar first and converts last, because strtod alone would also take forms such as
// "inf" or hexadecimal. A position at or past the end gives nothing.
std::optional<ScannedNumber> scanJSONNumber(std::string_view bytes, std::size_t position) {
    const std::size_t start = position;
    const std::size_t size = bytes.size();
    auto digitsFrom = [&](std::size_t at) {
        while (at < size && isDigit(bytes[at])) ++at;
        return at;
    };
    if (position < size && bytes[position] == '-') ++position;
    if (position >= size || !isDigit(bytes[position])) return std::nullopt;
    // A leading zero ends the integer part, so "012" yields 0 and an end just after the zero.
    position = bytes[position] == '0' ? position + 1 : digitsFrom(position);
    if (position < size && bytes[position] == '.') {
        const std::size_t end = digitsFrom(position + 1);
        // digitsFrom() returns its own start when no digit is there, which rejects "1." here and
        // "1e+" below.
        if (end == position + 1) return std::nullopt;
        position = end;
    }
    if (position < size && (bytes[position] == 'e' || bytes[position] == 'E')) {
        ++position;
        if (position < size && (bytes[position] == '+' || bytes[position] == '-')) ++position;
        const std::size_t end = digitsFrom(position);
        if (end == position) return std::nullopt;
        position = end;
    }
    // The copy gives strtod a terminated string that holds just this number. "1e400" becomes
    // infinity and is refused below.
    const double value = parseDouble(std::string(bytes.substr(start, position - start)));
    if (!std::isfinite(value)) return std::nullopt;
    return ScannedNumber{position, value};
}

bool isSingleJSONValue(std::string_view bytes) {
    return StrictJSONScanner(bytes).scan();
}

}  // namespace moravel::llm
