#pragma once

#include <cstdint>
#include <string>

#include "assistant/tool_catalog.h"

namespace moravel::tools {

using assistant::DayFilter;

// The daily hours a free-slot search is limited to. An end at or before the start crosses
// midnight.
struct DailyWindow {
    std::int64_t startMinute = 0;  // minutes after midnight
    std::int64_t endMinute = 0;
    std::string timeZoneID;  // IANA
    DayFilter days = DayFilter::all;
    friend bool operator==(const DailyWindow&, const DailyWindow&) = default;
};

}  // namespace moravel::tools
