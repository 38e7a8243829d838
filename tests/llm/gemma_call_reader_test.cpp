/*
 * Exercises a strict reader for tool calls of the form call:name{key:value}, in which keys are
 * bare and strings stand between gemmaQuote marks. A good call yields a name, an object of JSON
 * values and an id; anything else must end in an AssistantError with the malformedToolCall code.
 * The rules for bare names and keys are also checked on their own.
 */
#include "llm/gemma_call_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/assistant_error.h"

namespace moravel::llm {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;

const std::string Q(gemmaQuote);

TEST(GemmaCallReader, ReadsCalls) {
    auto call = parseGemmaToolCall("call:get_time{}");
    EXPECT_EQ(call.name, "get_time");
    EXPECT_EQ(call.arguments, JSONValue::object());

    call = parseGemmaToolCall("call:x{a:1,b:true,c:null}");
    EXPECT_EQ(call.arguments, JSONValue::parse(R"({"a":1.0,"b":true,"c":null})"));

    call = parseGemmaToolCall("call:x{s:" + Q + "hello, world" + Q + "}");
    EXPECT_EQ(*call.arguments.member("s"), JSONValue("hello, world"));

    // Between the quote marks braces, colons and line breaks are plain text and do not end the
    // value.
    call = parseGemmaToolCall("call:x{s:" + Q + "{a}:\nb" + Q + "}");
    EXPECT_EQ(*call.arguments.member("s"), JSONValue("{a}:\nb"));

    // An exponent too small for a double is accepted and becomes zero, while one too large, the
    // 1e999 among the refused calls, is an error.
    call = parseGemmaToolCall("call:x{n:-0.5e+2,z:0,t:1e-400}");
    EXPECT_EQ(*call.arguments.member("n"), JSONValue(-50.0));
    EXPECT_EQ(*call.arguments.member("t"), JSONValue(0.0));

    call = parseGemmaToolCall("call:x{a:[],b:[1,[" + Q + Q + "]],c:{d:{}}}");
    EXPECT_EQ(call.arguments, JSONValue::parse(R"({"a":[],"b":[1,[""]],"c":{"d":{}}})"));

    call = parseGemmaToolCall("call:calendar.search{\xC3\xA9t\xC3\xA9:1}");
    EXPECT_EQ(call.name, "calendar.search");
    EXPECT_TRUE(call.arguments.member("\xC3\xA9t\xC3\xA9"));

    // Each parse makes a new id, so equal texts still give calls that differ in it.
    EXPECT_NE(parseGemmaToolCall("call:x{}").id, parseGemmaToolCall("call:x{}").id);
}

TEST(GemmaCallReader, RefusesMalformedCalls) {
    // The reader allows no blanks outside strings, nothing after the closing brace, no trailing
    // commas and no repeated key. Numbers follow the JSON grammar, so 01, 1., .5 and +1 are all
    // refused.
    const std::string cases[] = {
        "",
        "cal:x{}",
        "call:{}",
        "call:x",
        "call:x[1]",
        "call:x {a:1}",
        "call:x{a: 1}",
        "call:x{a:1}\n",
        "call:x{a:1}}",
        "call:x{n:01}",
        "call:x{n:1.}",
        "call:x{n:.5}",
        "call:x{n:+1}",
        "call:x{n:-}",
        "call:x{n:1e999}",
        "call:x{a:[1,]}",
        "call:x{a:[,1]}",
        "call:x{a:1,}",
        "call:x{:1}",
        "call:x{a b:1}",
        "call:x{a:1,a:2}",
        "call:x{a:<b>}",
        "call:x{a:yes}",
        "call:x{a:tru}",
        "call:x{a:" + Q + "open}",
        "call:x{a}",
        "call:x{a:1",
        "call:x{a:[1}",
        "call:a:b{}",
        "call:a\xE2\x80\x83"
        "b{}",  // an em space
        "call:a\xC2\x85"
        "b{}",  // next line
        "call:x{a\x7F:1}",
        "call:x{a|b:1}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(
            {
                try {
                    parseGemmaToolCall(text);
                } catch (const AssistantError& error) {
                    EXPECT_EQ(error.code(), AssistantError::Code::malformedToolCall);
                    // Thrown on once the code has been checked, because EXPECT_THROW needs to see
                    // the exception itself.
                    throw;
                }
            },
            AssistantError);
    }
}

TEST(GemmaCallReader, NameLengthAndDepthLimits) {
    // A name of 80 characters is the longest accepted.
    EXPECT_NO_THROW(parseGemmaToolCall("call:" + std::string(80, 'n') + "{}"));
    EXPECT_THROW(parseGemmaToolCall("call:" + std::string(81, 'n') + "{}"), AssistantError);

    // The call's object is depth 0; each nested array adds one.
    auto nested = [](int arrays) {
        // For two arrays this gives call:x{a:[[]]}.
        return "call:x{a:" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_NO_THROW(parseGemmaToolCall(nested(32)));
    EXPECT_THROW(parseGemmaToolCall(nested(33)), AssistantError);
    // The depth limit has to stop this while reading; a reader that recursed for each bracket
    // without one could run out of stack.
    EXPECT_THROW(parseGemmaToolCall("call:x{a:" + std::string(100'000, '[')), AssistantError);
}

TEST(GemmaNameRules, BareNamesAndKeys) {
    EXPECT_TRUE(isGemmaBareName("weather.now"));
    EXPECT_TRUE(isGemmaBareName("\xE5\xA4\xA9\xE6\xB0\x97"));
    for (const char* name : {"", "a b", "a\tb", "a\nb", "a,b", "a\"b", "a|b", "a<b", "a}b"}) {
        EXPECT_FALSE(isGemmaBareName(name)) << name;
    }
    EXPECT_TRUE(isValidGemmaKey("key_1"));
    EXPECT_TRUE(isValidGemmaKey("\xC3\xA9"));
    // The length is given for the key with a zero byte because the constructor would otherwise
    // stop there and test the valid key "a".
    for (std::string key : {std::string(), std::string(" "), std::string("a:b"), std::string("\x7F"),
                            std::string("a\0b", 3), std::string("[")}) {
        EXPECT_FALSE(isValidGemmaKey(key));
    }
}

}  // namespace
}  // namespace moravel::llm
