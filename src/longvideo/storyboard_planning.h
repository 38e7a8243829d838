#pragma once

// The planner of long videos: one forced storyboard call on the host's own chat model.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "videobase/video_job_state.h"
#include "longvideo/video_storyboard_generation.h"
#include "runtime/cancellation.h"
#include "text/host_engines.h"

namespace moravel::longvideo {

inline constexpr const char* planningNeedsModelText = "Video planning needs Speed or Quality installed on the Mac.";
inline constexpr const char* planningTooDetailedText =
    "The video description is too detailed to plan in the current chat memory. Shorten it or choose Long in "
    "Settings.";
inline constexpr const char* planningCutShortText =
    "The video plan was cut short. Try a shorter description of the actions.";

// What a planning call of this job state asks: the next beats after what the state has planned
// (or made), screened with the prompt as the only context text.
VideoStoryboardGeneration::Inputs planningInputs(const VideoJobState& state);

// The next storyboard of the job, on "moravel-quality" when it is ready, else "moravel-speed",
// under that model's lease, once the host's first model check is over. Throws media::ToolFailure with the texts above, VideoStoryboardError
// for an answer that is not one clean plan, and the engine's own errors.
boost::asio::awaitable<VideoStoryboard> planVideoStoryboard(
    text::HostEngines& engines, VideoJobState state, std::shared_ptr<const runtime::CancellationFlag> task = nullptr);

}  // namespace moravel::longvideo
