#pragma once

// What the long-video road derives from a storyboard: its fit to another segment plan, the
// opening-frame and guide-frame texts, the beat and the prompt parts of a segment. All are
// pure functions of the record and their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "videobase/video_continuity.h"
#include "wire/video_storyboard.h"

namespace moravel::longvideo {

// The picture-safety screen of a storyboard with the job's prompt. Without context texts the
// storyboard's own texts and the prompt decide alone. With them (an empty list counts), a
// job from the user's photo whose own texts mention anything explicit, suggestive, swimwear
// or underwear is refused (minor when a child is mentioned anywhere, else real person);
// otherwise own and context texts decide together. Throws VideoStoryboardError::unsafeContent.
void safetyConcern(const VideoStoryboard& storyboard, std::string_view prompt,
                   const std::optional<std::vector<std::string>>& contextTexts, bool fromPhoto);

// The screen of a storyboard that a phone sent with a video job: no context texts come with
// it, yet the photo rule holds, so it screens with an empty list of them.
void screenSentStoryboard(const VideoStoryboard& storyboard, std::string_view prompt, bool fromPhoto);

// The plan re-expressed for `targetSegments` segments of `segmentSeconds` each: the start and
// every beat end move to the first new segment at or after the same second, beats that land
// on one end merge ("first. Then second", the later edit instruction), beats past the new end
// are dropped. The result is validated; VideoStoryboardError otherwise (invalidSegmentRange
// for a plan left without beats).
VideoStoryboard fitted(const VideoStoryboard& storyboard, std::int64_t targetSegments, double segmentSeconds);

// The drawing prompt of the opening frame.
std::string openingFramePrompt(const VideoStoryboard& storyboard);

// The beat that covers `segment`, or none (outside the storyboard, or after its last beat).
std::optional<VideoStoryboard::Beat> beatCovering(const VideoStoryboard& storyboard, std::int64_t segment);

// The prompt parts of `segment`, or none when no beat covers it. The state starts from the
// observation when one is given, else from the previous milestone, else from the opening.
std::optional<VideoPromptParts> promptParts(const VideoStoryboard& storyboard, std::int64_t segment,
                                            const std::optional<VideoSceneState>& observation);

// The edit instruction of the guide frame of `segment`: only for the last segment of a beat.
std::optional<std::string> guideInstruction(const VideoStoryboard& storyboard, std::int64_t segment);

// This storyboard's texts, start and segment length with other beats and target; validated.
VideoStoryboard replacingBeats(const VideoStoryboard& storyboard, std::vector<VideoStoryboard::Beat> beats,
                               std::int64_t targetSegments);

}  // namespace moravel::longvideo
