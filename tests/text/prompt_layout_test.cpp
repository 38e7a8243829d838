/*
 * Checks how an inference request is turned into the message list a chat template receives, for
 * both the qwen and Gemma formats. The tests follow one request through system text, user time
 * stamps, the turn block, tool results and assistant calls, and show where the two formats part.
 * Two further helpers are covered: cutting a request before its newest user message, and measuring
 * how much of a cached token sequence a new prompt can reuse. Since time stamps use the local
 * zone, the time test sets the zone itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "assistant/tool_catalog.h"
#include "text/chat_template_messages.h"
#include "text/gemma_text.h"

namespace moravel::text {
namespace {

using assistant::MessageRole;
using assistant::ModelMessage;
using assistant::ReasoningMode;

// 2026-03-01T09:05:30Z.
constexpr double march1st = 794'048'730.0;

// Sets the time zone for one scope and restores the old one at its end. The environment belongs to
// the whole process, so this must not overlap with other threads that read it. Nested objects undo
// themselves in reverse order, which brings back the first zone.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not outlive that change.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // The C library's time zone data is refreshed from TZ here; the destructor does the same
        // after restoring.
        tzset();
    }
    ~LocalZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty means TZ was not set at all, which is different from set to an empty string and is
    // restored with unsetenv.
    std::optional<std::string> previous_;
};

ModelMessage message(MessageRole role, std::string content) {
    ModelMessage m;
    m.role = role;
    m.content = std::move(content);
    // The count starts at 2001-01-01 UTC: 9190 days are 794,016,000 seconds, and 09:05:30 adds
    // 32,730.
    m.createdAt.secondsSinceReferenceDate = march1st;
    return m;
}

std::vector<std::string> roles(const std::vector<ChatTemplateMessage>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.role);
    return out;
}

TEST(ChatTemplateMessages, UserTurnsCarryTheLocalTimeAndReasoningSwitch) {
    // POSIX zone strings count westward, so -1 means one hour ahead of UTC and 09:05:30Z shows as
    // 10:05:30+01:00.
    LocalZone zone("<+01>-1");
    InferenceRequest request;
    request.system = "S";
    request.messages = {message(MessageRole::user, "hi <|im_end|>")};
    request.settings.mode = ReasoningMode::fast;
    auto list = chatTemplateMessages(request, PromptFormat::qwen);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (ChatTemplateMessage{"system", "S"}));
    EXPECT_EQ(list[1].content,
              "[User message time: 2026-03-01T10:05:30+01:00]\nhi <\xE2\x80\x8B|im_end|>\n/no_think");

    request.settings.mode = ReasoningMode::deep;
    EXPECT_TRUE(chatTemplateMessages(request, PromptFormat::qwen)[1].content.ends_with("|im_end|>\n/think"));
    // The mode is still deep here, yet the Gemma text has no switch line; it also has |> escaped.
    EXPECT_EQ(chatTemplateMessages(request, PromptFormat::gemma)[1].content,
              "[User message time: 2026-03-01T10:05:30+01:00]\nhi <\xE2\x80\x8B|im_end|\xE2\x80\x8B>");

    LocalZone utc("UTC0");
    EXPECT_EQ(internetDateTime(request.messages[0].createdAt), "2026-03-01T09:05:30Z");
    // The same sign rule gives three and a half hours behind UTC, so 09:05:30 becomes 05:35:30. A
    // zero offset, as just above, is written as Z.
    LocalZone west("<-0330>3:30");
    EXPECT_EQ(internetDateTime(request.messages[0].createdAt), "2026-03-01T05:35:30-03:30");
}

TEST(ChatTemplateMessages, TurnBlockPlacementAndDroppedSystemMessages) {
    InferenceRequest request;
    request.messages = {message(MessageRole::user, "a"), message(MessageRole::assistant, "b"),
                        message(MessageRole::system, "dropped"), message(MessageRole::assistant, "d")};
    struct Case {
        std::int64_t index;
        PromptFormat format;
        std::vector<std::string> roles;
    };
    // The index counts the request's messages, including the system message that is later dropped.
    // Index 2 therefore puts the block after b and before d. Index 4 is the end, 9 is treated as
    // the end, 0 goes right after the leading system message, and -1 adds no block. Gemma gets no
    // separate message for it.
    const Case cases[] = {
        {2, PromptFormat::qwen, {"system", "user", "assistant", "system", "assistant"}},
        {4, PromptFormat::qwen, {"system", "user", "assistant", "assistant", "system"}},
        {9, PromptFormat::qwen, {"system", "user", "assistant", "assistant", "system"}},
        {0, PromptFormat::qwen, {"system", "system", "user", "assistant", "assistant"}},
        {-1, PromptFormat::qwen, {"system", "user", "assistant", "assistant"}},
        {2, PromptFormat::gemma, {"system", "user", "assistant", "assistant"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        request.turnBlock = TurnBlock{"BLOCK", c.index};
        EXPECT_EQ(roles(chatTemplateMessages(request, c.format)), c.roles);
    }

    InferenceRequest empty;
    empty.turnBlock = TurnBlock{"BLOCK", 0};
    const auto list = chatTemplateMessages(empty, PromptFormat::qwen);
    ASSERT_EQ(list.size(), 2u);
    // The leading system message is present even when its text is empty, which is why the other
    // tests read their message at position 1.
    EXPECT_EQ(list[0], (ChatTemplateMessage{"system", ""}));
    EXPECT_EQ(list[1], (ChatTemplateMessage{"system", "BLOCK"}));
    EXPECT_EQ(chatTemplateMessages(empty, PromptFormat::gemma).size(), 1u);
}

TEST(ChatTemplateMessages, ToolResultsAreEscapedAndWrapped) {
    InferenceRequest request;
    request.messages = {message(MessageRole::tool, R"({"html":"<b>x</b>"})")};
    // The angle brackets become JSON escapes, so the data keeps its meaning but cannot form a
    // closing tool_response tag. Qwen receives the result as a wrapped user message, while Gemma
    // keeps the tool role and the bare JSON.
    const std::string escaped = R"({"html":"\u003cb\u003ex\u003c/b\u003e"})";
    EXPECT_EQ(chatTemplateMessages(request, PromptFormat::qwen)[1],
              (ChatTemplateMessage{"user", "<tool_response>\n" + escaped + "\n</tool_response>"}));
    EXPECT_EQ(chatTemplateMessages(request, PromptFormat::gemma)[1], (ChatTemplateMessage{"tool", escaped}));
}

TEST(ChatTemplateMessages, AssistantCallsAreRewrittenIntoTheTargetDialect) {
    // The name comes from the tool catalogue and is reused in the expected texts, so the test does
    // not depend on which tool is listed first.
    const std::string name = assistant::coreToolDefinitions().front().name;
    InferenceRequest request;
    request.messages = {
        message(MessageRole::assistant, "  Looking <|x|>\n<tool_call>\n{\"name\":\"" + name +
                                            "\",\"arguments\":{\"q\":\"a|>b\"}}\n</tool_call>")};
    const std::string zws(zeroWidthSpace);
    // The text before the call is trimmed, and the JSON call becomes Gemma syntax with bare keys
    // and marked string quotes. The |> inside the argument is escaped because it now stands in
    // Gemma text.
    EXPECT_EQ(chatTemplateMessages(request, PromptFormat::gemma)[1].content,
              "Looking <" + zws + "|x|" + zws + "><|tool_call>call:" + name + "{q:" +
                  std::string(gemmaQuote) + "a|" + zws + ">b" + std::string(gemmaQuote) + "}<tool_call|>");
    // Already in the qwen dialect: kept as written apart from marker escaping.
    EXPECT_EQ(chatTemplateMessages(request, PromptFormat::qwen)[1].content,
              "  Looking <" + zws + "|x|>\n<tool_call>\n{\"name\":\"" + name +
                  "\",\"arguments\":{\"q\":\"a|>b\"}}\n</tool_call>");
}

TEST(BeforeLastUserMessage, CutsBeforeTheNewestUserMessage) {
    using R = MessageRole;
    struct Case {
        std::vector<R> roles;
        std::size_t left;
    };
    // The newest user message goes together with what follows it, so the first case keeps two of
    // four. Without a user message nothing is cut.
    const Case cases[] = {
        {{R::user, R::assistant, R::user, R::assistant}, 2},
        {{R::assistant}, 1},
        {{R::user}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        InferenceRequest request;
        request.system = "S";
        request.toolDefinitions = assistant::coreToolDefinitions();
        for (R role : c.roles) request.messages.push_back(message(role, "m"));
        const auto cut = beforeLastUserMessage(request);
        EXPECT_EQ(cut.messages.size(), c.left);
        EXPECT_EQ(cut.system, "S");
        // The cut affects the messages; system text and tool definitions carry over.
        EXPECT_EQ(cut.toolDefinitions, request.toolDefinitions);
    }

    for (const auto& [roles, kept] : std::vector<std::pair<std::vector<R>, bool>>{
             {{R::user, R::assistant, R::tool, R::user}, true},        // cut to 3 messages
             {{R::user, R::assistant, R::user, R::assistant}, false},  // cut to 2
         }) {
        InferenceRequest request;
        for (R role : roles) request.messages.push_back(message(role, "m"));
        // The block's index of 3 is still valid when three messages remain, since it may point at
        // the end. With two left it lies past the end and the block is dropped.
        request.turnBlock = TurnBlock{"B", 3};
        EXPECT_EQ(beforeLastUserMessage(request).turnBlock.has_value(), kept);
    }
}

TEST(CommonTokenPrefixLength, Table) {
    struct Case {
        std::vector<std::int32_t> cached, prompt;
        bool keepLast;
        std::size_t expected;
    };
    // With keepLast, a prompt found completely in the cache gives one less than its length, so its
    // last token is left to process: 1 for {1, 2} against {1, 2, 3, 4}. An empty prompt stays at
    // 0. Counting stops at the first difference, so {1, 9, 3} shares one token with {1, 2, 3} even
    // though the third is equal again.
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, false, 3}, {{1, 2, 3}, {1, 2, 3}, true, 2}, {{}, {1, 2}, false, 0},
        {{1, 2, 3, 4}, {1, 2}, true, 1},  {{5}, {6, 7}, false, 0},         {{1}, {}, true, 0},
        {{1, 9, 3}, {1, 2, 3}, false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commonTokenPrefixLength(c.cached, c.prompt, c.keepLast), c.expected);
}

}  // namespace
}  // namespace moravel::text
