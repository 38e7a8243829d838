#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "link/host_message.h"

namespace moravel::cli {

// A result file received from the host: the "file" message's fields and where its bytes went.
struct HostResultFile {
    std::string name;
    std::string mime;
    std::int64_t bytes = 0;
    std::string sha256;
    std::filesystem::path url;
    friend bool operator==(const HostResultFile&, const HostResultFile&) = default;
};

// What a phone's request yields, one event per host message (no equality, as on the phone).
struct HostEvent {
    struct Delta {
        std::string text;
    };
    struct Counted {
        std::int64_t tokens = 0;
    };
    using Payload = std::variant<Delta, link::HostTextDone, Counted, link::HostJobProgress, HostResultFile,
                                 link::HostJobDone>;
    enum class Case { delta, done, counted, progress, file, jobDone };

    Payload payload;
    Case eventCase() const { return static_cast<Case>(payload.index()); }
};

// Where the phone sends a chat request: its own engine (with the reason) or a Mac.
class TextRoute {
public:
    enum class PhoneReason { off, notPaired, noAnswer, modelNotReady, modelMismatch, failedOver };

    static TextRoute phone(PhoneReason reason) { return TextRoute(reason); }
    static TextRoute mac() { return TextRoute(); }

    bool isMac() const { return !reason_; }
    // The reason of a phone route; nothing for the Mac.
    std::optional<PhoneReason> phoneReason() const { return reason_; }

    friend bool operator==(const TextRoute&, const TextRoute&) = default;

private:
    TextRoute() = default;
    explicit TextRoute(PhoneReason reason) : reason_(reason) {}
    std::optional<PhoneReason> reason_;
};

}  // namespace moravel::cli
