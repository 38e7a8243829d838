#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "assistant/json_value.h"
#include "assistant/tool.h"

// The calculator, unit conversion and calendar arithmetic tools. The phone carries them out;
// the host only declares them and keeps their typed arguments for comparison.
namespace moravel::assistant {

// Length, mass, temperature and time units, in that order.
enum class UtilityUnit {
    // clang-format off
    m, km, cm, mm, in, ft, yd, mi,
    g, kg, mg, oz, lb,
    celsius, fahrenheit, kelvin,
    ms, s, min, h, day, week,
    // clang-format on
};
inline constexpr std::array<UtilityUnit, 22> allUtilityUnits{
    UtilityUnit::m,      UtilityUnit::km,  UtilityUnit::cm, UtilityUnit::mm,      UtilityUnit::in,
    UtilityUnit::ft,     UtilityUnit::yd,  UtilityUnit::mi, UtilityUnit::g,       UtilityUnit::kg,
    UtilityUnit::mg,     UtilityUnit::oz,  UtilityUnit::lb, UtilityUnit::celsius, UtilityUnit::fahrenheit,
    UtilityUnit::kelvin, UtilityUnit::ms,  UtilityUnit::s,  UtilityUnit::min,     UtilityUnit::h,
    UtilityUnit::day,    UtilityUnit::week};

enum class RelativeDateRange {
    today,
    yesterday,
    tomorrow,
    thisWeek,
    nextWeek,
    lastWeek,
    thisMonth,
    nextMonth,
    lastMonth,
    thisYear,
    nextYear,
    lastYear,
};
inline constexpr std::array<RelativeDateRange, 12> allRelativeDateRanges{
    RelativeDateRange::today,     RelativeDateRange::yesterday, RelativeDateRange::tomorrow,
    RelativeDateRange::thisWeek,  RelativeDateRange::nextWeek,  RelativeDateRange::lastWeek,
    RelativeDateRange::thisMonth, RelativeDateRange::nextMonth, RelativeDateRange::lastMonth,
    RelativeDateRange::thisYear,  RelativeDateRange::nextYear,  RelativeDateRange::lastYear};

enum class DateAddUnit { year, month, week, day, hour, minute, second };
inline constexpr std::array<DateAddUnit, 7> allDateAddUnits{
    DateAddUnit::year, DateAddUnit::month,  DateAddUnit::week,  DateAddUnit::day,
    DateAddUnit::hour, DateAddUnit::minute, DateAddUnit::second};

// Raw texts, and back; the reverse matches exactly, letter case included.
std::string_view rawValue(UtilityUnit unit);
std::string_view rawValue(RelativeDateRange range);
std::string_view rawValue(DateAddUnit unit);
std::optional<UtilityUnit> parseUtilityUnit(std::string_view raw);
std::optional<RelativeDateRange> parseRelativeDateRange(std::string_view raw);
std::optional<DateAddUnit> parseDateAddUnit(std::string_view raw);

// An exact base-10 number such as "-2.50", kept without binary rounding. Equal by value:
// 2.50 equals 2.5 and -0 equals 0.
class Decimal {
public:
    Decimal() = default;
    // Digits with an optional leading "-" and at most one ".", at least one digit; no
    // exponent, no "+". Anything else gives nothing.
    static std::optional<Decimal> parse(std::string_view text);
    // The shortest plain text of the value ("2.5", "-40", "0").
    std::string text() const;

    friend bool operator==(const Decimal&, const Decimal&) = default;

private:
    bool negative_ = false;
    std::string digits_;         // no leading or trailing zeros; empty for zero
    std::int64_t exponent_ = 0;  // value = digits × 10^exponent
};

// A time zone by its IANA identifier ("Europe/Paris").
struct TimeZone {
    std::string identifier;
    friend bool operator==(const TimeZone&, const TimeZone&) = default;
};

struct UtilityArguments {
    struct Calculate {
        std::string expression;
        friend bool operator==(const Calculate& lhs, const Calculate& rhs);
    };
    struct ConvertUnit {
        Decimal value;
        UtilityUnit from = UtilityUnit::m;
        UtilityUnit to = UtilityUnit::m;
        friend bool operator==(const ConvertUnit&, const ConvertUnit&) = default;
    };
    struct RelativeDate {
        RelativeDateRange range = RelativeDateRange::today;
        TimeZone timeZone;
        std::optional<Date> base;
        friend bool operator==(const RelativeDate&, const RelativeDate&) = default;
    };
    struct AddToDate {
        Date base;
        DateAddUnit unit = DateAddUnit::day;
        std::int64_t amount = 0;
        TimeZone timeZone;
        friend bool operator==(const AddToDate&, const AddToDate&) = default;
    };
    struct ConvertDate {
        Date base;
        TimeZone timeZone;
        friend bool operator==(const ConvertDate&, const ConvertDate&) = default;
    };

    std::variant<Calculate, ConvertUnit, RelativeDate, AddToDate, ConvertDate> value;

    friend bool operator==(const UtilityArguments&, const UtilityArguments&) = default;
};

// math.calculate, units.convert and date.resolve, in that order; built once.
const std::vector<ToolDefinition>& utilityToolDefinitions();

// A unit choice: the description followed by the list of units by dimension.
JSONValue unitPropertySchema(std::string_view description);
// A date-and-time with an explicit offset; never nullable.
JSONValue offsetDateTimePropertySchema(std::string_view description);
// The time zone property shared by the three forms of date.resolve; built once.
const JSONValue& timeZonePropertySchema();

// The number of fractional digits the calculator and the converter round results to.
inline constexpr int utilityResultFractionDigits = 12;

}  // namespace moravel::assistant

template <>
struct std::hash<moravel::assistant::UtilityUnit> {
    std::size_t operator()(moravel::assistant::UtilityUnit unit) const noexcept {
        return std::hash<std::string_view>{}(moravel::assistant::rawValue(unit));
    }
};
template <>
struct std::hash<moravel::assistant::RelativeDateRange> {
    std::size_t operator()(moravel::assistant::RelativeDateRange range) const noexcept {
        return std::hash<std::string_view>{}(moravel::assistant::rawValue(range));
    }
};
template <>
struct std::hash<moravel::assistant::DateAddUnit> {
    std::size_t operator()(moravel::assistant::DateAddUnit unit) const noexcept {
        return std::hash<std::string_view>{}(moravel::assistant::rawValue(unit));
    }
};
