/*
 * Treats colour matching as a line per channel, gain times value plus offset. fit() derives such
 * lines from two sets of statistics, apply() predicts what they do to statistics, and composed()
 * and interpolated() combine two transforms. Their inputs are checked for three entries before
 * they are indexed. crossfadeWeights() and the JSON conversions stand apart and share no state
 * with these.
 */
#include "videobase/video_color_match.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "wire/wire_json.h"

namespace moravel::longvideo::VideoColorMatch {

namespace {

constexpr float flatDeviation = 0.0001f;
constexpr float smallestGain = 0.75f;
constexpr float largestGain = 1.33f;
constexpr float largestOffset = 0.15f;

void requireChannels(const std::vector<float>& values, const char* operation) {
    if (values.size() < 3)
        throw std::invalid_argument(std::string("VideoColorMatch::") + operation +
                                    ": fewer than three channels");
}

std::vector<float> readChannels(const wire::WireObject& object, const char* key) {
    std::vector<float> values;
    for (const auto& value : object.array(key))
        values.push_back(static_cast<float>(wire::wireNumber(value, key)));
    if (values.size() < 3)
        throw wire::HostDecodingError(std::string("colour statistics need three '") + key + "' values");
    return values;
}

nlohmann::json writeChannels(const std::vector<float>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const float value : values) array.push_back(wire::wireJSON(static_cast<double>(value)));
    return array;
}

}  // namespace

Transform fit(const Stats& source, const Stats& target) {
    for (const auto* values : {&source.mean, &source.deviation, &target.mean, &target.deviation})
        requireChannels(*values, "fit");
    Transform result;
    for (int c = 0; c < 3; ++c) {
        // A nearly flat source channel would make the quotient huge or divide by zero, so it keeps
        // gain 1.
        float gain = source.deviation[c] <= flatDeviation ? 1.0f : target.deviation[c] / source.deviation[c];
        gain = std::clamp(gain, smallestGain, largestGain);
        result.gain[c] = gain;
        // Uses the clamped gain. Source mean 0.4 and deviation 0.1 against target 0.5 and 0.2 ask
        // for gain 2, get 1.33, and then the offset 0.5 - 0.532 = -0.032 still brings the mean to
        // 0.5.
        result.offset[c] = std::clamp(target.mean[c] - source.mean[c] * gain, -largestOffset, largestOffset);
    }
    return result;
}

Stats apply(const Transform& transform, const Stats& stats) {
    for (const auto* values : {&transform.gain, &transform.offset, &stats.mean, &stats.deviation})
        requireChannels(*values, "apply");
    // Stats starts with empty vectors, unlike Transform, so three entries are made before the
    // indexed writes.
    Stats result{{0, 0, 0}, {0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
        result.mean[c] = stats.mean[c] * transform.gain[c] + transform.offset[c];
        result.deviation[c] = stats.deviation[c] * transform.gain[c];
    }
    return result;
}

Transform composed(const Transform& first, const Transform& second) {
    for (const auto* values : {&first.gain, &first.offset, &second.gain, &second.offset})
        requireChannels(*values, "composed");
    Transform result;
    for (int c = 0; c < 3; ++c) {
        result.gain[c] = first.gain[c] * second.gain[c];
        // The second gain also scales the first offset: with offsets 0.1 then 0.05 and a second
        // gain of 0.5, the result is 0.1.
        result.offset[c] = second.gain[c] * first.offset[c] + second.offset[c];
    }
    return result;
}

Transform interpolated(const Transform& from, const Transform& toward, float t) {
    for (const auto* values : {&from.gain, &from.offset, &toward.gain, &toward.offset})
        requireChannels(*values, "interpolated");
    Transform result;
    for (int c = 0; c < 3; ++c) {
        result.gain[c] = from.gain[c] + t * (toward.gain[c] - from.gain[c]);
        result.offset[c] = from.offset[c] + t * (toward.offset[c] - from.offset[c]);
    }
    return result;
}

std::vector<float> crossfadeWeights(std::int64_t prefixLatentFrames, std::int64_t crossfadeFrames) {
    if (prefixLatentFrames < 1 || prefixLatentFrames > (std::int64_t{1} << 40))
        throw std::invalid_argument("crossfadeWeights: prefixLatentFrames must be at least 1");
    const std::int64_t count = 8 * prefixLatentFrames - 7;
    // A negative crossfade becomes 0 and leaves the weights all zero.
    const std::int64_t n = std::clamp<std::int64_t>(crossfadeFrames, 0, count);
    std::vector<float> weights(static_cast<std::size_t>(count), 0.0f);
    // Dividing by n + 1 starts the ramp above 0 and ends it below 1. Two latent frames and a
    // crossfade of 3 give nine weights: six zeros, then 0.25, 0.5 and 0.75.
    for (std::int64_t i = count - n; i < count; ++i)
        weights[static_cast<std::size_t>(i)] =
            static_cast<float>(i - (count - n) + 1) / static_cast<float>(n + 1);
    return weights;
}

void to_json(nlohmann::json& json, const Stats& stats) {
    json = nlohmann::json::object();
    json["mean"] = writeChannels(stats.mean);
    json["deviation"] = writeChannels(stats.deviation);
}

void from_json(const nlohmann::json& json, Stats& stats) {
    const wire::WireObject object(json, "colour statistics");
    // Both arrays are read before `stats` is touched, so a failed read leaves it as it was.
    Stats read{readChannels(object, "mean"), readChannels(object, "deviation")};
    stats = std::move(read);
}

}  // namespace moravel::longvideo::VideoColorMatch
