/*
 * Declares the image.sticker definition list and the typed form of one call, whose picture source
 * is an enum with its JSON texts beside it.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "assistant/tool.h"
#include "link/uuid.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& stickerToolDefinitions();

enum class StickerSource { latest, drawing, photo, video };
template <>
struct EnumRawValues<StickerSource> {
    // The texts stand in the order of the enumerators, so add a new source at the same place in
    // both lists.
    static constexpr std::array<std::string_view, 4> values{"latest", "drawing", "photo", "video"};
};

// One image.sticker call: "picture", "image" (a media file name), "at" and "outline".
struct StickerRequest {
    StickerSource source = StickerSource::latest;
    // Empty when the call names no exact file; when set it overrides source.
    std::optional<link::UUID> item;
    std::optional<double> seconds;
    bool outline = true;
    friend bool operator==(const StickerRequest&, const StickerRequest&) = default;
};

}  // namespace moravel::tools
