/*
 * Declares the request values for calendar, reminder and map actions, and the functions that
 * describe the phone tools. The requests compare field by field, and their text and date fields
 * carry the same names as the properties in the tool schemas. Both enumerations get their texts
 * from EnumRawValues, which the schema builder reads through rawValues.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/date.h"
#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

struct CalendarDeleteRequest {
    std::string eventRef;
    std::string expectedVersion;
    std::string expectedTitle;
    assistant::Date expectedStart;
    assistant::Date expectedEnd;
    friend bool operator==(const CalendarDeleteRequest&, const CalendarDeleteRequest&) = default;
};

struct ReminderSnapshot {
    std::string reminderRef;
    std::string expectedVersion;
    std::string expectedTitle;
    friend bool operator==(const ReminderSnapshot&, const ReminderSnapshot&) = default;
};

struct ReminderUpdateRequest {
    ReminderSnapshot snapshot;
    std::optional<std::string> title;  // absent keeps the title
    // Absent keeps the present due date; removing it is asked for through clearDue.
    std::optional<assistant::Date> due;
    bool clearDue = false;
    std::optional<std::string> notes;
    friend bool operator==(const ReminderUpdateRequest&, const ReminderUpdateRequest&) = default;
};

// Degrees; a not-a-number coordinate equals nothing.
struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

enum class RouteMode { driving, walking, transit };
template <>
struct EnumRawValues<RouteMode> {
    // Position links text and case: RouteMode::walking is 1 and reads "walking". Swapping two
    // texts would still compile but exchange their meanings.
    static constexpr std::array<std::string_view, 3> values{"driving", "walking", "transit"};
};

enum class KnownDestination { appSettings, notificationSettings, shortcuts, maps, messages };
template <>
struct EnumRawValues<KnownDestination> {
    // A new enumerator needs its text here and a larger array size, or rawValue would index past
    // the end.
    static constexpr std::array<std::string_view, 5> values{"appSettings", "notificationSettings",
                                                            "shortcuts", "maps", "messages"};
};

// A fresh map of "reminderRef", "expectedVersion" and "expectedTitle".
assistant::JSONValue::Object reminderSnapshotProperties();
// {"type": ["number", "null"], "description", "minimum": -bound, "maximum": bound}.
assistant::JSONValue nullableCoordinatePropertySchema(std::string_view description, double bound);

const std::vector<assistant::ToolDefinition>& phoneActionToolDefinitions();

}  // namespace moravel::tools
