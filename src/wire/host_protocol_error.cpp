/*
 * Builds the protocol layer's exceptions. A factory creates the object with its case, fills in the
 * fields that case uses and calls describe() last, which turns those fields into the stored text
 * that what() returns. Fields outside the case keep their defaults, so two errors compare equal
 * when case and details match.
 */
#include "wire/host_protocol_error.h"

namespace moravel::wire {

HostProtocolError HostProtocolError::unknownType(std::string type, std::optional<UUID> requestId) {
    HostProtocolError error(Case::unknownType);
    error.type_ = std::move(type);
    error.requestId_ = requestId;
    // Comes after the assignments because the message quotes type_; run earlier, it would show an
    // empty type.
    error.describe();
    return error;
}

HostProtocolError HostProtocolError::chunkTooLarge(std::int64_t count) {
    HostProtocolError error(Case::chunkTooLarge);
    error.count_ = count;
    error.describe();
    return error;
}

HostProtocolError HostProtocolError::fileOverflow(std::int64_t expected) {
    HostProtocolError error(Case::fileOverflow);
    error.expected_ = expected;
    error.describe();
    return error;
}

HostProtocolError HostProtocolError::fileIncomplete(std::int64_t expected, std::int64_t received) {
    HostProtocolError error(Case::fileIncomplete);
    error.expected_ = expected;
    error.received_ = received;
    error.describe();
    return error;
}

HostProtocolError HostProtocolError::fileDigestMismatch() {
    HostProtocolError error(Case::fileDigestMismatch);
    error.describe();
    return error;
}

void HostProtocolError::describe() {
    switch (case_) {
        case Case::unknownType:
            what_ = "unknown message type '" + type_ + "'";
            break;
        case Case::chunkTooLarge:
            what_ = "file chunk of " + std::to_string(count_) + " bytes is too large";
            break;
        case Case::fileOverflow:
            what_ = "file data beyond the announced " + std::to_string(expected_) + " bytes";
            break;
        case Case::fileIncomplete:
            // The received count comes first here, though the factory takes the expected size
            // first: fileIncomplete(10, 4) reads "file incomplete: 4 of 10 bytes".
            what_ = "file incomplete: " + std::to_string(received_) + " of " + std::to_string(expected_) +
                    " bytes";
            break;
        case Case::fileDigestMismatch:
            what_ = "file digest mismatch";
            break;
    }
}

}  // namespace moravel::wire
