#pragma once

// Colour statistics of video frames and the gain-and-offset transforms that match a new
// segment to the frames before its seam and steer it toward the video's first segment.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace moravel::longvideo::VideoColorMatch {

// Per channel (red, green, blue) mean and population standard deviation of pixel values
// scaled to 0..1.
struct Stats {
    std::vector<float> mean;
    std::vector<float> deviation;

    friend bool operator==(const Stats&, const Stats&) = default;
};

// Maps a channel value x (0..1) to x × gain + offset.
struct Transform {
    std::vector<float> gain{1, 1, 1};
    std::vector<float> offset{0, 0, 0};

    static Transform identity() { return {}; }

    friend bool operator==(const Transform&, const Transform&) = default;
};

// The operations read the first three entries of each array and throw std::invalid_argument
// when one has fewer; every result has exactly three.

// The transform that maps `source` onto `target`, its gain clamped to [0.75, 1.33] (1 for a
// flat source channel) and its offset to [-0.15, 0.15].
Transform fit(const Stats& source, const Stats& target);
// The statistics that frames with `stats` have after `transform`.
Stats apply(const Transform& transform, const Stats& stats);
// `first`, then `second`, as one transform.
Transform composed(const Transform& first, const Transform& second);
// The entry-wise blend: t = 0 gives `from`, t = 1 gives `toward`; no clamping.
Transform interpolated(const Transform& from, const Transform& toward, float t);

// The new segment's share in each of the 8p − 7 frames that p conditioning latent frames
// overlap: zero, then rising over the last min(f, 8p − 7) frames as k / (n + 1). p ≥ 1.
std::vector<float> crossfadeWeights(std::int64_t prefixLatentFrames, std::int64_t crossfadeFrames);

// JSON form {"mean": [...], "deviation": [...]}. Reading throws wire::HostDecodingError for
// a missing key, a wrong type or fewer than three entries; writing throws
// wire::HostEncodingError for a value that is not finite.
void to_json(nlohmann::json& json, const Stats& stats);
void from_json(const nlohmann::json& json, Stats& stats);

}  // namespace moravel::longvideo::VideoColorMatch
