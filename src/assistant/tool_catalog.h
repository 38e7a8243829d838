#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "assistant/tool.h"

namespace moravel::assistant {

// The families of built-in tools, in catalog order.
enum class ToolFamily {
    core,
    phoneActions,
    utility,
    memory,
    network,
    browser,
    home,
    music,
    accessory,
    automation,
    mail,
    textMessages,
    image,
    sticker,
    video,
    personalSearch,
};
inline constexpr std::size_t toolFamilyCount = 16;

// A family's list function: builds its list once, on the first call, and returns the same
// list on every call.
using ToolFamilyList = const std::vector<ToolDefinition>& (*)();

// Families that live in libraries above this one (phone features, pictures, videos) hand
// their list function in here at start-up, before the catalog is first read. The core and
// utility families are built in. Throws std::logic_error once the catalog is built, since
// the catalog never changes afterwards, and for a built-in family.
void provideToolFamily(ToolFamily family, ToolFamilyList list);

// Every built-in tool: the families' lists one after the other in catalog order. Built on
// the first call, which throws std::logic_error naming the missing families while any
// family is not provided yet; every call after a successful one returns the same list.
const std::vector<ToolDefinition>& allToolDefinitions();

// The calendar, reminder, contact, link, message, shortcut, location and clipboard tools.
const std::vector<ToolDefinition>& coreToolDefinitions();

// The most results the core search tools return.
inline constexpr int coreSearchResultLimit = 25;
inline constexpr int contactsSearchResultLimit = 10;
// The most recipients one message may have.
inline constexpr int messageRecipientLimit = 10;

// The days a daily window of the free-slot search applies to.
enum class DayFilter { all, weekdays, weekends };
inline constexpr std::array<DayFilter, 3> allDayFilters{DayFilter::all, DayFilter::weekdays,
                                                        DayFilter::weekends};
std::string_view rawValue(DayFilter filter);
std::optional<DayFilter> parseDayFilter(std::string_view raw);

}  // namespace moravel::assistant
