/*
 * Turns pictures, video lengths and drawing stages into the forms the media work and its engines
 * use. The functions share no state, so they can be called in any order. Reporting a stage takes
 * its text from the note function and adds the fraction itself.
 */
#include "media/media_engines.h"

#include <algorithm>

#include "media/media_tool_failure.h"

namespace moravel::media {

RGB8Picture lanceSourcePixels(const platform::Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0) throw ToolFailure("The picture could not be read.");
    auto rgb = picture.hasAlpha ? platform::flattenedOnWhite(picture) : picture;
    try {
        // The constructor's rejection becomes the same user-facing sentence as an empty picture.
        return RGB8Picture(rgb.width, rgb.height, std::move(rgb.pixels));
    } catch (const std::invalid_argument&) {
        throw ToolFailure("The picture could not be read.");
    }
}

VideoChunks planVideoChunks(std::int64_t seconds) {
    const std::int64_t frames = std::clamp<std::int64_t>(seconds, 2, 600) * 24;
    // Both divisions round up. For 7 seconds, 168 frames give 2 segments of 84, then 88 frames
    // each; since 120 is itself a multiple of 8, rounding cannot exceed it.
    const std::int64_t segments = (frames + 119) / 120;
    const std::int64_t perSegment = (frames + segments - 1) / segments;
    return {segments, (perSegment + 7) / 8 * 8};
}

std::string drawingProgressNote(const SanaSprintPipeline::Stage& stage) {
    using Kind = SanaSprintPipeline::Stage::Kind;
    switch (stage.kind) {
        case Kind::encodingPrompt:
            return "Reading the description…";
        case Kind::loadingTransformer:
            return "Getting ready to draw…";
        case Kind::denoising:
            return "Drawing… step " + std::to_string(stage.step) + " of " + std::to_string(stage.of);
        case Kind::decoding:
            break;
    }
    return "Finishing the picture…";
}

void reportDrawingProgress(const SanaSprintPipeline::Stage& stage,
                           const std::function<void(std::string, double)>& report) {
    using Kind = SanaSprintPipeline::Stage::Kind;
    double fraction = 0.36;
    switch (stage.kind) {
        case Kind::encodingPrompt:
            fraction = 0.0;
            break;
        case Kind::loadingTransformer:
            fraction = 0.14;
            break;
        case Kind::denoising:
            // Counts finished steps: step 1 of 2 reports 0.14, step 2 reports 0.25. The max keeps
            // a zero count from dividing by zero.
            fraction = 0.14 + 0.22 * (stage.step - 1) / std::max(stage.of, 1);
            break;
        case Kind::decoding:
            break;
    }
    report(drawingProgressNote(stage), fraction);
}

}  // namespace moravel::media
