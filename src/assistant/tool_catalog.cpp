/*
 * Collects the tool definitions of sixteen families into one catalog that stays fixed once built.
 * Start-up code hands the outside families' list functions to provideToolFamily, which keeps them
 * in a mutex-guarded table. The first call of allToolDefinitions checks that no family is missing,
 * closes the table and joins the lists in enum order. Core and utility need no hand-in, because
 * the build puts their list functions in itself. The core definitions, with their descriptions,
 * argument schemas and risk levels, are also written out here, as is the text form of the day
 * filter that one of them offers.
 */
#include "assistant/tool_catalog.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "assistant/schema_builders.h"
#include "assistant/utility_tools.h"

namespace moravel::assistant {

namespace {

// A null entry means that nothing was handed in for that family; the entries for core and utility
// stay null here, since they are filled in on the build's own copy. The lock covers the entries
// and the flag together, so a hand-in either lands before the build copies the lists or is
// refused.
struct FamilyTable {
    std::mutex lock;
    std::array<ToolFamilyList, toolFamilyCount> lists{};
    bool catalogBuilt = false;
};

// The table is made on first use, so a hand-in from another file's static initializer finds it
// ready whatever order the files are initialized in.
FamilyTable& familyTable() {
    static FamilyTable table;
    return table;
}

// Indexed by the number of the ToolFamily enumerator, so the order must match the enum; a swapped
// pair would make the error below name the wrong family.
constexpr std::array<std::string_view, toolFamilyCount> familyNames{
    "core",  "phoneActions", "utility", "memory",       "network", "browser", "home",  "music",
    "accessory", "automation", "mail", "textMessages", "image",   "sticker", "video", "personalSearch"};

// Works in two steps: under the lock it copies the list functions, checks them and closes the
// table, then without the lock it calls them. A throw for missing families comes before the table
// is closed, so they can still be handed in and the catalog asked for again.
std::vector<ToolDefinition> buildCatalog() {
    auto& table = familyTable();
    std::array<ToolFamilyList, toolFamilyCount> lists;
    {
        std::lock_guard guard(table.lock);
        // The copy lets the loop that joins the lists run after the lock is released.
        lists = table.lists;
        lists[static_cast<std::size_t>(ToolFamily::core)] = &coreToolDefinitions;
        lists[static_cast<std::size_t>(ToolFamily::utility)] = &utilityToolDefinitions;
        // A catalog missing a family would stay that way for the whole run.
        std::string missing;
        // Gathers the names of all the gaps before throwing, so one failed start shows everything
        // left to wire, for example "home, video".
        for (std::size_t family = 0; family < toolFamilyCount; ++family) {
            if (lists[family] != nullptr) continue;
            if (!missing.empty()) missing += ", ";
            missing += familyNames[family];
        }
        if (!missing.empty())
            throw std::logic_error("allToolDefinitions: the tool catalog was read before these families were wired: " +
                                   missing);
        // Set under the same lock as the copy; set any later, a hand-in could succeed and yet be
        // absent from the catalog.
        table.catalogBuilt = true;
    }
    std::vector<ToolDefinition> catalog;
    // The list functions run outside the lock because the mutex is not recursive: one that called
    // provideToolFamily would otherwise lock it twice, whereas now it gets the "already built"
    // error.
    for (const auto list : lists) {
        const auto& definitions = list();
        // The definitions are copied, so the catalog holds its own and each family's list stays as
        // it was.
        catalog.insert(catalog.end(), definitions.begin(), definitions.end());
    }
    return catalog;
}

std::string decimal(int value) {
    return std::to_string(value);
}

// The last argument of these four helpers says whether the property also admits null. The OrNull
// forms are used below for properties that a call may leave out.
JSONValue text(std::string_view description, std::int64_t maxLength) {
    return stringPropertySchema(description, maxLength, false);
}
JSONValue textOrNull(std::string_view description, std::int64_t maxLength) {
    return stringPropertySchema(description, maxLength, true);
}
JSONValue dateTime(std::string_view description) {
    return dateTimePropertySchema(description, false);
}
JSONValue dateTimeOrNull(std::string_view description) {
    return dateTimePropertySchema(description, true);
}

// In the objectSchema calls the first list names the properties a call must give and the second
// describes all of them; a name in the first has to be spelled as in the second. Limits that
// relate two properties, such as end coming after start, stand in the description text, since each
// property's schema covers one value.
std::vector<ToolDefinition> buildCoreDefinitions() {
    std::vector<ToolDefinition> tools;
    tools.reserve(12);
    // Shared by the event, free-slot and reminder searches, so their descriptions follow the
    // constant: at 25 the first reads "Returns at most 25 events."
    const std::string searchLimit = decimal(coreSearchResultLimit);

    tools.push_back(
        {"calendar.search",
         "Read calendar events overlapping [start, end). The range must be positive and at most 31 days. "
         "Optional query "
         "keeps only events whose title contains it (case-insensitive, no fuzzy matching). Returns at most " +
             searchLimit + " events.",
         objectSchema({"start", "end"},
                      {
                          {"start", dateTime("Range start.")},
                          {"end", dateTime("Range end, after start, at most 31 days later.")},
                          {"query", textOrNull("Exact title substring filter, or null for all events.", 100)},
                      }),
         ToolRisk::readOnly});

    tools.push_back(
        {"calendar.create",
         "Create one event in the default calendar. end must be after start and at most 14 days later.",
         objectSchema({"title", "start", "end"},
                      {
                          {"title", text("Event title, single line.", 200)},
                          {"start", dateTime("Event start.")},
                          {"end", dateTime("Event end.")},
                          {"location", textOrNull("Location text, single line, or null.", 200)},
                          {"notes", textOrNull("Notes, may be multi-line, or null.", 2000)},
                      }),
         ToolRisk::reversibleWrite});

    // Built from allDayFilters through rawValue, the same pair that parseDayFilter uses, so every
    // value offered here can be parsed back. The array is moved into the schema below and is not
    // usable after that.
    JSONValue::Array dayValues;
    for (const auto filter : allDayFilters) dayValues.emplace_back(rawValue(filter));
    // The window times are strings of at most 5 characters, just enough for HH:mm such as 18:00. A
    // window from 22:00 to 06:00 has its end at or before its start and so runs over midnight. The
    // slot length goes from 1 to 1440 minutes, which is 24 hours.
    tools.push_back(
        {"calendar.free_slots",
         "Find free time in [start, end) (at most 31 days) by subtracting every busy event; cancelled, "
         "declined and "
         "free-availability events do not block. Optional daily window (windowStart, windowEnd, timeZone "
         "together; end "
         "<= start crosses midnight) and days limit the search to those hours, e.g. evenings 18:00-22:00. "
         "Returns free "
         "intervals at least durationMinutes long, at most " +
             searchLimit + ".",
         objectSchema(
             {"start", "end", "durationMinutes"},
             {
                 {"start", dateTime("Range start.")},
                 {"end", dateTime("Range end, after start, at most 31 days later.")},
                 {"durationMinutes", JSONValue::object({
                                         {"type", JSONValue("integer")},
                                         {"description", JSONValue("Minimum free slot length in minutes.")},
                                         {"minimum", JSONValue(1)},
                                         {"maximum", JSONValue(1440)},
                                     })},
                 {"windowStart", textOrNull("Daily start HH:mm, or null.", 5)},
                 {"windowEnd", textOrNull("Daily end HH:mm, or null.", 5)},
                 {"timeZone", textOrNull("IANA zone of the window, e.g. Europe/Berlin, or null.", 64)},
                 {"days", JSONValue::object({
                              {"type", JSONValue("string")},
                              {"description", JSONValue("Days the window applies to. Defaults to all.")},
                              {"enum", JSONValue::array(std::move(dayValues))},
                          })},
             }),
         ToolRisk::readOnly});

    // All eight properties are required: the expected values identify the state the caller last
    // read, and the new title, start and end are given in full, so a change of title alone still
    // repeats the times.
    tools.push_back(
        {"calendar.update",
         "Change the title and time of ONE occurrence of an event returned by calendar.search in this "
         "session (never "
         "the whole series). Copy ref, version, title, start and end from that search result into eventRef, "
         "expectedVersion, expectedTitle, expectedStart, expectedEnd; give the complete new title, start and "
         "end. Fails "
         "if the event changed since it was read.",
         objectSchema({"eventRef", "expectedVersion", "expectedTitle", "expectedStart", "expectedEnd",
                       "title", "start", "end"},
                      {
                          {"eventRef", text("ref from calendar.search.", 64)},
                          {"expectedVersion", text("version from calendar.search.", 64)},
                          {"expectedTitle", text("Current title.", 200)},
                          {"expectedStart", dateTime("Current start.")},
                          {"expectedEnd", dateTime("Current end.")},
                          {"title", text("New title, single line.", 200)},
                          {"start", dateTime("New start.")},
                          {"end", dateTime("New end, after start, at most 14 days later.")},
                      }),
         ToolRisk::reversibleWrite});

    // The list of required names is empty, so {} is a valid call; it asks for open reminders with
    // no title filter.
    tools.push_back(
        {"reminders.search",
         "Read reminders. Optional query keeps only reminders whose title contains it (case-insensitive, no "
         "fuzzy "
         "matching). Completed reminders are included only when includeCompleted is true. Returns at most " +
             searchLimit + " reminders.",
         objectSchema(
             {},
             {
                 {"query", textOrNull("Exact title substring filter, or null for all reminders.", 100)},
                 {"includeCompleted",
                  JSONValue::object({
                      {"type", JSONValue("boolean")},
                      {"description", JSONValue("Include completed reminders. Defaults to false.")},
                  })},
             }),
         ToolRisk::readOnly});

    tools.push_back({"reminders.create",
                     "Create one reminder in the default reminders list, optionally with a due date that "
                     "also sets an alert.",
                     objectSchema({"title"},
                                  {
                                      {"title", text("Reminder title, single line.", 200)},
                                      {"due", dateTimeOrNull("Due date and time, or null for no due date.")},
                                      {"notes", textOrNull("Notes, may be multi-line, or null.", 2000)},
                                  }),
                     ToolRisk::reversibleWrite});

    // Uses its own limit, 10 contacts, rather than the 25 shared by the calendar and reminder
    // searches.
    tools.push_back(
        {"contacts.search",
         "Find contacts whose name matches query using the system Contacts name search. Returns names, up to "
         "5 phone numbers and 5 email addresses each, at most " +
             decimal(contactsSearchResultLimit) + " contacts.",
         objectSchema({"query"}, {{"query", text("Name to search for, single line.", 100)}}),
         ToolRisk::readOnly});

    tools.push_back(
        {"url.open",
         "Ask the system to open a web page (http or https with a host) or start a phone call (tel: with "
         "3-15 digits, optional leading +). No other schemes, credentials in URLs or app links are allowed. "
         "Reports only whether the system accepted the URL.",
         objectSchema({"url"}, {{"url", text("Absolute http, https or tel URL.", 2048)}}),
         ToolRisk::externalCommunication});

    // The recipient limit feeds both the description and maxItems, so the text "1-10" and the
    // enforced count change together. The 254 character bound applies to each recipient, not to
    // the whole list.
    tools.push_back(
        {"message.compose",
         "Open the system message composer prefilled with recipients and body. The user decides whether to "
         "send; the "
         "result reports sent, cancelled or failed.",
         objectSchema(
             {"recipients", "body"},
             {
                 {"recipients",
                  JSONValue::object({
                      {"type", JSONValue("array")},
                      {"description", JSONValue("1-" + decimal(messageRecipientLimit) +
                                                " unique phone numbers (digits with optional leading + and "
                                                "spaces, dashes, dots, parentheses; 3-15 digits) or email "
                                                "addresses.")},
                      {"minItems", JSONValue(1)},
                      {"maxItems", JSONValue(messageRecipientLimit)},
                      {"uniqueItems", JSONValue(true)},
                      {"items",
                       JSONValue::object({{"type", JSONValue("string")}, {"maxLength", JSONValue(254)}})},
                  })},
                 {"body", text("Message text, may be multi-line.", 2000)},
             }),
         ToolRisk::externalCommunication});

    tools.push_back(
        {"shortcut.run",
         "Hand off to the Shortcuts app to run the shortcut with exactly this name, optionally passing text "
         "input. Only reports that Shortcuts was opened; the shortcut's own outcome is not observable.",
         objectSchema({"name"},
                      {
                          {"name", text("Exact shortcut name, single line.", 100)},
                          {"input", textOrNull("Text input for the shortcut, or null.", 2000)},
                      }),
         ToolRisk::externalCommunication});

    // An object schema with no properties still describes an object, which is why the text tells
    // the caller to pass {} rather than nothing.
    tools.push_back(
        {"location.current",
         "Get the device's current location once (latitude, longitude, accuracy in meters). Takes no "
         "arguments; pass {}.",
         objectSchema({}, {}), ToolRisk::readOnly});

    tools.push_back({"clipboard.copy",
                     "Copy text to this device's clipboard only (not synced to other devices).",
                     objectSchema({"text"}, {{"text", text("Text to copy, may be multi-line.", 10000)}}),
                     ToolRisk::reversibleWrite});
    return tools;
}

}  // namespace

// Handing in the same family twice before the build is accepted, and the later function replaces
// the earlier one.
void provideToolFamily(ToolFamily family, ToolFamilyList list) {
    // The build overwrites these two entries in its copy, so a function accepted here would be
    // silently ignored.
    if (family == ToolFamily::core || family == ToolFamily::utility)
        throw std::logic_error("provideToolFamily: the core and utility families are built in");
    if (list == nullptr) throw std::logic_error("provideToolFamily: no list function");
    auto& table = familyTable();
    std::lock_guard guard(table.lock);
    // Checked under the lock, as the build may be running on another thread.
    if (table.catalogBuilt) throw std::logic_error("provideToolFamily: the tool catalog is already built");
    table.lists[static_cast<std::size_t>(family)] = list;
}

// The static is initialized once even when several threads call together; the others wait for the
// first. If the build throws, the static stays uninitialized and the next call builds again. A
// family's list function must not call this one, because re-entering the initialization of a
// static is undefined behavior.
const std::vector<ToolDefinition>& allToolDefinitions() {
    static const std::vector<ToolDefinition> catalog = buildCatalog();
    return catalog;
}

// Does not touch the family table, so it can be called before the other families are wired.
const std::vector<ToolDefinition>& coreToolDefinitions() {
    static const std::vector<ToolDefinition> definitions = buildCoreDefinitions();
    return definitions;
}

// These strings are the values in the calendar.free_slots schema, so changing one changes what
// callers must send. A new day filter needs a case here and an entry in allDayFilters.
std::string_view rawValue(DayFilter filter) {
    switch (filter) {
        case DayFilter::all:
            return "all";
        case DayFilter::weekdays:
            return "weekdays";
        case DayFilter::weekends:
            return "weekends";
    }
    // Reached only by a value outside the three enumerators, for instance one cast from an
    // integer.
    return "all";
}

// The match is exact and case-sensitive: "weekdays" is found, while "Weekdays" and an empty text
// give nullopt, leaving the default to the caller.
std::optional<DayFilter> parseDayFilter(std::string_view raw) {
    for (const auto filter : allDayFilters)
        if (rawValue(filter) == raw) return filter;
    return std::nullopt;
}

}  // namespace moravel::assistant
