/*
 * Checks the tool definitions the assistant offers: the core tools' exact wording, the joining of
 * tool families into one catalog, and the reading of that catalog from several threads. Expected
 * schemas are put together as JSON text by small helpers and compared with what the library
 * prints. The catalog cases first hand in one-tool lists for the families the catalog does not
 * already have, then read the whole list. That order matters, because reading with a family
 * missing throws, and once a read has succeeded the list is fixed for the rest of the process.
 */
#include "assistant/tool_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "assistant/schema_builders.h"
#include "assistant/tool_call_grammar.h"
#include "assistant/utility_tools.h"

namespace moravel::assistant {
namespace {

// Begins with a space because dateTime glues it straight onto the end of a description.
const char* const dateSuffix =
    " ISO 8601 with explicit timezone, e.g. 2026-10-02T14:30:00+02:00 or 2026-10-02T12:30:00Z; years "
    "2000-2100.";

// Writes the keys in alphabetical order (description, format, type), since jsonText prints them
// that way and raw text is compared. A nullable date gets a list of two types but no default
// member, unlike a nullable text. The description goes in unescaped, so it must already be valid
// inside a JSON string.
std::string dateTime(const std::string& description, bool nullable = false) {
    return std::string(R"({"description":")") + description + dateSuffix +
           R"(","format":"date-time","type":)" + (nullable ? R"(["string","null"])" : R"("string")") + "}";
}

// A nullable text gains "default":null in front, where that key sorts. minLength stays 1, so null
// is allowed but a string without characters is not. For example, ("Daily end HH:mm, or null.", 5,
// true) ends in "maxLength":5,"minLength":1,"type":["string","null"]}.
std::string text(const std::string& description, int maxLength, bool nullable = false) {
    return std::string(nullable ? R"({"default":null,)" : "{") + R"("description":")" + description +
           R"(","maxLength":)" + std::to_string(maxLength) + R"(,"minLength":1,"type":)" +
           (nullable ? R"(["string","null"])" : R"("string")") + "}";
}

// Both arguments are the inside of a JSON container without its brackets: properties as
// comma-separated members already in key order, required as quoted names in the order the
// definition lists them. Passing nothing in both describes a tool without arguments, as for
// location.current.
std::string object(const std::string& properties, const std::string& required) {
    return R"({"additionalProperties":false,"properties":{)" + properties + R"(},"required":[)" + required +
           R"(],"type":"object"})";
}

// The core tools written out by hand from their tables, so a changed word anywhere shows.
TEST(CoreToolDefinitions, MatchTheirDefinitionTexts) {
    // One row for each core tool, in the order coreToolDefinitions returns them. The loop pairs
    // rows by index, so the row of a new tool has to go in at the same position.
    struct Case {
        const char* name;
        ToolRisk risk;
        std::string description;
        std::string parameters;
    };
    // Properties follow the alphabet (end before start), while the required list keeps its own
    // order (start before end). Printed JSON escapes slashes, so the zone example needs a doubled
    // backslash in its ordinary literal to yield Europe\/Berlin.
    const Case cases[] = {
        {"calendar.search", ToolRisk::readOnly,
         "Read calendar events overlapping [start, end). The range must be positive and at most 31 days. "
         "Optional query "
         "keeps only events whose title contains it (case-insensitive, no fuzzy matching). Returns at most "
         "25 events.",
         object(R"("end":)" + dateTime("Range end, after start, at most 31 days later.") + R"(,"query":)" +
                    text("Exact title substring filter, or null for all events.", 100, true) +
                    R"(,"start":)" + dateTime("Range start."),
                R"("start","end")")},
        {"calendar.create", ToolRisk::reversibleWrite,
         "Create one event in the default calendar. end must be after start and at most 14 days later.",
         object(R"("end":)" + dateTime("Event end.") + R"(,"location":)" +
                    text("Location text, single line, or null.", 200, true) + R"(,"notes":)" +
                    text("Notes, may be multi-line, or null.", 2000, true) + R"(,"start":)" +
                    dateTime("Event start.") + R"(,"title":)" + text("Event title, single line.", 200),
                R"("title","start","end")")},
        {"calendar.free_slots", ToolRisk::readOnly,
         "Find free time in [start, end) (at most 31 days) by subtracting every busy event; cancelled, "
         "declined and "
         "free-availability events do not block. Optional daily window (windowStart, windowEnd, timeZone "
         "together; end "
         "<= start crosses midnight) and days limit the search to those hours, e.g. evenings 18:00-22:00. "
         "Returns free "
         "intervals at least durationMinutes long, at most 25.",
         object(
             R"("days":{"description":"Days the window applies to. Defaults to all.","enum":["all","weekdays","weekends"],"type":"string"},)"
             R"("durationMinutes":{"description":"Minimum free slot length in minutes.","maximum":1440,"minimum":1,"type":"integer"},)"
             R"("end":)" +
                 dateTime("Range end, after start, at most 31 days later.") + R"(,"start":)" +
                 dateTime("Range start.") + R"(,"timeZone":)" +
                 text("IANA zone of the window, e.g. Europe\\/Berlin, or null.", 64, true) +
                 R"(,"windowEnd":)" + text("Daily end HH:mm, or null.", 5, true) + R"(,"windowStart":)" +
                 text("Daily start HH:mm, or null.", 5, true),
             R"("start","end","durationMinutes")")},
        {"calendar.update", ToolRisk::reversibleWrite,
         "Change the title and time of ONE occurrence of an event returned by calendar.search in this "
         "session (never "
         "the whole series). Copy ref, version, title, start and end from that search result into eventRef, "
         "expectedVersion, expectedTitle, expectedStart, expectedEnd; give the complete new title, start and "
         "end. Fails "
         "if the event changed since it was read.",
         object(
             R"("end":)" + dateTime("New end, after start, at most 14 days later.") + R"(,"eventRef":)" +
                 text("ref from calendar.search.", 64) + R"(,"expectedEnd":)" + dateTime("Current end.") +
                 R"(,"expectedStart":)" + dateTime("Current start.") + R"(,"expectedTitle":)" +
                 text("Current title.", 200) + R"(,"expectedVersion":)" +
                 text("version from calendar.search.", 64) + R"(,"start":)" + dateTime("New start.") +
                 R"(,"title":)" + text("New title, single line.", 200),
             R"("eventRef","expectedVersion","expectedTitle","expectedStart","expectedEnd","title","start","end")")},
        {"reminders.search", ToolRisk::readOnly,
         "Read reminders. Optional query keeps only reminders whose title contains it (case-insensitive, no "
         "fuzzy "
         "matching). Completed reminders are included only when includeCompleted is true. Returns at most 25 "
         "reminders.",
         object(
             R"("includeCompleted":{"description":"Include completed reminders. Defaults to false.","type":"boolean"},"query":)" +
                 text("Exact title substring filter, or null for all reminders.", 100, true),
             "")},
        {"reminders.create", ToolRisk::reversibleWrite,
         "Create one reminder in the default reminders list, optionally with a due date that also sets an "
         "alert.",
         object(R"("due":)" + dateTime("Due date and time, or null for no due date.", true) + R"(,"notes":)" +
                    text("Notes, may be multi-line, or null.", 2000, true) + R"(,"title":)" +
                    text("Reminder title, single line.", 200),
                R"("title")")},
        {"contacts.search", ToolRisk::readOnly,
         "Find contacts whose name matches query using the system Contacts name search. Returns names, up to "
         "5 phone "
         "numbers and 5 email addresses each, at most 10 contacts.",
         object(R"("query":)" + text("Name to search for, single line.", 100), R"("query")")},
        {"url.open", ToolRisk::externalCommunication,
         "Ask the system to open a web page (http or https with a host) or start a phone call (tel: with "
         "3-15 digits, "
         "optional leading +). No other schemes, credentials in URLs or app links are allowed. Reports only "
         "whether "
         "the system accepted the URL.",
         object(R"("url":)" + text("Absolute http, https or tel URL.", 2048), R"("url")")},
        {"message.compose", ToolRisk::externalCommunication,
         "Open the system message composer prefilled with recipients and body. The user decides whether to "
         "send; the "
         "result reports sent, cancelled or failed.",
         object(
             R"("body":)" + text("Message text, may be multi-line.", 2000) +
                 R"(,"recipients":{"description":"1-10 unique phone numbers (digits with optional leading + and spaces, dashes, dots, parentheses; 3-15 digits) or email addresses.","items":{"maxLength":254,"type":"string"},"maxItems":10,"minItems":1,"type":"array","uniqueItems":true})",
             R"("recipients","body")")},
        {"shortcut.run", ToolRisk::externalCommunication,
         "Hand off to the Shortcuts app to run the shortcut with exactly this name, optionally passing text "
         "input. Only "
         "reports that Shortcuts was opened; the shortcut's own outcome is not observable.",
         object(R"("input":)" + text("Text input for the shortcut, or null.", 2000, true) + R"(,"name":)" +
                    text("Exact shortcut name, single line.", 100),
                R"("name")")},
        {"location.current", ToolRisk::readOnly,
         "Get the device's current location once (latitude, longitude, accuracy in meters). Takes no "
         "arguments; pass "
         "{}.",
         object("", "")},
        {"clipboard.copy", ToolRisk::reversibleWrite,
         "Copy text to this device's clipboard only (not synced to other devices).",
         object(R"("text":)" + text("Text to copy, may be multi-line.", 10000), R"("text")")},
    };
    const auto& core = coreToolDefinitions();
    // Fatal on a mismatch, because the loop runs to the size of core and would read past the end
    // of cases if core had more tools than rows.
    ASSERT_EQ(core.size(), std::size(cases));
    for (std::size_t i = 0; i < core.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(core[i].name, cases[i].name);
        EXPECT_EQ(core[i].risk, cases[i].risk);
        EXPECT_EQ(core[i].description, cases[i].description);
        EXPECT_EQ(core[i].parameters.jsonText(), cases[i].parameters);
    }
}

// Makes a separate parameterless function for each name, since a family is handed over as a
// pointer to such a function and has no other way to carry the name. Each instantiation owns a
// static vector, so the reference it returns stays valid after the call.
template <const char* Name>
const std::vector<ToolDefinition>& standIn() {
    static const std::vector<ToolDefinition> tools{
        {Name, "A stand-in.", objectSchema({}, {}), ToolRisk::readOnly}};
    return tools;
}
// Named arrays are used because a string literal cannot be a template argument.
constexpr char phoneTool[] = "calendar.delete";
constexpr char memoryTool[] = "memory.search";
constexpr char photoTool[] = "photos.search";
// Shared by the families whose position no case looks at, so the joined list holds this name
// several times and the totals below count each copy.
constexpr char otherTool[] = "other.tool";

// Every family but core and utility, with a one-tool stand-in each; `skip` stays unprovided.
void provideStandIns(std::initializer_list<ToolFamily> skip = {}) {
    const auto skipped = [&](ToolFamily family) { return std::find(skip.begin(), skip.end(), family) != skip.end(); };
    // Walks the enum by number, which needs the values of ToolFamily to run from 0 to
    // toolFamilyCount - 1 without gaps.
    for (std::size_t index = 0; index < toolFamilyCount; ++index) {
        const auto family = static_cast<ToolFamily>(index);
        // Core and utility tools appear in the catalog without being handed in here, as the totals
        // below show.
        if (family == ToolFamily::core || family == ToolFamily::utility || skipped(family)) continue;
        // Three families get names of their own so that a case can tell where each one landed in
        // the joined list.
        ToolFamilyList list = &standIn<otherTool>;
        if (family == ToolFamily::phoneActions) list = &standIn<phoneTool>;
        if (family == ToolFamily::memory) list = &standIn<memoryTool>;
        if (family == ToolFamily::personalSearch) list = &standIn<photoTool>;
        provideToolFamily(family, list);
    }
}

// CTest runs each case in its own process, so each case below sees a catalog not yet built.
TEST(ToolCatalog, ReadingBeforeEveryFamilyIsWiredNamesTheMissingOnes) {
    provideStandIns({ToolFamily::image, ToolFamily::video, ToolFamily::personalSearch});
    try {
        allToolDefinitions();
        // The check on the message sits in the catch block, so a read that throws nothing would
        // pass unnoticed without this.
        ADD_FAILURE() << "a catalog without the picture, video and photo search families was read";
    } catch (const std::logic_error& error) {
        // The wording in front is left free, but the names and their order are fixed, and no
        // family that was provided may show up between them.
        EXPECT_THAT(error.what(), ::testing::EndsWith("families were wired: image, video, personalSearch"));
    }
    // Nothing froze: the missing families can still come, and then the whole catalog is read.
    provideToolFamily(ToolFamily::image, &standIn<otherTool>);
    provideToolFamily(ToolFamily::video, &standIn<otherTool>);
    // Two of the three gaps are closed by now, and a single one left is still enough to refuse the
    // read.
    EXPECT_THROW(allToolDefinitions(), std::logic_error);
    provideToolFamily(ToolFamily::personalSearch, &standIn<photoTool>);
    EXPECT_EQ(allToolDefinitions().size(), 15u + 14u);
}

TEST(ToolCatalog, JoinsTheFamiliesInCatalogOrderAndNeverChanges) {
    provideStandIns();
    const auto& catalog = allToolDefinitions();
    const auto& core = coreToolDefinitions();
    ASSERT_EQ(catalog.size(), 12u + 1u + 3u + 13u);
    EXPECT_TRUE(std::equal(core.begin(), core.end(), catalog.begin()));
    EXPECT_EQ(catalog[11].name, "clipboard.copy");
    EXPECT_EQ(catalog[12].name, "calendar.delete");
    EXPECT_EQ(catalog[13].name, "math.calculate");
    EXPECT_EQ(catalog[16].name, "memory.search");
    EXPECT_EQ(catalog.back().name, "photos.search");

    // After a successful read a family is refused both when it had been handed in before (memory)
    // and when it had not (core).
    EXPECT_THROW(provideToolFamily(ToolFamily::memory, &coreToolDefinitions), std::logic_error);
    EXPECT_THROW(provideToolFamily(ToolFamily::core, &coreToolDefinitions), std::logic_error);
    // The same address shows that the refused calls did not rebuild the list, so references taken
    // earlier still point at the current one.
    EXPECT_EQ(&allToolDefinitions(), &catalog);
}

TEST(ToolCatalog, FirstUseFromManyThreadsYieldsOneList) {
    // Has to come before the threads start: an exception that leaves a thread's function ends the
    // process, so an unwired family would kill the run instead of failing one check.
    provideStandIns();
    // Sized up front so that each thread writes an element of its own without a lock. The vector
    // must not grow while they run.
    std::vector<const std::vector<ToolDefinition>*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while earlier threads
    // may still be reading it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &allToolDefinitions(); });
    // Joining first makes the threads' writes to seen visible to the checks below.
    for (auto& thread : threads) thread.join();
    for (const auto* list : seen) {
        // Comparing addresses rather than contents also catches two threads that each built an
        // equal list.
        EXPECT_EQ(list, seen.front());
        EXPECT_EQ(list->size(), 29u);
    }
}

TEST(ToolCatalog, EveryBuiltInToolCompilesIntoACallGrammar) {
    // Takes a copy of the two built-in lists instead of reading the joined catalog, so no family
    // has to be wired for this case.
    std::vector<ToolDefinition> tools = coreToolDefinitions();
    const auto& utility = utilityToolDefinitions();
    tools.insert(tools.end(), utility.begin(), utility.end());
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        // Each grammar covers one tool under one flag value, 15 tools and 30 grammars in all, so a
        // failure points to a single schema.
        for (const bool gemma : {false, true}) {
            // Lives outside the macro so that it can be checked afterwards. It stays unset if the
            // call throws, which then shows up as two failures.
            std::optional<std::string> grammar;
            EXPECT_NO_THROW(grammar = toolCallGrammar({tool}, gemma));
            EXPECT_TRUE(grammar.has_value());
        }
    }
}

// Each listed filter must survive the trip to text and back, and a capital letter is enough for a
// text to be refused.
TEST(DayFilter, RawValuesReadBackExactly) {
    for (const auto filter : allDayFilters) EXPECT_EQ(parseDayFilter(rawValue(filter)), filter);
    EXPECT_EQ(parseDayFilter("Weekdays"), std::nullopt);
}

}  // namespace
}  // namespace moravel::assistant
