/*
 * Derives new plans, prompts and a content verdict from a storyboard without changing it. Segment
 * ranges are half-open: a beat runs up to, but not including, its endSegment, and the lookups take
 * the beats in list order, so they depend on ascending ends. beatCovering is the base of both
 * promptParts and guideInstruction, which give nothing when it finds no beat. fitted and
 * replacingBeats work on a copy and validate it before returning it.
 */
#include "videobase/video_storyboard_operations.h"

#include <cmath>

#include "assistant/picture_safety.h"
#include "videobase/video_text_rules.h"

namespace moravel::longvideo {

namespace {

constexpr std::int64_t largestOperationTarget = 300;

std::string invariants(const VideoStoryboard& storyboard) {
    return storyboard.identityInvariant + ". " + storyboard.sceneInvariant + ". " +
           storyboard.cameraInvariant;
}

// ⌈seconds / segmentSeconds⌉ limited to `target`; invalidSegmentRange when not a finite
// number of at least 0.
std::int64_t segmentAtOrAfter(double seconds, double segmentSeconds, std::int64_t target) {
    // Rounds up: second 6 with segments of 4 seconds gives 1.5, hence segment 2. The limit is
    // applied while the value is still a double, so a huge one never reaches the integer cast.
    const double segment = std::ceil(seconds / segmentSeconds);
    if (!std::isfinite(segment) || segment < 0) throw VideoStoryboardError::invalidSegmentRange();
    return segment >= static_cast<double>(target) ? target : static_cast<std::int64_t>(segment);
}

}  // namespace

void safetyConcern(const VideoStoryboard& storyboard, std::string_view prompt,
                   const std::optional<std::vector<std::string>>& contextTexts, bool fromPhoto) {
    namespace Safety = assistant::PictureSafety;
    using Signals = Safety::Signals;
    Signals own = Safety::signals(prompt) | Safety::signals(storyboard.openingImageDescription) |
                  Safety::signals(storyboard.identityInvariant) | Safety::signals(storyboard.sceneInvariant) |
                  Safety::signals(storyboard.cameraInvariant);
    for (const auto& beat : storyboard.beats)
        own |= Safety::signals(beat.motionPrompt) | Safety::signals(beat.referenceImageEditInstruction);

    std::optional<Safety::Concern> concern;
    // Absent context texts and an empty list differ: fromPhoto has an effect only when a list is
    // given.
    if (!contextTexts) {
        concern = Safety::concern(own);
    } else {
        Signals context = fromPhoto ? Signals::fromPhoto : Signals{};
        for (const auto& text : *contextTexts) context |= Safety::signals(text);
        const Signals revealing =
            Signals::explicitTerm | Signals::suggestiveTerm | Signals::swimwearTerm | Signals::underwearTerm;
        // Only the storyboard's own texts and the prompt can trigger this branch, but a minor
        // mentioned in the context still decides which concern is reported.
        if (fromPhoto && own.intersects(revealing))
            concern = (own | context).contains(Signals::minorTerm) ? Safety::Concern::minor
                                                                   : Safety::Concern::realPerson;
        else
            concern = Safety::concern(own | context);
    }
    if (concern) throw VideoStoryboardError::unsafeContent(storyboardConcern(*concern));
}

void screenSentStoryboard(const VideoStoryboard& storyboard, std::string_view prompt, bool fromPhoto) {
    safetyConcern(storyboard, prompt, std::vector<std::string>{}, fromPhoto);
}

VideoStoryboard fitted(const VideoStoryboard& storyboard, std::int64_t targetSegments,
                       double segmentSeconds) {
    if (!std::isfinite(segmentSeconds) || segmentSeconds <= 0 || targetSegments < 1 ||
        targetSegments > largestOperationTarget)
        throw VideoStoryboardError::invalidSegmentRange();
    const double oldSeconds = storyboard.segmentSeconds;
    const std::int64_t start = segmentAtOrAfter(oldSeconds * static_cast<double>(storyboard.startSegment),
                                                segmentSeconds, targetSegments);
    // The old start lies at or past the last new segment's end, or was limited to it, so no
    // segment would remain.
    if (start == targetSegments) throw VideoStoryboardError::invalidSegmentRange();

    std::vector<VideoStoryboard::Beat> kept;
    // Example: beats ending at 2, 4 and 10 seconds, refitted to 2 segments of 4 seconds. The first
    // two both land on end 1 and merge; the third gives 3, is limited to 2 and ends the loop.
    for (const auto& beat : storyboard.beats) {
        const double endSeconds = oldSeconds * static_cast<double>(beat.endSegment);
        const std::int64_t end = segmentAtOrAfter(endSeconds, segmentSeconds, targetSegments);
        // The beat is over by the new start, so it would cover no segment.
        if (end <= start) continue;
        if (!kept.empty() && kept.back().endSegment == end) {
            kept.back().motionPrompt += ". Then " + beat.motionPrompt;
            kept.back().referenceImageEditInstruction = beat.referenceImageEditInstruction;
        } else {
            kept.push_back({beat.motionPrompt, beat.referenceImageEditInstruction, end});
        }
        // Once a beat reaches the end of the new plan, later beats must not be read: their ends
        // would be limited to the same target and their prompts merged into this one.
        if (segmentSeconds * static_cast<double>(targetSegments) <= endSeconds) break;
    }

    VideoStoryboard result = storyboard;
    result.startSegment = start;
    result.targetSegments = targetSegments;
    result.segmentSeconds = segmentSeconds;
    result.beats = std::move(kept);
    result.validate();
    return result;
}

std::string openingFramePrompt(const VideoStoryboard& storyboard) {
    return storyboard.openingImageDescription + ". " + invariants(storyboard);
}

std::optional<VideoStoryboard::Beat> beatCovering(const VideoStoryboard& storyboard, std::int64_t segment) {
    if (segment < storyboard.startSegment || segment >= storyboard.targetSegments) return std::nullopt;
    // With ends 2 and 5, segment 1 belongs to the first beat and segment 2 already to the second.
    for (const auto& beat : storyboard.beats)
        if (beat.endSegment > segment) return beat;
    return std::nullopt;
}

std::optional<VideoPromptParts> promptParts(const VideoStoryboard& storyboard, std::int64_t segment,
                                            const std::optional<VideoSceneState>& observation) {
    const auto beat = beatCovering(storyboard, segment);
    if (!beat) return std::nullopt;
    const VideoStoryboard::Beat* previous = nullptr;
    // Keeps the last beat that is finished by this segment; its edit instruction describes the
    // state the segment begins in.
    for (const auto& candidate : storyboard.beats)
        if (candidate.endSegment <= segment) previous = &candidate;
    const std::int64_t boundary = previous ? previous->endSegment : storyboard.startSegment;
    const std::string stateText = observation ? observation->summary()
                                  : previous  ? previous->referenceImageEditInstruction
                                              : storyboard.openingImageDescription;
    // The wording depends on the position alone, even when an observation supplies the text. With
    // ends 2 and 5, segment 2 says "Start from" and segment 3 "Continue from".
    return VideoPromptParts{invariants(storyboard),
                            (segment == boundary ? "Start from " : "Continue from ") + stateText,
                            beat->motionPrompt};
}

std::optional<std::string> guideInstruction(const VideoStoryboard& storyboard, std::int64_t segment) {
    const auto beat = beatCovering(storyboard, segment);
    // endSegment is exclusive, so a beat ending at 5 gets its guide frame with segment 4.
    if (!beat || beat->endSegment != segment + 1) return std::nullopt;
    return "Edit the reference image to show this later moment: " + beat->referenceImageEditInstruction +
           ". Preserve the reference identity and visual style. " + invariants(storyboard);
}

VideoStoryboard replacingBeats(const VideoStoryboard& storyboard, std::vector<VideoStoryboard::Beat> beats,
                               std::int64_t targetSegments) {
    VideoStoryboard result = storyboard;
    result.beats = std::move(beats);
    result.targetSegments = targetSegments;
    result.validate();
    return result;
}

}  // namespace moravel::longvideo
