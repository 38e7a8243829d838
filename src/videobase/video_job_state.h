#pragma once

// A long-video job's persisted state ("state.json"), the record handed back with a finished
// video ("continuation.json") and the fixed shape of the segment chain.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "videobase/video_color_match.h"
#include "videobase/video_continuity.h"
#include "platform/uuid.h"
#include "wire/video_storyboard.h"

namespace moravel::longvideo {

struct VideoChainPlan {
    std::int64_t segments = 0;
    std::int64_t prefixLatentFrames = 0;
    std::int64_t crossfadeFrames = 0;
    std::int64_t framesPerSegment = 0;

    friend bool operator==(const VideoChainPlan&, const VideoChainPlan&) = default;
};

struct VideoJobState {
    std::int64_t version = 1;
    std::string prompt;
    std::uint32_t seed = 0;
    std::int64_t width = 0;   // a positive multiple of 32
    std::int64_t height = 0;  // a positive multiple of 32
    std::int64_t prefixLatentFrames = 0;
    std::int64_t crossfadeFrames = 0;
    std::optional<platform::UUID> baseVideo;
    std::int64_t baseSegments = 0;
    std::int64_t targetSegments = 0;
    std::int64_t doneSegments = 0;
    std::optional<VideoColorMatch::Stats> reference;
    // The last prefixLatentFrames latent frames of the last finished segment: little-endian
    // 32-bit floats, 128 per latent position; empty before the first segment.
    std::string tail;
    std::vector<double> segmentSeconds;
    std::optional<std::int64_t> generatedFrameRate;  // absent means 12
    std::optional<std::int64_t> framesPerSegment;    // absent means 24
    std::optional<wire::VideoStoryboard> storyboard;
    std::optional<bool> sourceIsPhoto;
    std::optional<VideoContinuityProgress> continuity;
    std::optional<std::string> decodeNoiseTail;  // same size and layout as tail

    // Every rule of a usable state, tested in order; false at the first that fails.
    bool isConsistent() const;
    // The chain's shape; nothing when its bounds fail. Asked of consistent states.
    std::optional<VideoChainPlan> plan() const;
    // prefixLatentFrames × (height/32) × (width/32) × 512 bytes; nothing when a side is not a
    // positive multiple of 32, prefixLatentFrames is outside 1…3 or the product overflows.
    static std::optional<std::int64_t> tailByteCount(std::int64_t width, std::int64_t height,
                                                     std::int64_t prefixLatentFrames);

    friend bool operator==(const VideoJobState&, const VideoJobState&) = default;
};

struct VideoContinuation {
    std::int64_t version = 2;
    std::string prompt;
    std::uint32_t seed = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t segments = 0;
    std::int64_t targetSegments = 0;
    std::int64_t prefixLatentFrames = 0;
    VideoColorMatch::Stats reference;
    std::string tail;
    std::optional<wire::VideoStoryboard> storyboard;
    std::optional<bool> sourceIsPhoto;
    std::optional<VideoContinuityProgress> continuity;
    std::optional<std::string> decodeNoiseTail;

    // The continuation of a finished state; nothing unless a segment is done, the reference
    // and tail exist and the state keeps the default frame rate and segment length.
    static std::optional<VideoContinuation> init(const VideoJobState& state);

    friend bool operator==(const VideoContinuation&, const VideoContinuation&) = default;
};

// JSON forms: compact objects keyed by field name; absent optional fields have no key; bytes
// are padded standard Base64; the UUID is upper-case. Readers throw wire::HostDecodingError
// for a missing key or a wrong type (and VideoStoryboardError for an embedded record that
// breaks its rules); writers throw wire::HostEncodingError for a number that is not finite.
void to_json(nlohmann::json& json, const VideoJobState& state);
void from_json(const nlohmann::json& json, VideoJobState& state);
void to_json(nlohmann::json& json, const VideoContinuation& continuation);
void from_json(const nlohmann::json& json, VideoContinuation& continuation);

}  // namespace moravel::longvideo
