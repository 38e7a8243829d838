/*
 * Checks the complete prompt text that renderGemmaPrompt builds from role-tagged messages and tool
 * definitions. Comparing whole strings pins where turns open and close, where calls and their
 * results go, and when a generation prompt follows. Refused input goes through one helper that
 * hands back the error, so tests can compare it as a value. The size limit and the trimming of
 * white space are checked at their exact edges.
 */
#include "text/gemma_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/assistant_error.h"
#include "text/gemma_declarations.h"
#include "text/gemma_text.h"

namespace moravel::text {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolDefinition;
using M = ChatTemplateMessage;

const std::string Q(gemmaQuote);
const std::string Z(zeroWidthSpace);

// Returns the whole error, so callers can compare its text as well as its code. If the prompt
// renders after all, the busy error is returned as a value that no test here expects.
AssistantError failure(const std::vector<M>& messages, const std::vector<ToolDefinition>& tools = {}) {
    try {
        renderGemmaPrompt(messages, tools, true, false);
    } catch (const AssistantError& error) {
        return error;
    }
    ADD_FAILURE() << "rendered";
    return AssistantError::busy();
}

TEST(GemmaPrompt, SystemToolsUserAndGenerationPrompt) {
    const ToolDefinition tool{"get_time", "Tells the time.", JSONValue::object(), {}};
    const std::vector<M> messages{{"system", "  S \n"}, {"user", "\tU "}};
    // Message text is trimmed, and the tool declaration follows the system text inside the same
    // turn, with no line break between them.
    const std::string start = "<bos><|turn>system\nS<|tool>" + renderGemmaToolDeclaration(tool) +
                              "<tool|><turn|>\n<|turn>user\nU<turn|>\n<|turn>model\n";
    EXPECT_EQ(renderGemmaPrompt(messages, {tool}, true, false), start);
    // The last flag adds an already closed, empty thought channel after the generation prompt.
    EXPECT_EQ(renderGemmaPrompt(messages, {tool}, true, true), start + "<|channel>thought\n<channel|>");
    EXPECT_EQ(renderGemmaPrompt({{"user", "U"}}, {}, false, false), "<bos><|turn>user\nU<turn|>\n");
    EXPECT_EQ(renderGemmaPrompt({}, {}, true, false), "<bos><|turn>model\n");
    // An empty system message still produces its turn.
    EXPECT_EQ(renderGemmaPrompt({{"system", ""}}, {}, false, false), "<bos><|turn>system\n<turn|>\n");
}

TEST(GemmaPrompt, CallsAndResponses) {
    const std::string call = "<|tool_call>call:x{a:1}<tool_call|>";
    // The result text carries markers of its own. The zero-width space after each < keeps them
    // from reading as real ones, while the frame around the value stays unescaped.
    const std::string escapedResponse = "<|tool_response>response:x{value:" + Q + "R <" + Z +
                                        "|tool_call> <" + Z + "eos>" + Q + "}<tool_response|>";
    // The text T stands before the call in the message but is written after the call and its
    // response. It also closes the turn, and no generation prompt is added although the flag asks
    // for one.
    EXPECT_EQ(
        renderGemmaPrompt({{"assistant", "T" + call}, {"tool", "R <|tool_call> <eos>"}}, {}, true, false),
        "<bos><|turn>model\n" + call + escapedResponse + "T<turn|>\n");
    // Without text the turn stays open after the response, so the model goes on in the same turn.
    EXPECT_EQ(renderGemmaPrompt({{"assistant", call}, {"tool", "R <|tool_call> <eos>"}}, {}, true, false),
              "<bos><|turn>model\n" + call + escapedResponse);
    // An unanswered call is followed by a bare response marker, and the user turn starts with no
    // closing turn marker before it.
    EXPECT_EQ(renderGemmaPrompt({{"assistant", call}, {"user", "U"}}, {}, false, false),
              "<bos><|turn>model\n" + call + "<|tool_response><|turn>user\nU<turn|>\n");
    EXPECT_EQ(renderGemmaPrompt({{"assistant", call + " T "}, {"user", "U"}}, {}, false, false),
              "<bos><|turn>model\n" + call + "T<|tool_response><|turn>user\nU<turn|>\n");
    // Calls without responses leave the turn open: no generation prompt.
    EXPECT_EQ(renderGemmaPrompt({{"assistant", call}}, {}, true, false),
              "<bos><|turn>model\n" + call + "<|tool_response>");
}

TEST(GemmaPrompt, ConsecutiveAssistantMessagesShareOneTurnAndThoughtsAreDropped) {
    // Each part is trimmed before joining and nothing is put between them, so the spaces around
    // the seam vanish.
    EXPECT_EQ(renderGemmaPrompt({{"assistant", "first "}, {"assistant", " second"}}, {}, false, false),
              "<bos><|turn>model\nfirstsecond<turn|>\n");
    EXPECT_EQ(renderGemmaPrompt({{"assistant", "A<|channel>thought\nx<channel|>B"}}, {}, false, false),
              "<bos><|turn>model\nAB<turn|>\n");
    // A thought that never closes is dropped up to the end of the text.
    EXPECT_EQ(stripGemmaThoughts("A<|channel>unfinished"), "A");
    // A closing marker without an opening one is removed alone; the text on both sides stays.
    EXPECT_EQ(stripGemmaThoughts("A<channel|>B"), "AB");
}

TEST(GemmaPrompt, Refusals) {
    const std::string call = "<|tool_call>call:x{}<tool_call|>";
    // The number of results must equal the number of calls: two calls with one result fail here,
    // and with three results below.
    EXPECT_EQ(failure({{"assistant", call + call}, {"tool", "r"}}), AssistantError::malformedToolCall());
    EXPECT_EQ(failure({{"assistant", call + call}, {"tool", "r"}, {"tool", "r"}, {"tool", "r"}}),
              AssistantError::malformedToolCall());
    // A result with no call before it is reported as unavailable, not as a malformed call.
    EXPECT_EQ(failure({{"user", "U"}, {"tool", "r"}}),
              AssistantError::unavailable("A tool result has no matching call."));
    EXPECT_EQ(failure({{"developer", "D"}}),
              AssistantError::unavailable("Unsupported message role: developer."));
    // A missing end marker, a stray end marker and an argument without a value are all malformed
    // calls.
    EXPECT_EQ(failure({{"assistant", "<|tool_call>call:x{}"}}), AssistantError::malformedToolCall());
    EXPECT_EQ(failure({{"assistant", "text <tool_call|>"}}), AssistantError::malformedToolCall());
    EXPECT_EQ(failure({{"assistant", "<|tool_call>call:x{a}<tool_call|>"}}),
              AssistantError::malformedToolCall());
    const ToolDefinition bad{"t", "d", JSONValue::parse(R"({"type":["null"]})"), {}};
    // A schema that cannot be declared stops the prompt even when there are no messages.
    EXPECT_EQ(failure({}, {bad}).code(), AssistantError::Code::unavailable);
}

TEST(GemmaPrompt, SizeCap) {
    // "<bos><|turn>user\n" + text + "<turn|>\n" is 26 bytes around the text.
    const std::size_t frame = std::string("<bos><|turn>user\n<turn|>\n").size();
    const std::string fits(maximumGemmaPromptBytes - frame, 'a');
    // The limit is inclusive and counts the frame: this prompt has exactly the maximum size, and
    // one more byte below overflows.
    EXPECT_EQ(renderGemmaPrompt({{"user", fits}}, {}, false, false).size(), maximumGemmaPromptBytes);
    EXPECT_EQ(failure({{"user", fits + "a"}}), AssistantError::contextOverflow());
}

TEST(GemmaPrompt, TrimsTheGemmaWhiteSpaceSet) {
    // The bytes are U+001C, U+00A0 and U+3000 in front and U+202F and a carriage return behind.
    // The space between x and y is kept.
    EXPECT_EQ(trimGemmaWhitespace("\x1C\xC2\xA0\xE3\x80\x80x y\xE2\x80\xAF\r"), "x y");
    EXPECT_EQ(trimGemmaWhitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not white space here
    EXPECT_EQ(trimGemmaWhitespace(" \t "), "");
}

}  // namespace
}  // namespace moravel::text
