/*
 * Defines the tools for arithmetic, unit conversion and calendar math, together with the text
 * forms and the decimal type that go with their arguments. The enum tables work in both
 * directions: rawValue turns an enumerator into its text, the schemas offer those texts as allowed
 * values, and the parse functions search the same texts to get the enumerator back. Decimal reads
 * plain decimal text into a sign, digits and a power of ten, and writes it out again without loss.
 * The definitions are built once, on first request, and the shared property schemas at the end
 * serve several of them.
 */
#include "assistant/utility_tools.h"

#include "assistant/schema_builders.h"

namespace moravel::assistant {

namespace {

// Searches the listed cases for one whose rawValue equals the text exactly, so case and spaces
// matter: "km" parses, "KM" does not. Having no second table of names keeps parsing and printing
// in step.
template <typename Enum, std::size_t N>
std::optional<Enum> parseRaw(const std::array<Enum, N>& cases, std::string_view raw) {
    for (const auto value : cases)
        if (rawValue(value) == raw) return value;
    return std::nullopt;
}

template <typename Enum, std::size_t N>
std::vector<std::string> rawValues(const std::array<Enum, N>& cases) {
    std::vector<std::string> values;
    values.reserve(N);
    for (const auto value : cases) values.emplace_back(rawValue(value));
    return values;
}

// The descriptions and the schemas must agree, as a caller sees both; where a limit or a list of
// names exists as a constant, it is taken from there.
std::vector<ToolDefinition> buildUtilityDefinitions() {
    const std::string rounding = "Result is a decimal string rounded to " +
                                 std::to_string(utilityResultFractionDigits) + " fractional digits.";
    std::vector<ToolDefinition> tools;
    tools.reserve(3);

    // The percent sign binds to its operand alone: 80*15% is 80*0.15 = 12, and 80*(1+15%) is
    // 80*1.15 = 92.
    tools.push_back(
        {"math.calculate",
         "Evaluate an arithmetic expression exactly in decimal. Supports numbers like 12 or 3.75, + - * /, "
         "parentheses "
         "and unary +/-. A postfix % divides its operand by 100 (15% = 0.15), so a 15% tip on 80 is 80*15% "
         "and 80 plus "
         "tip is 80*(1+15%). No exponents, functions, variables or thousands separators. " +
             rounding,
         objectSchema(
             {"expression"},
             {{"expression",
               JSONValue::object({
                   {"type", JSONValue("string")},
                   {"description", JSONValue("Arithmetic expression, e.g. (12.5+7.5)*3/4 or 80*(1+15%).")},
                   {"minLength", JSONValue(1)},
                   {"maxLength", JSONValue(512)},
               })}}),
         ToolRisk::readOnly});

    // The value travels as a string so that its decimal digits arrive as written; a number such as
    // 2.54 has no exact binary floating-point form.
    tools.push_back(
        {"units.convert",
         "Convert a measurement between units of the same dimension (length, mass, temperature, time) using "
         "exact "
         "decimal factors. day=86400 s and week=7 days as fixed durations. " +
             rounding,
         objectSchema({"value", "from", "to"},
                      {
                          {"value", JSONValue::object({
                                        {"type", JSONValue("string")},
                                        {"description",
                                         JSONValue("Decimal number as a string, optional leading -, e.g. "
                                                   "5 or -40 or 2.54; no exponent.")},
                                        {"minLength", JSONValue(1)},
                                        {"maxLength", JSONValue(42)},
                                    })},
                          {"from", unitPropertySchema("Source unit.")},
                          {"to", unitPropertySchema("Target unit, same dimension as from.")},
                      }),
         ToolRisk::readOnly});

    // The three operations get a schema each, because they need different properties. Every
    // operation property allows a single, different word, so at most one schema can match a call,
    // as oneOf demands. Here base is described but not required; the other two require it.
    const JSONValue relative =
        objectSchema({"operation", "timezone", "range"},
                     {
                         {"operation", enumPropertySchema("Resolve a relative range.", {"relative"})},
                         {"timezone", timeZonePropertySchema()},
                         {"range", enumPropertySchema("Range to resolve.", rawValues(allRelativeDateRanges))},
                         {"base", offsetDateTimePropertySchema("Optional reference time; defaults to now.")},
                     });
    // The amount is a whole number with a sign, so -3 with unit day goes back three days and no
    // separate subtract operation is needed.
    const JSONValue add =
        objectSchema({"operation", "timezone", "base", "unit", "amount"},
                     {
                         {"operation", enumPropertySchema("Add amount of unit to base.", {"add"})},
                         {"timezone", timeZonePropertySchema()},
                         {"base", offsetDateTimePropertySchema("Time to add to.")},
                         {"unit", enumPropertySchema("Unit of amount.", rawValues(allDateAddUnits))},
                         {"amount", JSONValue::object({
                                        {"type", JSONValue("integer")},
                                        {"description", JSONValue("Amount to add. Negative subtracts.")},
                                        {"minimum", JSONValue(-1000000)},
                                        {"maximum", JSONValue(1000000)},
                                    })},
                     });
    const JSONValue convert =
        objectSchema({"operation", "timezone", "base"},
                     {
                         {"operation", enumPropertySchema("Show base in timezone.", {"convert"})},
                         {"timezone", timeZonePropertySchema()},
                         {"base", offsetDateTimePropertySchema("Time to convert.")},
                     });
    tools.push_back({"date.resolve",
                     "Deterministic calendar math in an explicit IANA time zone. operation relative: exact "
                     "[start,end) range for "
                     "range (weeks start Monday), base optional (defaults to now). operation add: add amount "
                     "of unit to base; "
                     "year/month/week/day keep the local wall-clock time (month ends clamp, nonexistent or "
                     "ambiguous DST times are "
                     "rejected), hour/minute/second add elapsed time. operation convert: show base in "
                     "timezone. Results are ISO "
                     "8601 with offsets.",
                     JSONValue::object({
                         {"type", JSONValue("object")},
                         {"oneOf", JSONValue::array({relative, add, convert})},
                     }),
                     ToolRisk::readOnly});
    return tools;
}

}  // namespace

// The enumerator's number is the index, with no range check, so the names must stand in the order
// of the enumerators. A unit inserted in the middle of the enum needs its name at the same place
// here, or every later unit gets its neighbor's name.
std::string_view rawValue(UtilityUnit unit) {
    static constexpr std::array<std::string_view, 22> names{
        "m",  "km", "cm",      "mm",         "in",     "ft", "yd", "mi",  "g", "kg",  "mg",
        "oz", "lb", "celsius", "fahrenheit", "kelvin", "ms", "s",  "min", "h", "day", "week"};
    return names[static_cast<std::size_t>(unit)];
}

// Indexed by enumerator number like the units, so the same rule on order applies.
std::string_view rawValue(RelativeDateRange range) {
    static constexpr std::array<std::string_view, 12> names{
        "today",      "yesterday",  "tomorrow",   "this_week", "next_week", "last_week",
        "this_month", "next_month", "last_month", "this_year", "next_year", "last_year"};
    return names[static_cast<std::size_t>(range)];
}

std::string_view rawValue(DateAddUnit unit) {
    static constexpr std::array<std::string_view, 7> names{"year", "month",  "week",  "day",
                                                           "hour", "minute", "second"};
    return names[static_cast<std::size_t>(unit)];
}

// Finds only units listed in allUtilityUnits, which also feeds the schema; one left out of that
// array is neither offered nor parsed.
std::optional<UtilityUnit> parseUtilityUnit(std::string_view raw) {
    return parseRaw(allUtilityUnits, raw);
}
std::optional<RelativeDateRange> parseRelativeDateRange(std::string_view raw) {
    return parseRaw(allRelativeDateRanges, raw);
}
std::optional<DateAddUnit> parseDateAddUnit(std::string_view raw) {
    return parseRaw(allDateAddUnits, raw);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    Decimal result;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        result.negative_ = true;
        ++i;
    }
    std::string digits;
    std::int64_t fractionDigits = 0;
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
            if (seenPoint) ++fractionDigits;
        } else {
            return std::nullopt;
        }
    }
    // Turns away an empty text, "-" and ".", while "5." and ".5" pass because they hold a digit.
    if (digits.empty()) return std::nullopt;

    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Decimal();  // zero, whatever its sign
    const auto last = digits.find_last_not_of('0');
    // Trailing zeros dropped from the digits raise the exponent and digits after the point lower
    // it: "1200" becomes 12 with exponent 2.
    result.exponent_ = static_cast<std::int64_t>(digits.size() - 1 - last) - fractionDigits;
    result.digits_ = digits.substr(first, last - first + 1);
    return result;
}

// Writes plain notation, never an exponent, so the length grows with the size of the exponent. The
// text can be read back by parse.
std::string Decimal::text() const {
    if (digits_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    if (exponent_ >= 0) {
        out += digits_;
        out.append(static_cast<std::size_t>(exponent_), '0');
        return out;
    }
    const auto fraction = static_cast<std::size_t>(-exponent_);
    // The point falls at or before the first digit, so zeros fill the gap: 5 with exponent -3
    // gives "0." then "00" then "5", which is 0.005. Otherwise the point goes inside the digits,
    // as 125 with exponent -1 gives 12.5.
    if (fraction >= digits_.size()) {
        out += "0.";
        out.append(fraction - digits_.size(), '0');
        out += digits_;
    } else {
        out += digits_.substr(0, digits_.size() - fraction);
        out += '.';
        out += digits_.substr(digits_.size() - fraction);
    }
    return out;
}

bool operator==(const UtilityArguments::Calculate& lhs, const UtilityArguments::Calculate& rhs) {
    return canonicallyEqual(lhs.expression, rhs.expression);
}

const std::vector<ToolDefinition>& utilityToolDefinitions() {
    static const std::vector<ToolDefinition> definitions = buildUtilityDefinitions();
    return definitions;
}

// The allowed values come from allUtilityUnits but the grouping by dimension is written by hand,
// so a new unit has to be added to this text as well.
JSONValue unitPropertySchema(std::string_view description) {
    std::string text(description);
    text +=
        " Length m km cm mm in ft yd mi; mass g kg mg oz lb; temperature celsius fahrenheit kelvin; time ms "
        "s min h day "
        "week.";
    return enumPropertySchema(text, rawValues(allUtilityUnits));
}

// The added text starts with a space because it continues the caller's sentence.
JSONValue offsetDateTimePropertySchema(std::string_view description) {
    std::string text(description);
    text += " ISO 8601 with explicit offset, e.g. 2026-10-02T14:30:00+02:00; years ";
    text += std::to_string(dateTimeFirstYear) + "-" + std::to_string(dateTimeLastYear) + ".";
    return JSONValue::object({
        {"type", JSONValue("string")},
        {"format", JSONValue("date-time")},
        {"description", JSONValue(std::move(text))},
    });
}

// Returns a reference to one shared schema; the three date.resolve variants put copies of it into
// their own property lists.
const JSONValue& timeZonePropertySchema() {
    static const JSONValue schema = JSONValue::object({
        {"type", JSONValue("string")},
        {"description", JSONValue("IANA time zone identifier, e.g. Europe/Paris, America/New_York or UTC.")},
        {"minLength", JSONValue(1)},
        {"maxLength", JSONValue(64)},
    });
    return schema;
}

}  // namespace moravel::assistant
