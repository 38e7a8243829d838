/*
 * Decides whether two tool calls have equal arguments. The comparison of ToolArguments first
 * checks that both sides hold the same variant case, then visits the left one and picks the equal
 * overload for its type. That overload goes through the fields, sending texts through same, which
 * treats canonically equivalent Unicode as equal, and leaving nested records to their own ==.
 * CalendarUpdateRequest is compared with the same helpers, so its texts follow the same rule.
 */
#include "tools/tool_arguments.h"

#include "assistant/json_value.h"

namespace moravel::tools {

namespace {

using Args = ToolArguments;

// An é written as U+00E9 equals an e followed by the combining accent U+0301, although the bytes
// differ. For std::string the compiler prefers this overload to the template below, which would
// compare bytes.
bool same(const std::string& lhs, const std::string& rhs) {
    return assistant::canonicallyEqual(lhs, rhs);
}

// A missing text never equals a present one. After the first check both sides are alike, so
// testing lhs is enough before both are dereferenced.
bool same(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs) {
    if (lhs.has_value() != rhs.has_value()) return false;
    return !lhs || same(*lhs, *rhs);
}

// Order counts, so the same entries in another order are unequal. The size check comes first
// because it keeps rhs[index] within range.
bool same(const std::vector<std::string>& lhs, const std::vector<std::string>& rhs) {
    if (lhs.size() != rhs.size()) return false;
    for (std::size_t index = 0; index < lhs.size(); ++index) {
        if (!same(lhs[index], rhs[index])) return false;
    }
    return true;
}

// Everything that is not a text directly held by a case: dates, numbers, records, family
// arguments, each by its own equality.
template <class T>
bool same(const T& lhs, const T& rhs) {
    // Date, std::optional<GeoPoint> and other types without an overload above end up here. An
    // optional list of strings would too, and its texts would then compare byte by byte, so such a
    // field needs an overload of its own.
    return lhs == rhs;
}

// These overloads name each field by hand. A field added to a case in the header must be added
// here as well, and the compiler does not report one that is forgotten. A case with no overload at
// all does fail to compile, in the visit below.
bool equal(const Args::CalendarSearch& a, const Args::CalendarSearch& b) {
    return same(a.start, b.start) && same(a.end, b.end) && same(a.query, b.query);
}
bool equal(const Args::CalendarCreate& a, const Args::CalendarCreate& b) {
    return same(a.title, b.title) && same(a.start, b.start) && same(a.end, b.end) &&
           same(a.location, b.location) && same(a.notes, b.notes);
}
bool equal(const Args::CalendarFreeSlots& a, const Args::CalendarFreeSlots& b) {
    return same(a.start, b.start) && same(a.end, b.end) && a.durationMinutes == b.durationMinutes &&
           same(a.window, b.window);
}
bool equal(const Args::CalendarUpdate& a, const Args::CalendarUpdate& b) {
    // This uses the operator defined further down, so the texts inside the request still compare
    // as Unicode text.
    return a.request == b.request;
}
bool equal(const Args::RemindersSearch& a, const Args::RemindersSearch& b) {
    return same(a.query, b.query) && a.includeCompleted == b.includeCompleted;
}
bool equal(const Args::RemindersCreate& a, const Args::RemindersCreate& b) {
    return same(a.title, b.title) && same(a.due, b.due) && same(a.notes, b.notes);
}
bool equal(const Args::ContactsSearch& a, const Args::ContactsSearch& b) {
    return same(a.query, b.query);
}
bool equal(const Args::UrlOpen& a, const Args::UrlOpen& b) {
    // The URL type's own equality decides here, not the text rule of same.
    return a.url == b.url;
}
bool equal(const Args::MessageCompose& a, const Args::MessageCompose& b) {
    return same(a.recipients, b.recipients) && same(a.body, b.body);
}
bool equal(const Args::ShortcutRun& a, const Args::ShortcutRun& b) {
    return same(a.name, b.name) && same(a.input, b.input);
}
bool equal(const Args::ClipboardCopy& a, const Args::ClipboardCopy& b) {
    return same(a.text, b.text);
}
bool equal(const Args::Utility& a, const Args::Utility& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::CalendarDelete& a, const Args::CalendarDelete& b) {
    return a.request == b.request;
}
bool equal(const Args::RemindersComplete& a, const Args::RemindersComplete& b) {
    return a.snapshot == b.snapshot && a.completed == b.completed;
}
bool equal(const Args::RemindersUpdate& a, const Args::RemindersUpdate& b) {
    return a.request == b.request;
}
bool equal(const Args::ContactsGet& a, const Args::ContactsGet& b) {
    return same(a.contactRef, b.contactRef);
}
bool equal(const Args::MapsOpenPlace& a, const Args::MapsOpenPlace& b) {
    return same(a.query, b.query) && same(a.point, b.point);
}
bool equal(const Args::MapsRoute& a, const Args::MapsRoute& b) {
    return same(a.destination, b.destination) && same(a.destinationPoint, b.destinationPoint) &&
           same(a.origin, b.origin) && same(a.originPoint, b.originPoint) && a.mode == b.mode;
}
bool equal(const Args::PhoneCall& a, const Args::PhoneCall& b) {
    return same(a.number, b.number) && same(a.contactRef, b.contactRef);
}
bool equal(const Args::FacetimeStart& a, const Args::FacetimeStart& b) {
    return same(a.handle, b.handle) && a.audioOnly == b.audioOnly && same(a.contactRef, b.contactRef);
}
bool equal(const Args::MailCompose& a, const Args::MailCompose& b) {
    return same(a.to, b.to) && same(a.subject, b.subject) && same(a.body, b.body) &&
           same(a.contactRefs, b.contactRefs);
}
bool equal(const Args::AppOpenKnownDestination& a, const Args::AppOpenKnownDestination& b) {
    return a.destination == b.destination;
}
bool equal(const Args::Memory& a, const Args::Memory& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Network& a, const Args::Network& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Browser& a, const Args::Browser& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Home& a, const Args::Home& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Music& a, const Args::Music& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Accessory& a, const Args::Accessory& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Automation& a, const Args::Automation& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Email& a, const Args::Email& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::TextMessages& a, const Args::TextMessages& b) {
    // TextMessageArguments defaults its ==, so sender and query compare byte by byte, unlike texts
    // held directly by a case: a composed and a decomposed é make two searches unequal.
    return a.arguments == b.arguments;
}
bool equal(const Args::Image& a, const Args::Image& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::Sticker& a, const Args::Sticker& b) {
    // StickerRequest compares seconds as an exact optional number, so a call without "at" differs
    // from one with 0.
    return a.request == b.request;
}
bool equal(const Args::Video& a, const Args::Video& b) {
    return a.arguments == b.arguments;
}
bool equal(const Args::PersonalSearch& a, const Args::PersonalSearch& b) {
    return a.arguments == b.arguments;
}
// There are no fields to compare, but the visit needs an overload for this case too.
bool equal(const Args::LocationCurrent&, const Args::LocationCurrent&) {
    return true;
}

}  // namespace

// A defaulted == would compare the four texts byte by byte. Written out, it treats two requests as
// equal when their titles differ just in how an accent is encoded.
bool operator==(const CalendarUpdateRequest& lhs, const CalendarUpdateRequest& rhs) {
    return same(lhs.eventRef, rhs.eventRef) && same(lhs.expectedVersion, rhs.expectedVersion) &&
           same(lhs.expectedTitle, rhs.expectedTitle) && lhs.expectedStart == rhs.expectedStart &&
           lhs.expectedEnd == rhs.expectedEnd && same(lhs.title, rhs.title) && lhs.start == rhs.start &&
           lhs.end == rhs.end;
}

bool operator==(const ToolArguments& lhs, const ToolArguments& rhs) {
    // This has to come before the visit, because std::get throws std::bad_variant_access when rhs
    // holds another case.
    if (lhs.value.index() != rhs.value.index()) return false;
    // The decayed type of left names the case, which both fetches the matching value from rhs and
    // selects the equal overload.
    return std::visit(
        [&rhs](const auto& left) {
            using Case = std::decay_t<decltype(left)>;
            return equal(left, std::get<Case>(rhs.value));
        },
        lhs.value);
}

}  // namespace moravel::tools
