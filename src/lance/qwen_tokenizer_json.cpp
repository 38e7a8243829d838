/*
 * Parses JSON by recursive descent over a byte view, with one offset as the only moving state.
 * Each parse step starts at the offset and leaves it just past what it read, so steps can be
 * chained; a failure throws. parseValue builds its tree from the same container steps that a
 * caller can drive by hand: openContainer, then an item, then nextItem until it answers false.
 * parseJSONDocument reads one value and refuses anything but whitespace after it.
 */
#include "lance/qwen_tokenizer_json.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>

#include "lance/lance_error.h"
#include "lance/qwen_tokenizer.h"

namespace moravel::lance {

namespace {

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtod_l is given this locale so that '.' is the decimal point whatever locale the process has
// set. It is made once, on first use, and kept for the life of the process.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

// A linear scan, so the first of duplicate keys wins. The pointer leads into this object's own
// vector and dies when that changes.
const JSON* JSON::member(std::string_view key) const {
    if (type != Type::object) return nullptr;
    for (const JSONMember& m : object)
        if (m.key == key) return &m.value;
    return nullptr;
}

void JSONReader::fail(const char* reason, std::size_t offset) const {
    throw LanceError::badWeights(std::string("tokenizer.json is not valid JSON (") + reason + " at " +
                                 std::to_string(offset) + ")");
}

void JSONReader::skipWhitespace() {
    while (offset_ < bytes_.size() && isWhitespace(bytes_[offset_])) ++offset_;
}

// An empty container is read whole here, so after false the caller must not call nextItem. For "[
// ]" the offset moves three bytes; for "[1]" it moves one and the answer is true.
bool JSONReader::openContainer(int depth) {
    // depth counts the containers already open, so 0 to 127 pass and the 129th level is refused.
    if (depth >= maxDepth) fail("nesting too deep", offset_);
    const char close = bytes_[offset_] == '[' ? ']' : '}';
    ++offset_;
    skipWhitespace();
    if (!atEnd() && bytes_[offset_] == close) {
        ++offset_;
        return false;
    }
    return true;
}

// The view points into the input or into scratch, so it must be used or copied before scratch is
// filled again.
std::string_view JSONReader::parseKey(std::string& scratch) {
    skipWhitespace();
    const std::string_view key = parseStringView(scratch);
    skipWhitespace();
    if (atEnd() || bytes_[offset_] != ':') fail("expected :", offset_);
    ++offset_;
    return key;
}

// A comma is taken without a look at what follows. In "[1,]" it is the next parseValue that
// refuses the ']', as a bad value.
bool JSONReader::nextItem(char close) {
    skipWhitespace();
    if (!atEnd() && bytes_[offset_] == ',') {
        ++offset_;
        return true;
    }
    if (atEnd() || bytes_[offset_] != close) fail(close == ']' ? "expected ]" : "expected }", offset_);
    ++offset_;
    return false;
}

JSON JSONReader::parseValue(int depth) {
    skipWhitespace();
    if (atEnd()) fail("unexpected end", offset_);
    JSON value;
    const char c = bytes_[offset_];
    if (c == '"') {
        value.type = JSON::Type::string;
        appendString(value.string);
    } else if (c == '[') {
        value.type = JSON::Type::array;
        if (openContainer(depth)) {
            do value.array.push_back(parseValue(depth + 1));
            while (nextItem(']'));
        }
    } else if (c == '{') {
        value.type = JSON::Type::object;
        if (openContainer(depth)) {
            std::string scratch;
            do {
                JSONMember member;
                // The assignment copies the view, so one scratch buffer can serve all keys of the
                // object.
                member.key = parseKey(scratch);
                member.value = parseValue(depth + 1);
                value.object.push_back(std::move(member));
            } while (nextItem('}'));
        }
    } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // substr stops at the end of the input, so a cut-off "tru" compares unequal instead of
        // reading past it.
        if (bytes_.substr(offset_, literal.size()) != literal) fail("bad literal", offset_);
        offset_ += literal.size();
        if (c == 'n') {
            value.type = JSON::Type::null;
        } else {
            value.type = JSON::Type::boolean;
            value.boolean = c == 't';
        }
    } else {
        value.type = JSON::Type::number;
        value.number = parseNumber();
    }
    return value;
}

std::string JSONReader::parseString() {
    std::string out;
    appendString(out);
    return out;
}

std::string_view JSONReader::parseStringView(std::string& scratch) {
    if (atEnd() || bytes_[offset_] != '"') fail("expected string", offset_);
    const std::size_t start = offset_ + 1;
    std::size_t end = start;
    while (end < bytes_.size() && bytes_[end] != '"' && bytes_[end] != '\\') ++end;
    if (end < bytes_.size() && bytes_[end] == '"') {
        // Moved only once the closing quote is found. With an escape or no closing quote the
        // offset still stands on the opening quote, where appendString starts over.
        offset_ = end + 1;
        return bytes_.substr(start, end - start);
    }
    scratch.clear();
    appendString(scratch);
    return scratch;
}

void JSONReader::appendString(std::string& out) {
    if (atEnd() || bytes_[offset_] != '"') fail("expected string", offset_);
    ++offset_;
    // Four hex digits at the offset; "bad \u escape" unless they are there.
    const auto readHex4 = [&](std::size_t at) {
        if (at + 4 > bytes_.size()) fail("bad \\u escape", at);
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int d = hexDigit(bytes_[at + i]);
            if (d < 0) fail("bad \\u escape", at);
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return v;
    };
    for (;;) {
        if (atEnd()) fail("unterminated string", bytes_.size());
        const char c = bytes_[offset_];
        if (c == '"') {
            ++offset_;
            return;
        }
        if (c != '\\') {
            // Plain bytes, copied a run at a time.
            std::size_t end = offset_ + 1;
            while (end < bytes_.size() && bytes_[end] != '"' && bytes_[end] != '\\') ++end;
            out.append(bytes_.substr(offset_, end - offset_));
            offset_ = end;
            continue;
        }
        if (offset_ + 1 >= bytes_.size()) fail("unterminated string", bytes_.size());
        const char e = bytes_[offset_ + 1];
        offset_ += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t v = readHex4(offset_);
                offset_ += 4;
                if (v >= 0xDC00 && v <= 0xDFFF) fail("lone surrogate", offset_);
                if (v >= 0xD800 && v <= 0xDBFF) {
                    if (offset_ + 1 >= bytes_.size() || bytes_[offset_] != '\\' || bytes_[offset_ + 1] != 'u')
                        fail("lone surrogate", offset_);
                    const std::uint32_t low = readHex4(offset_ + 2);
                    offset_ += 6;
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate", offset_);
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(out, v);
                break;
            }
            default:
                fail("bad escape", offset_);
        }
    }
}

double JSONReader::parseNumber() {
    const std::size_t start = offset_;
    bool negative = false;
    if (!atEnd() && bytes_[offset_] == '-') {
        negative = true;
        ++offset_;
        if (atEnd()) fail("bad value", start + 1);
    }
    const std::size_t digitsStart = offset_;
    bool allDigits = true;
    // Takes the longest run of characters a number may hold, in any order; whether they form a
    // number is settled below.
    while (!atEnd()) {
        const char c = bytes_[offset_];
        if (c >= '0' && c <= '9') {
        } else if (c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E') {
            allDigits = false;
        } else {
            break;
        }
        ++offset_;
    }
    if (offset_ == digitsStart) fail("bad value", offset_);
    if (allDigits) {
        // Plain digit runs are built as integers while they stay exact; longer ones go to strtod.
        constexpr std::int64_t limit = (std::int64_t{1} << 50) - 1;
        std::int64_t v = 0;
        bool refused = false;
        for (std::size_t i = digitsStart; i < offset_; ++i) {
            // Tested before each digit, so v * 10 + 9 stays below 2^54 and cannot overflow. A
            // value that passes the limit on its last digit is still kept, and the cast to double
            // rounds it once.
            if (v > limit) {
                refused = true;
                break;
            }
            v = v * 10 + (bytes_[i] - '0');
        }
        if (!refused) return static_cast<double>(negative ? -v : v);
    }
    // strtod needs a terminating zero, which a view does not promise. The copy starts at the sign,
    // so the result needs no negation.
    const std::string text(bytes_.substr(start, offset_ - start));
    char* end = nullptr;
    const double v = strtod_l(text.c_str(), &end, cLocale());
    // strtod stops where the number ends, so "1-2" is refused here with its tail unread.
    if (end != text.c_str() + text.size()) fail("bad number", offset_);
    return v;
}

JSON parseJSONDocument(std::string_view bytes) {
    JSONReader reader(bytes);
    JSON value = reader.parseValue();
    reader.skipWhitespace();
    if (!reader.atEnd()) reader.fail("trailing data", reader.offset());
    return value;
}

}  // namespace moravel::lance
