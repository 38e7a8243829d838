#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace moravel::wire {

// Why a storyboard is refused. description() is the sentence shown to the user.
class VideoStoryboardError : public std::exception {
public:
    enum class Case {
        invalidField,
        unsafeContent,
        invalidSegmentRange,
        invalidModelOutput,
        invalidBeatCount,
        insufficientContext,
    };
    // The picture-safety concern behind unsafeContent.
    enum class Concern { sexual, minor, realPerson };

    static VideoStoryboardError invalidField(std::string field);
    static VideoStoryboardError unsafeContent(Concern concern);
    static VideoStoryboardError invalidSegmentRange();
    static VideoStoryboardError invalidModelOutput();
    static VideoStoryboardError invalidBeatCount();
    static VideoStoryboardError insufficientContext();

    Case errorCase() const { return case_; }
    const std::string& field() const { return field_; }  // invalidField
    Concern concern() const { return concern_; }         // unsafeContent
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const VideoStoryboardError& a, const VideoStoryboardError& b) {
        return a.case_ == b.case_ && a.field_ == b.field_ && a.concern_ == b.concern_;
    }

private:
    VideoStoryboardError(Case c, std::string field, Concern concern);

    Case case_;
    std::string field_;
    Concern concern_ = Concern::sexual;
    std::string description_;
};

// The plan of one long video: an opening picture, three invariant sentences and the ordered
// beats. It covers the segments from startSegment up to, not including, targetSegments.
struct VideoStoryboard {
    struct Beat {
        std::string motionPrompt;
        std::string referenceImageEditInstruction;
        std::int64_t endSegment = 0;  // first segment after the beat

        friend bool operator==(const Beat&, const Beat&) = default;
    };

    std::string openingImageDescription;
    std::string identityInvariant;
    std::string sceneInvariant;
    std::string cameraInvariant;
    std::int64_t startSegment = 0;
    std::int64_t targetSegments = 0;
    double segmentSeconds = 2.0;
    std::vector<Beat> beats;

    // Throws VideoStoryboardError for the first broken rule; changes nothing.
    void validate() const;

    friend bool operator==(const VideoStoryboard&, const VideoStoryboard&) = default;
};

// Throws VideoStoryboardError::invalidField(field) unless `text` is non-empty once white
// space and line breaks are trimmed from both ends, at most `maxBytes` bytes of UTF-8 and
// free of characters below U+0020.
void checkStoryboardText(std::string_view text, std::string_view field, std::size_t maxBytes);

// JSON form: all keys written; reading requires every key but "segmentSeconds" (2.0 when
// absent), ignores unknown keys and validates the result. Reading throws
// VideoStoryboardError for a storyboard that breaks a rule and HostDecodingError for a
// record of the wrong shape. Beats are not validated on their own.
void to_json(nlohmann::json& json, const VideoStoryboard::Beat& beat);
void from_json(const nlohmann::json& json, VideoStoryboard::Beat& beat);
void to_json(nlohmann::json& json, const VideoStoryboard& storyboard);
void from_json(const nlohmann::json& json, VideoStoryboard& storyboard);

}  // namespace moravel::wire
