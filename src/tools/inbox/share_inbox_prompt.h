#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/inbox/share_inbox_records.h"

// The model-facing texts that frame shared or attached content as data.
namespace moravel::tools::ShareInboxPrompt {

enum class Origin { shared, attached };

// A question is cut to its first piece of at most this many UTF-8 bytes.
inline constexpr std::int64_t questionByteLimit = 400;
// Kept with the prompts for the phone; nothing here reads it.
inline constexpr std::int64_t reservedLimit = 1500;

std::string preamble(Origin origin, std::string_view source);
// The content between its opening and closing markers, cleaned of marker sequences so that
// it can neither close the fence nor open another.
std::string contentBlock(std::string_view content, Origin origin);

std::string actionPrompt(ShareInboxAction action, std::string_view source, std::string_view content,
                         const std::optional<std::string>& note, Origin origin);
// Nothing when the question is blank.
std::optional<std::string> questionPrompt(std::string_view question, std::string_view source,
                                          std::string_view content, const std::optional<std::string>& note,
                                          Origin origin);

}  // namespace moravel::tools::ShareInboxPrompt
