/*
 * Checks storyboards and converts them to and from JSON. Reading fills a fresh storyboard, runs
 * validate() on it and hands it over only if that passes. validate() goes from the segment numbers
 * to the texts, then the beats, and ends with a picture-safety screening of the texts taken
 * together. A broken rule surfaces as a VideoStoryboardError, whose user-facing sentence is
 * composed once, when the error is constructed. Writing does not validate.
 */
#include "wire/video_storyboard.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "assistant/picture_safety.h"
#include "wire/wire_json.h"

namespace moravel::wire {

namespace {

// Upper bound for targetSegments, which is itself an exclusive end: with 300, the last segment
// index is 299.
constexpr std::int64_t maximumTargetSegments = 300;

// Picks the sentence for an error. The field name matters only for invalidField and the concern
// only for unsafeContent; the other cases ignore both.
std::string describe(VideoStoryboardError::Case c, const std::string& field, VideoStoryboardError::Concern concern) {
    using Case = VideoStoryboardError::Case;
    using Concern = VideoStoryboardError::Concern;
    switch (c) {
        case Case::invalidField:
            return "The storyboard has a missing, empty or oversized " + field + ".";
        case Case::unsafeContent:
            switch (concern) {
                case Concern::sexual:
                    return "Moravel doesn't make nude or sexual pictures or videos, so nothing was made.";
                case Concern::minor:
                    return "Moravel never makes pictures or videos that show children in a sexual, suggestive or "
                           "revealing way, so nothing was made.";
                case Concern::realPerson:
                    return "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing "
                           "was made.";
            }
            break;
        case Case::invalidSegmentRange:
            return "The storyboard does not fit the requested video segments.";
        case Case::invalidModelOutput:
            return "The video's action plan could not be completed. Try a simpler description.";
        case Case::invalidBeatCount:
            return "The storyboard must contain one to three ordered actions.";
        case Case::insufficientContext:
            return "There is not enough chat memory to plan this video.";
    }
    return {};
}

// Decodes one scalar of UTF-8 at `i`; an ill-formed byte counts as one scalar of its own
// value (never white space, never a control below U+0020 unless it is one).
char32_t nextScalar(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte's high bits give the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives
    // 3, 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Handles ASCII, invalid lead bytes and sequences cut off by the end of the text. The index
    // moves by one even on bad input, so a caller's loop always makes progress.
    if (length <= 1 || i + length > text.size()) {
        ++i;
        return length == 1 ? lead : 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits. For C2 A0 the length is 2 and the mask 0x1F,
    // leaving 2; shifting by six and adding 0x20 gives U+00A0, a no-break space.
    char32_t scalar = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        // Only the lead byte is consumed when a continuation byte is wrong, so the next byte is
        // examined on its own. In C3 0A the line feed is still seen, and checkStoryboardText
        // rejects it.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        scalar = scalar << 6 | (byte(i + k) & 0x3F);
    }
    i += length;
    return scalar;
}

// White space and line breaks as Unicode has them (separators, tab to carriage return, NEL).
bool isWhiteSpaceOrLineBreak(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The storyboard's own texts screened together, as a request with an empty prompt and no
// context that does not start from a photo.
void screenPictureSafety(const VideoStoryboard& storyboard) {
    namespace safety = assistant::PictureSafety;
    // Signals from the separate fields are merged before concern() is asked, so the verdict rests
    // on their union rather than on one field at a time.
    safety::Signals own = safety::signals(storyboard.openingImageDescription) |
                          safety::signals(storyboard.identityInvariant) |
                          safety::signals(storyboard.sceneInvariant) | safety::signals(storyboard.cameraInvariant);
    for (const VideoStoryboard::Beat& beat : storyboard.beats)
        own |= safety::signals(beat.motionPrompt) | safety::signals(beat.referenceImageEditInstruction);
    const std::optional<safety::Concern> concern = safety::concern(own);
    if (!concern) return;
    using Concern = VideoStoryboardError::Concern;
    // Translates the screening's own enumeration into the one carried by the error.
    switch (*concern) {
        case safety::Concern::sexual: throw VideoStoryboardError::unsafeContent(Concern::sexual);
        case safety::Concern::minor: throw VideoStoryboardError::unsafeContent(Concern::minor);
        case safety::Concern::realPerson: throw VideoStoryboardError::unsafeContent(Concern::realPerson);
    }
}

}  // namespace

// Members are initialised in declaration order, so field_ is already set when describe() runs. It
// must be given field_, not the parameter, which has been moved from.
VideoStoryboardError::VideoStoryboardError(Case c, std::string field, Concern concern)
    : case_(c), field_(std::move(field)), concern_(concern), description_(describe(c, field_, concern)) {}

VideoStoryboardError VideoStoryboardError::invalidField(std::string field) {
    // The concern is only a filler here and in the factories below that pass no real one; it
    // equals the member's default and has meaning only with unsafeContent.
    return VideoStoryboardError(Case::invalidField, std::move(field), Concern::sexual);
}
VideoStoryboardError VideoStoryboardError::unsafeContent(Concern concern) {
    return VideoStoryboardError(Case::unsafeContent, {}, concern);
}
VideoStoryboardError VideoStoryboardError::invalidSegmentRange() {
    return VideoStoryboardError(Case::invalidSegmentRange, {}, Concern::sexual);
}
VideoStoryboardError VideoStoryboardError::invalidModelOutput() {
    return VideoStoryboardError(Case::invalidModelOutput, {}, Concern::sexual);
}
VideoStoryboardError VideoStoryboardError::invalidBeatCount() {
    return VideoStoryboardError(Case::invalidBeatCount, {}, Concern::sexual);
}
VideoStoryboardError VideoStoryboardError::insufficientContext() {
    return VideoStoryboardError(Case::insufficientContext, {}, Concern::sexual);
}

// Scans the whole text once, noting whether anything other than white space occurs. An empty text
// skips the loop and fails the final test.
void checkStoryboardText(std::string_view text, std::string_view field, std::size_t maxBytes) {
    bool hasContent = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = nextScalar(text, i);
        // Tested before white space, so a tab or line feed is refused anywhere in the text, even
        // at its ends.
        if (c < 0x20) throw VideoStoryboardError::invalidField(std::string(field));
        if (!isWhiteSpaceOrLineBreak(c)) hasContent = true;
    }
    // The limit counts bytes, not characters: 64 bytes hold only 32 two-byte letters.
    if (!hasContent || text.size() > maxBytes) throw VideoStoryboardError::invalidField(std::string(field));
}

void VideoStoryboard::validate() const {
    const auto segmentRange = VideoStoryboardError::invalidSegmentRange;
    // Accepts start 299 with target 300 but refuses equal values, as the range would be empty.
    // Passing this also keeps the subtraction below positive and free of overflow.
    if (!(0 <= startSegment && startSegment < targetSegments && targetSegments <= maximumTargetSegments))
        throw segmentRange();
    // The finiteness test is needed because NaN <= 0 is false and would otherwise slip through.
    if (!std::isfinite(segmentSeconds) || segmentSeconds <= 0) throw segmentRange();
    // A beat takes at least one segment, so there can't be more beats than segments: from 2 up to
    // 5 leaves room for three.
    if (beats.empty() || static_cast<std::int64_t>(beats.size()) > targetSegments - startSegment)
        throw segmentRange();

    checkStoryboardText(openingImageDescription, "openingImageDescription", 100);
    checkStoryboardText(identityInvariant, "identityInvariant", 64);
    checkStoryboardText(sceneInvariant, "sceneInvariant", 64);
    checkStoryboardText(cameraInvariant, "cameraInvariant", 64);

    // A beat begins where the previous one ended, so the ends must strictly increase. With start 0
    // and target 6, ends 2 and 5 pass, while 2 and 2 fail at the second beat.
    std::int64_t previousEnd = startSegment;
    for (const Beat& beat : beats) {
        if (beat.endSegment <= previousEnd || beat.endSegment > targetSegments) throw segmentRange();
        checkStoryboardText(beat.motionPrompt, "motionPrompt", 1024);
        checkStoryboardText(beat.referenceImageEditInstruction, "referenceImageEditInstruction", 120);
        previousEnd = beat.endSegment;
    }

    // Runs last, so a storyboard that is both malformed and unsafe is reported as malformed.
    screenPictureSafety(*this);
}

void to_json(nlohmann::json& json, const VideoStoryboard::Beat& beat) {
    json = nlohmann::json::object();
    json["motionPrompt"] = beat.motionPrompt;
    json["referenceImageEditInstruction"] = beat.referenceImageEditInstruction;
    json["endSegment"] = beat.endSegment;
}

// Checks only the shape of the record. Text limits and segment order depend on the enclosing
// storyboard and are left to validate().
void from_json(const nlohmann::json& json, VideoStoryboard::Beat& beat) {
    const WireObject object(json, "beat");
    beat.motionPrompt = object.string("motionPrompt");
    beat.referenceImageEditInstruction = object.string("referenceImageEditInstruction");
    beat.endSegment = object.int64("endSegment");
}

void to_json(nlohmann::json& json, const VideoStoryboard& storyboard) {
    json = nlohmann::json::object();
    json["openingImageDescription"] = storyboard.openingImageDescription;
    json["identityInvariant"] = storyboard.identityInvariant;
    json["sceneInvariant"] = storyboard.sceneInvariant;
    json["cameraInvariant"] = storyboard.cameraInvariant;
    json["startSegment"] = storyboard.startSegment;
    json["targetSegments"] = storyboard.targetSegments;
    json["segmentSeconds"] = wireJSON(storyboard.segmentSeconds);
    // The array is created before the loop so that an empty list is written as [] and not as null.
    auto& beats = json["beats"] = nlohmann::json::array();
    for (const auto& beat : storyboard.beats) beats.push_back(recordJSON(beat));
}

void from_json(const nlohmann::json& json, VideoStoryboard& storyboard) {
    const WireObject object(json, "storyboard");
    // Reading goes into a local, so a missing key or a failed validation leaves the caller's
    // storyboard untouched.
    VideoStoryboard read;
    read.openingImageDescription = object.string("openingImageDescription");
    read.identityInvariant = object.string("identityInvariant");
    read.sceneInvariant = object.string("sceneInvariant");
    read.cameraInvariant = object.string("cameraInvariant");
    read.startSegment = object.int64("startSegment");
    read.targetSegments = object.int64("targetSegments");
    read.segmentSeconds = object.optionalNumber("segmentSeconds").value_or(2.0);
    for (const auto& element : object.array("beats")) {
        VideoStoryboard::Beat beat;
        from_json(element, beat);
        read.beats.push_back(std::move(beat));
    }
    // Must precede the move below, which is the only step that changes the caller's object.
    read.validate();
    storyboard = std::move(read);
}

}  // namespace moravel::wire
