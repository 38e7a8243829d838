#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "wire/uuid.h"

namespace moravel::wire {

enum class HostErrorCode {
    unsupported,
    busy,
    modelMissing,
    badRequest,
    internal,
    contextOverflow,
    reasoningBudget,
};

// The wire text of a code ("model_missing", …) and back; the reverse is exact, letter case
// included, and gives nothing for any other text.
std::string_view rawValue(HostErrorCode code);
std::optional<HostErrorCode> parseHostErrorCode(std::string_view raw);

// A text the phone sent, as a reply or the log repeats it: cut on a character boundary to at
// most `echoedTextLimit` bytes followed by "…", so that what the phone sends cannot make the
// answer large.
inline constexpr std::size_t echoedTextLimit = 64;
std::string echoedText(std::string_view text);

// An error answer to the phone ("error" message), also thrown by host services: the service
// that answers a request sends a thrown HostError as that request's "error" message.
class HostError : public std::exception {
public:
    HostError() = default;
    HostError(HostErrorCode code, std::string message, std::optional<UUID> requestId = std::nullopt)
        : requestId(requestId), code(code), message(std::move(message)) {}

    std::optional<UUID> requestId;  // absent when no request can be named
    HostErrorCode code = HostErrorCode::internal;
    std::string message;  // shown to the user

    // The same error addressed to `id`.
    HostError forRequest(const UUID& id) const {
        HostError copy = *this;
        copy.requestId = id;
        return copy;
    }

    const char* what() const noexcept override { return message.c_str(); }

    friend bool operator==(const HostError& a, const HostError& b) {
        return a.requestId == b.requestId && a.code == b.code && a.message == b.message;
    }
};

}  // namespace moravel::wire
