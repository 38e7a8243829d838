#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assistant/model_message.h"
#include "assistant/photo_report.h"

namespace moravel::llm {

using assistant::PhotoReport;

// The instruction for a vision pass: three labelled reply lines and the user's question,
// trimmed and cut to at most 400 UTF-8 bytes of whole characters.
std::string photoQuestionPrompt(std::string_view question);

// The report stated to the chat model between "<<<PHOTO REPORT>>>" markers, or a note that
// the photo could not be looked at when the report is absent or empty.
std::string photoReportBlock(const std::optional<PhotoReport>& report);

// The text that stands for `message` in the chat prompt: a user message with a photo
// becomes its question followed by the report block; any other message its content.
std::string photoMessageText(const assistant::ModelMessage& message);

}  // namespace moravel::llm
