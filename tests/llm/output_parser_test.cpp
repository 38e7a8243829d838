/*
 * Feeds model output in the Qwen and Gemma dialects to an OutputParser and compares the events
 * that consume returns with the state the parser keeps: mode, pending bytes, visible text and
 * calls. Text and calls come back as events in the order they were read, while a broken output
 * throws an AssistantError and leaves the parser failed for good. Because output may arrive cut
 * anywhere, even inside a marker, expectSameAtEverySplit repeats one output over its possible cuts
 * and demands the same result. The remaining tests fix the limits, the malformed forms and what
 * survives a failure.
 */
#include "llm/output_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/assistant_error.h"
#include "llm/gemma_call_reader.h"

namespace moravel::llm {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolCall;
using assistant::ToolDefinition;
using models::PromptFormat;
using Mode = OutputParser::Mode;

// A std::string copy of the quote that Gemma puts on both sides of a string value, so that it can
// be joined to literals with + and measured when a body is padded to an exact size.
const std::string Q(gemmaQuote);

// Gemma calls are checked against this list: a name that is not in it fails with unknownTool. Qwen
// calls are read even when the list is empty, which is why many Qwen tests pass {}.
std::vector<ToolDefinition> tools(std::initializer_list<const char*> names) {
    std::vector<ToolDefinition> list;
    for (const char* name : names) list.push_back({name, "a tool", JSONValue::object(), {}});
    return list;
}

// The visible text and calls of the events, with the text runs joined.
struct Collected {
    std::string text;
    std::vector<ToolCall> calls;
};

// Appends to what is already collected, so one Collected can take the events of several chunks in
// turn. How the text was divided into runs is lost on purpose, since that depends on where the
// chunks were cut.
void collect(const std::vector<OutputEvent>& events, Collected& into) {
    for (const auto& event : events) {
        if (const auto* text = std::get_if<OutputText>(&event)) {
            // A chunk that yields no text must yield no text event, rather than an empty one.
            EXPECT_FALSE(text->text.empty());
            into.text += text->text;
        } else {
            into.calls.push_back(std::get<ToolCall>(event));
        }
    }
}

// Feeds a chunk that must fail and returns the code of its error. If nothing is thrown, the test
// is marked as failed and busy is returned, a code that none of the callers expects. The parser is
// taken by reference so that the caller can go on to inspect it or feed it again after the
// failure.
AssistantError::Code failureCode(OutputParser& parser, std::string_view chunk) {
    try {
        parser.consume(chunk);
    } catch (const AssistantError& error) {
        // The parser must already count itself as failed by the time the exception reaches the
        // caller.
        EXPECT_TRUE(parser.failed());
        return error.code();
    }
    ADD_FAILURE() << "no failure for " << chunk;
    return AssistantError::Code::busy;
}

// Both parts are pasted in without escaping, so the arguments must already be JSON text and the
// name must need no escapes. The line breaks inside the markers also make each use a check that
// white space around the object is accepted.
std::string qwenCall(const std::string& name, const std::string& arguments = "{}") {
    return "<tool_call>\n{\"name\":\"" + name + "\",\"arguments\":" + arguments + "}\n</tool_call>";
}

TEST(OutputParser, QwenTextAndCallInOneChunk) {
    OutputParser parser(PromptFormat::qwen, {});
    const auto events = parser.consume("Hello " + qwenCall("x"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<OutputText>(events[0]).text, "Hello ");
    const auto& call = std::get<ToolCall>(events[1]);
    EXPECT_EQ(call.name, "x");
    EXPECT_EQ(call.arguments, JSONValue::object());
    // The closing marker takes the parser back to text, so more text or another call could follow.
    EXPECT_EQ(parser.mode(), Mode::text);
    EXPECT_TRUE(parser.pending().empty());
    EXPECT_TRUE(parser.finishedCleanly());
    EXPECT_EQ(parser.visibleText(), "Hello ");
}

TEST(OutputParser, PartialOpeningMarkerIsHeldUntilTheNextChunk) {
    OutputParser parser(PromptFormat::qwen, {});
    const std::string output = "Hello " + qwenCall("x");
    // The marker starts at byte 6, so the cut is at 11 and the first chunk is "Hello <tool". Those
    // last five bytes may still become a marker, so they must wait in pending and not be shown.
    const std::size_t cut = output.find("<tool_call>") + 5;
    auto first = parser.consume(output.substr(0, cut));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::get<OutputText>(first[0]).text, "Hello ");
    EXPECT_EQ(parser.pending(), "<tool");
    auto second = parser.consume(output.substr(cut));
    // One event only: the held bytes completed the marker and must not turn up as text as well.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(std::get<ToolCall>(second[0]).name, "x");
}

// Every cut of the output into two chunks, and byte-by-byte feeding, reads the same text and
// calls as one chunk.
void expectSameAtEverySplit(PromptFormat format, const std::vector<ToolDefinition>& offered,
                            const std::string& output, const std::string& visible,
                            const std::vector<std::pair<std::string, JSONValue>>& calls) {
    // A failed ASSERT leaves just this lambda, so the remaining cuts are still tried. The size has
    // to be an ASSERT because the loop below indexes got.calls by the expected count.
    auto check = [&](const Collected& got, const OutputParser& parser) {
        EXPECT_EQ(got.text, visible);
        EXPECT_EQ(parser.visibleText(), visible);
        ASSERT_EQ(got.calls.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(got.calls[i].name, calls[i].first);
            EXPECT_EQ(got.calls[i].arguments, calls[i].second);
        }
        EXPECT_TRUE(parser.finishedCleanly());
    };
    // Both ends are included, so an output of n bytes is tried with n + 1 cuts. At the first and
    // the last cut one of the two chunks is empty, which must change nothing.
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        SCOPED_TRACE(cut);
        OutputParser parser(format, offered);
        Collected got;
        collect(parser.consume(output.substr(0, cut)), got);
        collect(parser.consume(output.substr(cut)), got);
        check(got, parser);
    }
    OutputParser parser(format, offered);
    Collected got;
    // Single bytes reach what two chunks cannot: a marker that stays incomplete over many calls of
    // consume. The view points at the loop variable and is valid only during that call.
    for (char c : output) collect(parser.consume(std::string_view(&c, 1)), got);
    check(got, parser);
}

TEST(OutputParser, QwenMarkersSplitAtEveryPosition) {
    // Packs the awkward cases into one output: a tag inside the dropped thinking, visible text
    // with "<" that opens no marker, and a closing marker inside a JSON string followed by an
    // escaped quote. The line break between the two calls belongs to the visible text, hence "c\n
    // done".
    const std::string output = "<think>plan <b></think>A <i>b</i> < c" +
                               qwenCall("x", R"({"q":"</tool_call>\"<"})") + "\n" + qwenCall("y") + " done";
    expectSameAtEverySplit(
        PromptFormat::qwen, {}, output, "A <i>b</i> < c\n done",
        {{"x", JSONValue::parse(R"({"q":"</tool_call>\"<"})")}, {"y", JSONValue::object()}});
}

TEST(OutputParser, GemmaMarkersSplitAtEveryPosition) {
    // The quoted city contains the closing marker, which must stay part of the value because it
    // stands between two quotes. The white space after the final marker is accepted but not shown,
    // so the visible text ends at "Sure <b>, ".
    const std::string output =
        "<|channel>thought\nplan<channel|>Sure <b>, "
        "<|tool_call>call:weather{city:" +
        Q + "Brno <tool_call|" + Q + ",days:[1,2]}<tool_call|>" +
        "<|tool_call>call:time{}<tool_call|><|tool_response> \n";
    expectSameAtEverySplit(PromptFormat::gemma, tools({"weather", "time"}), output, "Sure <b>, ",
                           {{"weather", JSONValue::parse(R"({"city":"Brno <tool_call|","days":[1,2]})")},
                            {"time", JSONValue::object()}});
}

// The escaped quotes around the marker do not end the string, so the marker is still data. In the
// value of b the backslash is itself escaped, so the quote after it does end the string; taking
// that quote for an escaped one would hide the real closing marker.
TEST(OutputParser, QwenClosingMarkerInsideAJSONStringDoesNotCloseTheCall) {
    OutputParser parser(PromptFormat::qwen, {});
    Collected got;
    collect(parser.consume(qwenCall("x", R"({"a":"say \"</tool_call>\" now","b":"\\"})")), got);
    ASSERT_EQ(got.calls.size(), 1u);
    EXPECT_EQ(got.calls[0].arguments, JSONValue::parse(R"({"a":"say \"</tool_call>\" now","b":"\\"})"));
}

TEST(OutputParser, ThinkingIsDropped) {
    OutputParser parser(PromptFormat::qwen, {});
    Collected got;
    collect(parser.consume("<think>plan</think>Answer"), got);
    EXPECT_EQ(got.text, "Answer");

    // Thinking that is never closed gives no text, and output that stops there does not count as
    // finished.
    OutputParser unfinished(PromptFormat::qwen, {});
    Collected none;
    collect(unfinished.consume("<think>still thinking"), none);
    EXPECT_TRUE(none.text.empty());
    EXPECT_EQ(unfinished.mode(), Mode::thinking);
    EXPECT_FALSE(unfinished.finishedCleanly());
}

TEST(OutputParser, LoneLessThanIsReleasedWithTheNextByte) {
    OutputParser parser(PromptFormat::qwen, {});
    auto first = parser.consume("a<");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::get<OutputText>(first[0]).text, "a");
    EXPECT_EQ(parser.pending(), "<");
    // Held bytes alone are enough to make the end unclean, although the mode is still text.
    EXPECT_FALSE(parser.finishedCleanly());
    auto second = parser.consume("b");
    ASSERT_EQ(second.size(), 1u);
    // "<b" can start no Qwen marker, so the held byte comes out in front of the new one, in a
    // single event.
    EXPECT_EQ(std::get<OutputText>(second[0]).text, "<b");
    EXPECT_TRUE(parser.pending().empty());
}

TEST(OutputParser, InvalidUTF8IsRepairedInVisibleText) {
    OutputParser parser(PromptFormat::qwen, {});
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    auto events = parser.consume(
        "a\xFF"
        "b");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<OutputText>(events[0]).text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(OutputParser, MalformedOutputs) {
    struct Case {
        PromptFormat format;
        std::string output;
        AssistantError::Code code;
    };
    using C = AssistantError::Code;
    const std::string big(20, 'x');
    // The rows cover closing markers with nothing open, text after the end marker, bad Gemma
    // values, and Qwen bodies with the wrong keys, types or name, or with something after the
    // object. The row with two name keys matters because JSON readers commonly keep one of them
    // without complaint. Only the call to nope is well formed, so it alone gives unknownTool.
    const Case cases[] = {
        {PromptFormat::qwen, "text </think>", C::malformedToolCall},
        {PromptFormat::qwen, "text </tool_call>", C::malformedToolCall},
        {PromptFormat::gemma, "text <channel|>", C::malformedToolCall},
        {PromptFormat::gemma, "text <tool_call|>", C::malformedToolCall},
        {PromptFormat::gemma, "text <|tool_response>", C::malformedToolCall},
        {PromptFormat::gemma, "<|tool_call>call:x{}<tool_call|><|tool_response> x", C::malformedToolCall},
        {PromptFormat::gemma, "<|tool_call>call:nope{}<tool_call|>", C::unknownTool},
        {PromptFormat::gemma, "<|tool_call>call:x{a:}<tool_call|>", C::malformedToolCall},
        {PromptFormat::gemma, "<|tool_call>call:x{a:<|tool_call>}<tool_call|>", C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"x\",\"arguments\":{},\"extra\":1}</tool_call>",
         C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"x\"}</tool_call>", C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"x\",\"arguments\":[]}</tool_call>",
         C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"\",\"arguments\":{}}</tool_call>", C::malformedToolCall},
        {PromptFormat::qwen, qwenCall(std::string(81, 'n')), C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":7,\"arguments\":{}}</tool_call>", C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"x\",\"arguments\":{}} {}</tool_call>",
         C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>{\"name\":\"x\",\"name\":\"y\",\"arguments\":{}}</tool_call>",
         C::malformedToolCall},
        {PromptFormat::qwen, "<tool_call>\"x\"</tool_call>", C::malformedToolCall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // A new parser for each row, since a failed one refuses everything after. Offering x means
        // that the Gemma rows that call x cannot fail merely because the tool is unknown.
        OutputParser parser(c.format, tools({"x"}));
        EXPECT_EQ(failureCode(parser, c.output), c.code);
    }
}

TEST(OutputParser, UnknownGemmaToolIsNamed) {
    OutputParser parser(PromptFormat::gemma, tools({"weather"}));
    try {
        parser.consume("<|tool_call>call:mail.send{}<tool_call|>");
        // Without this, a call that was accepted would let the test pass without comparing
        // anything.
        FAIL();
    } catch (const AssistantError& error) {
        EXPECT_EQ(error, AssistantError::unknownTool("mail.send"));
    }
    // With no tools offered, any Gemma call is unknown, whereas the Qwen parser below reads a name
    // nobody offered and leaves that decision to its caller.
    OutputParser noTools(PromptFormat::gemma, {});
    EXPECT_EQ(failureCode(noTools, "<|tool_call>call:weather{}<tool_call|>"),
              AssistantError::Code::unknownTool);
    OutputParser qwen(PromptFormat::qwen, {});
    EXPECT_EQ(qwen.consume(qwenCall("anything.at_all")).size(), 1u);
}

// The end marker puts the parser in a mode of its own. White space there yields no event and keeps
// the finish clean, but other text fails, even when it arrives in a later chunk.
TEST(OutputParser, GemmaEndMarkerAllowsOnlyWhiteSpaceAfter) {
    OutputParser parser(PromptFormat::gemma, tools({"x"}));
    parser.consume("<|tool_call>call:x{}<tool_call|><|tool_response>");
    EXPECT_EQ(parser.mode(), Mode::ended);
    EXPECT_TRUE(parser.consume(" \t\r\n").empty());
    EXPECT_TRUE(parser.finishedCleanly());
    EXPECT_EQ(failureCode(parser, "more"), AssistantError::Code::malformedToolCall);
}

TEST(OutputParser, FourCallsAreReadAndTheFifthFails) {
    for (PromptFormat format : {PromptFormat::qwen, PromptFormat::gemma}) {
        const std::string call =
            format == PromptFormat::qwen ? qwenCall("x") : "<|tool_call>call:x{}<tool_call|>";
        OutputParser parser(format, tools({"x"}));
        Collected got;
        // Each call comes in its own chunk, so the limit of four has to be counted over the
        // parser's life and not per chunk.
        for (int i = 0; i < 4; ++i) collect(parser.consume(call), got);
        EXPECT_EQ(got.calls.size(), 4u);
        EXPECT_EQ(failureCode(parser, "ok " + call), AssistantError::Code::toolLimit);
        // The failure leaves the calls that were already read in place and does not add the fifth.
        EXPECT_EQ(parser.calls().size(), 4u);
    }
}

TEST(OutputParser, ToolBodyLimit) {
    // Bodies of exactly the limit are read; one byte more fails, even split over chunks.
    auto qwenBody = [](std::size_t size) {
        std::string body = "{\"name\":\"x\",\"arguments\":{\"p\":\"\"}}";
        // The body ends in two quotes and two braces, so three bytes from the end is between the
        // quotes. The unpadded body has 33 bytes, so a size of 16,384 inserts 16,351 letters. The
        // size must not be smaller than 33, or the unsigned subtraction wraps.
        body.insert(body.size() - 3, size - body.size(), 'a');
        return body;
    };
    auto gemmaBody = [](std::size_t size) {
        std::string body = "call:x{p:" + Q + Q + "}";
        // Steps back over the brace and the closing quote, which is longer than one byte, to pad
        // inside the string.
        body.insert(body.size() - 1 - Q.size(), size - body.size(), 'a');
        return body;
    };
    for (PromptFormat format : {PromptFormat::qwen, PromptFormat::gemma}) {
        const bool qwen = format == PromptFormat::qwen;
        // No white space is put around the body, unlike in qwenCall, so exactly size bytes stand
        // between the markers.
        auto output = [&](std::size_t size) {
            return qwen ? "<tool_call>" + qwenBody(size) + "</tool_call>"
                        : "<|tool_call>" + gemmaBody(size) + "<tool_call|>";
        };
        OutputParser fits(format, tools({"x"}));
        EXPECT_EQ(fits.consume(output(16'384)).size(), 1u);
        OutputParser over(format, tools({"x"}));
        const std::string tooLong = output(16'385);
        // This chunk must not throw. The rest is about 7,400 bytes with its marker, so neither
        // part passes the limit by itself and only a count kept across chunks finds the extra
        // byte.
        over.consume(tooLong.substr(0, 9000));
        EXPECT_EQ(failureCode(over, tooLong.substr(9000)), AssistantError::Code::malformedToolCall);
    }
}

TEST(OutputParser, FailureIsSticky) {
    OutputParser parser(PromptFormat::qwen, {});
    parser.consume("kept ");
    EXPECT_EQ(failureCode(parser, "lost <think>x</think></think>"), AssistantError::Code::malformedToolCall);
    // The text read before the bad marker stays in visibleText, although consume threw and so
    // returned no event for "lost ".
    EXPECT_EQ(parser.visibleText(), "kept lost ");
    // Even an empty chunk is refused, with the same code as the first failure.
    EXPECT_EQ(failureCode(parser, ""), AssistantError::Code::malformedToolCall);
    EXPECT_EQ(failureCode(parser, "fine"), AssistantError::Code::malformedToolCall);
}

// A copy takes the offered tools with it but shares no reading state: the call read by one does
// not appear in the other. So one prepared parser can serve as the pattern for several reads.
TEST(OutputParser, CopiesReadIndependently) {
    const OutputParser shared(PromptFormat::gemma, tools({"x"}));
    OutputParser first = shared;
    OutputParser second = shared;
    first.consume("<|tool_call>call:x{}<tool_call|>");
    EXPECT_EQ(first.calls().size(), 1u);
    EXPECT_TRUE(second.calls().empty());
    EXPECT_EQ(second.schemas().size(), 1u);
}

}  // namespace
}  // namespace moravel::llm
