/*
 * Holds the typed arguments of a built-in tool call as one case of a variant. Some cases carry
 * their fields directly, while others wrap a request or a family type from another header. A
 * family case such as Video or TextMessages says just which family is meant, and the wrapped type
 * tells which of its tools was called. To add a case, write its struct, list it in the variant and
 * give it an equal overload in tool_arguments.cpp.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "assistant/utility_tools.h"
#include "tools/accessory_tools.h"
#include "tools/automation_tools.h"
#include "tools/browser_tools.h"
#include "tools/calendar_window.h"
#include "tools/home_tools.h"
#include "tools/mail_tools.h"
#include "tools/memory_tools.h"
#include "tools/music_tools.h"
#include "tools/network_tools.h"
#include "tools/personal_search_tools.h"
#include "tools/phone_action_tools.h"
#include "tools/picture_arguments.h"
#include "tools/sticker_tools.h"
#include "tools/text_message_tools.h"
#include "tools/video_arguments.h"
#include "tools/web_address.h"

namespace moravel::tools {

using assistant::Date;

// The arguments of calendar.update: the event as calendar.search returned it, and the new
// title and times.
struct CalendarUpdateRequest {
    std::string eventRef;
    std::string expectedVersion;
    std::string expectedTitle;
    Date expectedStart;
    Date expectedEnd;
    // The new values are not optional, so a request that changes one of them still carries the
    // others: moving Lunch from 12:00 to 13:00 has "Lunch" as both expectedTitle and title, with
    // expectedStart 12:00 and start 13:00.
    std::string title;
    Date start;
    Date end;
    // Texts compare as Unicode text (canonically equivalent texts are equal).
    friend bool operator==(const CalendarUpdateRequest& lhs, const CalendarUpdateRequest& rhs);
};

// The typed arguments of any built-in tool call. Texts held directly by a case compare as
// Unicode text; records and family arguments compare by their own equality.
struct ToolArguments {
    // The case structs have no == of their own and can be compared only as part of a
    // ToolArguments.
    struct CalendarSearch {
        Date start;
        Date end;
        std::optional<std::string> query;
    };
    struct CalendarCreate {
        std::string title;
        Date start;
        Date end;
        std::optional<std::string> location;
        std::optional<std::string> notes;
    };
    struct CalendarFreeSlots {
        Date start;
        Date end;
        // The 0 is a starting value and not a usable length, so the code that fills this in must
        // set the minutes.
        std::int64_t durationMinutes = 0;
        std::optional<DailyWindow> window;
    };
    struct CalendarUpdate {
        CalendarUpdateRequest request;
    };
    struct RemindersSearch {
        std::optional<std::string> query;
        bool includeCompleted = false;
    };
    struct RemindersCreate {
        std::string title;
        std::optional<Date> due;
        std::optional<std::string> notes;
    };
    struct ContactsSearch {
        std::string query;
    };
    struct UrlOpen {
        URL url;
    };
    struct MessageCompose {
        // The order of recipients is part of the value, so the same two people swapped make an
        // unequal call.
        std::vector<std::string> recipients;
        std::string body;
    };
    struct ShortcutRun {
        std::string name;
        std::optional<std::string> input;
    };
    struct ClipboardCopy {
        std::string text;
    };
    struct Utility {
        assistant::UtilityArguments arguments;
    };
    struct CalendarDelete {
        CalendarDeleteRequest request;
    };
    struct RemindersComplete {
        ReminderSnapshot snapshot;
        // Starts as true, so code that sets only the snapshot asks for the reminder to be
        // completed.
        bool completed = true;
    };
    struct RemindersUpdate {
        ReminderUpdateRequest request;
    };
    struct ContactsGet {
        std::string contactRef;
    };
    struct MapsOpenPlace {
        std::string query;
        // The point stands beside the query and does not replace it, and a point on one side only
        // makes two calls unequal.
        std::optional<GeoPoint> point;
    };
    struct MapsRoute {
        std::string destination;
        std::optional<GeoPoint> destinationPoint;
        // The origin's text and its point are separate optionals, so the types allow either, both
        // or neither, while the destination text is a plain string.
        std::optional<std::string> origin;
        std::optional<GeoPoint> originPoint;
        RouteMode mode = RouteMode::driving;
    };
    struct PhoneCall {
        std::string number;
        // The number stays a plain string beside the reference, so a call can carry both, and both
        // count in the comparison.
        std::optional<std::string> contactRef;
    };
    struct FacetimeStart {
        std::string handle;
        bool audioOnly = false;
        std::optional<std::string> contactRef;
    };
    struct MailCompose {
        std::vector<std::string> to;
        std::string subject;
        std::string body;
        std::vector<std::string> contactRefs;
    };
    struct AppOpenKnownDestination {
        KnownDestination destination = KnownDestination::appSettings;
    };
    struct Memory {
        MemoryArguments arguments;
    };
    struct Network {
        NetworkArguments arguments;
    };
    struct Browser {
        BrowserArguments arguments;
    };
    struct Home {
        HomeArguments arguments;
    };
    struct Music {
        MusicArguments arguments;
    };
    struct Accessory {
        AccessoryArguments arguments;
    };
    struct Automation {
        AutomationArguments arguments;
    };
    struct Email {
        EmailArguments arguments;
    };
    struct TextMessages {
        TextMessageArguments arguments;
    };
    struct Image {
        ImageArguments arguments;
    };
    // Stickers are a family of their own, so this case stands apart from Image although the tool
    // is called image.sticker.
    struct Sticker {
        StickerRequest request;
    };
    struct Video {
        VideoArguments arguments;
    };
    struct PersonalSearch {
        PersonalSearchArguments arguments;
    };
    // Carries no data, because the case itself says which call it is.
    struct LocationCurrent {};

    // A default-constructed ToolArguments holds the first case, so one that was never filled in
    // looks like a calendar search. Each type may be listed just once, since the comparison
    // fetches a case by its type with std::get, which does not compile for a repeated type.
    std::variant<CalendarSearch, CalendarCreate, CalendarFreeSlots, CalendarUpdate, RemindersSearch,
                 RemindersCreate, ContactsSearch, UrlOpen, MessageCompose, ShortcutRun, ClipboardCopy,
                 Utility, CalendarDelete, RemindersComplete, RemindersUpdate, ContactsGet, MapsOpenPlace,
                 MapsRoute, PhoneCall, FacetimeStart, MailCompose, AppOpenKnownDestination, Memory, Network,
                 Browser, Home, Music, Accessory, Automation, Email, TextMessages, Image, Sticker, Video,
                 PersonalSearch, LocationCurrent>
        value;

    // Written by hand in tool_arguments.cpp, because a defaulted == would need each case to have
    // its own.
    friend bool operator==(const ToolArguments& lhs, const ToolArguments& rhs);
};

}  // namespace moravel::tools
