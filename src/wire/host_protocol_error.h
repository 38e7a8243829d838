#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "wire/uuid.h"

namespace moravel::wire {

// The protocol layer's errors. They carry no user text: the connection chooses the words of
// any reply.
class HostProtocolError : public std::exception {
public:
    enum class Case { unknownType, chunkTooLarge, fileOverflow, fileIncomplete, fileDigestMismatch };

    static HostProtocolError unknownType(std::string type, std::optional<UUID> requestId);
    static HostProtocolError chunkTooLarge(std::int64_t count);
    static HostProtocolError fileOverflow(std::int64_t expected);
    static HostProtocolError fileIncomplete(std::int64_t expected, std::int64_t received);
    static HostProtocolError fileDigestMismatch();

    Case errorCase() const { return case_; }
    // unknownType: the "type" string read and the request id found beside it.
    const std::string& type() const { return type_; }
    const std::optional<UUID>& requestId() const { return requestId_; }
    // chunkTooLarge: the chunk's byte count.
    std::int64_t count() const { return count_; }
    // fileOverflow, fileIncomplete: the announced size; fileIncomplete: the bytes received.
    std::int64_t expected() const { return expected_; }
    std::int64_t received() const { return received_; }

    // A diagnostic for logs and tests, never shown to the user.
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const HostProtocolError& a, const HostProtocolError& b) {
        return a.case_ == b.case_ && a.type_ == b.type_ && a.requestId_ == b.requestId_ &&
               a.count_ == b.count_ && a.expected_ == b.expected_ && a.received_ == b.received_;
    }

private:
    explicit HostProtocolError(Case c) : case_(c) {}
    void describe();

    Case case_;
    std::string type_;
    std::optional<UUID> requestId_;
    std::int64_t count_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t received_ = 0;
    std::string what_;
};

}  // namespace moravel::wire
