#include "longvideo/opening_frame.h"

#include <gtest/gtest.h>

#include "media/media_engines.h"

namespace moravel::longvideo {
namespace {

TEST(OpeningFramePlanning, SanaSprintDrawsNearOneMegapixel) {
    struct Case {
        std::int64_t width, height;
        OpeningFrameSize drawn;
    };
    const Case cases[] = {
        {768, 512, {1248, 832}},                                // 39.19 → 39 and 26.13 → 26 cells of 32
        {1280, 720, {1376, 768}},                               // 42.67 → 43 and 24 cells
        {1024, 1024, {1024, 1024}},                             // already one megapixel
        {512, 768, {832, 1248}},    {8, 131072, {32, 131072}},  // scale 1; a side below 32 becomes 32
        {0, 0, {32, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(sanaSprintOpeningFrameSize(c.width, c.height), c.drawn);
    }
}

TEST(OpeningFramePlanning, VideoLengthBecomesSegments) {
    struct Case {
        std::int64_t seconds, segments, framesPerSegment;
    };
    const Case cases[] = {
        {4, 1, 96},      {5, 1, 120},     {6, 2, 72}, {7, 2, 88},  {10, 2, 120}, {11, 3, 88},
        {600, 120, 120}, {601, 120, 120}, {0, 1, 48}, {-3, 1, 48}, {1, 1, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(media::planVideoChunks(c.seconds), (media::VideoChunks{c.segments, c.framesPerSegment}));
    }
}

}  // namespace
}  // namespace moravel::longvideo
