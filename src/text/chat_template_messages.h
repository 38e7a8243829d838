#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "assistant/date.h"
#include "assistant/inference_request.h"
#include "models/prompt_format.h"
#include "models/prompt_layout.h"

namespace moravel::text {

using assistant::InferenceRequest;
using assistant::TurnBlock;
using models::PromptFormat;
using models::PromptLayout;

// One role and content pair handed to a chat template ("system", "user", "assistant", "tool").
struct ChatTemplateMessage {
    std::string role;
    std::string content;

    friend bool operator==(const ChatTemplateMessage&, const ChatTemplateMessage&) = default;
};

// The request as the template of `format` reads it: the system text, user turns with their
// time (and for qwen the reasoning switch), assistant turns in the dialect of `format`, tool
// results, and for qwen the turn block at its position. Never fails.
std::vector<ChatTemplateMessage> chatTemplateMessages(const InferenceRequest& request, PromptFormat format);

// The request as it stood before its newest user message; the turn block is kept only while
// it still lands inside or directly after the remaining messages.
InferenceRequest beforeLastUserMessage(const InferenceRequest& request);

// How many leading tokens the cached list shares with the prompt; with `keepLast` the last
// prompt token is always left to evaluate.
std::size_t commonTokenPrefixLength(std::span<const std::int32_t> cached,
                                    std::span<const std::int32_t> prompt, bool keepLast);

// An instant in the machine's current time zone, to the second: 2026-03-01T10:05:30+01:00,
// or with "Z" for a zero offset.
std::string internetDateTime(assistant::Date date);

}  // namespace moravel::text
