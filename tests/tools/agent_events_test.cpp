/*
 * Checks how generation metrics travel as JSON and how activities and events tell their cases
 * apart. Metrics are written to one exact string, and that string is read back, so both directions
 * are covered. The refusal test spoils a single field of a good object per case.
 */
#include "assistant/agent_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace moravel::assistant {
namespace {

TEST(GenerationMetrics, WritesFieldsInOrderAndReadsOptionalsAsAbsent) {
    GenerationMetrics full;
    full.promptTokens = 120;
    full.reusedPromptTokens = 100;
    full.generatedTokens = 7;
    full.prefillSeconds = 0.25;
    full.generationSeconds = 1.5;
    full.timeToFirstTokenSeconds = 0.3;
    full.modelLoadSeconds = 2;
    // This is the largest unsigned 64-bit value. A detour through a signed integer or a double
    // would not keep it.
    full.peakResidentBytes = 18446744073709551615ull;
    full.estimatedKVBytes = 4096;
    full.endedAtTokenLimit = true;
    // ordered_json keeps insertion order, where plain json would sort the keys and hide the
    // writing order.
    nlohmann::ordered_json written = full;
    EXPECT_EQ(
        written.dump(),
        R"({"promptTokens":120,"reusedPromptTokens":100,"generatedTokens":7,"prefillSeconds":0.25,)"
        R"("generationSeconds":1.5,"timeToFirstTokenSeconds":0.3,"modelLoadSeconds":2.0,)"
        R"("peakResidentBytes":18446744073709551615,"estimatedKVBytes":4096,"endedAtTokenLimit":true})");

    const auto read = nlohmann::json::parse(written.dump()).get<GenerationMetrics>();
    EXPECT_EQ(read.peakResidentBytes, full.peakResidentBytes);
    EXPECT_EQ(read.timeToFirstTokenSeconds, 0.3);
    EXPECT_EQ(read.estimatedKVBytes, 4096u);
    EXPECT_TRUE(read.endedAtTokenLimit);

    GenerationMetrics bare;
    nlohmann::ordered_json bareJSON = bare;
    EXPECT_FALSE(bareJSON.contains("timeToFirstTokenSeconds"));
    EXPECT_FALSE(bareJSON.contains("estimatedKVBytes"));
    // Absent optionals are not written at all, but an explicit null must read as absent too, so
    // both keys are added by hand.
    auto withNulls = nlohmann::json::parse(bareJSON.dump());
    withNulls["timeToFirstTokenSeconds"] = nullptr;
    withNulls["estimatedKVBytes"] = nullptr;
    const auto readBare = withNulls.get<GenerationMetrics>();
    EXPECT_EQ(readBare.timeToFirstTokenSeconds, std::nullopt);
    EXPECT_EQ(readBare.estimatedKVBytes, std::nullopt);
}

TEST(GenerationMetrics, RefusesMissingOrMistypedFields) {
    const auto good = nlohmann::json::parse(
        R"({"promptTokens":1,"reusedPromptTokens":0,"generatedTokens":1,"prefillSeconds":0,"generationSeconds":0,)"
        R"("modelLoadSeconds":0,"peakResidentBytes":1,"endedAtTokenLimit":false})");
    EXPECT_NO_THROW(good.get<GenerationMetrics>());
    struct Case {
        const char* key;
        nlohmann::json value;  // null: the key is removed
    };
    // The cases cover a missing key, a number for a bool, a negative and a fractional byte count,
    // and strings for numbers. An optional field such as estimatedKVBytes may be missing or null,
    // yet a wrong type is still refused.
    const Case cases[] = {
        {"promptTokens", nullptr},  {"endedAtTokenLimit", 1}, {"peakResidentBytes", -1},
        {"peakResidentBytes", 1.5}, {"generatedTokens", "1"}, {"estimatedKVBytes", "4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A fresh copy keeps one case's fault out of the next.
        auto bad = good;
        if (c.value.is_null())
            bad.erase(c.key);
        else
            bad[c.key] = c.value;
        EXPECT_THROW(bad.get<GenerationMetrics>(), JSONValueError);
    }
}

TEST(AssistantActivity, EqualWhenSameCaseAndPayload) {
    using A = AssistantActivity;
    // The precomposed letter and e plus a combining accent are different bytes but canonically the
    // same text, so they compare equal.
    EXPECT_EQ(A{A::Running{"caf\xC3\xA9"}}, A{A::Running{"cafe\xCC\x81"}});
    // Same text in two different cases must not be equal.
    EXPECT_NE(A{A::Running{"x"}}, A{A::WaitingForConsent{"x"}});
    EXPECT_NE(A{A::Running{"x"}}, A{A::Running{"y"}});
    EXPECT_EQ(A{A::ChangingVideo{VideoChangeStep::frame}}, A{A::ChangingVideo{VideoChangeStep::frame}});
    EXPECT_NE(A{A::ChangingVideo{VideoChangeStep::frame}}, A{A::ChangingVideo{VideoChangeStep::video}});
    EXPECT_EQ(A{A::Thinking{}}, A{A::Thinking{}});
    EXPECT_NE(A{A::Thinking{}}, A{A::Summarizing{}});
}

TEST(AgentEvent, KindFollowsTheCase) {
    EXPECT_EQ(AgentEvent{std::string("delta")}.kind(), AgentEvent::Kind::assistantDelta);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((AgentEvent{AgentEvent::Summary{"s", 4}}.kind()), AgentEvent::Kind::summary);
    EXPECT_EQ(AgentEvent{AgentEvent::DraftDiscarded{}}.kind(), AgentEvent::Kind::draftDiscarded);
}

}  // namespace
}  // namespace moravel::assistant
