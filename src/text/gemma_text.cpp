/*
 * Writes JSON values and tool calls in Gemma's prompt notation and breaks up control markers found
 * inside message text. A call enters through renderGemmaToolCall, which checks its name, has
 * sanitizeGemmaArguments build a checked and escaped copy of the arguments, and only then lets the
 * recursive writeValue append them. writeValue escapes nothing itself, so raw values given
 * straight to renderGemmaValue keep their strings verbatim. The constant token list is the one
 * thing kept between calls.
 */
#include "text/gemma_text.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "assistant/assistant_error.h"
#include "assistant/gemma_property_order.h"

namespace moravel::text {

using assistant::AssistantError;

namespace {

// Python-style shortest text: fixed notation for decimal exponents -4 to 15, otherwise
// exponential with a sign and at least two exponent digits.
std::string shortestNumberText(double value) {
    // Without a precision argument, to_chars yields the fewest digits that read back as the same
    // double. The rest of the function only lays those digits out again: 0.00015 arrives as
    // "1.5e-04" and is split into the digits "15" and the exponent -4. Callers must have dealt
    // with NaN and infinity, which have no 'e' to find.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the '+' of "e+16" has to be skipped
    // for the exponent to be read.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        // The first digit stands at place -exponent after the point, so one zero fewer goes before
        // it: exponent -4 with digits "15" gives three zeros and "0.00015".
        if (exponent < 0)
            return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        const auto integral = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integral)
            return sign + digits + std::string(integral - digits.size(), '0') + ".0";
        // The point goes after exponent + 1 digits: 12.5 has digits "125" and exponent 1, so two
        // digits precede it.
        return sign + digits.substr(0, integral) + "." + digits.substr(integral);
    }
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    // The sign is already written, so just the magnitude is padded to two digits: 1.5e-7 becomes
    // "1.5e-07" and 1e16 becomes "1e+16".
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // NaN and infinity must be gone by here, since casting them to an integer is undefined. The
    // 1e16 bound keeps the cast well inside the int64 range, so 3.0 is written as "3" while 1e16
    // itself takes the exponential form.
    if (value == std::trunc(value) && std::fabs(value) < 1e16) {
        return std::to_string(static_cast<std::int64_t>(value));  // -0.0 becomes 0
    }
    return shortestNumberText(value);
}

void writeValue(std::string& out, const JSONValue& value, bool quoteKeys) {
    switch (value.kind()) {
        case JSONValue::Kind::object: {
            const auto& members = *value.objectValue();
            out += '{';
            bool first = true;
            // Going through the sorted key list makes the text independent of the container's own
            // order. The find below is dereferenced unchecked, so gemmaPropertyOrder must return
            // keys of this very object.
            for (const auto& key : sortedGemmaKeys(members)) {
                if (!first) out += ',';
                first = false;
                if (quoteKeys) {
                    out += gemmaQuote;
                    out += key;
                    out += gemmaQuote;
                } else {
                    out += key;
                }
                out += ':';
                writeValue(out, members.find(key)->second, quoteKeys);
            }
            out += '}';
            break;
        }
        case JSONValue::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : *value.arrayValue()) {
                if (!first) out += ',';
                first = false;
                writeValue(out, element, quoteKeys);
            }
            out += ']';
            break;
        }
        case JSONValue::Kind::string:
            out += gemmaQuote;
            out += *value.stringValue();
            out += gemmaQuote;
            break;
        default:
            // Numbers, booleans and null arrive here. gemmaScalarText sends objects and arrays
            // back to writeValue, but the cases above have already taken those, so the two
            // functions can't call each other endlessly.
            out += gemmaScalarText(value);
    }
}

}  // namespace

const std::vector<std::string>& gemmaReservedTokens() {
    // Each entry must begin with '<', because escapeSpecialMarkers drops the first character and
    // writes "<" plus the zero width space in its place.
    static const std::vector<std::string> tokens{"<bos>", "<eos>", "<pad>", "<unk>", "<mask>"};
    return tokens;
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        out.append(text.substr(start, found - start));
        out.append(to);
        // The search resumes behind the match in the input, so inserted text is never searched
        // again and `to` may contain `from`. `from` must not be empty: it would match at the same
        // position forever.
        start = found + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string_view trimmingScalars(std::string_view text, bool (*isSpace)(std::int32_t scalar)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT reports an ill-formed sequence as a negative scalar, which ends the trim before
        // isSpace could see it.
        if (c < 0 || !isSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    // The backward scan stops at `start`, so text made up of white space alone gives an empty view
    // rather than a negative length. The result points into the caller's storage and must not
    // outlive it.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// In valid JSON, angle brackets can occur only inside strings, where a parser turns these escapes
// back into the same characters, so the decoded value is unchanged.
std::string escapingAngleBrackets(std::string_view json) {
    return replacingAll(replacingAll(json, "<", "\\u003c"), ">", "\\u003e");
}

std::string escapeSpecialMarkers(std::string_view text, PromptFormat format) {
    const std::string zws(zeroWidthSpace);
    // The formats share this first replacement. In gemma text "<|>" becomes "<", space, "|>" here,
    // and the next step then splits its "|>" as well, so overlapping markers are both broken.
    std::string out = replacingAll(text, "<|", "<" + zws + "|");
    if (format != PromptFormat::gemma) return out;
    out = replacingAll(out, "|>", "|" + zws + ">");
    for (const auto& token : gemmaReservedTokens()) {
        if (out.find(token) != std::string::npos) out = replacingAll(out, token, "<" + zws + token.substr(1));
    }
    return out;
}

std::vector<std::string> sortedGemmaKeys(const JSONValue::Object& object) {
    return assistant::gemmaPropertyOrder(object);
}

std::string gemmaScalarText(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::number:
            return numberText(*value.numberValue());
        case JSONValue::Kind::boolean:
            return *value.boolValue() ? "true" : "false";
        case JSONValue::Kind::null:
            return "null";
        case JSONValue::Kind::string:
            return *value.stringValue();
        default:
            // Containers come out with quoted keys, unlike the arguments of a call, whose keys are
            // written bare.
            return renderGemmaValue(value, true);
    }
}

std::string renderGemmaValue(const JSONValue& value, bool quoteKeys) {
    std::string out;
    writeValue(out, value, quoteKeys);
    return out;
}

JSONValue sanitizeGemmaArguments(const JSONValue& value, int depth) {
    // Checked before the kind, so a plain scalar at depth 33 is refused too. This bounds the
    // recursion here and in writeValue, which has no limit of its own.
    if (depth > maximumGemmaArgumentDepth) throw AssistantError::malformedToolCall();
    switch (value.kind()) {
        case JSONValue::Kind::object: {
            JSONValue::Object members;
            for (const auto& [key, member] : *value.objectValue()) {
                // Keys are refused rather than escaped, because a call writes them without quotes
                // and a changed key would name another argument.
                if (!isValidGemmaKey(key)) throw AssistantError::malformedToolCall();
                members.emplace(key, sanitizeGemmaArguments(member, depth + 1));
            }
            return JSONValue(std::move(members));
        }
        case JSONValue::Kind::array: {
            JSONValue::Array elements;
            elements.reserve(value.arrayValue()->size());
            for (const auto& element : *value.arrayValue())
                elements.push_back(sanitizeGemmaArguments(element, depth + 1));
            return JSONValue(std::move(elements));
        }
        case JSONValue::Kind::string:
            return JSONValue(escapeSpecialMarkers(*value.stringValue(), PromptFormat::gemma));
        case JSONValue::Kind::number:
            // numberText would write these as bare "nan" or "inf", so they are stopped before any
            // text is made.
            if (!std::isfinite(*value.numberValue())) throw AssistantError::malformedToolCall();
            return value;
        default:
            return value;
    }
}

// Every check runs before the first character is written, which is why a failure leaves no partial
// text. The name goes out bare and must therefore pass isGemmaBareName. A call named set with
// arguments {"n": 3.0, "a": true} becomes "<|tool_call>call:set{a:true,n:3}<tool_call|>".
std::string renderGemmaToolCall(const assistant::ToolCall& call,
                                const assistant::ToolDefinition* definition) {
    if (definition != nullptr && definition->name != call.name) throw AssistantError::malformedToolCall();
    if (!isGemmaBareName(call.name) || !call.arguments.isObject()) throw AssistantError::malformedToolCall();
    const JSONValue arguments = sanitizeGemmaArguments(call.arguments, 0);
    std::string out = "<|tool_call>call:" + call.name;
    writeValue(out, arguments, false);
    out += "<tool_call|>";
    return out;
}

}  // namespace moravel::text
