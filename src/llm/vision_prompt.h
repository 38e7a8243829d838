#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/receipt_parser.h"

// Prompts that ask a language model about text read from a picture. The read text goes
// between "<<<TEXT YOU READ>>>" markers, cleaned so that it cannot close them.
namespace moravel::llm::VisionPrompt {

// Nothing when the question is empty once trimmed.
std::optional<std::string> question(std::string_view question, std::string_view readText,
                                    const std::vector<std::string>& notes);
std::string summary(std::string_view readText, const std::vector<std::string>& notes);
// The next step on a screenshot towards `goal`; nothing when the goal is empty once trimmed.
std::optional<std::string> screenStep(std::string_view goal, std::string_view readText,
                                      const std::vector<std::string>& notes);
std::string receipt(const ReceiptCandidate& candidate, std::string_view readText,
                    const std::vector<std::string>& notes);
// The paragraphs, the notes as one paragraph when there are any, then the fenced read text,
// joined by empty lines.
std::string compose(const std::vector<std::string>& paragraphs, std::string_view readText,
                    const std::vector<std::string>& notes);

}  // namespace moravel::llm::VisionPrompt
