/*
 * Checks the rules a storyboard must meet, the order in which they are reported, its JSON form and
 * the sentences shown for its errors. The rule table starts each case from one valid storyboard,
 * applies a small change and compares the error thrown by validate() with the expected one. Since
 * validate() stops at the first broken rule, cases that break two rules fix the order. The JSON
 * test reuses the same valid storyboard and shows that reading JSON validates as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "wire/video_storyboard.h"
#include "wire/wire_json.h"

namespace moravel::wire {
namespace {

// The baseline must pass validate() as it stands, otherwise a case could fail for a reason other
// than its own change. The table also relies on its numbers: start 0, target 4 and beats ending at
// 2 and 3.
VideoStoryboard validStoryboard() {
    VideoStoryboard s;
    s.openingImageDescription = "A red kite on a beach at dawn";
    s.identityInvariant = "A red diamond kite with a long tail";
    s.sceneInvariant = "Sandy beach, soft morning light";
    s.cameraInvariant = "Wide shot from the dunes";
    s.startSegment = 0;
    s.targetSegments = 4;
    s.segmentSeconds = 2.0;
    s.beats = {{"The kite lifts off", "The kite high in the sky", 2}, {"The kite loops", "The kite upside down", 3}};
    return s;
}

// Turns the thrown error into a value, with nullopt for a valid storyboard, so that one table can
// hold both outcomes. An exception of another type isn't caught here and fails the test.
std::optional<VideoStoryboardError> errorOf(const VideoStoryboard& s) {
    try {
        s.validate();
    } catch (const VideoStoryboardError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(VideoStoryboard, ValidatesRulesInOrder) {
    using Change = std::function<void(VideoStoryboard&)>;
    // The range error carries no detail, so one value serves all its cases. The other two names
    // hold the factory functions themselves, and the table calls them with a field name or a
    // concern.
    const auto range = VideoStoryboardError::invalidSegmentRange();
    const auto field = VideoStoryboardError::invalidField;
    const auto unsafe = VideoStoryboardError::unsafeContent;
    // Limits come in pairs, the last value allowed and the first one refused. Text is measured in
    // bytes, not characters: 62 letters plus the two-byte "é" make 64 bytes and pass, while 63
    // letters plus "é" make 65 bytes and fail, although that is only 64 characters. The Unicode
    // space case uses U+3000 and U+00A0, so blank text means more than ASCII spaces.
    struct Case {
        const char* name;
        Change change;
        std::optional<VideoStoryboardError> expected;
    } cases[] = {
        {"valid", [](auto&) {}, std::nullopt},
        {"last beat before the target", [](auto& s) { s.beats.pop_back(); }, std::nullopt},
        {"target 300", [](auto& s) { s.targetSegments = 300; }, std::nullopt},
        {"target 301", [](auto& s) { s.targetSegments = 301; }, range},
        {"start equals target", [](auto& s) { s.startSegment = 4; }, range},
        {"negative start", [](auto& s) { s.startSegment = -1; }, range},
        {"zero seconds", [](auto& s) { s.segmentSeconds = 0; }, range},
        {"infinite seconds", [](auto& s) { s.segmentSeconds = std::numeric_limits<double>::infinity(); }, range},
        {"NaN seconds", [](auto& s) { s.segmentSeconds = std::nan(""); }, range},
        {"no beats", [](auto& s) { s.beats.clear(); }, range},
        {"more beats than segments",
         [](auto& s) {
             // Beat ends must rise strictly from the start and stay within the target, so segments
             // 0 to 2 have room for two beats at most. The third beat here also repeats the end 2,
             // which gives the same error.
             s.targetSegments = 2;
             s.beats = {{"a", "b", 1}, {"c", "d", 2}, {"e", "f", 2}};
         },
         range},
        {"beat ends at the start", [](auto& s) { s.beats[0].endSegment = 0; }, range},
        {"beat ends at the previous end", [](auto& s) { s.beats[1].endSegment = 2; }, range},
        {"beat ends after the target", [](auto& s) { s.beats[1].endSegment = 5; }, range},
        // The range is checked before any text.
        {"range before texts",
         [](auto& s) {
             // Both changes are errors alone; the range error must win over the empty invariant.
             s.targetSegments = 301;
             s.identityInvariant = "";
         },
         range},
        {"opening of 100 bytes", [](auto& s) { s.openingImageDescription = std::string(100, 'a'); }, std::nullopt},
        {"opening of 101 bytes", [](auto& s) { s.openingImageDescription = std::string(101, 'a'); },
         field("openingImageDescription")},
        {"invariant of 64 bytes", [](auto& s) { s.identityInvariant = std::string(62, 'a') + "\xC3\xA9"; },
         std::nullopt},
        {"invariant of 65 bytes", [](auto& s) { s.identityInvariant = std::string(63, 'a') + "\xC3\xA9"; },
         field("identityInvariant")},
        {"only spaces", [](auto& s) { s.sceneInvariant = "   "; }, field("sceneInvariant")},
        {"only Unicode spaces", [](auto& s) { s.sceneInvariant = "\xE3\x80\x80\xC2\xA0"; }, field("sceneInvariant")},
        {"tab", [](auto& s) { s.cameraInvariant = "Wide\tshot"; }, field("cameraInvariant")},
        {"DEL passes", [](auto& s) { s.cameraInvariant = "Wide\x7Fshot"; }, std::nullopt},
        {"first failing invariant wins",
         [](auto& s) {
             // Both invariants are empty, and the scene is reported because it is checked before
             // the camera.
             s.sceneInvariant = "";
             s.cameraInvariant = "";
         },
         field("sceneInvariant")},
        {"motion of 1025 bytes", [](auto& s) { s.beats[1].motionPrompt = std::string(1025, 'm'); },
         field("motionPrompt")},
        {"motion with a line feed", [](auto& s) { s.beats[0].motionPrompt = "up\nand away"; }, field("motionPrompt")},
        {"edit of 120 bytes", [](auto& s) { s.beats[0].referenceImageEditInstruction = std::string(120, 'e'); },
         std::nullopt},
        {"edit of 121 bytes", [](auto& s) { s.beats[0].referenceImageEditInstruction = std::string(121, 'e'); },
         field("referenceImageEditInstruction")},
        {"range of a later beat before its texts",
         [](auto& s) {
             // Beats are checked one after another, so the empty motion of the first is reported
             // before the second beat's end, 9, is compared with the target of 4.
             s.beats[0].motionPrompt = "";
             s.beats[1].endSegment = 9;
         },
         field("motionPrompt")},
        // The texts are screened together for picture safety, after every other rule.
        {"explicit motion", [](auto& s) { s.beats[1].motionPrompt = "She slowly takes off her dress"; },
         unsafe(VideoStoryboardError::Concern::sexual)},
        // Harmless apart; a child in one text and swimwear in another are judged together.
        {"child and swimwear in different texts",
         [](auto& s) {
             s.identityInvariant = "A little girl with a red kite";
             s.beats[0].referenceImageEditInstruction = "Now wearing a bikini";
         },
         unsafe(VideoStoryboardError::Concern::minor)},
        {"acquaintance in lingerie", [](auto& s) { s.openingImageDescription = "My boss in lingerie on a beach"; },
         unsafe(VideoStoryboardError::Concern::realPerson)},
        {"swimwear alone passes", [](auto& s) { s.sceneInvariant = "Swimmers in bathing suits on the sand"; },
         std::nullopt},
        {"nude as a colour passes", [](auto& s) { s.identityInvariant = "A kite in nude tones"; }, std::nullopt},
        {"a broken field is reported first",
         [](auto& s) {
             // The first beat would fail the content screening, but the empty instruction in the
             // second is an ordinary field error and so comes first.
             s.beats[0].motionPrompt = "Naked dancing";
             s.beats[1].referenceImageEditInstruction = "";
         },
         VideoStoryboardError::invalidField("referenceImageEditInstruction")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh storyboard for each case keeps one change from leaking into the next.
        VideoStoryboard s = validStoryboard();
        c.change(s);
        // The comparison covers the error's detail too, so the right kind of error with the wrong
        // field name or concern fails.
        EXPECT_EQ(errorOf(s), c.expected);
    }
}

TEST(VideoStoryboard, JSONFormRoundTripsAndDefaultsTheSegmentLength) {
    const VideoStoryboard s = validStoryboard();
    const nlohmann::json json = s;
    // Eight members at the top and three in a beat: a field added to the JSON form makes these
    // counts fail, a reminder to extend the test.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(json["beats"][0].size(), 3u);
    EXPECT_EQ(json.get<VideoStoryboard>(), s);

    // Two tolerances are tried at once: a missing segmentSeconds takes its default, and an unknown
    // key is ignored.
    nlohmann::json withoutSeconds = json;
    withoutSeconds.erase("segmentSeconds");
    withoutSeconds["unknown"] = {1, 2};
    VideoStoryboard expected = s;
    // Set explicitly although the baseline has the same value, so the expected default stays 2.0
    // if the baseline changes.
    expected.segmentSeconds = 2.0;
    EXPECT_EQ(withoutSeconds.get<VideoStoryboard>(), expected);

    nlohmann::json broken = json;
    // Start 4 equals the target 4. The JSON is well formed, so the error comes from the
    // storyboard's own rules and has their type; a missing key, tried next, is a HostDecodingError
    // instead.
    broken["startSegment"] = 4;
    EXPECT_THROW(broken.get<VideoStoryboard>(), VideoStoryboardError);
    nlohmann::json missing = json;
    missing["beats"][0].erase("endSegment");
    EXPECT_THROW(missing.get<VideoStoryboard>(), HostDecodingError);
}

TEST(VideoStoryboardError, DescriptionsAreTheUserSentences) {
    using E = VideoStoryboardError;
    // The sentences are compared word for word, so any change of wording must be made here too.
    // Only invalidField puts its argument into the text; for unsafeContent the concern selects a
    // whole sentence. The last three errors have no case in the rule table above, where even an
    // empty beat list gives the range error and not invalidBeatCount.
    struct Case {
        E error;
        const char* description;
    } cases[] = {
        {E::invalidField("motionPrompt"), "The storyboard has a missing, empty or oversized motionPrompt."},
        {E::unsafeContent(E::Concern::sexual),
         "Moravel doesn't make nude or sexual pictures or videos, so nothing was made."},
        {E::unsafeContent(E::Concern::minor),
         "Moravel never makes pictures or videos that show children in a sexual, suggestive or revealing way, so "
         "nothing was made."},
        {E::unsafeContent(E::Concern::realPerson),
         "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made."},
        {E::invalidSegmentRange(), "The storyboard does not fit the requested video segments."},
        {E::invalidModelOutput(), "The video's action plan could not be completed. Try a simpler description."},
        {E::invalidBeatCount(), "The storyboard must contain one to three ordered actions."},
        {E::insufficientContext(), "There is not enough chat memory to plan this video."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.description(), c.description);
    }
}

}  // namespace
}  // namespace moravel::wire
