/*
 * Checks the low-level pieces of the Gemma text format: breaking up control markers, writing JSON
 * values, and writing tool calls. The value tests fix number spelling and key order, because the
 * call text is built from both. The call test then joins these rules with the limits on names,
 * keys, depth and numbers, pairing accepted input at a limit with refused input just past it.
 */
#include "text/gemma_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "assistant/assistant_error.h"

namespace moravel::text {
namespace {

using assistant::AssistantError;
using assistant::ToolCall;
using assistant::ToolDefinition;

// Inserted inside a marker, this character stops it from matching while the text looks the same to
// a reader.
const std::string Z(zeroWidthSpace);
const std::string Q(gemmaQuote);

TEST(EscapeSpecialMarkers, PerDialect) {
    EXPECT_EQ(escapeSpecialMarkers("a <|x b|> c", PromptFormat::qwen), "a <" + Z + "|x b|> c");
    // Gemma text has |> broken up as well as <|, while qwen text has just <| changed.
    EXPECT_EQ(escapeSpecialMarkers("a <|x b|> c", PromptFormat::gemma), "a <" + Z + "|x b|" + Z + "> c");
    EXPECT_EQ(escapeSpecialMarkers("<eos> and <bos><bos>", PromptFormat::qwen), "<eos> and <bos><bos>");
    // The markers without a bar, <eos> and <bos>, are also broken for Gemma, including two in a
    // row.
    EXPECT_EQ(escapeSpecialMarkers("<eos> and <bos><bos>", PromptFormat::gemma),
              "<" + Z + "eos> and <" + Z + "bos><" + Z + "bos>");
    // Here <| and |> share one bar, so a space goes on each side of it.
    EXPECT_EQ(escapeSpecialMarkers("<|>", PromptFormat::gemma), "<" + Z + "|" + Z + ">");
    EXPECT_EQ(escapeSpecialMarkers("plain", PromptFormat::gemma), "plain");
}

TEST(GemmaValues, ScalarTextAndKeyOrder) {
    struct Case {
        double number;
        const char* text;
    };
    // Whole numbers lose their fraction and negative zero its sign. The exponent form starts at
    // 1e16, so 9999999999999998 is still written out, and on the small side it applies to 1e-05
    // but not to 0.0001. Exponents have at least two digits, as in 1.25e-07.
    const Case cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {12.0, "12"},
        {0.5, "0.5"},
        {2.25, "2.25"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e17, "1.5e+17"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.25e-7, "1.25e-07"},
        {9999999999999998.0, "9999999999999998"},
        {123.456, "123.456"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(gemmaScalarText(JSONValue(c.number)), c.text) << c.text;
    EXPECT_EQ(gemmaScalarText(JSONValue(true)), "true");
    EXPECT_EQ(gemmaScalarText(JSONValue()), "null");
    EXPECT_EQ(gemmaScalarText(JSONValue("s")), "s");

    const auto value = JSONValue::parse(R"({"b":1,"a":2.5,"A":true,"C":[null,"s",{"k":1}]})");
    // Keys sort without regard to case, so C comes after b; plain byte order would put it before
    // a. The second argument decides whether keys are quoted.
    EXPECT_EQ(renderGemmaValue(value, false), "{A:true,a:2.5,b:1,C:[null," + Q + "s" + Q + ",{k:1}]}");
    EXPECT_EQ(renderGemmaValue(value, true), "{" + Q + "A" + Q + ":true," + Q + "a" + Q + ":2.5," + Q + "b" +
                                                 Q + ":1," + Q + "C" + Q + ":[null," + Q + "s" + Q + ",{" +
                                                 Q + "k" + Q + ":1}]}");
    const auto names = JSONValue::parse(R"({"name":1,"Name":2})");
    // Keys that differ in case alone still need a fixed order: the upper-case one comes first.
    EXPECT_EQ(sortedGemmaKeys(*names.objectValue()), (std::vector<std::string>{"Name", "name"}));
}

TEST(GemmaToolCall, RendersSanitisedArguments) {
    const auto id = platform::UUID::random();
    ToolCall call{id, "x",
                  JSONValue::parse(R"({"b":1,"A":true,"a":2.5,"big":1e16,"s":"a|>b","n":{"k":"<eos>"}})")};
    EXPECT_EQ(renderGemmaToolCall(call, nullptr), "<|tool_call>call:x{A:true,a:2.5,b:1,big:1e+16,n:{k:" + Q +
                                                      "<" + Z + "eos>" + Q + "},s:" + Q + "a|" + Z + ">b" +
                                                      Q + "}<tool_call|>");
    const ToolDefinition same{"x", "", JSONValue::object(), {}};
    // When a definition is passed, its name must equal the name in the call; the definition y
    // below is refused for the same call.
    EXPECT_NO_THROW(renderGemmaToolCall(call, &same));

    // Wraps the number 1 in the given count of arrays under key a. With the argument object at
    // depth 0, the arrays of nested(31) fill depths 1 to 31 and the number sits at 32; nested(32)
    // pushes it to 33, which is refused.
    auto nested = [](int depth) {
        JSONValue value(1);
        for (int i = 0; i < depth; ++i) value = JSONValue(JSONValue::Array{value});
        return JSONValue(JSONValue::Object{{"a", value}});
    };
    EXPECT_NO_THROW(renderGemmaToolCall({id, "x", nested(31)}, nullptr));  // the innermost value at depth 32

    const ToolDefinition other{"y", "", JSONValue::object(), {}};
    // In order: a definition of another name, a colon in the name, 81 characters, arguments that
    // are not an object, a space in a key, too much depth, and NaN. The last has a scalar spelling
    // above but is not allowed in a call.
    const std::pair<ToolCall, const ToolDefinition*> refused[] = {
        {call, &other},
        {{id, "a:b", JSONValue::object()}, nullptr},
        {{id, std::string(81, 'n'), JSONValue::object()}, nullptr},
        {{id, "x", JSONValue::array()}, nullptr},
        {{id, "x", JSONValue::parse(R"({"a b":1})")}, nullptr},
        {{id, "x", nested(32)}, nullptr},
        {{id, "x", JSONValue(JSONValue::Object{{"n", JSONValue(std::nan(""))}})}, nullptr},
    };
    for (const auto& [refusedCall, definition] : refused) {
        try {
            renderGemmaToolCall(refusedCall, definition);
            ADD_FAILURE() << refusedCall.name;
        } catch (const AssistantError& error) {
            EXPECT_EQ(error.code(), AssistantError::Code::malformedToolCall);
        }
    }
    // Eighty characters is the longest name accepted.
    EXPECT_NO_THROW(renderGemmaToolCall({id, std::string(80, 'n'), JSONValue::object()}, nullptr));
}

}  // namespace
}  // namespace moravel::text
