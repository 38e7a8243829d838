/*
 * Pins down the three utility tools, for arithmetic, unit conversion and dates: the descriptions
 * and JSON schemas they are offered with, and the value types that hold their arguments. Schemas
 * are checked as whole printed text or member by member through a small lookup helper. The
 * remaining cases cover how enum texts are read back, how decimals are reduced to one canonical
 * form, and when two argument values count as equal. The cases do not depend on each other's
 * order.
 */
#include "assistant/utility_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace moravel::assistant {
namespace {

// The returned reference points into schema, so schema must outlive it. Problems are reported with
// EXPECT because ASSERT works only in functions returning void. After a failed lookup the caller
// gets a static default value, which keeps the reference valid.
const JSONValue& property(const JSONValue& schema, const char* name) {
    const JSONValue* properties = schema.member("properties");
    EXPECT_NE(properties, nullptr);
    const JSONValue* value = properties ? properties->member(name) : nullptr;
    EXPECT_NE(value, nullptr) << name;
    static const JSONValue missing;
    return value ? *value : missing;
}

TEST(UtilityToolDefinitions, AreBuiltOnceWithTheirTexts) {
    const auto& tools = utilityToolDefinitions();
    ASSERT_EQ(tools.size(), 3u);
    // Equal contents would not prove that the list is built once; the same address on a second
    // call does.
    EXPECT_EQ(&tools, &utilityToolDefinitions());
    EXPECT_EQ(tools[0].name, "math.calculate");
    EXPECT_EQ(tools[1].name, "units.convert");
    EXPECT_EQ(tools[2].name, "date.resolve");
    for (const auto& tool : tools) EXPECT_EQ(tool.risk, ToolRisk::readOnly) << tool.name;

    EXPECT_EQ(
        tools[0].description,
        "Evaluate an arithmetic expression exactly in decimal. Supports numbers like 12 or 3.75, + - * /, "
        "parentheses and unary +/-. A postfix % divides its operand by 100 (15% = 0.15), so a 15% tip on 80 "
        "is "
        "80*15% and 80 plus tip is 80*(1+15%). No exponents, functions, variables or thousands separators. "
        "Result "
        "is a decimal string rounded to 12 fractional digits.");
    // Keys are in alphabetical order, and the slash of 3/4 is printed as \/, which a raw string
    // can show as it stands.
    EXPECT_EQ(
        tools[0].parameters.jsonText(),
        R"({"additionalProperties":false,"properties":{"expression":{"description":"Arithmetic expression, e.g. (12.5+7.5)*3\/4 or 80*(1+15%).","maxLength":512,"minLength":1,"type":"string"}},"required":["expression"],"type":"object"})");

    EXPECT_EQ(tools[1].description,
              "Convert a measurement between units of the same dimension (length, mass, temperature, time) "
              "using exact "
              "decimal factors. day=86400 s and week=7 days as fixed durations. Result is a decimal string "
              "rounded to 12 "
              "fractional digits.");
    // Ends with the brace that closes the property, so from and to are each completed by appending
    // it.
    const std::string units =
        R"("enum":["m","km","cm","mm","in","ft","yd","mi","g","kg","mg","oz","lb","celsius","fahrenheit","kelvin","ms","s","min","h","day","week"],"type":"string"})";
    // Belongs inside the description, so the text below adds the closing quote and a comma after
    // it, and then the enum.
    const std::string unitNote =
        " Length m km cm mm in ft yd mi; mass g kg mg oz lb; temperature celsius fahrenheit kelvin; time ms "
        "s min h day "
        "week.";
    EXPECT_EQ(
        tools[1].parameters.jsonText(),
        R"({"additionalProperties":false,"properties":{"from":{"description":"Source unit.)" + unitNote +
            "\"," + units + R"(,"to":{"description":"Target unit, same dimension as from.)" + unitNote +
            "\"," + units +
            R"(,"value":{"description":"Decimal number as a string, optional leading -, e.g. 5 or -40 or 2.54; no exponent.","maxLength":42,"minLength":1,"type":"string"}},"required":["value","from","to"],"type":"object"})");
}

// The arguments take one of three object shapes, told apart by an operation member whose enum
// holds a single value. Each shape has its own required list and is closed to extra properties.
TEST(UtilityToolDefinitions, DateResolveOffersThreeClosedOperations) {
    const JSONValue& schema = utilityToolDefinitions()[2].parameters;
    ASSERT_TRUE(schema.isObject());
    EXPECT_EQ(schema.objectValue()->size(), 2u);
    // A backward search from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(schema.jsonText().rfind(R"({"oneOf":[)", 0), 0u);  // "oneOf" before "type"
    const auto* variants = schema.member("oneOf")->arrayValue();
    ASSERT_NE(variants, nullptr);
    // Guards the indices 0 to 2 used from here on.
    ASSERT_EQ(variants->size(), 3u);

    const std::string zone =
        R"({"description":"IANA time zone identifier, e.g. Europe\/Paris, America\/New_York or UTC.","maxLength":64,"minLength":1,"type":"string"})";
    const char* offset = " ISO 8601 with explicit offset, e.g. 2026-10-02T14:30:00+02:00; years 2000-2100.";
    struct Case {
        const char* operation;
        const char* required;
        const char* base;  // the description of "base"
    };
    // All three shapes describe base, but relative leaves it out of its required list. Arrays are
    // printed in their declared order, so the order of the required names counts, unlike that of
    // object keys.
    const Case cases[] = {
        {"relative", R"(["operation","timezone","range"])", "Optional reference time; defaults to now."},
        {"add", R"(["operation","timezone","base","unit","amount"])", "Time to add to."},
        {"convert", R"(["operation","timezone","base"])", "Time to convert."},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].operation);
        const JSONValue& variant = (*variants)[i];
        EXPECT_EQ(variant.member("required")->jsonText(), cases[i].required);
        EXPECT_EQ(*variant.member("additionalProperties"), JSONValue(false));
        // For the second shape this is ["add"], so a call naming another operation cannot fit it.
        EXPECT_EQ(property(variant, "operation").member("enum")->jsonText(),
                  std::string("[\"") + cases[i].operation + "\"]");
        EXPECT_EQ(property(variant, "timezone").jsonText(), zone);
        EXPECT_EQ(property(variant, "base").jsonText(), std::string(R"({"description":")") + cases[i].base +
                                                            offset +
                                                            R"(","format":"date-time","type":"string"})");
    }
    EXPECT_EQ(
        property((*variants)[0], "range").member("enum")->jsonText(),
        R"(["today","yesterday","tomorrow","this_week","next_week","last_week","this_month","next_month","last_month","this_year","next_year","last_year"])");
    EXPECT_EQ(
        property((*variants)[1], "unit").jsonText(),
        R"({"description":"Unit of amount.","enum":["year","month","week","day","hour","minute","second"],"type":"string"})");
    EXPECT_EQ(
        property((*variants)[1], "amount").jsonText(),
        R"({"description":"Amount to add. Negative subtracts.","maximum":1000000,"minimum":-1000000,"type":"integer"})");
    EXPECT_EQ(property((*variants)[0], "operation").member("description")->jsonText(),
              R"("Resolve a relative range.")");
    EXPECT_EQ(property((*variants)[1], "operation").member("description")->jsonText(),
              R"("Add amount of unit to base.")");
    EXPECT_EQ(property((*variants)[2], "operation").member("description")->jsonText(),
              R"("Show base in timezone.")");
    EXPECT_EQ(property((*variants)[0], "range").member("description")->jsonText(), R"("Range to resolve.")");
}

TEST(UtilityEnumerations, ReadRawValuesExactly) {
    // The text has an underscore where the enumerator has a capital. Only the exact text is read:
    // the enumerator's own name and a capitalised form both give nullopt.
    EXPECT_EQ(parseRelativeDateRange("this_week"), RelativeDateRange::thisWeek);
    EXPECT_EQ(parseRelativeDateRange("thisWeek"), std::nullopt);
    EXPECT_EQ(parseRelativeDateRange("This_week"), std::nullopt);
    // mi is the start of min, and s is the end of ms, so matching on part of the text would mix up
    // units.
    EXPECT_EQ(parseUtilityUnit("min"), UtilityUnit::min);
    EXPECT_EQ(parseUtilityUnit("mi"), UtilityUnit::mi);
    EXPECT_NE(parseUtilityUnit("s"), parseUtilityUnit("ms"));
    EXPECT_EQ(parseUtilityUnit("M"), std::nullopt);
    EXPECT_EQ(parseDateAddUnit("second"), DateAddUnit::second);
    EXPECT_EQ(parseDateAddUnit("seconds"), std::nullopt);

    std::unordered_set<std::string_view> seen;
    for (const auto unit : allUtilityUnits) {
        EXPECT_EQ(parseUtilityUnit(rawValue(unit)), unit);
        // The round trip alone would accept a unit listed twice in allUtilityUnits; the refused
        // insert exposes it. The set holds views, so the text behind rawValue has to stay alive
        // until the loop ends.
        EXPECT_TRUE(seen.insert(rawValue(unit)).second);
    }
    for (const auto range : allRelativeDateRanges) EXPECT_EQ(parseRelativeDateRange(rawValue(range)), range);
    for (const auto unit : allDateAddUnits) EXPECT_EQ(parseDateAddUnit(rawValue(unit)), unit);
    // The hash comes from the raw text and not from the enumerator's number, as shown for km.
    EXPECT_EQ(std::hash<UtilityUnit>{}(UtilityUnit::km), std::hash<std::string_view>{}("km"));
}

TEST(Decimal, ReadsPlainDecimalsAndComparesByValue) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    // Leading zeros and trailing fractional zeros go (0005 to 5, 2.50 to 2.5), while the zeros of
    // 1200 stay. A bare point is tidied (.5 to 0.5, 5. to 5) and negative zero loses its sign.
    // Text with no digit, an exponent, a plus sign, a second point or a leading space is refused.
    const Case cases[] = {
        {"2.50", "2.5"},    {"-40", "-40"},   {"0005", "5"},   {"1200", "1200"},   {"-0.0", "0"},
        {"0.001", "0.001"}, {".5", "0.5"},    {"5.", "5"},     {"", nullptr},      {"-", nullptr},
        {".", nullptr},     {"1e3", nullptr}, {"+1", nullptr}, {"1.2.3", nullptr}, {" 1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = Decimal::parse(c.text);
        if (!c.canonical) {
            EXPECT_EQ(value, std::nullopt);
            // A refused text leaves no value, and the lines after this dereference it.
            continue;
        }
        ASSERT_TRUE(value);
        EXPECT_EQ(value->text(), c.canonical);
        EXPECT_EQ(*value, *Decimal::parse(c.canonical));
    }
    // The first pair has the same digits with the point elsewhere, the second the same size with
    // the opposite sign, so scale and sign both have to take part in the comparison.
    EXPECT_NE(*Decimal::parse("2.5"), *Decimal::parse("25"));
    EXPECT_NE(*Decimal::parse("2.5"), *Decimal::parse("-2.5"));
}

TEST(UtilityArguments, CompareCaseAndFields) {
    using A = UtilityArguments;
    const TimeZone paris{"Europe/Paris"};
    // Differs from the next value only in a trailing zero, so the two are equal only if decimals
    // are compared by value and not as typed.
    const A convert250{A::ConvertUnit{*Decimal::parse("2.50"), UtilityUnit::in, UtilityUnit::cm}};
    const A convert25{A::ConvertUnit{*Decimal::parse("2.5"), UtilityUnit::in, UtilityUnit::cm}};
    const A convertOther{A::ConvertUnit{*Decimal::parse("2.5"), UtilityUnit::in, UtilityUnit::mm}};
    // Only the optional base sets this apart from the next value. An absent base equals another
    // absent one, but never a given time.
    const A withBase{A::RelativeDate{RelativeDateRange::today, paris, Date{100}}};
    const A withoutBase{A::RelativeDate{RelativeDateRange::today, paris, std::nullopt}};
    // Both spell the same word in UTF-8: five bytes with the single letter U+00E9, against six
    // with a plain e followed by the combining accent U+0301. They must compare equal, so
    // comparing bytes is not enough.
    const A composed{A::Calculate{"caf\xC3\xA9"}};
    const A decomposed{A::Calculate{"cafe\xCC\x81"}};
    const A add{A::AddToDate{Date{5}, DateAddUnit::day, -3, paris}};
    const A convertDate{A::ConvertDate{Date{5}, paris}};

    EXPECT_EQ(convert250, convert25);
    EXPECT_NE(convert25, convertOther);
    EXPECT_NE(withBase, withoutBase);
    EXPECT_EQ(withoutBase, withoutBase);
    EXPECT_EQ(composed, decomposed);
    // The extra parentheses keep the commas between the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(add, (A{A::AddToDate{Date{5}, DateAddUnit::day, -3, paris}}));
    EXPECT_NE(add, (A{A::AddToDate{Date{5}, DateAddUnit::day, -3, TimeZone{"UTC"}}}));
    // Both hold the same date and zone, so what separates them is the kind of operation.
    EXPECT_NE(convertDate, add);
}

}  // namespace
}  // namespace moravel::assistant
