/*
 * Validates, joins and serialises the records that describe a scene, its prompt and its continuity
 * checks. Their text goes through a shared check for visibility, byte length and control
 * characters and then through the picture-safety check, so the second sees bounded, well-formed
 * text. Reading a record from JSON fills a local copy, validates it and only then moves it into
 * the caller's object, so a throw leaves that object unchanged. Writing does not validate, so a
 * record built in memory needs its own validate() call.
 */
#include "videobase/video_continuity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "assistant/picture_safety.h"
#include "videobase/video_text_rules.h"
#include "wire/wire_json.h"

namespace moravel::longvideo {

namespace {

constexpr std::int64_t largestSegment = 300;

// Decodes the scalar at `i`; a negative value for ill-formed UTF-8.
UChar32 nextScalar(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past what it read, so the callers' loops have no increment of their own.
    // Its index is 32-bit here, and the callers first turn away longer text.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

bool isTrimmed(UChar32 c) {
    // Tab, line breaks and U+0085 are control characters in Unicode's categories, so the separator
    // test below would miss them.
    if (c == 0x20 || c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Non-empty, within `maxBytes` and free of control characters, else invalidField(key).
void checkRecordText(std::string_view text, const char* key, std::size_t maxBytes, bool mayBeEmpty = false) {
    // The limit counts UTF-8 bytes, so an accented letter may use two. `mayBeEmpty` also lets
    // through text made of spaces. Ill-formed UTF-8 passes the visibility test but fails the
    // control-character one.
    if ((!mayBeEmpty && !hasVisibleText(text)) || text.size() > maxBytes || containsControlCharacter(text))
        throw VideoStoryboardError::invalidField(key);
}

std::string requiredText(const wire::WireObject& object, std::string_view key) {
    return object.string(key);
}

}  // namespace

bool hasVisibleText(std::string_view text) {
    // Text too long to index counts as visible; checkRecordText() then refuses it for its length.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return true;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        const UChar32 c = nextScalar(text, i);
        if (c < 0 || !isTrimmed(c)) return true;
    }
    return false;
}

void requirePictureSafe(std::string_view text) {
    namespace Safety = assistant::PictureSafety;
    const auto concern = Safety::concern(Safety::signals(text));
    if (concern) throw VideoStoryboardError::unsafeContent(storyboardConcern(*concern));
}

VideoStoryboardError::Concern storyboardConcern(assistant::PictureSafety::Concern concern) {
    using From = assistant::PictureSafety::Concern;
    using To = VideoStoryboardError::Concern;
    switch (concern) {
        case From::sexual:
            return To::sexual;
        case From::minor:
            return To::minor;
        case From::realPerson:
            return To::realPerson;
    }
    // Reached only by a value outside the enum, which still yields a concern.
    return To::sexual;
}

bool containsControlCharacter(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return true;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        const UChar32 c = nextScalar(text, i);
        if (c < 0) return true;
        const auto type = u_charType(c);
        // Line breaks and tabs count as control characters, so a record's text is a single line.
        // Format characters include the zero-width joiner, so emoji built with it are refused too.
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    }
    return false;
}

// Upper-case A to F counts as non-hex, and empty text passes, so the caller has to check the
// length itself.
bool containsNonHexDigit(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
    return false;
}

void VideoSceneState::validate() const {
    const std::pair<const char*, const std::string*> fields[] = {{"subject", &subject},
                                                                 {"scene", &scene},
                                                                 {"pose", &pose},
                                                                 {"objects", &objects},
                                                                 {"completedAction", &completedAction}};
    for (const auto& [key, text] : fields) {
        // Comparing addresses picks out completedAction, which may use 96 bytes where the others
        // have 64.
        checkRecordText(*text, key, text == &completedAction ? 96 : 64);
        requirePictureSafe(*text);
    }
}

// For a validated state the result is at most 402 bytes: 50 of labels, four fields of 64 and one
// of 96.
std::string VideoSceneState::summary() const {
    return "Subject: " + subject + "; scene: " + scene + "; pose: " + pose + "; objects: " + objects +
           "; completed: " + completedAction;
}

void VideoPromptParts::validate() const {
    // Limits are in bytes, and none of the parts may be blank here, although text() tolerates
    // empty ones.
    const std::tuple<const char*, const std::string*, std::size_t> fields[] = {
        {"continuity", &continuity, 256}, {"state", &state, 512}, {"action", &action, 1024}};
    for (const auto& [key, text, limit] : fields) {
        checkRecordText(*text, key, limit);
        requirePictureSafe(*text);
    }
}

std::string VideoPromptParts::text() const {
    std::string joined;
    for (const std::string* part : {&continuity, &state, &action}) {
        // Skipping empty parts avoids a stray separator: "A", "" and "B" give "A. B".
        if (part->empty()) continue;
        if (!joined.empty()) joined += ". ";
        joined += *part;
    }
    return joined;
}

void VideoContinuityProgress::validate() const {
    // The segment runs from 0 to 300 and both correction counters are 0 or 1; a fault in any of
    // them is reported under one shared name.
    if (segment < 0 || segment > largestSegment || guideCorrections < 0 || guideCorrections > 1 ||
        segmentCorrections < 0 || segmentCorrections > 1)
        throw VideoStoryboardError::invalidField("continuity progress");
    if (observed) observed->validate();
    if (correction) {
        // A correction may be present but blank; a failure, when present, must say something.
        checkRecordText(*correction, "correction", 160, true);
        requirePictureSafe(*correction);
    }
    if (failure) {
        checkRecordText(*failure, "failure", 160);
        requirePictureSafe(*failure);
    }
    // A 32-byte digest takes 64 hex digits; the length test also covers what containsNonHexDigit()
    // lets through, such as empty text.
    if (acceptedGuideSHA256 &&
        (acceptedGuideSHA256->size() != 64 || containsNonHexDigit(*acceptedGuideSHA256)))
        throw VideoStoryboardError::invalidField("acceptedGuideSHA256");
}

void VideoContinuityAssessment::validate() const {
    // NaN fails both range comparisons, so the finite test is what refuses it.
    if (!std::isfinite(confidence) || confidence < 0 || confidence > 1)
        throw VideoStoryboardError::invalidField("confidence");
    observed.validate();
    checkRecordText(correction, "correction", 160, true);
    requirePictureSafe(correction);
}

// These words are also the JSON form, so changing one makes records written earlier unreadable.
std::string_view videoContinuityStageText(VideoContinuityStage stage) {
    switch (stage) {
        case VideoContinuityStage::opening:
            return "opening";
        case VideoContinuityStage::guide:
            return "guide";
        case VideoContinuityStage::segment:
            return "segment";
    }
    return {};
}

std::optional<VideoContinuityStage> videoContinuityStageNamed(std::string_view text) {
    // Searches through the same function that writes the words, so both directions agree. A new
    // stage must be added to this list as well, or it could be written but not read.
    for (const auto stage :
         {VideoContinuityStage::opening, VideoContinuityStage::guide, VideoContinuityStage::segment})
        if (videoContinuityStageText(stage) == text) return stage;
    return std::nullopt;
}

void to_json(nlohmann::json& json, const VideoSceneState& state) {
    json = {{"subject", state.subject},
            {"scene", state.scene},
            {"pose", state.pose},
            {"objects", state.objects},
            {"completedAction", state.completedAction}};
}

void from_json(const nlohmann::json& json, VideoSceneState& state) {
    const wire::WireObject object(json, "scene state");
    VideoSceneState read{requiredText(object, "subject"), requiredText(object, "scene"),
                         requiredText(object, "pose"), requiredText(object, "objects"),
                         requiredText(object, "completedAction")};
    read.validate();
    state = std::move(read);
}

void to_json(nlohmann::json& json, const VideoPromptParts& parts) {
    json = {{"continuity", parts.continuity}, {"state", parts.state}, {"action", parts.action}};
}

void from_json(const nlohmann::json& json, VideoPromptParts& parts) {
    const wire::WireObject object(json, "prompt parts");
    VideoPromptParts read{requiredText(object, "continuity"), requiredText(object, "state"),
                          requiredText(object, "action")};
    read.validate();
    parts = std::move(read);
}

void to_json(nlohmann::json& json, const VideoContinuityProgress& progress) {
    json = nlohmann::json::object();
    // Optionals that are not set are left out of the object rather than written as null.
    if (progress.observed) json["observed"] = wire::recordJSON(*progress.observed);
    json["segment"] = progress.segment;
    json["guideCorrections"] = progress.guideCorrections;
    json["segmentCorrections"] = progress.segmentCorrections;
    if (progress.correction) json["correction"] = *progress.correction;
    if (progress.acceptedGuideSHA256) json["acceptedGuideSHA256"] = *progress.acceptedGuideSHA256;
    if (progress.failure) json["failure"] = *progress.failure;
}

void from_json(const nlohmann::json& json, VideoContinuityProgress& progress) {
    const wire::WireObject object(json, "continuity progress");
    VideoContinuityProgress read;
    if (object.has("observed")) read.observed = object.required("observed").get<VideoSceneState>();
    // Missing counters fall back to 0, so a record that leaves them out still validates.
    read.segment = object.optionalInt64("segment").value_or(0);
    read.guideCorrections = object.optionalInt64("guideCorrections").value_or(0);
    read.segmentCorrections = object.optionalInt64("segmentCorrections").value_or(0);
    read.correction = object.optionalString("correction");
    read.acceptedGuideSHA256 = object.optionalString("acceptedGuideSHA256");
    read.failure = object.optionalString("failure");
    read.validate();
    progress = std::move(read);
}

void to_json(nlohmann::json& json, const VideoContinuityAssessment& assessment) {
    json = nlohmann::json::object();
    json["identityConsistent"] = assessment.identityConsistent;
    json["sceneConsistent"] = assessment.sceneConsistent;
    json["stateSatisfied"] = assessment.stateSatisfied;
    json["confidence"] = wire::wireJSON(assessment.confidence);
    json["observed"] = wire::recordJSON(assessment.observed);
    // Written even when empty, because the reader asks for the key as a required one.
    json["correction"] = assessment.correction;
}

void from_json(const nlohmann::json& json, VideoContinuityAssessment& assessment) {
    const wire::WireObject object(json, "continuity assessment");
    VideoContinuityAssessment read;
    read.identityConsistent = object.boolean("identityConsistent");
    read.sceneConsistent = object.boolean("sceneConsistent");
    read.stateSatisfied = object.boolean("stateSatisfied");
    read.confidence = object.number("confidence");
    read.observed = object.required("observed").get<VideoSceneState>();
    read.correction = object.string("correction");
    read.validate();
    assessment = std::move(read);
}

void to_json(nlohmann::json& json, VideoContinuityStage stage) {
    json = std::string(videoContinuityStageText(stage));
}

void from_json(const nlohmann::json& json, VideoContinuityStage& stage) {
    const auto named = videoContinuityStageNamed(wire::wireString(json, "stage"));
    // An unknown word gives no stage, and `stage` keeps its old value when this throws.
    if (!named) throw wire::HostDecodingError("unknown continuity stage");
    stage = *named;
}

}  // namespace moravel::longvideo
