#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/uuid.h"

// Readers of the texts by which tool arguments point at a media item of the conversation.
namespace moravel::tools {

// The item's id in a media file name: a UUID optionally followed by ".png", ".jpg",
// ".jpeg" or ".mp4" (each removed at most once, in that order, ignoring letter case),
// with white space around it. Nothing for any other text.
std::optional<platform::UUID> uuidFromMediaFileName(std::string_view text);

// N from "found" N, the N-th photo of the latest photo search: "found" in any letter case,
// any run of " ", "-", "_" and "#", then one or two ASCII digits; N is 1 to 99.
std::optional<std::int64_t> parseFoundPhotoReference(std::string_view text);

}  // namespace moravel::tools
