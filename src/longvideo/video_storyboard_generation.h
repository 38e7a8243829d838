#pragma once

// The forced "video.storyboard" call that asks a chat model for the next beats of a long
// video, and the reading of its answer back into a storyboard.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/generation_settings.h"
#include "assistant/inference_request.h"
#include "assistant/tool.h"
#include "videobase/video_continuity.h"
#include "models/prompt_format.h"
#include "wire/video_storyboard.h"

namespace moravel::longvideo {

using wire::VideoStoryboard;
using wire::VideoStoryboardError;

namespace VideoStoryboardGeneration {

// What the request and the reading of its answer both take.
struct Inputs {
    std::string prompt;
    std::int64_t startSegment = 0;
    std::int64_t targetSegments = 0;
    std::optional<std::vector<std::string>> contextTexts;  // screened with the prompt, shown as "reference"
    bool fromPhoto = false;
    std::optional<VideoStoryboard> storyboard;  // planned so far: the call is a continuation
    double segmentSeconds = 2.0;
    std::optional<VideoSceneState> observation;
};

inline constexpr const char* toolName = "video.storyboard";
inline constexpr std::int64_t maximumOutputTokens = 768;
inline constexpr std::size_t maximumReplyBytes = 8192;

// The forced tool for at most `beatLimit` beats; a continuation asks for beats only.
assistant::ToolDefinition toolDefinition(std::int64_t beatLimit, bool continuation);

// The chat request of one planning call, dated `now` in the host's time zone. Throws
// VideoStoryboardError.
assistant::InferenceRequest makeRequest(const Inputs& inputs, const assistant::GenerationSettings& settings,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The answer read as exactly one clean call and made into a valid storyboard, merged with the
// stored one for a continuation. Throws VideoStoryboardError; a reply is never repaired.
VideoStoryboard parseStoryboard(std::string_view reply, models::PromptFormat format, const Inputs& inputs);

// Collects the streamed pieces of the answer; safe to append from the engine's thread.
class Reply {
public:
    void append(std::string_view piece) {
        std::lock_guard lock(mutex_);
        text_.append(piece);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace VideoStoryboardGeneration

}  // namespace moravel::longvideo
