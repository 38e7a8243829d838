/*
 * Keeps one table as the source for both directions between an error code and its wire text, and
 * shortens text before it is repeated.
 */
#include "wire/host_error.h"

#include <array>
#include <utility>

namespace moravel::wire {

namespace {

constexpr std::array<std::pair<HostErrorCode, std::string_view>, 7> errorCodeTexts{{
    {HostErrorCode::unsupported, "unsupported"},
    {HostErrorCode::busy, "busy"},
    {HostErrorCode::modelMissing, "model_missing"},
    {HostErrorCode::badRequest, "bad_request"},
    {HostErrorCode::internal, "internal"},
    {HostErrorCode::contextOverflow, "context_overflow"},
    {HostErrorCode::reasoningBudget, "reasoning_budget"},
}};

}  // namespace

std::string_view rawValue(HostErrorCode code) {
    for (const auto& [c, text] : errorCodeTexts)
        if (c == code) return text;
    // A value outside the table goes out as an internal error.
    return "internal";
}

std::optional<HostErrorCode> parseHostErrorCode(std::string_view raw) {
    for (const auto& [c, text] : errorCodeTexts)
        if (text == raw) return c;
    return std::nullopt;
}

std::string echoedText(std::string_view text) {
    if (text.size() <= echoedTextLimit) return std::string(text);
    // If a two-byte character fills bytes 63 and 64, text[64] is a continuation byte, so `end`
    // steps back to 63 and the whole character is dropped.
    std::size_t end = echoedTextLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace moravel::wire
