/*
 * Pins the complete grammar text built for a list of tools, in the JSON and the Gemma form, and
 * the grammar for a structured observation. A tool grammar starts with the root and call rules;
 * then the helper rules of each tool follow in request order, closed by the rule of the tool
 * itself, and the fixed rules of the dialect come last. Several tests pick lines by index, so they
 * depend on this layout. Small helpers build the tools, split the grammar into lines and turn a
 * refusal into its message.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "assistant/assistant_error.h"
#include "assistant/schema_grammar.h"
#include "assistant/tool_call_grammar.h"
#include "assistant/utility_tools.h"
#include "grammar_test_tools.h"

namespace moravel::assistant {
namespace {

using grammar_testing::json;
using grammar_testing::tool;

// A later test requires the first built-in utility definition to give the same grammar as this
// one, so the two must change together. The description member is accepted and leaves no trace in
// the grammar.
ToolDefinition mathCalculate() {
    return tool("math.calculate",
                R"({"type":"object","additionalProperties":false,"required":["expression"],
                  "properties":{"expression":{"type":"string","minLength":1,"maxLength":512,
                                              "description":"An arithmetic expression."}}})");
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    // The newline at the end of the grammar gives no extra empty entry, so the number of entries
    // equals the number of rules.
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// The fixed rules come from the library itself, so a test that uses this checks their place and
// not their wording. The wording is spelled out in the first test below.
std::vector<std::string> withFixed(std::vector<std::string> head, GrammarDialect dialect) {
    const auto& fixed = fixedGrammarRules(dialect);
    head.insert(head.end(), fixed.begin(), fixed.end());
    return head;
}

std::string refusalOf(const std::vector<ToolDefinition>& tools, bool gemma) {
    try {
        toolCallGrammar(tools, gemma);
    } catch (const AssistantError& error) {
        return error.errorDescription();
    }
    // A grammar that is built by mistake gives this marker, which fails the comparison with the
    // expected message.
    return "<built>";
}

// The root rule demands one call and allows three more, so at most four calls match in a row.
TEST(GrammarToolCall, MathCalculateInBothDialects) {
    const std::optional<std::string> jsonGrammar = toolCallGrammar({mathCalculate()}, false);
    ASSERT_TRUE(jsonGrammar);
    // The call rule writes the opening brace and the name key, so t0 starts with the value of the
    // name and closes that outer brace at its end. Between the markers a match reads
    // {"name":"math.calculate","arguments":{"expression":"1+1"}}. An escape such as \n counts as
    // one string-char towards the 512.
    const std::vector<std::string> jsonLines = {
        "root ::= call (ws call)? (ws call)? (ws call)? ws",
        R"(call ::= "<tool_call>" ws "{" ws "\"name\"" ws ":" ws (t0) ws "</tool_call>")",
        R"(t0-args-0-string ::= "\"" string-char{1,512} "\"" ws)",
        R"(t0-args-kv0 ::= "\"expression\"" ws ":" ws t0-args-0-string)",
        R"(t0-args-rest0 ::= "," ws t0-args-kv0)",
        R"(t0-args-first0 ::= t0-args-kv0)",
        R"(t0 ::= "\"math.calculate\"" ws "," ws "\"arguments\"" ws ":" ws "{" ws t0-args-first0 "}" ws "}" ws)",
        R"(string ::= "\"" string-char* "\"" ws)",
        R"(nonempty-string ::= "\"" string-char+ "\"" ws)",
        R"(string-char ::= [^"\\\x00-\x1f] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))",
        R"(ascii-string ::= "\"" ascii-char* "\"" ws)",
        R"(ascii-nonempty-string ::= "\"" ascii-char+ "\"" ws)",
        R"(ascii-char ::= [\x20-\x21\x23-\x5b\x5d-\x7e] | "\\" ["\\/])",
        R"(integer ::= "-"? ("0" | [1-9] [0-9]*) ws)",
        R"(number ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)? ws)",
        R"(boolean ::= ("true" | "false") ws)",
        R"(null ::= "null" ws)",
        R"(ws ::= [ \t\n\r]*)",
    };
    std::string expectedJson;
    // The last rule ends with a newline too.
    for (const std::string& line : jsonLines) expectedJson += line + "\n";
    EXPECT_EQ(*jsonGrammar, expectedJson);

    const std::optional<std::string> gemmaGrammar = toolCallGrammar({mathCalculate()}, true);
    ASSERT_TRUE(gemmaGrammar);
    // The g-char rule keeps the string marker out of the text: after a run of < neither < nor |
    // may follow, so the marker cannot begin inside a string. One g-char can therefore cover
    // several characters. The text a<b counts as two, a and <b, so the limit of 512 counts these
    // units and not characters.
    const std::vector<std::string> gemmaLines = {
        R"(root ::= call call? call? call? "<|tool_response>"?)",
        R"(call ::= "<|tool_call>call:" (t0) "<tool_call|>")",
        R"(t0-args-0-string ::= "<|\"|>" g-char{1,512} "<|\"|>")",
        R"(t0-args-kv0 ::= "expression:" t0-args-0-string)",
        R"(t0-args-rest0 ::= "," t0-args-kv0)",
        R"(t0-args-first0 ::= t0-args-kv0)",
        R"(t0 ::= "math.calculate" "{" t0-args-first0 "}")",
        R"(g-string ::= "<|\"|>" g-char* "<|\"|>")",
        R"(g-nonempty-string ::= "<|\"|>" g-char+ "<|\"|>")",
        R"(g-char ::= [^<|] | "<"+ [^<|] | "|"+ [^<|>])",
        R"(g-integer ::= "-"? ("0" | [1-9] [0-9]*))",
        R"(g-number ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?)",
        R"(g-boolean ::= "true" | "false")",
        R"(g-null ::= "null")",
    };
    std::string expectedGemma;
    for (const std::string& line : gemmaLines) expectedGemma += line + "\n";
    EXPECT_EQ(*gemmaGrammar, expectedGemma);
    // The Gemma shorthand must give the same result as the general function called with its flag
    // set.
    EXPECT_EQ(gemmaToolCallGrammar({mathCalculate()}), gemmaGrammar);
}

// The alternatives get a rule of their own, t0-args, and the tool rule refers to it by name.
// Written inline, the bars would split the tool rule itself, because alternation binds weakest:
// the tool name would belong to the first variant only and the closing brace to the last.
TEST(GrammarToolCall, OneOfParametersReferToAlternativesRule) {
    const ToolDefinition dateResolve = tool("date.resolve", R"({"type":"object","oneOf":[
      {"type":"object","additionalProperties":false,"required":["mode","days"],
       "properties":{"mode":{"enum":["relative"]},"days":{"type":"integer"}}},
      {"type":"object","additionalProperties":false,"required":["mode","date"],
       "properties":{"mode":{"enum":["absolute"]},"date":{"type":"string","minLength":1}}},
      {"type":"object","additionalProperties":false,"required":["mode"],
       "properties":{"mode":{"enum":["today"]}}}]})");
    const std::vector<std::string> grammar = lines(*toolCallGrammar({dateResolve}, false));
    // Searching by text keeps the test independent of the number of helper rules that the three
    // variants add.
    const auto alternatives = std::find(
        grammar.begin(), grammar.end(),
        R"(t0-args ::= "{" ws t0-args-v0-first0 "}" ws | "{" ws t0-args-v1-first0 "}" ws | "{" ws t0-args-v2-first0 "}" ws)");
    // Both checks must stop the test, since the next step reads the line after the match. The tool
    // rule has to follow its alternatives directly.
    ASSERT_NE(alternatives, grammar.end());
    ASSERT_NE(alternatives + 1, grammar.end());
    EXPECT_EQ(alternatives[1],
              R"(t0 ::= "\"date.resolve\"" ws "," ws "\"arguments\"" ws ":" ws t0-args "}" ws)");
}

// The built-in utility definitions themselves, not stand-ins, give the lines above.
TEST(GrammarToolCall, UtilityDefinitionsGiveTheseGrammars) {
    const std::vector<ToolDefinition>& utility = utilityToolDefinitions();
    // Asserted before the positions 0 and 2 are read below.
    ASSERT_EQ(utility.size(), 3u);
    for (const bool gemma : {false, true}) {
        SCOPED_TRACE(gemma);
        // The whole grammar is compared, with the tool name and the length limit in it, but a
        // difference in the description would not show.
        EXPECT_EQ(toolCallGrammar({utility[0]}, gemma), toolCallGrammar({mathCalculate()}, gemma));
    }
    const std::vector<std::string> grammar = lines(*toolCallGrammar({utility[2]}, false));
    const auto alternatives = std::find(
        grammar.begin(), grammar.end(),
        R"(t0-args ::= "{" ws t0-args-v0-first0 "}" ws | "{" ws t0-args-v1-first0 "}" ws | "{" ws t0-args-v2-first0 "}" ws)");
    ASSERT_NE(alternatives, grammar.end());
    ASSERT_NE(alternatives + 1, grammar.end());
    EXPECT_EQ(alternatives[1],
              R"(t0 ::= "\"date.resolve\"" ws "," ws "\"arguments\"" ws ":" ws t0-args "}" ws)");
}

// The result is an absent value and not an empty string: root needs at least one call, and without
// tools there is nothing a call could name.
TEST(GrammarToolCall, NoToolsGivesNoGrammar) {
    EXPECT_EQ(toolCallGrammar({}, false), std::nullopt);
    EXPECT_EQ(toolCallGrammar({}, true), std::nullopt);
    EXPECT_EQ(gemmaToolCallGrammar({}), std::nullopt);
}

// The position of a tool becomes the prefix of its rules, t0 or t1, so two tools with the same
// property layout cannot clash.
TEST(GrammarToolCall, TwoToolsKeepTheirRulesInRequestOrder) {
    const ToolDefinition empty = tool("clock.now", R"({"type":"object","additionalProperties":false})");
    const std::vector<std::string> grammar = lines(*toolCallGrammar({mathCalculate(), empty}, false));
    // Root and call, four helper rules and t0 for the first tool, and t1 for the second make eight
    // lines.
    const std::vector<std::string> head(grammar.begin(), grammar.begin() + 8);
    const std::vector<std::string> expected = {
        "root ::= call (ws call)? (ws call)? (ws call)? ws",
        R"(call ::= "<tool_call>" ws "{" ws "\"name\"" ws ":" ws (t0 | t1) ws "</tool_call>")",
        R"(t0-args-0-string ::= "\"" string-char{1,512} "\"" ws)",
        R"(t0-args-kv0 ::= "\"expression\"" ws ":" ws t0-args-0-string)",
        R"(t0-args-rest0 ::= "," ws t0-args-kv0)",
        R"(t0-args-first0 ::= t0-args-kv0)",
        R"(t0 ::= "\"math.calculate\"" ws "," ws "\"arguments\"" ws ":" ws "{" ws t0-args-first0 "}" ws "}" ws)",
        // An empty closed object adds no rule before its tool rule.
        R"(t1 ::= "\"clock.now\"" ws "," ws "\"arguments\"" ws ":" ws "{" ws "}" ws "}" ws)",
    };
    EXPECT_EQ(head, expected);
    // The other eleven are the fixed rules of the JSON dialect, from string to ws.
    EXPECT_EQ(grammar.size(), 8u + 11u);

    const std::vector<std::string> gemma = lines(*toolCallGrammar({mathCalculate(), empty}, true));
    EXPECT_EQ(gemma[1], R"(call ::= "<|tool_call>call:" (t0 | t1) "<tool_call|>")");
    // The layout matches the JSON one, so the rule of the second tool is again the eighth line.
    EXPECT_EQ(gemma[7], R"(t1 ::= "clock.now" "{" "}")");
}

// Tools are compiled in request order and the first bad one ends the whole build. In the second
// case the tools at index 1 and 2 are both invalid, yet only t1-args is named. The dialect does
// not change the message.
TEST(GrammarToolCall, RefusalNamesTheFirstFailingTool) {
    const ToolDefinition untyped = tool("notes.find", R"({"additionalProperties":false})");
    const ToolDefinition open = tool("mail.send", R"({"type":"object"})");
    struct Case {
        std::vector<ToolDefinition> tools;
        std::string message;
    };
    const Case cases[] = {
        {{untyped},
         "The parameter schema of notes.find cannot be enforced while sampling: t0-args is not of type "
         "object."},
        {{mathCalculate(), open, untyped},
         "The parameter schema of mail.send cannot be enforced while sampling: t1-args does not set "
         "additionalProperties to false."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusalOf(c.tools, false), c.message);
        EXPECT_EQ(refusalOf(c.tools, true), c.message);
    }
}

TEST(GrammarToolCall, ToolNameEscaping) {
    const ToolDefinition odd = tool(R"(odd"na\me)", R"({"type":"object","additionalProperties":false})");
    // JSON dialect: JSON-escaped, then written as a grammar literal; Gemma: grammar literal only.
    EXPECT_EQ(lines(*toolCallGrammar({odd}, false))[2],
              R"(t0 ::= "\"odd\\\"na\\\\me\"" ws "," ws "\"arguments\"" ws ":" ws "{" ws "}" ws "}" ws)");
    EXPECT_EQ(lines(*toolCallGrammar({odd}, true))[2], R"(t0 ::= "odd\"na\\me" "{" "}")");
}

// An observation uses the JSON dialect with ASCII strings, so label refers to
// ascii-nonempty-string and note repeats ascii-char. The root rule holds the object itself,
// without a tool name or call markers.
TEST(GrammarObservation, ClosedObjectWithAsciiStrings) {
    const std::string grammar = structuredObservationGrammar(json(
        R"({"type":"object","additionalProperties":false,"required":["label"],
          "properties":{"label":{"type":"string","minLength":1},"note":{"type":"string","maxLength":8}}})"));
    // The index in a rule name is the position in the property order, so label is 0 and note is 1.
    // The string rule that note needs is added just before its kv rule.
    const std::vector<std::string> expected = withFixed(
        {
            R"(root ::= "{" ws json-object-first0 "}" ws)",
            R"(json-object-kv0 ::= "\"label\"" ws ":" ws ascii-nonempty-string)",
            R"(json-object-1-string ::= "\"" ascii-char{0,8} "\"" ws)",
            R"(json-object-kv1 ::= "\"note\"" ws ":" ws json-object-1-string)",
            R"(json-object-rest1 ::= ("," ws json-object-kv1)?)",
            R"(json-object-first1 ::= (json-object-kv1)?)",
            R"(json-object-rest0 ::= "," ws json-object-kv0 json-object-rest1)",
            R"(json-object-first0 ::= json-object-kv0 json-object-rest1)",
        },
        GrammarDialect::json);
    EXPECT_EQ(lines(grammar), expected);
    // Splitting into lines hides whether the last rule ends with a newline, so that is checked
    // separately.
    EXPECT_EQ(grammar.back(), '\n');

    EXPECT_EQ(lines(structuredObservationGrammar(json(R"({"type":"object","additionalProperties":false})"))),
              withFixed({R"(root ::= "{" ws "}" ws)"}, GrammarDialect::json));

    try {
        structuredObservationGrammar(
            json(R"({"type":"object","additionalProperties":false,"properties":{"x":{}}})"));
        // Without this line a schema that was accepted would let the test pass in silence.
        ADD_FAILURE() << "not refused";
    } catch (const AssistantError& error) {
        // The message uses the words structured observation where a tool grammar would give the
        // tool name, and the path starts at json-object.
        EXPECT_EQ(error.errorDescription(),
                  "The parameter schema of structured observation cannot be enforced while sampling: "
                  "json-object-0 has no type.");
    }
}

}  // namespace
}  // namespace moravel::assistant
