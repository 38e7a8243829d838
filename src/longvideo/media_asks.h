#pragma once

// How the media work reads the picture and video calls of a job: the typed arguments of the
// drawing and video tool families turned into what the dispatch needs.

#include <cstdint>

#include "assistant/tool.h"
#include "media/host_media_work.h"

namespace moravel::longvideo {

// Throws the decoders' AssistantError for a call whose arguments are not valid.
media::MediaAsk mediaAsk(const assistant::ToolCall& call);

// The size of an edit's result: the aspect nearest to the loaded source.
media::PictureDimensions editSize(std::int64_t width, std::int64_t height);

}  // namespace moravel::longvideo
