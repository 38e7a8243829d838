/*
 * Pins which texts JSONValue reads, which text it writes and when two values are equal. Values
 * come in through JSONValue::parse or by conversion from nlohmann::json, and the two ways have to
 * agree. Several tests go from text to value and back, so a change in either the reader or the
 * writer shows up. Failures are expected as a JSONValueError and not as a null value.
 */
#include "assistant/json_value.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace moravel::assistant {
namespace {

// The number 18446744073709551615 is the largest unsigned 64-bit integer and still has to be read
// as a number. The checks after the loop show that values of different kinds stay unequal even
// where C++ would convert one into the other, as with true and 1.
TEST(JSONValueDecode, KindsAreTriedInOrderAndNeverCross) {
  struct Case {
    const char* text;
    JSONValue::Kind kind;
  };
  const Case cases[] = {
      {"null", JSONValue::Kind::null},      {"true", JSONValue::Kind::boolean}, {"false", JSONValue::Kind::boolean},
      {"1", JSONValue::Kind::number},       {"0", JSONValue::Kind::number},     {"\"true\"", JSONValue::Kind::string},
      {"[]", JSONValue::Kind::array},       {"{}", JSONValue::Kind::object},    {"-1.5e3", JSONValue::Kind::number},
      {"18446744073709551615", JSONValue::Kind::number},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONValue::parse(c.text).kind(), c.kind);
    EXPECT_EQ(nlohmann::json::parse(c.text).get<JSONValue>().kind(), c.kind);
  }
  EXPECT_NE(JSONValue::parse("true"), JSONValue(1));
  EXPECT_NE(JSONValue::parse("1"), JSONValue(true));
  EXPECT_NE(JSONValue::parse("0"), JSONValue::null());
  EXPECT_NE(JSONValue::parse("\"1\""), JSONValue(1));
}

TEST(JSONValueDecode, IntegersAndDoublesAreOneNumber) {
  EXPECT_EQ(JSONValue::parse("3"), JSONValue::parse("3.0"));
  EXPECT_EQ(nlohmann::json(3).get<JSONValue>(), nlohmann::json(3.0).get<JSONValue>());
  // Beyond 2^53 integers lose precision, as doubles do.
  EXPECT_EQ(JSONValue::parse("9007199254740993"), JSONValue(9007199254740992.0));
}

TEST(JSONValueDecode, RefusesWhatIsNotOneFiniteJSONValue) {
  // The largest double is about 1.8e308, so 1e400 is refused and not turned into infinity. The
  // byte 0xff cannot occur in UTF-8.
  const char* texts[] = {
      "",          "1e400",         "-1e400",   "[1,]",      "{\"a\":1} x", "nul",
      "\"\xff\"",  "{\"a\" 1}",     "NaN",      "Infinity",  "'a'",        "[1] [2]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JSONValue::parse(text), JSONValueError);
  }
  // Whatever follows a NUL byte is text after the value too.
  for (const std::string text : {std::string("{\"a\":1}\0x", 9), std::string("123\0", 4), std::string("\0", 1),
                                 std::string("[1\0]", 4)}) {
    // The lengths given above keep the NUL in the text; without them the second string would be
    // the valid text 123.
    SCOPED_TRACE(text.size());
    EXPECT_THROW(JSONValue::parse(text), JSONValueError);
  }
}

TEST(JSONValueDecode, NestingIsLimitedWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still allowed, and one level more is refused.
  EXPECT_NO_THROW(JSONValue::parse(nested(JSONValue::maximumDepth)));
  EXPECT_THROW(JSONValue::parse(nested(JSONValue::maximumDepth + 1)), JSONValueError);
  // Far deeper than any stack would survive with a recursive reader.
  EXPECT_THROW(JSONValue::parse(std::string(1'000'000, '[')), JSONValueError);
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  // This text is also unfinished, so an error is due in any case; the point is that it arrives as
  // an exception and not as a crash.
  EXPECT_THROW(JSONValue::parse(objects), JSONValueError);

  nlohmann::json deep = nlohmann::json::array();
  // The starting array is already one level, so the loop ends with one level more than the limit.
  // No text is read here, so the conversion has to check the depth itself.
  for (std::size_t i = 0; i < JSONValue::maximumDepth; ++i) deep = nlohmann::json::array({deep});
  EXPECT_THROW(deep.get<JSONValue>(), JSONValueError);
}

TEST(JSONValueDecode, RepeatedKeyKeepsTheLastValue) {
  EXPECT_EQ(JSONValue::parse(R"({"a":1,"a":2})"), JSONValue::parse(R"({"a":2})"));
}

TEST(JSONValueText, IsCanonical) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Numbers switch to an exponent from 1e21 upwards and below 0.000001, and negative zero loses
  // its sign. Keys are compared character by character, so B comes before b, and a10 before a9
  // because 1 sorts before 9.
  const Case cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"2.5", "2.5"},
      {"0.8", "0.8"},
      {"-0.1", "-0.1"},
      {"123456789012", "123456789012"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-2.5e-9", "-2.5e-9"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},
      {R"({"z":[{"y":1,"x":{"q":0,"p":0}}],"a":null})", R"({"a":null,"z":[{"x":{"p":0,"q":0},"y":1}]})"},
      {R"({"b":1,"B":2,"a10":3,"a9":4})", R"({"B":2,"a10":3,"a9":4,"b":1})"},
      {R"({ "k" : [ true , false , null ] })", R"({"k":[true,false,null]})"},
      {R"("a/b")", R"("a\/b")"},
      {R"("q\"b\\n\n\r\t\b\f\u0001\u001f")", R"("q\"b\\n\n\r\t\b\f\u0001\u001f")"},
      {R"("\u00e9\u2603 \ud83d\ude00")", "\"\xC3\xA9\xE2\x98\x83 \xF0\x9F\x98\x80\""},
      {R"("\u007f<>&")", "\"\x7f<>&\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    JSONValue value = JSONValue::parse(c.input);
    std::string text = value.jsonText();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(JSONValue::parse(text), value);
    // Writing the value a second time must change nothing, or the text would not be canonical.
    EXPECT_EQ(JSONValue::parse(text).jsonText(), text);
  }
}

TEST(JSONValueText, DoublesReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e25, 123.456e-12, 9007199254740993.0, 4.35,
                           std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
  for (double value : values) {
    SCOPED_TRACE(value);
    // The comparison is exact and has no tolerance, so the text must keep enough digits to give
    // back the same double.
    EXPECT_EQ(*JSONValue::parse(JSONValue(value).jsonText()).numberValue(), value);
  }
}

// A JSONValue can hold infinity or NaN, because the constructor accepts it; the refusal comes on
// writing or converting.
TEST(JSONValueText, NonFiniteNumbersFailAtAnyDepth) {
  const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    SCOPED_TRACE(value);
    EXPECT_THROW(JSONValue(value).jsonText(), JSONValueError);
    // The bad number sits in an array inside an object, so a check of the outermost value alone
    // would miss it.
    JSONValue nested = JSONValue::object({{"a", JSONValue::array({JSONValue(1), JSONValue(value)})}});
    EXPECT_THROW(nested.jsonText(), JSONValueError);
    EXPECT_THROW((void)nlohmann::json(nested), JSONValueError);
  }
}

TEST(JSONValueText, IllFormedUTF8IsWrittenAsReplacementCharacters) {
  // The byte 0xff is invalid anywhere, and 0xc3 opens a two-byte sequence that never ends. Each
  // becomes U+FFFD, which is EF BF BD in UTF-8, so the result can be read again.
  std::string text = JSONValue(std::string("a\xff\xc3")).jsonText();
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_NO_THROW(JSONValue::parse(text));
}

TEST(JSONValueText, PrettyPutsOneMemberPerLine) {
  JSONValue value = JSONValue::parse(R"({"b":[1,{}],"a":"x"})");
  // Pretty text sorts the keys too, indents by two spaces per level and puts a space on both sides
  // of the colon. The empty object stays on one line.
  EXPECT_EQ(value.jsonText(true), "{\n  \"a\" : \"x\",\n  \"b\" : [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(JSONValue::parse(value.jsonText(true)), value);
}

TEST(JSONValueCoder, WritesIntegralNumbersAsIntegersAndReadsBack) {
  JSONValue value = JSONValue::parse(R"({"n":3.0,"f":0.5,"big":1e300,"s":"a/b","l":[null,true]})");
  nlohmann::json json = value;
  // The value 3.0 must arrive as an integer, or dump would print it as 3.0. The value 1e300 is
  // whole as well but far beyond any 64-bit integer, and the comparison at the end covers it.
  EXPECT_TRUE(json["n"].is_number_integer());
  EXPECT_EQ(json["n"].dump(), "3");
  EXPECT_EQ(json["f"].dump(), "0.5");
  EXPECT_EQ(json.get<JSONValue>(), value);
}

// A null pointer stands both for a missing key and for a value that is not an object, so a caller
// need not check the kind first.
TEST(JSONValueMember, GivesTheValueOnlyForAnObjectHavingTheKey) {
  JSONValue object = JSONValue::parse(R"({"a":{"b":1}})");
  ASSERT_NE(object.member("a"), nullptr);
  EXPECT_EQ(*object.member("a"), JSONValue::parse(R"({"b":1})"));
  const char* others[] = {R"({"b":1})", R"(["a"])", R"("a")", "1", "true", "null"};
  for (const char* text : others) {
    SCOPED_TRACE(text);
    EXPECT_EQ(JSONValue::parse(text).member("a"), nullptr);
  }
}

TEST(JSONValueEquality, ComparesByCaseAndPayload) {
  struct Case {
    const char* lhs;
    const char* rhs;
    bool equal;
  };
  // The order of members does not matter, but the order of array items does. A member that holds
  // null is not the same as a missing member.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"0", "-0", true},
      {"1", "true", false},
      {"0", "false", false},
      {"0", "null", false},
      {"\"1\"", "1", false},
      {"\"\"", "null", false},
      {"{}", "[]", false},
      {"null", "null", true},
      // Canonically equivalent strings and keys: precomposed against decomposed e-acute.
      {R"("\u00e9")", R"("e\u0301")", true},
      {R"({"\u00e9":1})", R"({"e\u0301":1})", true},
      {R"({"\u00e9":1})", R"({"e\u0301":2})", false},
      // Both spellings of one key on one side match one key of the other side only once.
      {R"({"\u00e9":1,"e\u0301":1})", R"({"\u00e9":1,"z":1})", false},
      {R"("\u00e9")", R"("e")", false},
      {R"("A")", R"("a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lhs) + " vs " + c.rhs);
    EXPECT_EQ(JSONValue::parse(c.lhs) == JSONValue::parse(c.rhs), c.equal);
    // The reverse order matters for the row with two spellings of one key. Both keys on the left
    // match the single e-acute on the right, so a plain lookup from the left would report
    // equality, while z is found nowhere from the right.
    EXPECT_EQ(JSONValue::parse(c.rhs) == JSONValue::parse(c.lhs), c.equal);
  }
  // As with doubles, NaN is not equal to itself.
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
}

}  // namespace
}  // namespace moravel::assistant
