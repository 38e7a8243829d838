// The tokenizer's own JSON reader: values, and each failure's reason and offset.
#include "lance/qwen_tokenizer_json.h"

#include <gtest/gtest.h>

#include <string>

#include "lance/lance_error.h"

namespace moravel::lance {
namespace {

std::string failureOf(std::string_view bytes) {
    try {
        parseJSONDocument(bytes);
    } catch (const LanceError& e) {
        // Checked here so that each failing case also confirms the kind; text() is the message
        // without the leading phrase that description() adds.
        EXPECT_EQ(e.kind(), LanceError::Kind::badWeights);
        return e.text();
    }
    return "(no error)";
}

TEST(QwenTokenizerJSON, FailuresNameReasonAndOffset) {
    const struct {
        std::string input, reason;
    } cases[] = {
        {"", "unexpected end at 0"},
        {"  \n", "unexpected end at 3"},
        {"\xEF\xBB\xBF{}", "bad value at 0"},  // a byte-order mark is not whitespace
        {"[1,]", "bad value at 3"},
        {"[1 2]", "expected ] at 3"},
        {"[1", "expected ] at 2"},
        {"[", "unexpected end at 1"},
        {"nul", "bad literal at 0"},
        {"[tru]", "bad literal at 1"},
        {"truex", "trailing data at 4"},
        {"1 2", "trailing data at 2"},
        {"1.2.3", "bad number at 5"},
        {"1e", "bad number at 2"},
        {"-", "bad value at 1"},
        {"-x", "bad value at 1"},
        {"[-]", "bad value at 2"},
        {"{\"a\" 1}", "expected : at 5"},
        {"{\"a\":1 \"b\":2}", "expected } at 7"},
        {"{\"a\":1,}", "expected string at 7"},
        {"{1:2}", "expected string at 1"},
        {"\"abc", "unterminated string at 4"},
        {"\"ab\\", "unterminated string at 4"},
        {"\"\\x\"", "bad escape at 3"},
        {"\"\\u12G4\"", "bad \\u escape at 3"},
        {"\"\\u12\"", "bad \\u escape at 3"},
        {"\"\\ud83d\"", "lone surrogate at 7"},
        {"\"\\ud83dx\"", "lone surrogate at 7"},
        {"\"\\ude00\"", "lone surrogate at 7"},
        {"\"\\ud83d\\u0041\"", "lone surrogate at 13"},
        {"\"\\ud83d\\ud83d\"", "lone surrogate at 13"},
        {"\"\\ud83d\\uZZZZ\"", "bad \\u escape at 9"},
        {std::string(200, '['), "nesting too deep at 128"},
        {std::string(64, '{'), "expected string at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        EXPECT_EQ(failureOf(c.input), "tokenizer.json is not valid JSON (" + c.reason + ")");
    }
}

TEST(QwenTokenizerJSON, Numbers) {
    // The reader accepts more than JSON's grammar: a plus sign, leading zeros, and a point with no
    // digit before or after it. 1125899906842623 is 2^50 - 1, still exact in a double.
    const struct {
        const char* input;
        double value;
    } cases[] = {
        {"+5", 5},
        {"007", 7},
        {"1.", 1},
        {".5", 0.5},
        {"-3", -3},
        {"1e2", 100},
        {"-2.5E-1", -0.25},
        {"1125899906842623", 1125899906842623.0},
        {"123456789012345678901234", 123456789012345678901234.0},  // past the integer path
        {"151643", 151643},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const JSON v = parseJSONDocument(c.input);
        ASSERT_EQ(v.type, JSON::Type::number);
        // Compared exactly, so the conversion must round as the compiler does for the literal.
        EXPECT_EQ(v.number, c.value);
    }
}

TEST(QwenTokenizerJSON, StringsAreRawBytesWithEscapesResolved) {
    const struct {
        const char* input;
        std::string bytes;
    } cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {"\"tab\there\nnewline\"", "tab\there\nnewline"},  // raw control bytes kept
        {"\"\xFF\xFE not UTF-8\"", "\xFF\xFE not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const JSON v = parseJSONDocument(c.input);
        ASSERT_EQ(v.type, JSON::Type::string);
        EXPECT_EQ(v.string, c.bytes);
    }
}

TEST(QwenTokenizerJSON, ObjectsKeepOrderAndFirstDuplicateCounts) {
    const JSON v = parseJSONDocument(R"( { "b" : [true, false, null], "a": 1, "a": 2, "" : {} } )");
    ASSERT_EQ(v.type, JSON::Type::object);
    // Both "a" members are stored, so the count is four; member() returns the first of them, with
    // the value 1.
    ASSERT_EQ(v.object.size(), 4u);
    EXPECT_EQ(v.object[0].key, "b");
    EXPECT_EQ(v.member("a")->number, 1);
    EXPECT_EQ(v.member("")->type, JSON::Type::object);
    const JSON& list = *v.member("b");
    ASSERT_EQ(list.array.size(), 3u);
    EXPECT_TRUE(list.array[0].isBool(true));
    EXPECT_TRUE(list.array[1].isBool(false));
    EXPECT_EQ(list.array[2].type, JSON::Type::null);
    EXPECT_EQ(v.member("missing"), nullptr);
    EXPECT_EQ(list.member("b"), nullptr);  // not an object
}

}  // namespace
}  // namespace moravel::lance
