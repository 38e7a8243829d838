#pragma once

// Sizes of the drawn opening frame of a video.

#include <cstdint>

namespace moravel::longvideo {

struct OpeningFrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const OpeningFrameSize&, const OpeningFrameSize&) = default;
};

// SANA-Sprint draws the opening frame near one megapixel whatever the video's size, with the
// video's aspect, sides multiples of 32 and at least 32; the picture is resized afterwards.
OpeningFrameSize sanaSprintOpeningFrameSize(std::int64_t width, std::int64_t height);

}  // namespace moravel::longvideo
