/*
 * Turns a long-video job's state and its continuation record to and from JSON, and judges whether
 * a state holds together. Reading checks field types and the seed's range; the relations between
 * fields are tested separately by isConsistent, which leans on tailByteCount for both the picture
 * size and the expected tail length. plan derives the chain's shape from a state, and
 * VideoContinuation::init copies a state into the smaller record. Optional fields common to both
 * records pass through one pair of templates.
 */
#include "videobase/video_job_state.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "wire/base64.h"
#include "wire/wire_json.h"

namespace moravel::longvideo {

namespace {

constexpr std::int64_t bytesPerLatentPosition = 128 * 4;
// Used by plan when framesPerSegment is absent; 24 / 8 = 3 leaves room for the largest
// prefixLatentFrames allowed.
constexpr std::int64_t defaultFramesPerSegment = 24;
constexpr std::int64_t largestJobTarget = 300;

// Reads a signed 64-bit number first, so that -1 or 4294967296 is refused; a direct cast would
// wrap them to 4294967295 and 0.
std::uint32_t readSeed(const wire::WireObject& object) {
    const std::int64_t seed = object.int64("seed");
    if (seed < 0 || seed > std::numeric_limits<std::uint32_t>::max())
        throw wire::HostDecodingError("'seed' must be an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(seed);
}

std::optional<std::string> optionalBytes(const wire::WireObject& object, std::string_view key) {
    if (!object.has(key)) return std::nullopt;
    return object.base64(key);
}

template <typename T>
std::optional<T> optionalRecord(const wire::WireObject& object, std::string_view key) {
    if (!object.has(key)) return std::nullopt;
    return object.required(key).get<T>();
}

bool hasSize(const std::optional<std::string>& bytes, std::int64_t size) {
    return !bytes || static_cast<std::int64_t>(bytes->size()) == size;
}

// The optional fields that a continuation carries over from its state, alike in both records.
template <typename Record>
void writeCarried(nlohmann::json& json, const Record& record) {
    if (record.storyboard) json["storyboard"] = wire::recordJSON(*record.storyboard);
    // Tests presence, not the value: a stored false is still written and stays distinct from an
    // absent field.
    if (record.sourceIsPhoto) json["sourceIsPhoto"] = *record.sourceIsPhoto;
    if (record.continuity) json["continuity"] = wire::recordJSON(*record.continuity);
    if (record.decodeNoiseTail) json["decodeNoiseTail"] = wire::base64Encode(*record.decodeNoiseTail);
}

// Must use the same keys as writeCarried: a key renamed in only one of them would read back as an
// absent field, without an error.
template <typename Record>
void readCarried(const wire::WireObject& object, Record& record) {
    record.storyboard = optionalRecord<wire::VideoStoryboard>(object, "storyboard");
    record.sourceIsPhoto = object.optionalBoolean("sourceIsPhoto");
    record.continuity = optionalRecord<VideoContinuityProgress>(object, "continuity");
    record.decodeNoiseTail = optionalBytes(object, "decodeNoiseTail");
}

}  // namespace

// Both sides are checked before the divisions, which are therefore exact. For 768 × 512 and 2
// prefix frames the result is 2 × 16 × 24 × 512 = 393216.
std::optional<std::int64_t> VideoJobState::tailByteCount(std::int64_t width, std::int64_t height,
                                                         std::int64_t prefixLatentFrames) {
    if (width < 32 || height < 32 || width % 32 != 0 || height % 32 != 0 || prefixLatentFrames < 1 ||
        prefixLatentFrames > 3)
        return std::nullopt;
    std::int64_t bytes = prefixLatentFrames;
    for (const std::int64_t factor : {height / 32, width / 32, bytesPerLatentPosition})
        if (__builtin_mul_overflow(bytes, factor, &bytes)) return std::nullopt;
    return bytes;
}

bool VideoJobState::isConsistent() const {
    // Comes first because the tail rules below need the byte count; an empty result also rules out
    // a bad width, height or prefixLatentFrames.
    const auto tailBytes = tailByteCount(width, height, prefixLatentFrames);
    if (!tailBytes) return false;
    if (crossfadeFrames < 0) return false;
    if (framesPerSegment) {
        // Every 8 frames count as one latent frame, and the segment must hold the whole prefix: 16
        // / 8 = 2 admits a prefix of 2 but not 3.
        if (*framesPerSegment < 1 || *framesPerSegment % 8 != 0 || *framesPerSegment / 8 < prefixLatentFrames)
            return false;
    } else if (prefixLatentFrames > 3) {
        return false;
    }
    if (generatedFrameRate && *generatedFrameRate != 24 && *generatedFrameRate != 12) return false;
    if (continuity) {
        // validate reports a broken rule by throwing; only this error type becomes false, any
        // other leaves the method.
        try {
            continuity->validate();
        } catch (const wire::VideoStoryboardError&) {
            return false;
        }
    }
    if (version != 1) return false;
    // The counts nest. Base 2, done 2, target 5 passes; done 6 with the same target fails.
    if (!(0 <= baseSegments && baseSegments <= doneSegments && doneSegments <= targetSegments &&
          1 <= targetSegments && targetSegments <= largestJobTarget))
        return false;
    if (baseVideo.has_value() != (baseSegments != 0)) return false;
    // Before the first segment there is nothing to carry over, so both tails must be missing.
    // Afterwards tail must have exactly the computed size, and so must decodeNoiseTail if present.
    if (doneSegments == 0) {
        if (!tail.empty() || decodeNoiseTail) return false;
    } else if (static_cast<std::int64_t>(tail.size()) != *tailBytes ||
               !hasSize(decodeNoiseTail, *tailBytes)) {
        return false;
    }
    // Continuity progress and doneSegments must name the same point of the chain, so they have to
    // be advanced together.
    if (continuity && continuity->segment != doneSegments) return false;
    // The storyboard may start after segment 0, but not beyond the segment due next, and may not
    // outreach the job's target.
    if (storyboard &&
        (storyboard->startSegment > doneSegments || storyboard->targetSegments > targetSegments))
        return false;
    return true;
}

// Fills in the default segment length and checks only the chain's own bounds; the limit of 300,
// the segment counts and the tail are left to isConsistent.
std::optional<VideoChainPlan> VideoJobState::plan() const {
    const VideoChainPlan plan{targetSegments, prefixLatentFrames, crossfadeFrames,
                              framesPerSegment.value_or(defaultFramesPerSegment)};
    if (plan.segments < 1 || plan.prefixLatentFrames < 1 || plan.prefixLatentFrames > 3 ||
        plan.framesPerSegment < 8 || plan.framesPerSegment % 8 != 0 ||
        plan.framesPerSegment / 8 < plan.prefixLatentFrames || plan.crossfadeFrames < 0)
        return std::nullopt;
    return plan;
}

std::optional<VideoContinuation> VideoContinuation::init(const VideoJobState& state) {
    // The record has no field for frame rate or segment length, so a state that sets either is
    // turned down, even when it holds the default value.
    if (state.doneSegments < 1 || !state.reference || state.tail.empty() || state.generatedFrameRate ||
        state.framesPerSegment)
        return std::nullopt;
    // The values must follow the order in which VideoContinuation declares its fields. Neighbours
    // such as width and height share a type, so a swap would still compile. The leading 2 is the
    // record's version.
    return VideoContinuation{2,
                             state.prompt,
                             state.seed,
                             state.width,
                             state.height,
                             state.doneSegments,
                             state.targetSegments,
                             state.prefixLatentFrames,
                             *state.reference,
                             state.tail,
                             state.storyboard,
                             state.sourceIsPhoto,
                             state.continuity,
                             state.decodeNoiseTail};
}

void to_json(nlohmann::json& json, const VideoJobState& state) {
    json = nlohmann::json::object();
    json["version"] = state.version;
    json["prompt"] = state.prompt;
    json["seed"] = state.seed;
    json["width"] = state.width;
    json["height"] = state.height;
    json["prefixLatentFrames"] = state.prefixLatentFrames;
    json["crossfadeFrames"] = state.crossfadeFrames;
    if (state.baseVideo) json["baseVideo"] = wire::wireJSON(*state.baseVideo);
    json["baseSegments"] = state.baseSegments;
    json["targetSegments"] = state.targetSegments;
    json["doneSegments"] = state.doneSegments;
    if (state.reference) json["reference"] = wire::recordJSON(*state.reference);
    // Written even when empty, because from_json reads this key without a presence test.
    json["tail"] = wire::base64Encode(state.tail);
    nlohmann::json seconds = nlohmann::json::array();
    for (const double value : state.segmentSeconds) seconds.push_back(wire::wireJSON(value));
    json["segmentSeconds"] = std::move(seconds);
    if (state.generatedFrameRate) json["generatedFrameRate"] = *state.generatedFrameRate;
    if (state.framesPerSegment) json["framesPerSegment"] = *state.framesPerSegment;
    writeCarried(json, state);
}

void from_json(const nlohmann::json& json, VideoJobState& state) {
    const wire::WireObject object(json, "video job state");
    // Fields are collected in a local object and moved out at the end, so an exception on the way
    // leaves the caller's state untouched.
    VideoJobState read;
    read.version = object.int64("version");
    read.prompt = object.string("prompt");
    read.seed = readSeed(object);
    read.width = object.int64("width");
    read.height = object.int64("height");
    read.prefixLatentFrames = object.int64("prefixLatentFrames");
    read.crossfadeFrames = object.int64("crossfadeFrames");
    read.baseVideo = object.optionalUUID("baseVideo");
    read.baseSegments = object.int64("baseSegments");
    read.targetSegments = object.int64("targetSegments");
    read.doneSegments = object.int64("doneSegments");
    read.reference = optionalRecord<VideoColorMatch::Stats>(object, "reference");
    read.tail = object.base64("tail");
    for (const auto& value : object.array("segmentSeconds"))
        read.segmentSeconds.push_back(wire::wireNumber(value, "segmentSeconds"));
    read.generatedFrameRate = object.optionalInt64("generatedFrameRate");
    read.framesPerSegment = object.optionalInt64("framesPerSegment");
    readCarried(object, read);
    state = std::move(read);
}

void to_json(nlohmann::json& json, const VideoContinuation& continuation) {
    json = nlohmann::json::object();
    json["version"] = continuation.version;
    json["prompt"] = continuation.prompt;
    json["seed"] = continuation.seed;
    json["width"] = continuation.width;
    json["height"] = continuation.height;
    json["segments"] = continuation.segments;
    json["targetSegments"] = continuation.targetSegments;
    json["prefixLatentFrames"] = continuation.prefixLatentFrames;
    json["reference"] = wire::recordJSON(continuation.reference);
    json["tail"] = wire::base64Encode(continuation.tail);
    writeCarried(json, continuation);
}

void from_json(const nlohmann::json& json, VideoContinuation& continuation) {
    const wire::WireObject object(json, "video continuation");
    VideoContinuation read;
    read.version = object.int64("version");
    read.prompt = object.string("prompt");
    read.seed = readSeed(object);
    read.width = object.int64("width");
    read.height = object.int64("height");
    read.segments = object.int64("segments");
    read.targetSegments = object.int64("targetSegments");
    read.prefixLatentFrames = object.int64("prefixLatentFrames");
    read.reference = object.required("reference").get<VideoColorMatch::Stats>();
    read.tail = object.base64("tail");
    readCarried(object, read);
    continuation = std::move(read);
}

}  // namespace moravel::longvideo
