/*
 * Builds the ten tool definitions for acting on the phone: deleting an event, changing reminders,
 * reading a contact, opening maps, calling, mailing and opening system destinations.
 * buildPhoneActionTools assembles each one from a name, a description, a risk level, a list of
 * property names and the property schemas. Two helpers declared in the header supply the shared
 * reminder properties and the coordinates. No action is carried out here; the code only describes
 * what may be asked for. phoneActionToolDefinitions runs the builder on its first call and hands
 * out the same list from then on.
 */
#include "tools/phone_action_tools.h"

#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::dateTimePropertySchema;
using assistant::enumPropertySchema;
using assistant::JSONValue;
using assistant::stringPropertySchema;
using assistant::ToolRisk;
using detail::makeDefinition;

// Returned by value, so reminders.complete and reminders.update each extend their own copy. The
// three keys are also spelled out in snapshotNames and as the fields of ReminderSnapshot; a rename
// has to reach all three places.
JSONValue::Object reminderSnapshotProperties() {
    return {{"reminderRef", stringPropertySchema("ref from reminders.search.", 64, false)},
            {"expectedVersion", stringPropertySchema("version from reminders.search.", 64, false)},
            {"expectedTitle", stringPropertySchema("Current title.", 200, false)}};
}

JSONValue nullableCoordinatePropertySchema(std::string_view description, double bound) {
    // The range is symmetric about zero, so one positive bound is enough: 90 gives -90 to 90. A
    // negative bound would put the minimum above the maximum, and no number could fit the schema.
    return detail::boundedSchema(detail::nullableType("number"), description, -bound, bound);
}

namespace {

constexpr double latitudeBound = 90;
constexpr double longitudeBound = 180;

// An array of plain strings ({"type": "string", "maxLength"}), without "minLength".
JSONValue plainStringItems(int maxLength) {
    return JSONValue::object({{"type", "string"}, {"maxLength", maxLength}});
}

std::vector<assistant::ToolDefinition> buildPhoneActionTools() {
    // Used three times in mail.compose: in the text "1-10 unique email addresses.", as maxItems of
    // to and as maxItems of contactRefs. Changing it here keeps the wording and both limits in
    // step.
    constexpr int recipientLimit = 10;
    // Name list shared by both reminder tools. In every definition below, a property left out of
    // its tool's name list is described as nullable, optional or having a default.
    const std::vector<std::string> snapshotNames{"reminderRef", "expectedVersion", "expectedTitle"};
    std::vector<assistant::ToolDefinition> tools;

    // Title, start and end travel with the reference and version, so the request states what the
    // event looked like when it was read. All five names are in the list and none of the schemas
    // admits null. This is the one definition here rated destructive.
    tools.push_back(
        makeDefinition("calendar.delete",
                       "Delete ONE occurrence of an event returned by calendar.search in this session (never "
                       "the whole series). "
                       "Copy ref, version, title, start and end from that search result. Fails without "
                       "deleting if the event "
                       "changed since it was read. Always needs the user's approval.",
                       ToolRisk::destructive,
                       {"eventRef", "expectedVersion", "expectedTitle", "expectedStart", "expectedEnd"},
                       {{"eventRef", stringPropertySchema("ref from calendar.search.", 64, false)},
                        {"expectedVersion", stringPropertySchema("version from calendar.search.", 64, false)},
                        {"expectedTitle", stringPropertySchema("Current title.", 200, false)},
                        {"expectedStart", dateTimePropertySchema("Current start.", false)},
                        {"expectedEnd", dateTimePropertySchema("Current end.", false)}}));

    // completed stays out of snapshotNames, which fits its stated default: a call with just the
    // three snapshot values asks for completion, while undoing it takes an explicit false.
    tools.push_back(makeDefinition(
        "reminders.complete",
        "Mark a reminder returned by reminders.search in this session as completed (or not completed when "
        "completed "
        "is false). Copy ref, version and title from the search result. Fails if it changed since it was "
        "read.",
        ToolRisk::reversibleWrite, snapshotNames,
        detail::joined(reminderSnapshotProperties(),
                       {{"completed", detail::booleanSchema("New completion state. Defaults to true.")}})));

    // null means "keep" for title, due and notes, so a null due cannot also mean "remove".
    // clearDue fills that gap: due null with clearDue false leaves the date alone, due null with
    // clearDue true asks for its removal. The true passed last to these three schemas goes with
    // their "or null" wording; the snapshot strings pass false.
    tools.push_back(makeDefinition(
        "reminders.update",
        "Change the title, due date or notes of a reminder returned by reminders.search in this session. "
        "Copy ref, "
        "version and title from the search result. null keeps a value; clearDue true removes the due date. "
        "Fails if "
        "it changed since it was read.",
        ToolRisk::reversibleWrite, snapshotNames,
        detail::joined(
            reminderSnapshotProperties(),
            {{"title", stringPropertySchema("New title, single line, or null to keep.", 200, true)},
             {"due", dateTimePropertySchema("New due date and time, or null to keep.", true)},
             {"clearDue", detail::booleanSchema("Remove the due date. Defaults to false.")},
             {"notes", stringPropertySchema("New notes, or null to keep.", 2000, true)}})));

    tools.push_back(
        makeDefinition("contacts.get",
                       "Get compact details (name, organization, job title, up to 5 labelled phone numbers "
                       "and email addresses, up "
                       "to 2 postal addresses) of ONE contact returned by contacts.search in this session. "
                       "Use it to pick the right "
                       "number or address.",
                       ToolRisk::readOnly, {"contactRef"},
                       {{"contactRef", stringPropertySchema("ref from contacts.search.", 64, false)}}));

    // Nothing in this schema ties latitude to longitude: each is nullable by itself, so a number
    // for one and null for the other still fits.
    tools.push_back(makeDefinition(
        "maps.openPlace",
        "Show a place in Apple Maps: search text, optionally pinned to coordinates. Reports only whether "
        "Maps was "
        "opened.",
        ToolRisk::externalCommunication, {"query"},
        {{"query", stringPropertySchema("Place name or address, single line.", 200, false)},
         {"latitude", nullableCoordinatePropertySchema("Latitude, or null.", latitudeBound)},
         {"longitude", nullableCoordinatePropertySchema("Longitude, or null.", longitudeBound)}}));

    // Both ends have the same shape, a text plus two nullable coordinates, but only destination
    // must be named; a null origin stands for the current location. mode has neither null nor a
    // default, and its choices come from RouteMode, so a mode added in the header appears here
    // unaided.
    tools.push_back(makeDefinition(
        "maps.route",
        "Open Apple Maps directions to a destination from the current location (or from origin). When both "
        "endpoints "
        "have coordinates the result includes the straight-line distance computed on device. Maps computes "
        "the "
        "actual route.",
        ToolRisk::externalCommunication, {"destination", "mode"},
        {{"destination", stringPropertySchema("Destination name or address, single line.", 200, false)},
         {"destinationLatitude",
          nullableCoordinatePropertySchema("Destination latitude, or null.", latitudeBound)},
         {"destinationLongitude",
          nullableCoordinatePropertySchema("Destination longitude, or null.", longitudeBound)},
         {"origin",
          stringPropertySchema("Start name or address, or null for the current location.", 200, true)},
         {"originLatitude", nullableCoordinatePropertySchema("Start latitude, or null.", latitudeBound)},
         {"originLongitude", nullableCoordinatePropertySchema("Start longitude, or null.", longitudeBound)},
         {"mode", enumPropertySchema("Travel mode.", rawValues<RouteMode>())}}));

    // The rule of 3-15 digits stands only in the description. The schema itself limits the text to
    // 32 characters and does not check digits.
    tools.push_back(makeDefinition(
        "phone.call",
        "Start a phone call to number; iOS asks the user to confirm. When contactRef from contacts.search is "
        "given, "
        "the number must belong to that contact.",
        ToolRisk::externalCommunication, {"number"},
        {{"number", stringPropertySchema("Phone number, 3-15 digits, optional leading +.", 32, false)},
         {"contactRef", stringPropertySchema("ref from contacts.search, or null.", 64, true)}}));

    // handle may be an email address, so it allows 254 characters against 32 for phone.call;
    // mail.compose allows the same 254 for each recipient.
    tools.push_back(makeDefinition(
        "facetime.start",
        "Start a FaceTime video or audio call to a phone number or email address; iOS asks the user to "
        "confirm. When "
        "contactRef from contacts.search is given, the handle must belong to that contact.",
        ToolRisk::externalCommunication, {"handle"},
        {{"handle", stringPropertySchema("Phone number or email address.", 254, false)},
         {"audioOnly", detail::booleanSchema("FaceTime Audio instead of video. Defaults to false.")},
         {"contactRef", stringPropertySchema("ref from contacts.search, or null.", 64, true)}}));

    // The two arrays follow different rules. to needs 1 to 10 entries without repeats, while
    // contactRefs has the upper limit of 10 but neither minItems nor uniqueItems, so an empty list
    // or a repeated reference still fits the schema.
    tools.push_back(makeDefinition(
        "mail.compose",
        "Open the system Mail composer prefilled with recipients, subject and body. The user decides whether "
        "to send; "
        "the result reports sent, saved, cancelled or failed. When contactRefs from contacts.search are "
        "given, every "
        "recipient must belong to one of them.",
        ToolRisk::externalCommunication, {"to", "subject", "body"},
        {{"to", JSONValue::object(
                    {{"type", "array"},
                     {"description", "1-" + std::to_string(recipientLimit) + " unique email addresses."},
                     {"minItems", 1},
                     {"maxItems", recipientLimit},
                     {"uniqueItems", true},
                     {"items", plainStringItems(254)}})},
         {"subject", stringPropertySchema("Subject, single line.", 200, false)},
         {"body", stringPropertySchema("Plain-text body, may be multi-line.", 4000, false)},
         {"contactRefs", JSONValue::object({{"type", "array"},
                                            {"description", "Optional refs from contacts.search."},
                                            {"maxItems", recipientLimit},
                                            {"items", plainStringItems(64)}})}}));

    // The choices come from KnownDestination, but the description also lists them by hand, so a
    // new destination means editing this text as well as the enumeration.
    tools.push_back(makeDefinition(
        "app.openKnownDestination",
        "Open one fixed system destination: appSettings (this app in Settings), notificationSettings, "
        "shortcuts, maps "
        "or messages. No other apps or links.",
        ToolRisk::externalCommunication, {"destination"},
        {{"destination", enumPropertySchema("Destination to open.", rawValues<KnownDestination>())}}));
    return tools;
}

}  // namespace

const std::vector<assistant::ToolDefinition>& phoneActionToolDefinitions() {
    // A function-local static is initialised once, even if several threads make the first call
    // together. The returned reference stays valid until the program shuts down, so callers need
    // not copy the list.
    static const std::vector<assistant::ToolDefinition> tools = buildPhoneActionTools();
    return tools;
}

}  // namespace moravel::tools
