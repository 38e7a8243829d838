/*
 * Checks the colour matching that joins video segments, from the numeric parts up to whole joins.
 * Channel statistics go through fit to a clamped gain and offset, transforms are composed and
 * interpolated, and crossfadeWeights gives the blend over a seam. joinAtSeam then uses these parts
 * on tiny uint8 frames, whose results can be worked out by hand. Its first call has neither
 * earlier frames nor a reference; later calls pass both.
 */
#include "videobase/video_color_match.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "videobase/video_seam.h"

namespace moravel::longvideo::VideoColorMatch {
namespace {

namespace mx = mlx::core;

Stats uniform(float mean, float deviation) {
    return {{mean, mean, mean}, {deviation, deviation, deviation}};
}

// Compares sizes before indexing. A failed ASSERT leaves this helper alone, so the calling test
// goes on with its next check.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance = 1e-5f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

TEST(VideoColorMatch, FitClampsGainAndOffset) {
    struct Case {
        const char* name;
        Stats source, target;
        float gain, offset;
    };
    // The gain is target deviation over source deviation, and the offset is target mean minus the
    // clamped gain times source mean. For the cap: 0.2 / 0.1 = 2 becomes 1.33, so the offset is
    // 0.3 - 0.399 = -0.099. A nearly flat source keeps gain 1, as the ratio would only amplify
    // noise.
    const Case cases[] = {
        {"flat source channel", uniform(0.5f, 0.00005f), uniform(0.55f, 0.3f), 1.0f, 0.05f},
        {"gain capped at 1.33", uniform(0.3f, 0.1f), uniform(0.3f, 0.2f), 1.33f, 0.3f - 0.3f * 1.33f},
        {"gain floored at 0.75", uniform(0.5f, 0.2f), uniform(0.5f, 0.1f), 0.75f, 0.5f - 0.5f * 0.75f},
        {"offset capped at 0.15", uniform(0.2f, 0.1f), uniform(0.6f, 0.1f), 1.0f, 0.15f},
        {"offset floored at -0.15", uniform(0.6f, 0.1f), uniform(0.2f, 0.1f), 1.0f, -0.15f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transform t = fit(c.source, c.target);
        expectNear(t.gain, {c.gain, c.gain, c.gain});
        expectNear(t.offset, {c.offset, c.offset, c.offset});
    }
    EXPECT_THROW(fit(Stats{{0.5f, 0.5f}, {0.1f, 0.1f}}, uniform(0.5f, 0.1f)), std::invalid_argument);
}

TEST(VideoColorMatch, TransformAlgebra) {
    // Chosen to stay inside the limits, with gains of 1.1, 0.83 and 1.1, so the fitted transform
    // reaches the target statistics exactly. A clamped one would miss them.
    const Stats a{{0.4f, 0.5f, 0.6f}, {0.1f, 0.12f, 0.2f}};
    const Stats b{{0.45f, 0.5f, 0.55f}, {0.11f, 0.1f, 0.22f}};
    const Stats mapped = apply(fit(a, b), a);
    expectNear(mapped.mean, b.mean);
    expectNear(mapped.deviation, b.deviation);

    const Transform q = fit(a, b);
    const Transform w = composed(q, fit(b, a));
    EXPECT_EQ(composed(q, Transform::identity()), q);
    EXPECT_EQ(composed(Transform::identity(), q), q);
    EXPECT_EQ(interpolated(q, w, 0), q);
    EXPECT_EQ(interpolated(q, w, 1), w);
    const Transform half =
        interpolated(Transform{{1, 1, 1}, {0, 0, 0}}, Transform{{2, 2, 2}, {0.2f, 0.2f, 0.2f}}, 0.5f);
    expectNear(half.gain, {1.5f, 1.5f, 1.5f});
    expectNear(half.offset, {0.1f, 0.1f, 0.1f});
    // Second's gain scales first's offset.
    const Transform c =
        composed(Transform{{1, 1, 1}, {0.1f, 0.1f, 0.1f}}, Transform{{2, 2, 2}, {0.05f, 0.05f, 0.05f}});
    expectNear(c.gain, {2, 2, 2});
    expectNear(c.offset, {0.25f, 0.25f, 0.25f});
}

TEST(VideoColorMatch, CrossfadeWeights) {
    const std::vector<float> rising{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    std::vector<float> seventeen(8, 0.0f);
    seventeen.insert(seventeen.end(), rising.begin(), rising.end());
    // An overlap of p latent frames covers 8 * (p - 1) + 1 video frames: 1, 9 or 17. The ramp
    // fills the last n of them with i / (n + 1), so neither 0 nor 1 occurs inside it, and a longer
    // request is cut to the overlap.
    expectNear(crossfadeWeights(2, 9), rising);
    expectNear(crossfadeWeights(3, 9), seventeen);
    expectNear(crossfadeWeights(1, 9), {0.5f});
    expectNear(crossfadeWeights(2, 0), std::vector<float>(9, 0.0f));
    EXPECT_EQ(crossfadeWeights(2, 20), crossfadeWeights(2, 9));
    EXPECT_THROW(crossfadeWeights(0, 9), std::invalid_argument);
}

mx::array frames(const std::vector<std::uint8_t>& values, int count, int pixels) {
    return mx::array(values.begin(), {count, 1, pixels, 3}, mx::uint8);
}

std::vector<std::uint8_t> bytes(mx::array a) {
    // MLX evaluates lazily and may hold an array with strides, so the raw pointer is read after a
    // contiguous copy is requested and evaluated.
    a = mx::contiguous(a);
    mx::eval(a);
    return {a.data<std::uint8_t>(), a.data<std::uint8_t>() + a.size()};
}

TEST(VideoColorMatch, StatisticsOverEveryPixel) {
    // Channel values 0 and 255 in equal numbers: mean 0.5, population deviation 0.5.
    const Stats stats = colorStats(frames({0, 255, 51, 255, 0, 51}, 1, 2));
    expectNear(stats.mean, {0.5f, 0.5f, 0.2f});
    expectNear(stats.deviation, {0.5f, 0.5f, 0.0f});
}

TEST(VideoColorMatch, TheFirstSegmentBecomesTheReferenceUnchanged) {
    const auto segment = frames({10, 20, 30, 40, 50, 60}, 2, 1);
    const SeamJoin join = joinAtSeam(std::nullopt, segment, std::nullopt, 1, 0);
    EXPECT_EQ(bytes(join.frames), bytes(segment));
    EXPECT_EQ(join.reference, colorStats(segment));
}

// p = 1: the seam overlaps one frame, and crossfadeWeights(1, 9) blends it half and half.
TEST(VideoColorMatch, SeamMatchesCrossfadesAndClips) {
    const auto before = frames(std::vector<std::uint8_t>(2 * 3, 100), 2, 1);
    const auto segment = frames(std::vector<std::uint8_t>(1 * 3, 120), 1, 1);
    const Stats reference = colorStats(before);
    // The flat segment has gain 1 and offset -20 / 255, inside the limit. Blending without that
    // correction would give 110 instead of 100.
    const SeamJoin join = joinAtSeam(before, segment, reference, 1, 9);
    // One new frame: corrected with the seam match alone (120 to 100), then blended with 100.
    EXPECT_EQ(bytes(join.frames), std::vector<std::uint8_t>(2 * 3, 100));
    EXPECT_EQ(join.reference, reference);

    // A nearly flat bright segment after a high-contrast frame gets gain 1.33 and offset
    // -0.15 at the seam, and more toward the reference: 250 and 255 go past 255 and are
    // clipped there, not wrapped. No crossfade keeps the overlap frame as it was.
    const auto contrast = frames({0, 0, 0, 255, 255, 255}, 1, 2);
    const auto brightSegment = frames({250, 250, 250, 255, 255, 255, 250, 250, 250, 255, 255, 255}, 2, 2);
    // At the seam alone, 250 becomes 250 * 1.33 - 38.25 = 294.25, which would wrap to 38 in a
    // byte.
    const SeamJoin clipped = joinAtSeam(contrast, brightSegment, uniform(0.5f, 0.5f), 1, 0);
    std::vector<std::uint8_t> expected{0, 0, 0, 255, 255, 255};
    expected.resize(12, 255);
    EXPECT_EQ(bytes(clipped.frames), expected);

    // A reference without earlier frames is refused, and so is an overlap of nine frames (p = 2)
    // when fewer are given.
    EXPECT_THROW(joinAtSeam(std::nullopt, brightSegment, reference, 1, 0), std::invalid_argument);
    EXPECT_THROW(joinAtSeam(before, frames(std::vector<std::uint8_t>(3, 1), 1, 1), reference, 2, 0),
                 std::invalid_argument);
}

}  // namespace
}  // namespace moravel::longvideo::VideoColorMatch
