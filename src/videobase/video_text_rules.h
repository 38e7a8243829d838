#pragma once

// Text rules shared by the long-video records; not part of the folder's public surface.

#include <string_view>

#include "assistant/picture_safety.h"
#include "wire/video_storyboard.h"

namespace moravel::longvideo {

// True when something is left once white space and line breaks (space, tab, U+000A to
// U+000D, U+0085 and the separators Zs, Zl, Zp) are removed from both ends.
bool hasVisibleText(std::string_view text);

// Throws VideoStoryboardError::unsafeContent when the picture-safety screen finds a concern
// in the text as stored.
void requirePictureSafe(std::string_view text);

wire::VideoStoryboardError::Concern storyboardConcern(assistant::PictureSafety::Concern concern);

}  // namespace moravel::longvideo
