#pragma once

// The small records that carry what the vision model saw between segments, the three parts
// of a segment prompt and the continuity bookkeeping of the segment in progress. Every
// check raises wire::VideoStoryboardError (invalidField with the failing key, or
// unsafeContent) and changes nothing; reading a record from JSON validates it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "wire/video_storyboard.h"

namespace moravel::longvideo {

using wire::VideoStoryboard;
using wire::VideoStoryboardError;

// What the vision model saw in one frame.
struct VideoSceneState {
    std::string subject;          // 64 bytes
    std::string scene;            // 64 bytes
    std::string pose;             // 64 bytes
    std::string objects;          // 64 bytes
    std::string completedAction;  // 96 bytes; "none" for the opening frame

    void validate() const;
    // "Subject: … ; scene: … ; pose: … ; objects: … ; completed: …" on one line.
    std::string summary() const;

    friend bool operator==(const VideoSceneState&, const VideoSceneState&) = default;
};

// The video prompt of one segment: continuity and state are protected by the encoder,
// action is free.
struct VideoPromptParts {
    std::string continuity;  // 256 bytes
    std::string state;       // 512 bytes
    std::string action;      // 1024 bytes

    void validate() const;
    // The parts with stored text joined with ". "; does not validate.
    std::string text() const;

    friend bool operator==(const VideoPromptParts&, const VideoPromptParts&) = default;
};

// The continuity bookkeeping of the segment in progress.
struct VideoContinuityProgress {
    std::optional<VideoSceneState> observed;
    std::int64_t segment = 0;             // 0 to 300
    std::int64_t guideCorrections = 0;    // 0 or 1
    std::int64_t segmentCorrections = 0;  // 0 or 1
    std::optional<std::string> correction;
    std::optional<std::string> acceptedGuideSHA256;  // 64 lower-case hex digits
    std::optional<std::string> failure;

    void validate() const;

    friend bool operator==(const VideoContinuityProgress&, const VideoContinuityProgress&) = default;
};

// The outcome of one continuity check.
struct VideoContinuityAssessment {
    bool identityConsistent = false;
    bool sceneConsistent = false;
    bool stateSatisfied = false;
    double confidence = 0;  // 0 to 1
    VideoSceneState observed;
    std::string correction;  // empty when none is needed; 160 bytes

    void validate() const;

    friend bool operator==(const VideoContinuityAssessment&, const VideoContinuityAssessment&) = default;
};

// Which kind of frame a check looks at.
enum class VideoContinuityStage { opening, guide, segment };

std::string_view videoContinuityStageText(VideoContinuityStage stage);
// Nothing for any other text.
std::optional<VideoContinuityStage> videoContinuityStageNamed(std::string_view text);

// True when a scalar of the text is a control (Cc) or format (Cf) character; ill-formed
// UTF-8 counts as one.
bool containsControlCharacter(std::string_view text);
// True when a character is outside 0-9 and a-f.
bool containsNonHexDigit(std::string_view text);

// JSON forms. Readers throw wire::HostDecodingError for a missing key or a wrong type and
// VideoStoryboardError for a record that breaks a rule. The progress reader takes a missing
// or null key as 0 or absent.
void to_json(nlohmann::json& json, const VideoSceneState& state);
void from_json(const nlohmann::json& json, VideoSceneState& state);
void to_json(nlohmann::json& json, const VideoPromptParts& parts);
void from_json(const nlohmann::json& json, VideoPromptParts& parts);
void to_json(nlohmann::json& json, const VideoContinuityProgress& progress);
void from_json(const nlohmann::json& json, VideoContinuityProgress& progress);
void to_json(nlohmann::json& json, const VideoContinuityAssessment& assessment);
void from_json(const nlohmann::json& json, VideoContinuityAssessment& assessment);
void to_json(nlohmann::json& json, VideoContinuityStage stage);
void from_json(const nlohmann::json& json, VideoContinuityStage& stage);

}  // namespace moravel::longvideo
