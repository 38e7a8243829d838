#pragma once

// The seam of two generated segments on mlx arrays of 8-bit RGB frames [frames, h, w, 3]:
// colour statistics and the colour-matched crossfaded join.

#include <mlx/array.h>

#include <cstdint>
#include <optional>

#include "videobase/video_color_match.h"

namespace moravel::longvideo::VideoColorMatch {

// Mean and population deviation per channel over every pixel of every frame, on a 0..1
// scale; only the six numbers leave the array library.
Stats colorStats(const mlx::core::array& frames);

struct SeamJoin {
    mlx::core::array frames;  // the frames before the next seam
    Stats reference;          // the video's reference statistics
};

// Joins `segment` to the frames before its seam. Without a reference (the video's first
// segment) the segment's own statistics become the reference and the segment is returned
// unchanged. Otherwise the segment is colour-matched to the last K = 8p − 7 frames before the
// seam, steered toward the reference over its length, and its first K frames are crossfaded
// over those frames. Throws std::invalid_argument when a side has fewer than K frames or the
// frame sizes differ.
SeamJoin joinAtSeam(const std::optional<mlx::core::array>& before, const mlx::core::array& segment,
                    const std::optional<Stats>& reference, std::int64_t prefixLatentFrames,
                    std::int64_t crossfadeFrames);

}  // namespace moravel::longvideo::VideoColorMatch
