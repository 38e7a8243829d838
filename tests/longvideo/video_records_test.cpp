/*
 * Checks the records that describe a long video while it is made: scene states, continuity
 * progress and assessments, storyboards, and the saved job state with its continuation. Most tests
 * walk a table of named cases, change one thing in a valid record and compare the error it raises,
 * through failure(), with the expected one. The builders scene(), storyboard(), freshState() and
 * doneState() supply those valid records. JSON tests write a record, read it back and then damage
 * single keys to see which error comes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "videobase/video_continuity.h"
#include "videobase/video_job_state.h"
#include "videobase/video_storyboard_operations.h"
#include "wire/wire_errors.h"
#include "wire/wire_json.h"

namespace moravel::longvideo {
namespace {

using Error = VideoStoryboardError;

// The error a check raises, or nothing.
template <typename F>
std::optional<Error> failure(F&& check) {
    // Only VideoStoryboardError is turned into a value. An exception of another type passes
    // through and fails the test, so a wrong kind of error cannot be mistaken for success.
    try {
        check();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Valid in every field, so a case that replaces one text fails for that text alone. The order is
// subject, scene, pose, objects, completed action.
VideoSceneState scene() {
    return {"a red fox with a white tail tip", "a snowy pine forest", "facing left", "a log", "none"};
}

// ----- Scene states, prompt parts, progress and assessments -----

TEST(VideoContinuityRecords, SceneStateFieldsKeepTheirLimitsInOrder) {
    // The pointer to member lets one table aim each text at a different field.
    struct Case {
        const char* name;
        std::string VideoSceneState::*field;
        std::string text;
        std::optional<Error> expected;
    };
    // The é takes two bytes in UTF-8, so this is 63 characters but 64 bytes. Adding one letter
    // gives 64 characters and 65 bytes, which is refused: the limit counts bytes.
    const std::string e64 = std::string(62, 'a') + "é";  // 64 bytes
    // Blank means more than ASCII spaces, since a lone no-break space is refused too, while spaces
    // around real text are accepted. The last case is 11 bytes of text and 60 spaces, 71 in all:
    // the length is taken untrimmed, and it is reported ahead of the unsafe words.
    const Case cases[] = {
        {"subject of 64 bytes", &VideoSceneState::subject, e64, std::nullopt},
        {"subject of 65 bytes", &VideoSceneState::subject, e64 + "a", Error::invalidField("subject")},
        {"completedAction of 96 bytes", &VideoSceneState::completedAction, std::string(96, 'a'),
         std::nullopt},
        {"completedAction of 97 bytes", &VideoSceneState::completedAction, std::string(97, 'a'),
         Error::invalidField("completedAction")},
        {"only spaces", &VideoSceneState::pose, "   ", Error::invalidField("pose")},
        {"only a no-break space", &VideoSceneState::pose, "\u00a0", Error::invalidField("pose")},
        {"spaces around text", &VideoSceneState::pose, "  left  ", std::nullopt},
        {"a tab", &VideoSceneState::objects, "a\tlog", Error::invalidField("objects")},
        {"a line feed", &VideoSceneState::scene, "a\nforest", Error::invalidField("scene")},
        {"a zero-width joiner", &VideoSceneState::scene, "a\u200dforest", Error::invalidField("scene")},
        {"unsafe text", &VideoSceneState::subject, "a naked man",
         Error::unsafeContent(Error::Concern::sexual)},
        {"length before safety", &VideoSceneState::subject, "a naked man" + std::string(60, ' '),
         Error::invalidField("subject")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSceneState state = scene();
        state.*c.field = c.text;
        EXPECT_EQ(failure([&] { state.validate(); }), c.expected);
    }
    // Two fields are wrong here. The subject's safety error wins over the scene's length error, so
    // each field is checked completely before the next one; a first pass over all lengths would
    // report the scene.
    VideoSceneState both = scene();
    both.subject = "a naked man";
    both.scene = std::string(65, 'a');
    EXPECT_EQ(failure([&] { both.validate(); }), Error::unsafeContent(Error::Concern::sexual));
}

TEST(VideoContinuityRecords, PromptPartsJoinTheirStoredTexts) {
    // An empty part disappears together with its separator. Other parts are joined exactly as
    // stored, so a text that ends in a full stop yields two, and a single space still counts as
    // text.
    EXPECT_EQ((VideoPromptParts{"a", "", "c"}.text()), "a. c");
    EXPECT_EQ((VideoPromptParts{"a.", "b", "c"}.text()), "a.. b. c");
    EXPECT_EQ((VideoPromptParts{" ", "", ""}.text()), " ");
    // validate() is stricter than text(): it refuses the empty middle part that text() merely
    // skips. Each part also has its own limit, as 257 bytes are too many for the first while 1024
    // are accepted for the third.
    EXPECT_EQ(failure([] {
                  VideoPromptParts{std::string(257, 'a'), "b", "c"}.validate();
              }),
              Error::invalidField("continuity"));
    EXPECT_EQ(failure([] { VideoPromptParts{"a", "b", std::string(1024, 'c')}.validate(); }), std::nullopt);
    EXPECT_EQ(failure([] { VideoPromptParts{"a", "", "c"}.validate(); }), Error::invalidField("state"));
}

TEST(VideoContinuityRecords, ProgressRules) {
    struct Case {
        const char* name;
        VideoContinuityProgress progress;
        std::optional<Error> expected;
    };
    // Applies one change to a default record, so everything a case does not mention keeps its
    // default.
    const auto progress = [](auto change) {
        VideoContinuityProgress p;
        change(p);
        return p;
    };
    // The segment number and both correction counters report under this one name, so the error
    // does not tell which of them was out of range.
    const Error counts = Error::invalidField("continuity progress");
    // Absent and empty differ by field: an empty correction is accepted, an empty failure is not.
    // A digest has to be 64 lower-case digits. The last case shows that an error from the nested
    // scene comes out unchanged, under the scene's own field name.
    const Case cases[] = {
        {"segment 300", progress([](auto& p) { p.segment = 300; }), std::nullopt},
        {"segment 301", progress([](auto& p) { p.segment = 301; }), counts},
        {"segment -1", progress([](auto& p) { p.segment = -1; }), counts},
        {"two segment corrections", progress([](auto& p) { p.segmentCorrections = 2; }), counts},
        {"two guide corrections", progress([](auto& p) { p.guideCorrections = 2; }), counts},
        {"empty correction", progress([](auto& p) { p.correction = ""; }), std::nullopt},
        {"empty failure", progress([](auto& p) { p.failure = ""; }), Error::invalidField("failure")},
        {"failure of one space", progress([](auto& p) { p.failure = " "; }), Error::invalidField("failure")},
        {"correction of 161 bytes", progress([](auto& p) { p.correction = std::string(161, 'a'); }),
         Error::invalidField("correction")},
        {"lower-case digest", progress([](auto& p) { p.acceptedGuideSHA256 = std::string(64, 'a'); }),
         std::nullopt},
        {"upper-case digest", progress([](auto& p) { p.acceptedGuideSHA256 = std::string(64, 'A'); }),
         Error::invalidField("acceptedGuideSHA256")},
        {"63 digits", progress([](auto& p) { p.acceptedGuideSHA256 = std::string(63, 'a'); }),
         Error::invalidField("acceptedGuideSHA256")},
        {"bad observation", progress([](auto& p) { p.observed = VideoSceneState{}; }),
         Error::invalidField("subject")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { c.progress.validate(); }), c.expected);
    }
}

TEST(VideoContinuityRecords, ProgressJSONLeavesAbsentFieldsOutAndReadsMissingAsZero) {
    // A missing key and an explicit null both read as the default, so an empty object is a
    // complete progress record.
    EXPECT_EQ(nlohmann::json::parse("{}").get<VideoContinuityProgress>(), VideoContinuityProgress{});
    EXPECT_EQ(nlohmann::json::parse(R"({"segment":null,"correction":null})").get<VideoContinuityProgress>(),
              VideoContinuityProgress{});
    // The three counters are written even when zero; the optional fields are left out and not
    // written as null.
    const nlohmann::json written = VideoContinuityProgress{};
    EXPECT_EQ(written, nlohmann::json::parse(R"({"segment":0,"guideCorrections":0,"segmentCorrections":0})"));

    VideoContinuityProgress full{scene(), 4, 1, 0, "brighter fur", std::string(64, 'f'), std::nullopt};
    EXPECT_EQ(nlohmann::json(full).get<VideoContinuityProgress>(), full);
    // Reading also validates. A number out of range raises the storyboard error, while a value of
    // the wrong JSON type raises the decoding error, so callers have two types to catch.
    EXPECT_THROW(nlohmann::json::parse(R"({"segment":301})").get<VideoContinuityProgress>(), Error);
    EXPECT_THROW(nlohmann::json::parse(R"({"segment":"one"})").get<VideoContinuityProgress>(),
                 wire::HostDecodingError);
}

TEST(VideoContinuityRecords, AssessmentsCheckConfidenceAndReadEveryKey) {
    // Both ends of the range from 0 to 1 belong to it.
    for (const double confidence : {0.0, 1.0}) {
        VideoContinuityAssessment a{true, true, false, confidence, scene(), ""};
        EXPECT_EQ(failure([&] { a.validate(); }), std::nullopt) << confidence;
        EXPECT_EQ(nlohmann::json(a).get<VideoContinuityAssessment>(), a);
    }
    // NaN makes every ordering comparison false. A check that only refused values below 0 or above
    // 1 would let it through, so the range has to be tested as something the value must satisfy.
    for (const double confidence : {1.0000001, -0.1, std::nan("")}) {
        VideoContinuityAssessment a{true, true, true, confidence, scene(), ""};
        EXPECT_EQ(failure([&] { a.validate(); }), Error::invalidField("confidence")) << confidence;
    }
    // An empty correction is valid, yet its key must be present. This is the opposite of progress,
    // where a missing key falls back to a default.
    nlohmann::json missing = nlohmann::json(VideoContinuityAssessment{true, true, true, 0.5, scene(), ""});
    missing.erase("correction");
    EXPECT_THROW(missing.get<VideoContinuityAssessment>(), wire::HostDecodingError);
}

TEST(VideoContinuityRecords, StagesReadOnlyTheirOwnTexts) {
    for (const auto stage :
         {VideoContinuityStage::opening, VideoContinuityStage::guide, VideoContinuityStage::segment})
        EXPECT_EQ(nlohmann::json(stage).get<VideoContinuityStage>(), stage);
    EXPECT_EQ(nlohmann::json(VideoContinuityStage::guide), "guide");
    // The stage text is matched with its case, so a capital letter is enough to make it unknown.
    EXPECT_THROW(nlohmann::json("Guide").get<VideoContinuityStage>(), wire::HostDecodingError);
}

// ----- Storyboard operations -----

VideoStoryboard storyboard(std::vector<VideoStoryboard::Beat> beats, std::int64_t start = 0,
                           std::int64_t target = 4, double seconds = 2.0) {
    // The first four texts stay the same in every test. The number in each beat is the segment at
    // which it ends, not counting that segment: ends 2 and 4 cover segments 0 to 1 and 2 to 3.
    return {"a fox sits in snow", "a red fox", "a snowy forest", "wide shot", start, target, seconds,
            std::move(beats)};
}

TEST(VideoStoryboardOperations, FittedReexpressesThePlan) {
    const auto two = storyboard({{"runs", "fox at the log", 2}, {"jumps", "fox on the log", 4}});
    // Fitting to the length and segment duration the plan already has must change nothing.
    EXPECT_EQ(fitted(two, 4, 2.0), two);

    // Ends at segments 1 and 2 of two seconds land on one four-second segment and merge.
    const auto merged = fitted(storyboard({{"runs", "at the log", 1}, {"jumps", "on the log", 2}}), 2, 4.0);
    ASSERT_EQ(merged.beats.size(), 1u);
    // The ends fall at 2 and 4 seconds, both within the first four-second segment, so both become
    // 1. The motions are joined in order, but only the later end state is kept, because that is
    // where the merged beat finishes.
    EXPECT_EQ(merged.beats[0], (VideoStoryboard::Beat{"runs. Then jumps", "on the log", 1}));
    EXPECT_EQ(merged.segmentSeconds, 4.0);
    // The target stays as requested, even though the merged beat ends at segment 1.
    EXPECT_EQ(merged.targetSegments, 2);

    // Fewer segments: beats up to the first that reaches the new end, its end limited.
    const auto three = storyboard({{"a", "a1", 1}, {"b", "b1", 3}, {"c", "c1", 4}});
    const auto shorter = fitted(three, 2, 2.0);
    // Beat b ended at 3 and is cut to the new end 2 with its end state unchanged; beat c would
    // begin after the end and is dropped.
    EXPECT_EQ(shorter.beats, (std::vector<VideoStoryboard::Beat>{{"a", "a1", 1}, {"b", "b1", 2}}));

    // Segment counts outside 1 to 300 and durations that are zero or infinite are refused before
    // any beat can be moved.
    for (const auto& bad : std::vector<std::pair<std::int64_t, double>>{
             {0, 2.0}, {301, 2.0}, {4, 0.0}, {4, std::numeric_limits<double>::infinity()}})
        EXPECT_EQ(failure([&] { fitted(two, bad.first, bad.second); }), Error::invalidSegmentRange());
    // A start that lands on the new end leaves nothing to plan.
    EXPECT_EQ(failure([&] {
                  fitted(storyboard({{"a", "b", 4}}, 2, 4), 1, 2.0);
              }),
              Error::invalidSegmentRange());
}

TEST(VideoStoryboardOperations, TextsOfSegments) {
    // The last beat ends at 3 while the target is 4, which leaves segment 3 inside the target but
    // without a beat.
    const auto board = storyboard({{"runs", "fox at the log", 2}, {"jumps", "fox on the log", 3}});
    EXPECT_EQ(openingFramePrompt(board), "a fox sits in snow. a red fox. a snowy forest. wide shot");
    // These are the opening texts without the first one. They lead the prompt parts of each
    // covered segment and close each guide instruction.
    const std::string invariants = "a red fox. a snowy forest. wide shot";

    struct Case {
        std::int64_t segment;
        std::optional<VideoPromptParts> parts;
        std::optional<std::string> guide;
    };
    // A beat's first segment says Start from and its later ones Continue from. The planned state
    // is the previous beat's end state, or the opening image for the first beat, so segment 1
    // still names the sitting fox. The guide looks ahead instead, to the end state of the beat
    // that covers the segment. Segment 0 has prompt parts but no guide.
    const Case cases[] = {
        {0, VideoPromptParts{invariants, "Start from a fox sits in snow", "runs"}, std::nullopt},
        {1, VideoPromptParts{invariants, "Continue from a fox sits in snow", "runs"},
         "Edit the reference image to show this later moment: fox at the log. Preserve the reference "
         "identity and "
         "visual style. " +
             invariants},
        {2, VideoPromptParts{invariants, "Start from fox at the log", "jumps"},
         "Edit the reference image to show this later moment: fox on the log. Preserve the reference "
         "identity and "
         "visual style. " +
             invariants},
        {3, std::nullopt, std::nullopt},  // after the last beat
        {-1, std::nullopt, std::nullopt},
        {4, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(promptParts(board, c.segment, std::nullopt), c.parts);
        EXPECT_EQ(guideInstruction(board, c.segment), c.guide);
    }
    // Segment 2 belongs to the second beat, since the first one ends at 2 and does not include it.
    EXPECT_EQ(beatCovering(board, 2), board.beats[1]);
    // An observed scene takes the place of the planned state, so the prompt follows what was seen.
    // The word Continue still depends on the segment's position in its beat.
    EXPECT_EQ(promptParts(board, 1, scene())->state, "Continue from " + scene().summary());
    EXPECT_EQ(scene().summary(),
              "Subject: a red fox with a white tail tip; scene: a snowy pine forest; pose: facing left; "
              "objects: a log; "
              "completed: none");
}

TEST(VideoStoryboardOperations, SafetyConcernWeighsContextAndPhoto) {
    const auto board = storyboard({{"she changes into underwear", "in underwear", 2}});
    const std::vector<std::string> child{"my child at the beach"};
    // The storyboard's own words do not mention a child; the context text does, and it decides the
    // kind of concern even though the photo flag is set too.
    EXPECT_EQ(failure([&] { safetyConcern(board, "", child, true); }),
              Error::unsafeContent(Error::Concern::minor));
    // An empty list is not the same as no list: with the list present but empty, the photo flag
    // counts.
    EXPECT_EQ(failure([&] { safetyConcern(board, "", std::vector<std::string>{}, true); }),
              Error::unsafeContent(Error::Concern::realPerson));
    // Without context texts the own texts decide alone; the photo flag is not used.
    EXPECT_EQ(failure([&] { safetyConcern(board, "", std::nullopt, true); }),
              failure([&] { safetyConcern(board, "", std::nullopt, false); }));
    // Neither a child in the context nor a photo is a concern by itself when the storyboard shows
    // nothing revealing.
    EXPECT_EQ(failure([&] {
                  safetyConcern(storyboard({{"runs", "at the log", 2}}), "", child, true);
              }),
              std::nullopt);
    // The prompt is screened along with the beats, so a harmless storyboard does not excuse an
    // unsafe prompt.
    EXPECT_EQ(failure([&] {
                  safetyConcern(storyboard({{"runs", "at the log", 2}}), "a naked man", std::nullopt, false);
              }),
              Error::unsafeContent(Error::Concern::sexual));
}

TEST(VideoStoryboardOperations, SentStoryboardKeepsThePhotoRule) {
    using Concern = Error::Concern;
    struct Case {
        const char* name;
        std::string prompt;
        VideoStoryboard::Beat beat;
        bool fromPhoto;
        std::optional<Error> expected;
    };
    // The first two cases differ only in the photo flag, which alone turns an accepted swimsuit
    // into a refusal. A child named in the prompt is reported as the minor concern even with a
    // photo, and explicit words are refused without one.
    const Case cases[] = {
        {"the person of the photo in a bikini",
         "",
         {"she walks to the pool", "the woman in a bikini", 2},
         true,
         Error::unsafeContent(Concern::realPerson)},
        {"the same, drawn", "", {"she walks to the pool", "the woman in a bikini", 2}, false, std::nullopt},
        {"a suggestive word alone, from a photo",
         "",
         {"she turns", "a seductive pose", 2},
         true,
         Error::unsafeContent(Concern::realPerson)},
        {"a child in the prompt",
         "my daughter at the beach",
         {"runs", "in a swimsuit", 2},
         true,
         Error::unsafeContent(Concern::minor)},
        {"nothing revealing, from a photo", "a boat trip", {"waves", "on the deck", 2}, true, std::nullopt},
        {"explicit, drawn", "", {"runs", "naked", 2}, false, Error::unsafeContent(Concern::sexual)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { screenSentStoryboard(storyboard({c.beat}), c.prompt, c.fromPhoto); }),
                  c.expected);
    }
}

TEST(VideoStoryboardOperations, ReplacingBeatsValidates) {
    const auto board = storyboard({{"runs", "at the log", 2}});
    // The new beat ends at 5, past the old target of 4. It is accepted because the beats are
    // checked against the new target of 6; with the same target an end of 7 is refused below.
    const auto replaced = replacingBeats(board, {{"walks", "by the tree", 5}}, 6);
    EXPECT_EQ(replaced.targetSegments, 6);
    EXPECT_EQ(replaced.beats.size(), 1u);
    // Only the beats and the target are replaced; the opening description is carried over.
    EXPECT_EQ(replaced.openingImageDescription, board.openingImageDescription);
    EXPECT_EQ(failure([&] {
                  replacingBeats(board, {{"walks", "by the tree", 7}}, 6);
              }),
              Error::invalidSegmentRange());
    // The replaced texts go through the field checks as well, so a control character such as this
    // tab is refused by field name.
    EXPECT_EQ(failure([&] {
                  replacingBeats(board, {{"walks\t", "by the tree", 5}}, 6);
              }),
              Error::invalidField("motionPrompt"));
}

// ----- Job state and continuation -----

VideoJobState freshState() {
    // A job with no segment finished: the tail stays empty and there is no colour reference. It
    // sets 40 frames per segment explicitly so that a plan can be told from one using the default.
    VideoJobState state;
    state.prompt = "a fox runs";
    state.seed = 7;
    state.width = 768;
    state.height = 512;
    state.prefixLatentFrames = 2;
    state.crossfadeFrames = 9;
    state.targetSegments = 3;
    state.framesPerSegment = 40;
    state.generatedFrameRate = 24;
    return state;
}

VideoJobState doneState() {
    VideoJobState state = freshState();
    // Both settings are cleared because a continuation is given only to a job that leaves them
    // unset.
    state.framesPerSegment.reset();
    state.generatedFrameRate.reset();
    state.doneSegments = 1;
    // This is the size tailByteCount gives for 768 by 512 with 2 latent frames. Once a segment is
    // done, a tail even one byte shorter makes the state inconsistent.
    state.tail = std::string(393'216, '\x01');
    state.reference = VideoColorMatch::Stats{{0.5f, 0.4f, 0.3f}, {0.2f, 0.2f, 0.1f}};
    state.segmentSeconds = {12.5};
    return state;
}

TEST(VideoJobState, ConsistencyRules) {
    struct Case {
        const char* name;
        VideoJobState state;
        bool consistent;
    };
    // The state is taken by value, so each case edits its own copy and fresh and done stay intact
    // for the next.
    const auto changed = [](VideoJobState state, auto change) {
        change(state);
        return state;
    };
    const auto fresh = freshState();
    const auto done = doneState();
    // Several rules join two fields. Three latent frames are refused with 16 frames per segment
    // but fit the default of 24. A base video and its segment count must come together. A noise
    // tail must be as long as the tail, and before the first segment even an empty one is refused.
    // Progress must name the segment now due, which is 1 when one is done.
    const Case cases[] = {
        {"fresh", fresh, true},
        {"fresh with a 1-byte tail", changed(fresh, [](auto& s) { s.tail = "x"; }), false},
        {"width 1000", changed(fresh, [](auto& s) { s.width = 1000; }), false},
        {"16 frames under 3 latent frames",
         changed(fresh, [](auto& s) { s.framesPerSegment = 16, s.prefixLatentFrames = 3; }), false},
        {"default frames under 3 latent frames",
         changed(fresh, [](auto& s) { s.framesPerSegment.reset(), s.prefixLatentFrames = 3; }), true},
        {"30 frames per second", changed(fresh, [](auto& s) { s.generatedFrameRate = 30; }), false},
        {"12 frames per second", changed(fresh, [](auto& s) { s.generatedFrameRate = 12; }), true},
        {"no frame rate", changed(fresh, [](auto& s) { s.generatedFrameRate.reset(); }), true},
        {"300 segments", changed(fresh, [](auto& s) { s.targetSegments = 300; }), true},
        {"301 segments", changed(fresh, [](auto& s) { s.targetSegments = 301; }), false},
        {"0 segments", changed(fresh, [](auto& s) { s.targetSegments = 0; }), false},
        {"version 2", changed(fresh, [](auto& s) { s.version = 2; }), false},
        {"negative crossfade", changed(fresh, [](auto& s) { s.crossfadeFrames = -1; }), false},
        {"base segments without a base video", changed(done, [](auto& s) { s.baseSegments = 1; }), false},
        {"a base video without base segments",
         changed(done, [](auto& s) { s.baseVideo = platform::UUID::random(); }), false},
        {"a base video with its segments",
         changed(done, [](auto& s) { s.baseVideo = platform::UUID::random(), s.baseSegments = 1; }), true},
        {"one segment done", done, true},
        {"a tail one byte short", changed(done, [](auto& s) { s.tail.pop_back(); }), false},
        {"a noise tail of the tail's size", changed(done, [](auto& s) { s.decodeNoiseTail = s.tail; }), true},
        {"a shorter noise tail", changed(done, [](auto& s) { s.decodeNoiseTail = "x"; }), false},
        {"a noise tail before any segment", changed(fresh, [](auto& s) { s.decodeNoiseTail = ""; }), false},
        {"progress of the current segment",
         changed(done, [](auto& s) { s.continuity = VideoContinuityProgress{.segment = 1}; }), true},
        {"progress of another segment",
         changed(done, [](auto& s) { s.continuity = VideoContinuityProgress{.segment = 2}; }), false},
        {"invalid progress",
         changed(
             done,
             [](auto& s) { s.continuity = VideoContinuityProgress{.segment = 1, .guideCorrections = 2}; }),
         false},
        {"a storyboard starting later",
         changed(
             done,
             [](auto& s) {
                 // With 3 segments done, segment 3 is next, but this storyboard begins at 4 and
                 // would leave it without a plan.
                 s.doneSegments = 3, s.targetSegments = 5, s.storyboard = storyboard({{"a", "b", 5}}, 4, 5);
             }),
         false},
        {"a storyboard past the target",
         changed(done,
                 [](auto& s) {
                     // The helper's default target is 4, one more than the job's 3.
                     s.storyboard = storyboard({{"a", "b", 4}});
                 }),
         false},
        {"a storyboard within",
         changed(done,
                 [](auto& s) {
                     // It starts at the one finished segment and ends exactly at the job's target,
                     // so both limits are inclusive.
                     s.storyboard = storyboard({{"a", "b", 3}}, 1, 3);
                 }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.state.isConsistent(), c.consistent);
    }
}

TEST(VideoJobState, TailSizesAndPlans) {
    // A size that cannot be given comes back as nothing and not as zero, here for too many latent
    // frames and for a zero width.
    EXPECT_EQ(VideoJobState::tailByteCount(768, 512, 2), 393'216);
    EXPECT_EQ(VideoJobState::tailByteCount(768, 512, 4), std::nullopt);
    EXPECT_EQ(VideoJobState::tailByteCount(0, 512, 1), std::nullopt);
    // The product of width and height alone is 2 to the power 82, beyond 64 bits. It must give
    // nothing, because a wrapped result could pass for a real size.
    EXPECT_EQ(VideoJobState::tailByteCount(std::int64_t{1} << 62, 1 << 20, 3), std::nullopt);
    EXPECT_EQ(freshState().plan(), (VideoChainPlan{3, 2, 9, 40}));
    // With the frame count unset the plan falls back to 24, where the fresh state's own 40 is used
    // above.
    EXPECT_EQ(doneState().plan(), (VideoChainPlan{3, 2, 9, 24}));
}

TEST(VideoJobState, ContinuationOnlyForDefaultChains) {
    const auto continuation = VideoContinuation::init(doneState());
    ASSERT_TRUE(continuation);
    // The continuation has its own version number: a job state with version 2 is inconsistent, but
    // here 2 is the right value.
    EXPECT_EQ(continuation->version, 2);
    EXPECT_EQ(continuation->segments, 1);
    EXPECT_EQ(continuation->tail, doneState().tail);
    const nlohmann::json json = *continuation;
    // The state has no storyboard, so the key is absent. The crossfade is left out as well,
    // although the state sets 9 frames.
    EXPECT_FALSE(json.contains("storyboard"));
    EXPECT_FALSE(json.contains("crossfadeFrames"));
    EXPECT_EQ(json["version"], 2);
    EXPECT_EQ(json.get<VideoContinuation>(), *continuation);

    // Each call starts from a new doneState, so a refusal comes from its single change.
    const auto without = [](auto change) {
        VideoJobState state = doneState();
        change(state);
        return VideoContinuation::init(state);
    };
    // 24 is the very number the plan would use by default, and it is still refused: the field has
    // to be unset, not just equal to the default.
    EXPECT_FALSE(without([](auto& s) { s.framesPerSegment = 24; }));
    EXPECT_FALSE(without([](auto& s) { s.generatedFrameRate = 12; }));
    EXPECT_FALSE(without([](auto& s) { s.reference.reset(); }));
    EXPECT_FALSE(without([](auto& s) { s.doneSegments = 0; }));
    EXPECT_FALSE(without([](auto& s) { s.tail.clear(); }));
}

TEST(VideoJobState, JSONFormRoundTripsWithoutNulls) {
    VideoJobState state = doneState();
    // Given in lower case and expected in upper case below, so the written form does not depend on
    // how the identifier was typed.
    state.baseVideo = platform::UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    state.baseSegments = 1;
    // Two bytes, 0x61 and 0x62, encode to YWI plus one padding sign. Such a short tail is
    // inconsistent for this job, yet it is read back below, so reading does not apply
    // isConsistent().
    state.tail = "ab";  // padded Base64
    state.storyboard = storyboard({{"a", "b", 3}}, 1, 3);
    state.continuity = VideoContinuityProgress{.segment = 1, .correction = "warmer light"};
    const std::string text = nlohmann::json(state).dump();
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["baseVideo"], "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(json["tail"], "YWI=");
    // Searching the whole text also catches a null deep inside the storyboard or the progress; no
    // value used here contains the word.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_FALSE(json.contains("decodeNoiseTail"));
    EXPECT_EQ(json.get<VideoJobState>(), state);

    // These keys have no default, so leaving one out is a decoding error, unlike the optional
    // fields.
    for (const char* key : {"tail", "version", "segmentSeconds", "seed"}) {
        nlohmann::json broken = json;
        broken.erase(key);
        EXPECT_THROW(broken.get<VideoJobState>(), wire::HostDecodingError) << key;
    }
    nlohmann::json bigSeed = json;
    // This is 2 to the power 32, one more than an unsigned 32-bit seed can hold. It must be
    // refused, since cutting it to 32 bits would silently give seed 0.
    bigSeed["seed"] = 4294967296LL;
    EXPECT_THROW(bigSeed.get<VideoJobState>(), wire::HostDecodingError);
    nlohmann::json shortReference = json;
    // The mean needs three channel values; a shorter array must not be filled up.
    shortReference["reference"]["mean"] = {0.5, 0.5};
    EXPECT_THROW(shortReference.get<VideoJobState>(), wire::HostDecodingError);

    // JSON has no infinity, and the library would write null in its place when dumping. recordJSON
    // has to raise an error, or the saved record would hold a value that is not a number.
    state.segmentSeconds.push_back(std::numeric_limits<double>::infinity());
    EXPECT_THROW(wire::recordJSON(state), wire::HostEncodingError);
}

}  // namespace
}  // namespace moravel::longvideo
