/*
 * Holds the data of an IMAP client in layers: raw bytes are framed into lines and literals, these
 * become typed values, and the values make up responses. IMAPSession ties the layers together with
 * its stream, limits, framer and queue. The types are plain records, so the code that uses them
 * must keep their fields consistent.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/raw_enum.h"

// The records of the phone's IMAP client. The host carries them; it opens no session and
// frames or parses no byte.
namespace moravel::tools {

using IMAPBytes = std::vector<std::uint8_t>;

// The byte stream under a session; its operations belong to the phone.
class IMAPByteStream {
public:
    // Virtual, so that deleting a concrete stream through this base runs its own destructor.
    virtual ~IMAPByteStream() = default;
};

// The limits all start at 0, and the type gives 0 no meaning such as unlimited, so fill in each
// one before building a session.
struct IMAPLimits {
    std::int64_t maxLineBytes = 0;
    std::int64_t maxLiteralBytes = 0;
    std::int64_t maxResponseBytes = 0;
    std::int64_t maxLiteralsPerResponse = 0;
    std::int64_t maxListDepth = 0;
    std::int64_t maxSessionBytes = 0;
    std::int64_t maxUntaggedPerCommand = 0;

    friend bool operator==(const IMAPLimits&, const IMAPLimits&) = default;
};

// Lines and literals are separate types although both hold bytes, so the same bytes as a Line and
// as a Literal are not equal. In IMAP a line ending in {5} announces a literal of 5 bytes, so one
// response may alternate between the two, and the order of the parts matters.
struct IMAPRawResponse {
    struct Line {
        IMAPBytes bytes;
        friend bool operator==(const Line&, const Line&) = default;
    };
    struct Literal {
        IMAPBytes bytes;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    using Part = std::variant<Line, Literal>;

    std::vector<Part> parts;

    friend bool operator==(const IMAPRawResponse&, const IMAPRawResponse&) = default;
};

// The state of cutting the incoming bytes into raw responses.
struct IMAPResponseFramer {
    // Must stay the first field: IMAPSession initializes the framer with framer{limits}, which
    // fills the first member and leaves the others at their defaults.
    IMAPLimits limits;
    IMAPBytes buffer;
    std::int64_t head = 0;
    std::int64_t scanFrom = 0;
    std::vector<IMAPRawResponse::Part> parts;
    std::int64_t responseBytes = 0;
    std::int64_t literalCount = 0;
    // Absent and 0 are different states, which matters because IMAP allows a literal of length 0.
    std::optional<std::int64_t> literalRemaining;
    IMAPBytes literal;
};

enum class IMAPStatus { ok, no, bad, bye, preauth };

template <>
struct EnumRawValues<IMAPStatus> {
    // Uppercase, as the words appear in the protocol, and in the order of the enumerators.
    static constexpr std::array<std::string_view, 5> values{"OK", "NO", "BAD", "BYE", "PREAUTH"};
};

struct IMAPValue {
    struct Atom {
        std::string text;
        friend bool operator==(const Atom&, const Atom&) = default;
    };
    struct String {
        IMAPBytes bytes;
        friend bool operator==(const String&, const String&) = default;
    };
    struct List {
        // The type contains itself here, which works because std::vector may be declared with a
        // type that is still incomplete. Nested lists are compared element by element, so equality
        // recurses as deep as the nesting.
        std::vector<IMAPValue> values;
        friend bool operator==(const List&, const List&) = default;
    };
    // Kept apart from an empty String, so that IMAP's NIL and "" remain distinguishable.
    struct Null {
        friend bool operator==(const Null&, const Null&) = default;
    };

    std::variant<Atom, String, List, Null> value;

    friend bool operator==(const IMAPValue&, const IMAPValue&) = default;
};

struct IMAPFetchAttribute {
    std::string name;
    IMAPValue value;
    friend bool operator==(const IMAPFetchAttribute&, const IMAPFetchAttribute&) = default;
};

struct IMAPListEntry {
    // A set drops duplicates and ignores arrival order, so two entries with the same attributes in
    // a different order are equal.
    std::set<std::string> attributes;
    std::string name;
    friend bool operator==(const IMAPListEntry&, const IMAPListEntry&) = default;
};

struct IMAPResponse {
    struct Status {
        std::optional<std::string> tag;  // absent for an untagged status
        IMAPStatus status = IMAPStatus::ok;
        std::optional<std::string> code;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Capability {
        std::vector<std::string> capabilities;
        friend bool operator==(const Capability&, const Capability&) = default;
    };
    struct Search {
        // IMAP message numbers and UIDs are unsigned 32-bit values, so this type holds them
        // without loss.
        std::vector<std::uint32_t> numbers;
        friend bool operator==(const Search&, const Search&) = default;
    };
    struct Count {
        std::int64_t number = 0;
        std::string name;
        friend bool operator==(const Count&, const Count&) = default;
    };
    struct Fetch {
        std::int64_t messageNumber = 0;
        std::vector<IMAPFetchAttribute> attributes;
        friend bool operator==(const Fetch&, const Fetch&) = default;
    };
    struct List {
        IMAPListEntry entry;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Continuation {
        friend bool operator==(const Continuation&, const Continuation&) = default;
    };
    // Keeps nothing of the reply it stands for, so any two Other values are equal.
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };

    // Status comes first and defaults to ok without a tag, so a default-made response looks like
    // an untagged OK. Do not take one for a reply that was received.
    std::variant<Status, Capability, Search, Count, Fetch, List, Continuation, Other> value;

    friend bool operator==(const IMAPResponse&, const IMAPResponse&) = default;
};

// One IMAP connection.
class IMAPSession {
public:
    // Inside the initializers, limits means the parameter, not the member. The session and its
    // framer thus get separate copies, and changing one later does not affect the other.
    IMAPSession(std::shared_ptr<IMAPByteStream> stream, IMAPLimits limits,
                std::chrono::duration<double> ioTimeout)
        : stream(std::move(stream)), limits(limits), ioTimeout(ioTimeout), framer{limits} {}

    std::shared_ptr<IMAPByteStream> stream;
    IMAPLimits limits;
    // Counted in seconds, fractions allowed: 0.5 is half a second.
    std::chrono::duration<double> ioTimeout;
    // Starts at the clock's epoch, so it has to be set before it is compared with the current
    // time. The steady clock is not moved by changes to the wall clock.
    std::chrono::steady_clock::time_point deadline;
    IMAPResponseFramer framer;
    std::vector<IMAPResponse> queued;  // responses held for the caller
    std::int64_t queuedHead = 0;
    std::int64_t tagNumber = 0;
    std::int64_t receivedBytes = 0;
    std::set<std::string> capabilities;
};

}  // namespace moravel::tools
