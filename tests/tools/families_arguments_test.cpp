// The families' argument records: raw values, JSON forms and equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "assistant/json_value.h"
#include "tools/tool_arguments.h"

namespace moravel::tools {
namespace {

using nlohmann::json;

// Parsed during static initialization, and the result is dereferenced unchecked, so the literal
// must stay a well-formed UUID.
const link::UUID firstID = *link::UUID::parse("6F1C2A4E-0D3B-4C55-9A0E-2B7D8C9E1F00");
const link::UUID secondID = *link::UUID::parse("1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10");

TEST(FamilyEnumerations, ReadOnlyTheirExactRawValues) {
    EXPECT_EQ(fromRawValue<HomeThermostatMode>("heat"), HomeThermostatMode::heat);
    // auto is a C++ keyword, so the enumerator has another name than its raw value.
    EXPECT_EQ(fromRawValue<HomeThermostatMode>("auto"), HomeThermostatMode::autoMode);
    // Matching is case-sensitive, and an unknown spelling gives an empty optional instead of a
    // default.
    EXPECT_EQ(fromRawValue<HomeThermostatMode>("Heat"), std::nullopt);
    EXPECT_EQ(fromRawValue<BrowserReadSection>("Text"), std::nullopt);
    EXPECT_EQ(fromRawValue<StickerSource>("latest"), StickerSource::latest);
    EXPECT_EQ(fromRawValue<StickerSource>("Latest"), std::nullopt);
    EXPECT_EQ(fromRawValue<RouteMode>("Driving"), std::nullopt);
    EXPECT_EQ(fromRawValue<KnownDestination>("notificationSettings"), KnownDestination::notificationSettings);
    EXPECT_EQ(fromRawValue<PersonalSource>("chatNote"), PersonalSource::chatNote);
    EXPECT_EQ(fromRawValue<PersonalSource>("chat notes"), std::nullopt);
    // The label is display text, separate from the raw value: "chat notes" is refused just above,
    // while "chatNote" is accepted.
    EXPECT_EQ(label(PersonalSource::chatNote), "chat notes");
    // The raw value uses an underscore where the enumerator uses a capital, so it cannot be
    // derived from the enumerator's spelling.
    EXPECT_EQ(rawValue(AutomationEventKind::thermalElevated), "thermal_elevated");
    EXPECT_EQ(rawValues<MemoryKind>().back(), "action");
    // The list has a fixed order, which this comparison pins along with its contents.
    EXPECT_EQ(rawValues<MusicSkipDirection>(), (std::vector<std::string>{"next", "previous"}));
}

TEST(FamilyEnumerations, TravelAsTheirRawValues) {
    EXPECT_EQ(json(MemoryKind::decision).dump(), R"("decision")");
    EXPECT_EQ(json::parse(R"("fact")").get<MemoryKind>(), MemoryKind::fact);
    EXPECT_EQ(json::parse(R"("chatNote")").get<PersonalSource>(), PersonalSource::chatNote);
    // Wrong case, a near miss, a number and null must all end in JSONValueError, so a caller can
    // catch one type for a bad enumeration.
    for (const char* refused : {R"("Fact")", R"("facts")", "1", "null"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW((void)json::parse(refused).get<MemoryKind>(), assistant::JSONValueError);
    }
    EXPECT_THROW((void)json::parse(R"("chat notes")").get<PersonalSource>(), assistant::JSONValueError);
}

TEST(BrowserElementID, WritesItsTextForm) {
    // The outer parentheses protect the comma in the braces from the macro.
    EXPECT_EQ((BrowserElementID{0, 0}.text()), "g0-e0");
    EXPECT_EQ((BrowserElementID{3, 12}.text()), "g3-e12");
    // The first number is part of the identity: the same second number under another first number
    // is a different element.
    EXPECT_NE((BrowserElementID{1, 12}), (BrowserElementID{2, 12}));
}

TEST(AccessoryValue, TravelsAsABareNumberOrString) {
    EXPECT_EQ(json::parse("21.5").get<AccessoryValue>(), AccessoryValue{21.5});
    // A quoted number stays a string. Nothing converts between the two kinds, as the comparison of
    // 1.0 with "1" below also shows.
    EXPECT_EQ(json::parse(R"("21.5")").get<AccessoryValue>(), AccessoryValue{std::string("21.5")});
    // Bools, objects, arrays and null have no place in this type, which holds either a number or a
    // string.
    for (const char* refused : {"true", "{}", "[1]", "null"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(json::parse(refused).get<AccessoryValue>(), json::exception);
    }
    // Whole numbers are written without a fraction, and negative zero loses its sign. The
    // library's own output for these doubles would be 3.0 and -0.0, so the conversion has to
    // handle them itself.
    EXPECT_EQ(json(AccessoryValue{3.0}).dump(), "3");
    EXPECT_EQ(json(AccessoryValue{-0.0}).dump(), "0");
    EXPECT_EQ(json(AccessoryValue{21.5}).dump(), "21.5");
    EXPECT_EQ(json(AccessoryValue{std::string("on")}).dump(), R"("on")");
    EXPECT_NE(AccessoryValue{1.0}, AccessoryValue{std::string("1")});

    // An absent value and a value of zero must stay distinct, or writing zero could not be told
    // from a command sent without a value.
    const AccessoryArguments bare{AccessoryArguments::Write{"p", "c", std::nullopt}};
    const AccessoryArguments zero{AccessoryArguments::Write{"p", "c", AccessoryValue{0.0}}};
    EXPECT_NE(bare, zero);
}

TEST(AutomationCoding, WritesTheCaseKeyForms) {
    // A payload without a label is nested under the key "_0", so the schedule's fields sit one
    // level deeper than the prompt of the queued request below, whose field has a name of its own.
    const AutomationTrigger weekly{AutomationSchedule{{1000}, "Europe/Paris", AutomationRepeat::weekly}};
    EXPECT_EQ(
        json(weekly),
        json::parse(R"({"schedule":{"_0":{"fireAt":1000,"timeZoneID":"Europe/Paris","repeats":"weekly"}}})"));
    const AutomationAction queued{AutomationAction::QueueRequest{"water the plants"}};
    EXPECT_EQ(json(queued), json::parse(R"({"queueRequest":{"prompt":"water the plants"}})"));
}

TEST(AutomationCoding, RoundTripsEveryCase) {
    // The triggers include a negative, fractional time and both filled and empty labels, so a
    // sign, a fraction or an empty array lost on the way would show up as an inequality.
    const std::vector<AutomationTrigger> triggers{
        {AutomationSchedule{{-5.25}, "UTC", AutomationRepeat::none}},
        {AutomationEventFilter{AutomationEventKind::shortcutFinished, {"a", "b"}, 0.8, 600}},
        {AutomationEventFilter{AutomationEventKind::batteryLow, {}, 0, 0}}};
    for (const auto& trigger : triggers) EXPECT_EQ(json(trigger).get<AutomationTrigger>(), trigger);
    const std::vector<AutomationAction> actions{{AutomationAction::Notify{"t", "b"}},
                                                {AutomationAction::QueueRequest{"p"}}};
    for (const auto& action : actions) EXPECT_EQ(json(action).get<AutomationAction>(), action);
    // Reads from literal text, since a round trip alone would not notice a key misspelled the same
    // way in writer and reader.
    EXPECT_EQ(json::parse(R"({"notify":{"title":"Hi","body":"There"}})").get<AutomationAction>(),
              (AutomationAction{AutomationAction::Notify{"Hi", "There"}}));
}

TEST(AutomationCoding, RefusesMalformedForms) {
    struct Case {
        const char* text;
        const char* message;  // empty: any coding error
    };
    // The first two cases have no key and two keys, and both must give the exact key-count
    // message. The others have one key but fail further in: an unknown repeat, a missing cooldown,
    // and a schedule without its "_0" level.
    const Case triggers[] = {
        {R"({})", "Invalid number of keys found, expected one."},
        {R"({"schedule":{"_0":{}},"event":{"_0":{}}})", "Invalid number of keys found, expected one."},
        {R"({"schedule":{"_0":{"fireAt":1,"timeZoneID":"UTC","repeats":"monthly"}}})", ""},
        {R"({"event":{"_0":{"kind":"sound_detected","labels":[],"minimumConfidence":1}}})", ""},
        {R"({"schedule":{}})", ""},
    };
    for (const auto& item : triggers) {
        SCOPED_TRACE(item.text);
        // The message can only be inspected by catching the error. An exception of another type is
        // not caught here and fails the test.
        try {
            (void)json::parse(item.text).get<AutomationTrigger>();
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "decoded";
        } catch (const assistant::JSONValueError& error) {
            if (*item.message != 0) {
                EXPECT_STREQ(error.what(), item.message);
            }
        }
    }
    // A known action with a required field missing is refused, and so is an object that holds two
    // actions at once.
    EXPECT_THROW(json::parse(R"({"notify":{"title":"t"}})").get<AutomationAction>(),
                 assistant::JSONValueError);
    EXPECT_THROW(json::parse(R"({"notify":{"title":"t","body":"b"},"queueRequest":{"prompt":"p"}})")
                     .get<AutomationAction>(),
                 assistant::JSONValueError);
}

TEST(FamilyEquality, ComparesCaseAndPayload) {
    // Each pair differs in one place only.
    EXPECT_NE((HomeLightChange{firstID, "Lamp", std::nullopt, std::nullopt}),
              (HomeLightChange{firstID, "Lamp", false, std::nullopt}));
    // An absent mode differs from the mode off: the first asks for no change of mode, the second
    // names one.
    EXPECT_NE((HomeThermostatChange{firstID, "T", std::nullopt, std::nullopt}),
              (HomeThermostatChange{firstID, "T", std::nullopt, HomeThermostatMode::off}));
    EXPECT_NE((EmailArguments{EmailArguments::Search{firstID, {}}}),
              (EmailArguments{EmailArguments::Search{std::nullopt, {}}}));
    // The same references in another order are a different request, so the list is not compared as
    // a set.
    EXPECT_NE((EmailArguments{EmailArguments::Read{{"a", "b"}, 0}}),
              (EmailArguments{EmailArguments::Read{{"b", "a"}, 0}}));
    // The patch inside the update takes part in the comparison, although id and version match.
    EXPECT_NE((MemoryArguments{MemoryArguments::Update{firstID, 1, {std::nullopt, "t", std::nullopt}}}),
              (MemoryArguments{MemoryArguments::Update{firstID, 1, {}}}));
    EXPECT_NE((PersonalSearchArguments{PersonalSearchArguments::Personal{"q", std::nullopt, 3}}),
              (PersonalSearchArguments{PersonalSearchArguments::Personal{"q", PersonalSource::memory, 3}}));
    EXPECT_NE((MusicArguments{MusicArguments::Skip{MusicSkipDirection::next}}),
              (MusicArguments{MusicArguments::Skip{MusicSkipDirection::previous}}));
    // Cases without a payload are equal when the case is the same, and unequal to another empty
    // case.
    EXPECT_EQ((MusicArguments{MusicArguments::Pause{}}), (MusicArguments{MusicArguments::Pause{}}));
    EXPECT_NE((MusicArguments{MusicArguments::Pause{}}), (MusicArguments{MusicArguments::Current{}}));
    EXPECT_NE((NetworkArguments{NetworkArguments::PackageTrack{"n", std::nullopt}}),
              (NetworkArguments{NetworkArguments::PackageTrack{"n", 7}}));
    EXPECT_EQ((NetworkArguments{NetworkArguments::Weather{{WeatherLocation::CurrentLocation{}}}}),
              (NetworkArguments{NetworkArguments::Weather{{WeatherLocation::CurrentLocation{}}}}));
    EXPECT_NE((BrowserArguments{BrowserArguments::ReadableText{BrowserReadSection::text, 0}}),
              (BrowserArguments{BrowserArguments::ReadableText{BrowserReadSection::elements, 0}}));
    // An absent time is not the same as second zero, so the optional must not be collapsed to its
    // default.
    EXPECT_NE((StickerRequest{StickerSource::video, secondID, std::nullopt, true}),
              (StickerRequest{StickerSource::video, secondID, 0.0, true}));
    EXPECT_NE((TextMessageArguments{TextMessageArguments::Recent{"Sam", 5}}),
              (TextMessageArguments{TextMessageArguments::Recent{"Sam", 6}}));
    EXPECT_NE((DailyWindow{1320, 360, "Europe/Berlin", DayFilter::all}),
              (DailyWindow{1320, 360, "Europe/Paris", DayFilter::all}));
}

TEST(ToolArguments, EqualOnlyInTheSameCaseWithEqualPayloads) {
    using Args = ToolArguments;
    const Date start{0};
    const Date end{3600};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The copy below differs in expectedEnd alone, 7200 against 3600, so a comparison that skipped
    // that one field would be caught.
    const CalendarUpdateRequest update{"ref", "1", "Title", start, end, "New", start, end};
    CalendarUpdateRequest laterEnd = update;
    laterEnd.expectedEnd = Date{7200};

    // The expected outcome is stored with each pair, which lets one table hold equal and unequal
    // cases.
    struct Case {
        const char* name;
        Args lhs;
        Args rhs;
        bool equal;
    };
    // The pairs mix optional values, payloads and cases. An absent query differs from an empty
    // one, a point holding NaN is unequal even to its twin because NaN never equals itself, and
    // accented text compares by canonical equivalence instead of by bytes.
    const Case cases[] = {
        {"absent and empty query",
         {Args::CalendarSearch{start, end, std::nullopt}},
         {Args::CalendarSearch{start, end, ""}},
         false},
        {"include completed",
         {Args::RemindersSearch{"milk", true}},
         {Args::RemindersSearch{"milk", false}},
         false},
        {"both points absent",
         {Args::MapsOpenPlace{"Zoo", std::nullopt}},
         {Args::MapsOpenPlace{"Zoo", std::nullopt}},
         true},
        {"one point absent",
         {Args::MapsOpenPlace{"Zoo", std::nullopt}},
         {Args::MapsOpenPlace{"Zoo", GeoPoint{1, 2}}},
         false},
        {"not-a-number point",
         {Args::MapsOpenPlace{"Zoo", GeoPoint{nan, 2}}},
         {Args::MapsOpenPlace{"Zoo", GeoPoint{nan, 2}}},
         false},
        {"expected end", {Args::CalendarUpdate{update}}, {Args::CalendarUpdate{laterEnd}}, false},
        {"same update", {Args::CalendarUpdate{update}}, {Args::CalendarUpdate{update}}, true},
        {"utility against calendar",
         {Args::Utility{assistant::UtilityArguments{assistant::UtilityArguments::Calculate{"1+1"}}}},
         {Args::CalendarSearch{start, end, std::nullopt}},
         false},
        {"location", {Args::LocationCurrent{}}, {Args::LocationCurrent{}}, true},
        // U+00E9 against e followed by U+0301: the same text.
        {"canonical text",
         {Args::ContactsSearch{"caf\xC3\xA9"}},
         {Args::ContactsSearch{"cafe\xCC\x81"}},
         true},
        {"recipients order",
         {Args::MessageCompose{{"a", "b"}, "hi"}},
         {Args::MessageCompose{{"b", "a"}, "hi"}},
         false},
        {"url base",
         {Args::UrlOpen{URL{"a", std::nullopt}}},
         {Args::UrlOpen{URL{"a", "https://x.example/"}}},
         false},
        {"family payloads",
         {Args::Automation{AutomationArguments{AutomationArguments::Delete{firstID, 2}}}},
         {Args::Automation{AutomationArguments{AutomationArguments::Delete{firstID, 2}}}},
         true},
        {"family versions",
         {Args::Memory{MemoryArguments{MemoryArguments::Delete{firstID, 2}}}},
         {Args::Memory{MemoryArguments{MemoryArguments::Delete{firstID, 3}}}},
         false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.lhs == item.rhs, item.equal);
        // Repeats the comparison with the sides swapped, since equality has to be symmetric.
        EXPECT_EQ(item.rhs == item.lhs, item.equal);
    }
}

}  // namespace
}  // namespace moravel::tools
