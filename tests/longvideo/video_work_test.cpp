/*
 * Checks how a VideoWork run takes a job from its opening frame to its last segment, and what it
 * reports on the way. A scripted job and scripted callbacks for drawing, editing, planning,
 * observing and classifying replace the models, while the job folder and its picture and video
 * files are real. Each test builds a Rig from a job state, queues any unusual answers, starts the
 * run or calls one of its steps, then reads the recorded calls, progress records and files. The
 * Rig, its job and its callbacks share those records, so answers and hooks have to be set before
 * the run starts. Fixed numbers, such as 10 seconds for segment 0 and one more for each later one,
 * make the expected fractions, notices and sums exact.
 */
#include "longvideo/video_work.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "../platform/picture_samples.h"
#include "llm/checkpoint_key.h"
#include "longvideo/video_time_estimates.h"
#include "media/media_tool_failure.h"
#include "platform/paths.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"
#include "videobase/video_frame_writer.h"

namespace moravel::longvideo {
namespace {

namespace fs = std::filesystem;
using ::moravel::testing::TempDir;
using platform::Picture;
using Stage = video::LTXVideoPipeline::Stage;

// Gives every channel of every pixel the same value, so pictures from different sources can be
// told apart by that number alone: 40 for a last frame, 120 for a checked one, 200 for a drawing.
Picture flat(int width, int height, std::uint8_t value) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    // The cast comes first so that the whole product is computed as size_t rather than int.
    picture.pixels.assign(static_cast<std::size_t>(width) * height * 3, value);
    return picture;
}

// Takes raw bytes because the tests write encoded pictures, one of them deliberately broken,
// exactly as given.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    platform::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The RGB pixel at (x, y).
std::array<int, 3> pixelAt(const Picture& picture, int x, int y) {
    // Rows are stored one after another, so in a three-channel picture 20 pixels wide the pixel
    // (1, 1) starts at (1 * 20 + 1) * 3 = 63. The step comes from channels(), and nothing checks
    // bounds, so x and y must lie inside the picture.
    const std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * picture.channels();
    return {picture.pixels[at], picture.pixels[at + 1], picture.pixels[at + 2]};
}

// The video's length follows from the three arguments: segments times frames per segment, divided
// by the frame rate. The tests choose them to land on either side of the planning and notice
// limits.
VideoJobState jobState(std::int64_t targetSegments, std::int64_t framesPerSegment, std::int64_t frameRate) {
    VideoJobState state;
    state.prompt = "a red kite over a beach";
    // The draw callback expects exactly this seed, and the guide edit seeds are counted up from
    // it.
    state.seed = 7;
    state.width = 64;
    state.height = 64;
    state.prefixLatentFrames = 2;
    state.crossfadeFrames = 9;
    state.targetSegments = targetSegments;
    state.framesPerSegment = framesPerSegment;
    state.generatedFrameRate = frameRate;
    return state;
}

// Builds one beat per entry in ends. An end is one past the beat's last segment, so {1, 2} closes
// the first beat with segment 0 and the second with segment 1. The state must have its frames per
// segment and frame rate set, since both are dereferenced here.
VideoStoryboard storyboard(const VideoJobState& state, std::vector<std::int64_t> ends) {
    VideoStoryboard board;
    board.openingImageDescription = "A red kite over a sunny beach";
    board.identityInvariant = "the red kite";
    board.sceneInvariant = "a sunny beach";
    board.cameraInvariant = "steady wide shot";
    board.targetSegments = state.targetSegments;
    // Both counts are converted before dividing, so that a segment of fractional length is not cut
    // to whole seconds; 24 frames at 12 per second give 2.0.
    board.segmentSeconds =
        static_cast<double>(*state.framesPerSegment) / static_cast<double>(*state.generatedFrameRate);
    for (const auto end : ends) board.beats.push_back({"The kite climbs", "the kite high in the sky", end});
    return board;
}

// Only the subject varies; the fixed remaining fields let two scenes with the same subject compare
// equal.
VideoSceneState scene(const std::string& subject) {
    return {subject, "beach", "flying", "none", "none"};
}

// One flag sets all three verdicts together. The default confidence of 0.9 is above the 0.7 limit,
// so a rejection made with it comes from the verdicts and not from doubt.
VideoContinuityAssessment assessment(bool accepted, double confidence = 0.9, std::string correction = {}) {
    return {accepted, accepted, accepted, confidence, scene("kite"), std::move(correction)};
}

// The job in memory, with the real job's rules for storyboards and continuity records; its
// segments are scripted and its folder is real.
class ScriptedJob : public VideoWorkJob {
public:
    // What the job was given at the start of one try at a segment. The correction and its count
    // are copied before the job replaces its continuity record, so they show what that try worked
    // with.
    struct Call {
        std::int64_t segment = 0;
        bool hadTarget = false;
        bool hadCheck = false;
        std::optional<std::string> correction;
        std::int64_t segmentCorrections = 0;
    };

    ScriptedJob(fs::path directory, VideoJobState state)
        : directory_(std::move(directory)), state_(std::move(state)) {}

    const VideoJobState& state() const override { return state_; }
    const fs::path& directory() const override { return directory_; }
    // Both checks come before any assignment, so a refused storyboard leaves the state as it was.
    // The board may not start after the segments already done, and must cover the same number of
    // segments as the job.
    void adoptStoryboard(const VideoStoryboard& board, bool sourceIsPhoto) override {
        board.validate();
        if (board.startSegment > state_.doneSegments || board.targetSegments != state_.targetSegments)
            throw std::runtime_error("storyboard segment range");
        state_.storyboard = board;
        state_.sourceIsPhoto = sourceIsPhoto;
    }
    // A record is accepted only for the segment that is next to be made. One that names a finished
    // or later segment throws and leaves the stored record in place.
    void recordContinuity(const VideoContinuityProgress& progress) override {
        progress.validate();
        if (progress.segment != state_.doneSegments) throw std::runtime_error("continuity attempt");
        state_.continuity = progress;
    }
    Picture lastFrameImage() const override { return flat(64, 64, 40); }
    // Plays one segment: it notes the call, reports three stages, runs the check if there is one,
    // and only then advances the state.
    SegmentReport generateNextSegment(const std::optional<platform::RGB8Picture>& target, std::int64_t steps,
                                      std::int64_t bits, const CandidateCheck& check,
                                      const IsCancelled& isCancelled, const StageProgress& progress,
                                      const std::function<platform::RGB8Picture()>& openingPicture) override {
        EXPECT_EQ(steps, 8);
        EXPECT_EQ(bits, 8);
        // Cancellation is tested before the call is recorded, so a cancelled try does not appear
        // in calls.
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        const std::int64_t s = state_.doneSegments;
        calls.push_back({s, target.has_value(), static_cast<bool>(check),
                         state_.continuity ? state_.continuity->correction : std::nullopt,
                         state_.continuity ? state_.continuity->segmentCorrections : 0});
        // The opening picture is requested for segment 0 only; a job resumed later leaves
        // openingSeen empty.
        if (s == 0) openingSeen = openingPicture();
        progress(Stage::loadingTransformer());
        progress(Stage::denoising(1, steps));
        progress(Stage::decoding());
        std::optional<VideoSceneState> observed;
        // The check may throw to reject the segment. Everything that advances the job comes after
        // this line, so a rejected try leaves doneSegments unchanged and the same segment can be
        // made again, while its entry in calls remains.
        if (check) observed = check(flat(64, 64, 120));
        state_.doneSegments = s + 1;
        // Segment 0 takes 10 seconds, segment 1 takes 11 and segment 2 takes 12, so a sum or list
        // shows which segments went into it.
        const double seconds = 10.0 + static_cast<double>(s);
        state_.segmentSeconds.push_back(seconds);
        // The finished segment gets a fresh record for the next one. Only the observed scene is
        // carried over; the correction, the correction count and the accepted guide belonged to
        // the segment just made and are dropped.
        if (state_.continuity || observed) {
            VideoContinuityProgress next;
            next.observed = observed ? observed : state_.continuity->observed;
            next.segment = s + 1;
            state_.continuity = next;
        }
        // The number of records so far is also the index of the first record sent after this
        // segment returns, which is how the tests find it.
        if (records) returnedAt.push_back(records->size());
        SegmentReport report;
        report.segment = s;
        report.seconds = seconds;
        // Grows with the segment number: 0.25 for segment 0, 0.5 for segment 1 and 0.75 for
        // segment 2.
        report.textEncoderSeconds = 0.25 * static_cast<double>(s + 1);
        report.transformerLoadSeconds = 1;
        report.stepSeconds = {0.5, 0.75};
        report.decodeSeconds = 2;
        report.writeSeconds = 0.5;
        // Differs per segment so that a maximum can be told from a sum: segments 1 and 2 give 2000
        // and 3000, whose maximum is 3000.
        report.peakMLXBytes = 1000 * (s + 1);
        return report;
    }

    std::vector<Call> calls;
    std::optional<platform::RGB8Picture> openingSeen;
    // Points at the Rig's records and is not owned; while it is null, returnedAt stays empty.
    const std::vector<VideoRunProgress>* records = nullptr;
    std::vector<std::size_t> returnedAt;  // progress records seen when each segment returned

private:
    fs::path directory_;
    VideoJobState state_;
};

// The arguments of one observer call that the tests look at; the pictures are not kept.
struct ObserverCall {
    VideoContinuityStage stage;
    std::int64_t segment = 0;
    std::optional<VideoSceneState> lastObserved;
};

// A run over a scripted job with counting callbacks; answers come from per-stage queues and
// are accepted when a queue is empty.
struct Rig {
    // Declared before work, so it is destroyed after the run and the job that use the folder.
    TempDir folder{"work"};
    // Points into the job that work owns, so it is valid only as long as work is.
    ScriptedJob* job = nullptr;
    std::unique_ptr<VideoWork> work;
    std::vector<VideoRunProgress> records;
    int draws = 0;
    int plans = 0;
    int classified = 0;
    std::vector<std::string> editTexts;
    std::vector<std::uint64_t> editSeeds;
    std::vector<ObserverCall> observed;
    // Answers are taken from the front, one per observation of that stage, so the order of pushing
    // is the order of the tries.
    std::map<VideoContinuityStage, std::deque<VideoContinuityAssessment>> answers;
    std::function<media::PictureSafety::Labels(const Picture&)> labels;
    // Runs in the middle of a drawing, after the call was counted and one step was reported, so a
    // test can interrupt it there.
    std::function<void()> duringDraw;
    std::optional<std::string> drawnPrompt;

    // A helper switched off is passed as a default-constructed callback, which is how a run is
    // given no editor, planner or observer.
    struct Options {
        std::optional<fs::path> picture;
        bool editor = true;
        bool planner = true;
        bool observer = true;
    };

    explicit Rig(const VideoJobState& state, Options options) { make(state, options); }
    explicit Rig(const VideoJobState& state) { make(state, Options{}); }

    // The callbacks capture this Rig, so it must stay at the same address for as long as work
    // exists.
    void make(const VideoJobState& state, Options options) {
        auto scripted = std::make_unique<ScriptedJob>(folder.path(), state);
        // The pointer has to be taken here, because scripted is empty once it has been moved into
        // the run below.
        job = scripted.get();
        job->records = &records;
        FrameDrawer draw = [this](const std::string& prompt, int width, int height, std::uint64_t seed,
                                  const DrawingProgress& progress, const IsCancelled&) {
            ++draws;
            drawnPrompt = prompt;
            EXPECT_EQ(seed, 7u);
            // Step 1 of 2 is what the test of the drawing note expects to read back.
            progress(DrawingStep{1, 2});
            if (duringDraw) duringDraw();
            return DrawnFrame{
                platform::RGB8Picture(width, height,
                                      std::vector<std::uint8_t>(std::size_t(width) * height * 3, 200)),
                5000};
        };
        VideoWork::GuideEditor edit;
        if (options.editor)
            edit = [this](const Picture& frame, const std::string& text, int width, int height,
                          std::uint64_t seed, const DrawingProgress& progress, const IsCancelled&) {
                EXPECT_EQ(frame.width, 64);
                editTexts.push_back(text);
                editSeeds.push_back(seed);
                // Reports progress without a step, the other form that the drawing progress
                // callback accepts.
                progress(std::nullopt);
                // The text was added just above, so the first edit has the value 61 and the second
                // 62, and no two edits look alike.
                const auto value = static_cast<std::uint8_t>(60 + editTexts.size());
                return DrawnFrame{
                    platform::RGB8Picture(width, height,
                                          std::vector<std::uint8_t>(std::size_t(width) * height * 3, value)),
                    9000};
            };
        VideoWork::Planner plan;
        if (options.planner)
            plan = [this](VideoJobState copy) {
                // Plans a single beat that lasts to the end of the video, so only the final
                // segment of a planned job is a milestone.
                ++plans;
                return storyboard(copy, {copy.targetSegments});
            };
        VideoWork::Observer observe;
        if (options.observer)
            observe = [this](const Picture&, const Picture&, const Picture&, const VideoStoryboard&,
                             std::int64_t segment, VideoContinuityStage stage,
                             const std::optional<VideoSceneState>& last, const IsCancelled&) {
                // Recorded before the answer is chosen, so rejected observations are counted as
                // well.
                observed.push_back({stage, segment, last});
                auto& queue = answers[stage];
                if (queue.empty()) return assessment(true);
                // Copied out before pop_front destroys the element.
                auto answer = queue.front();
                queue.pop_front();
                return answer;
            };
        VideoWork::Classifier classify = [this](const Picture& picture) {
            ++classified;
            return labels ? labels(picture) : media::PictureSafety::Labels{};
        };
        work = std::make_unique<VideoWork>(std::move(scripted), options.picture, draw, state.prompt, edit,
                                           plan, observe, classify);
    }

    // Records are appended and never cleared, so after a second run on the same Rig the list holds
    // both.
    void run(IsCancelled isCancelled = {}) {
        work->run([this](const VideoRunProgress& progress) { records.push_back(progress); }, isCancelled);
    }
    // Compares whole notes, so a note that carries a step or a time must be given in full.
    bool saw(const std::string& note) const {
        return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.note == note; });
    }
    int observations(VideoContinuityStage stage) const {
        return static_cast<int>(std::count_if(observed.begin(), observed.end(),
                                              [&](const auto& call) { return call.stage == stage; }));
    }
};

// Turns a run into the sentence the user would get, so that success and failure can be compared as
// strings. Only ToolFailure is caught; an unrelated exception goes on to the test.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const media::ToolFailure& failure) {
        return failure.reason();
    }
    return "(no failure)";
}

// Both segments are done and no helper is available. With a segment left, this storyboard without
// an observer would fail, so the test also shows that the finished state is looked at first.
TEST(VideoWorkRun, FinishedJobReturnsAtOnce) {
    auto state = jobState(2, 24, 12);
    state.doneSegments = 2;
    state.storyboard = storyboard(state, {2});
    Rig rig(state, {.picture = std::nullopt, .editor = false, .planner = false, .observer = false});
    rig.run();
    EXPECT_TRUE(rig.records.empty());
    EXPECT_EQ(rig.draws, 0);
    EXPECT_TRUE(rig.job->calls.empty());
    EXPECT_FALSE(fs::exists(rig.folder / "opening.png"));
}

TEST(VideoWorkRun, PlansOnlyVideosOfFiveSecondsOrMore) {
    struct Case {
        std::int64_t frames, rate;
        bool planned;
    };
    // 96 frames at 24 per second are 4 seconds and are not planned; 120 frames are exactly 5
    // seconds and are, so the limit itself counts as long enough.
    for (const Case c : {Case{96, 24, false}, Case{120, 24, true}}) {
        SCOPED_TRACE(c.frames);
        Rig rig(jobState(1, c.frames, c.rate));
        rig.run();
        EXPECT_EQ(rig.plans, c.planned ? 1 : 0);
        EXPECT_EQ(rig.saw("Planning the next actions…"), c.planned);
        EXPECT_EQ(rig.job->state().storyboard.has_value(), c.planned);
        ASSERT_EQ(rig.job->calls.size(), 1u);
        // The planned storyboard ends its beat in segment 0, which makes it a milestone.
        EXPECT_EQ(rig.job->calls[0].hadTarget, c.planned);
        EXPECT_EQ(rig.job->calls[0].hadCheck, c.planned);
        // Drawn from the storyboard's picture when there is one, else from the prompt.
        EXPECT_EQ(*rig.drawnPrompt == "a red kite over a beach", !c.planned);
        // A planned job from a description is not from a photo.
        if (c.planned) {
            EXPECT_EQ(rig.job->state().sourceIsPhoto, false);
        }
    }
}

TEST(VideoWorkRun, ReportsPartsAndFractionsAfterEachSegment) {
    {
        // With one segment there is no next part to announce: the last record reaches fraction 1.0
        // while the part stays at 1.
        Rig rig(jobState(1, 24, 12));
        rig.run();
        ASSERT_FALSE(rig.records.empty());
        EXPECT_EQ(rig.records.back().note, "Getting ready to animate…");
        EXPECT_EQ(rig.records.back().fraction, 1.0);
        EXPECT_EQ(rig.records.back().part, 1);
    }
    // 3 × 16 frames at 12 per second: four seconds, not planned.
    Rig rig(jobState(3, 16, 12));
    rig.run();
    ASSERT_EQ(rig.job->returnedAt.size(), 3u);
    // Stops after the second of three segments, since the last one has no following part to name.
    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment);
        // After segment 0 the next part is number 2 and the fraction is 1/3; after segment 1 they
        // are 3 and 2/3.
        const auto& after = rig.records.at(rig.job->returnedAt[segment]);
        EXPECT_EQ(after.part, segment + 2);
        EXPECT_EQ(after.parts, 3);
        EXPECT_DOUBLE_EQ(after.fraction, (segment + 1) / 3.0);
        const std::string prefix = "Animating, part " + std::to_string(segment + 2) + " of 3 \u00B7 ";
        EXPECT_EQ(after.note.substr(0, prefix.size()), prefix);
        EXPECT_EQ(after.notice, std::nullopt);  // a short video has no notice
    }
    // The stage records of segment 1: the part text, and positions within the whole run.
    const auto& loading = rig.records.at(rig.job->returnedAt[0] + 1);
    EXPECT_EQ(loading.note.rfind("Animating, part 2 of 3 \u00B7 ", 0), 0u);
    // One finished segment plus 0.05 of the next for loading the transformer, divided by three
    // segments, gives 0.35.
    EXPECT_DOUBLE_EQ(loading.fraction, 1.05 / 3.0);
    // Drawing notes carry the step, and the first frame's fraction is 0.
    EXPECT_TRUE(rig.saw("Drawing the first frame… step 1 of 2"));
}

TEST(VideoWorkRun, ALongVideoCarriesTheNoticeAfterEachSegment) {
    // 31 × 24 frames at 12 per second: 62 seconds of video.
    Rig rig(jobState(31, 24, 12));
    rig.run();
    ASSERT_EQ(rig.job->returnedAt.size(), 31u);
    const auto& after = rig.records.at(rig.job->returnedAt[0]);
    // The first segment took 10 s and 30 remain; the opening frame is already drawn.
    EXPECT_EQ(after.notice, longVideoNotice(62, 300));
    // Needed beside the comparison above, which would also hold if both sides were empty.
    EXPECT_TRUE(after.notice.has_value());
    EXPECT_EQ(after.note, "Animating, part 2 of 31 \u00B7 " + remainingTimePhrase(300));
}

TEST(VideoWorkRun, OpeningFrameComesBackFromTheFirstSegmentFile) {
    auto state = jobState(3, 16, 12);
    // Two segments are done but no opening.png exists, so the opening frame has to be recovered
    // from the first segment's video.
    state.doneSegments = 2;
    {
        Rig rig(state);
        // Two frames: the quadrants, then their negative; only the first may come back.
        const Picture first = platform::testing::quadrants(64, 64);
        Picture second = first;
        for (auto& value : second.pixels) value = static_cast<std::uint8_t>(255 - value);
        std::vector<std::uint8_t> frames = first.pixels;
        frames.insert(frames.end(), second.pixels.begin(), second.pixels.end());
        VideoFrameWriter::write(frames, 2, 64, 64, 24, rig.folder / "body-0000.mp4");
        rig.run();
        EXPECT_EQ(rig.draws, 0);
        ASSERT_TRUE(fs::exists(rig.folder / "opening.png"));
        const Picture opening = platform::loadPicture(rig.folder / "opening.png");
        ASSERT_EQ(opening.width, 64);
        ASSERT_EQ(opening.height, 64);
        double difference = 0;
        for (std::size_t i = 0; i < first.pixels.size(); ++i)
            difference += std::abs(int(opening.pixels[i]) - int(first.pixels[i]));
        // Video coding is lossy, so the mean difference per channel may reach almost 12. The
        // negative would miss by far more: a channel of 0 or 255 becomes its opposite and is off
        // by 255.
        EXPECT_LT(difference / static_cast<double>(first.pixels.size()), 12.0);
    }
    // This Rig has a new folder with neither opening.png nor the segment file. The run must fail
    // instead of drawing a new frame, which the two finished segments would not have started from.
    Rig rig(state);
    EXPECT_EQ(failureOf([&] { rig.run(); }), referenceMissingText);
    EXPECT_EQ(rig.draws, 0);
    EXPECT_TRUE(rig.job->calls.empty());
}

// Checks that a supplied picture replaces the drawing, and that its orientation and size limit are
// applied before it is saved as the opening frame.
TEST(VideoWorkRun, PhonePictureBecomesAnUprightCappedOpeningFrame) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        int width, height;
        std::array<int, 3> topLeft;
    };
    const Picture wide = platform::testing::quadrants(40, 20);
    // The large case halves 4096 by 64 to 2048 by 32, keeping the proportions.
    const Case cases[] = {
        // Orientation 6 is shown turned a quarter clockwise: the blue bottom-left comes to the top.
        {"turned.jpg", platform::testing::jpegFile(wide, 6), 20, 40, {0, 0, 255}},
        {"plain.jpg", platform::testing::jpegFile(wide, 1), 40, 20, {255, 0, 0}},
        {"bare.jpg", platform::testing::jpegFile(wide), 40, 20, {255, 0, 0}},
        // Larger than 2048 on its long side: the thumbnail is capped, also on the first run.
        {"large.png",
         platform::testing::pngFile(platform::testing::quadrants(4096, 64)),
         2048,
         32,
         {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir inputs("in");
        writeBytes(inputs / c.name, c.file);
        Rig rig(jobState(1, 24, 12),
                {.picture = inputs / c.name, .editor = true, .planner = true, .observer = true});
        rig.run();
        EXPECT_EQ(rig.draws, 0);
        const Picture opening = platform::loadPicture(rig.folder / "opening.png");
        EXPECT_EQ(opening.width, c.width);
        EXPECT_EQ(opening.height, c.height);
        // Read one pixel in from the corner, with a tolerance of 40, because JPEG changes the
        // colours slightly.
        const auto corner = pixelAt(opening, 1, 1);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(corner[i], c.topLeft[i], 40) << i;
        ASSERT_TRUE(rig.job->openingSeen);
        // The first segment must receive the upright, capped picture too, and not the file as it
        // was supplied.
        EXPECT_EQ(rig.job->openingSeen->width(), c.width);
    }
    TempDir inputs("in");
    // These four bytes hold no complete picture, so the file exists but cannot be decoded.
    writeBytes(inputs / "broken.jpg", {0xFF, 0xD8, 0xFF, 0x00});
    Rig rig(jobState(1, 24, 12),
            {.picture = inputs / "broken.jpg", .editor = true, .planner = true, .observer = true});
    EXPECT_EQ(failureOf([&] { rig.run(); }), pictureUnreadableText);
}

TEST(VideoWorkRun, CancelledDrawingLeavesNoOpeningFrame) {
    const auto state = jobState(1, 24, 12);
    Rig rig(state);
    bool cancelled = false;
    // Sets the flag and throws, as a drawing does when it notices the cancellation partway
    // through.
    rig.duringDraw = [&] {
        cancelled = true;
        throw runtime::CancellationError();
    };
    // The cancellation must come out as itself and not be turned into a ToolFailure sentence.
    EXPECT_THROW(rig.run([&] { return cancelled; }), runtime::CancellationError);
    EXPECT_FALSE(fs::exists(rig.folder / "opening.png"));
    rig.duringDraw = nullptr;
    cancelled = false;
    rig.run();
    // The first, interrupted drawing was counted as well. A second one shows that nothing of the
    // first was kept as an opening frame.
    EXPECT_EQ(rig.draws, 2);
    EXPECT_TRUE(fs::exists(rig.folder / "opening.png"));
}

TEST(VideoWorkRun, FailureSentencesOfMissingHelpers) {
    // Five seconds long and without a storyboard, so the run needs a planner.
    auto planned = jobState(1, 120, 24);
    // Only two seconds long, but it already has a storyboard whose beat ends in segment 0, so it
    // needs an observer and an editor and no planner.
    auto withBoard = jobState(1, 24, 12);
    withBoard.storyboard = storyboard(withBoard, {1});
    struct Case {
        std::string name;
        VideoJobState state;
        Rig::Options options;
        std::string sentence;
    };
    // The options are in the order picture, editor, planner, observer, and each case turns off
    // exactly one helper.
    const Case cases[] = {
        {"no planner", planned, {std::nullopt, true, false, true}, notPlannedText},
        {"no observer", withBoard, {std::nullopt, true, true, false}, continuityNeedsVisionText},
        {"no editor", withBoard, {std::nullopt, false, true, true}, guideNeedsModelsText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.state, c.options);
        EXPECT_EQ(failureOf([&] { rig.run(); }), c.sentence);
        EXPECT_TRUE(rig.job->calls.empty());
    }
}

// Segment 0 of two ends the storyboard's first beat: a milestone.
VideoJobState milestoneState() {
    auto state = jobState(2, 24, 12);
    // The second beat ends with segment 1, so both segments of this job are milestones.
    state.storyboard = storyboard(state, {1, 2});
    state.sourceIsPhoto = false;
    return state;
}

// Follows an undisturbed run: the opening is observed once, then each milestone gets an edited
// guide, a check of that guide and a check of the finished segment.
TEST(VideoWorkMilestones, MilestoneSegmentIsObservedGuidedAndChecked) {
    Rig rig(milestoneState());
    rig.run();
    EXPECT_TRUE(rig.saw("Remembering the scene…"));
    EXPECT_TRUE(rig.saw("Checking the next frame against the original…"));
    EXPECT_TRUE(rig.saw("Checking the action and scene…"));
    EXPECT_TRUE(rig.saw("Planning the next frame…"));
    EXPECT_EQ(rig.observations(VideoContinuityStage::opening), 1);
    // Both segments end a beat: a guide and a check each.
    EXPECT_EQ(rig.observations(VideoContinuityStage::guide), 2);
    EXPECT_EQ(rig.observations(VideoContinuityStage::segment), 2);
    ASSERT_EQ(rig.editSeeds.size(), 2u);
    EXPECT_EQ(rig.editSeeds[0], 7u);
    // The seed rises with the segment: 7 for segment 0 and 8 for segment 1.
    EXPECT_EQ(rig.editSeeds[1], 8u);
    EXPECT_EQ(rig.editTexts[0].rfind("Edit the reference image to show this later moment: the kite high", 0),
              0u);
    // The guide and segment checks know the scene the opening observation saw.
    for (const auto& call : rig.observed)
        if (call.stage != VideoContinuityStage::opening) {
            EXPECT_EQ(call.lastObserved, scene("kite"));
        }
    EXPECT_TRUE(fs::exists(rig.folder / "guide-0000.png"));
    EXPECT_TRUE(fs::exists(rig.folder / "guide-0001.png"));
    ASSERT_EQ(rig.job->calls.size(), 2u);
    EXPECT_TRUE(rig.job->calls[0].hadTarget && rig.job->calls[0].hadCheck);
    EXPECT_EQ(rig.work->makeReport({}).guideFrames, 2);
}

TEST(VideoWorkMilestones, UnclearOpeningSceneEndsTheRun) {
    Rig rig(milestoneState());
    // All verdicts are positive and only the confidence is just under 0.7, so doubt alone is
    // enough to stop the run.
    rig.answers[VideoContinuityStage::opening].push_back(assessment(true, 0.69));
    EXPECT_EQ(failureOf([&] { rig.run(); }), openingUnclearText);
    // The unclear scene must not be stored, or later checks would compare against it.
    EXPECT_FALSE(rig.job->state().continuity.has_value());
}

TEST(VideoWorkMilestones, RejectedSegmentIsCorrectedOnceThenFails) {
    const std::string prefix(inconsistentSectionPrefix);
    struct Case {
        int rejections;
        bool finishes;
    };
    // One rejection leaves the queue empty, so the second try is accepted and the job finishes.
    // Two rejections use up the single correction.
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.rejections);
        Rig rig(milestoneState());
        rig.answers[VideoContinuityStage::segment].push_back(assessment(false, 0.9, "Keep the kite red"));
        // Pushed without a correction text, so that the failure has to fall back on the default
        // one.
        if (c.rejections == 2) rig.answers[VideoContinuityStage::segment].push_back(assessment(false, 0.9));
        const std::string failure = failureOf([&] { rig.run(); });
        EXPECT_TRUE(rig.saw("Correcting this section without changing the earlier video…"));
        ASSERT_GE(rig.job->calls.size(), 2u);
        EXPECT_EQ(rig.job->calls[0].segment, 0);
        EXPECT_EQ(rig.job->calls[1].segment, 0);
        EXPECT_EQ(rig.job->calls[1].correction, "Keep the kite red");
        EXPECT_EQ(rig.job->calls[1].segmentCorrections, 1);
        // The accepted guide is reused for the second try, not edited again.
        EXPECT_EQ(rig.editTexts.size(), c.finishes ? 2u : 1u);
        if (c.finishes) {
            EXPECT_EQ(failure, "(no failure)");
            EXPECT_EQ(rig.job->state().doneSegments, 2);
            continue;
        }
        // An empty correction stands for the default one.
        const std::string sentence = prefix + defaultCorrectionText;
        EXPECT_EQ(failure, sentence);
        EXPECT_EQ(rig.job->state().doneSegments, 0);
        ASSERT_TRUE(rig.job->state().continuity);
        // The failure is stored in the job state, which is what lets a later run know about it.
        EXPECT_EQ(rig.job->state().continuity->failure, defaultCorrectionText);

        // The next run of the same job ends at once with the same sentence.
        Rig again(rig.job->state());
        EXPECT_EQ(failureOf([&] { again.run(); }), sentence);
        EXPECT_TRUE(again.observed.empty());
        EXPECT_EQ(again.draws, 0);
        EXPECT_TRUE(again.job->calls.empty());
    }
}

TEST(VideoWorkMilestones, RejectedGuideIsEditedAgainWithItsCorrection) {
    Rig rig(milestoneState());
    rig.answers[VideoContinuityStage::guide].push_back(assessment(false, 0.9, "Keep the beach"));
    rig.run();
    ASSERT_EQ(rig.editTexts.size(), 3u);  // two for segment 0, one for segment 1
    EXPECT_EQ(rig.editSeeds[0], 7u);
    EXPECT_EQ(rig.editSeeds[1], 8u);  // one higher after the correction
    // The correction is appended to the unchanged instruction, so the second edit still asks for
    // the same moment.
    EXPECT_EQ(rig.editTexts[1], rig.editTexts[0] + " Correction: Keep the beach");
    EXPECT_TRUE(rig.saw("Correcting the next frame…"));
    // The guide's correction also reaches the segment's first try.
    EXPECT_EQ(rig.job->calls[0].correction, "Keep the beach");
    // A corrected guide does not count as a corrected segment, so the segment still has its own
    // correction left.
    EXPECT_EQ(rig.job->calls[0].segmentCorrections, 0);

    Rig twice(milestoneState());
    // Two rejections of the guide end the run before a segment is generated. The sentence carries
    // the second correction, and the rejected guide is not left on disk.
    twice.answers[VideoContinuityStage::guide] = {assessment(false, 0.9, "Keep the beach"),
                                                  assessment(false, 0.9, "Keep the kite")};
    EXPECT_EQ(failureOf([&] { twice.run(); }), std::string(inconsistentSectionPrefix) + "Keep the kite");
    EXPECT_FALSE(fs::exists(twice.folder / "guide-0000.png"));
    EXPECT_TRUE(twice.job->calls.empty());
}

// Covers a run that resumes with a guide already in the folder. A digest equal to the recorded one
// spares the check; otherwise the file is observed once and its digest recorded, but in neither
// case is it edited again.
TEST(VideoWorkMilestones, AcceptedGuideOnDiskIsReusedUnchecked) {
    auto state = milestoneState();
    TempDir scratch("guide");
    const Picture guide = flat(64, 64, 77);
    const auto png = platform::encodePNG(guide);
    struct Case {
        bool digestMatches;
        int observations;
    };
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.digestMatches);
        VideoContinuityProgress progress;
        progress.observed = scene("kite");
        // The digest is taken over the encoded PNG bytes as they are on disk, not over the pixels.
        const std::string digest =
            llm::sha256Hex(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        progress.acceptedGuideSHA256 = c.digestMatches ? digest : std::string(64, '0');
        state.continuity = progress;
        Rig rig(state);
        writeBytes(rig.folder / "guide-0000.png", png);
        const Picture opening = flat(64, 64, 10);
        const Picture returned = rig.work->guideFrame(0, "Edit it", opening, opening, {}, {});
        // PNG is lossless, so the guide must come back exactly equal.
        EXPECT_EQ(returned, guide);
        EXPECT_TRUE(rig.editTexts.empty());
        EXPECT_EQ(rig.observations(VideoContinuityStage::guide), c.observations);
        // Only the original's labels when the guide is reused.
        EXPECT_EQ(rig.classified, c.digestMatches ? 1 : 2);
        EXPECT_EQ(rig.job->state().continuity->acceptedGuideSHA256, digest);
        // A reused guide is counted in the report just like an edited one.
        EXPECT_EQ(rig.work->makeReport({}).guideFrames, 1);
    }
}

TEST(VideoWorkMilestones, ChecksAcceptFromConfidenceSevenTenths) {
    struct Case {
        double confidence;
        bool identity, scene, state;
        VideoContinuityStage stage;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using S = VideoContinuityStage;
    // The limit of 0.7 is inclusive. Guide and segment need all three verdicts, while the opening
    // passes without the third. A confidence that is not a number is rejected, since comparing it
    // with the limit is false.
    const Case cases[] = {
        {0.7, true, true, true, S::segment, true},   {0.69, true, true, true, S::segment, false},
        {0.7, true, true, true, S::guide, true},     {0.69, true, true, true, S::guide, false},
        {nan, true, true, true, S::guide, false},    {1.0, true, true, false, S::guide, false},
        {1.0, true, false, true, S::segment, false}, {1.0, false, true, true, S::segment, false},
        {0.7, true, true, false, S::opening, true},  {0.69, true, true, true, S::opening, false},
        {0.9, true, false, true, S::opening, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.confidence << " stage " << static_cast<int>(c.stage));
        VideoContinuityAssessment a{c.identity, c.scene, c.state, c.confidence, scene("kite"), {}};
        EXPECT_EQ(VideoWork::accepts(a, c.stage), c.accepted);
    }
    // The segment check: 0.7 gives the observed scene, 0.69 the rejection.
    auto state = milestoneState();
    VideoContinuityProgress progress;
    progress.observed = scene("kite");
    state.continuity = progress;
    Rig rig(state);
    // The two direct calls below take these answers in order, 0.7 first and 0.69 second.
    rig.answers[VideoContinuityStage::segment] = {assessment(true, 0.7), assessment(true, 0.69)};
    const Picture frame = flat(64, 64, 10);
    EXPECT_EQ(rig.work->checkSegment(frame, 0, frame, frame, {}, {}), scene("kite"));
    // Called on its own, the check throws its rejection straight to the caller; within a run the
    // same rejection leads to the correction and the second try.
    EXPECT_THROW(rig.work->checkSegment(frame, 0, frame, frame, {}, {}), VideoWork::RejectedMilestone);
}

TEST(VideoWorkMilestones, GuideLabelsAreScreenedAgainstTheOriginal) {
    struct Case {
        std::string name;
        media::PictureSafety::Labels result;
        bool fromPhoto;
        std::string sentence;  // empty: accepted
    };
    // The second and third cases have the same labels and differ only in whether the source is a
    // photo, which alone decides between refusal and acceptance.
    const Case cases[] = {
        {"child in swimwear",
         {{"child", 0.5}, {"swimsuit", 0.5}},
         false,
         "Moravel never makes pictures or videos that show children in a sexual, suggestive or revealing "
         "way, so "
         "nothing was made."},
        {"person undressed from a photo",
         {{"adult", 0.5}, {"swimsuit", 0.5}},
         true,
         "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made."},
        {"person undressed from a drawing", {{"adult", 0.5}, {"swimsuit", 0.5}}, false, ""},
        {"no labels", {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = milestoneState();
        state.sourceIsPhoto = c.fromPhoto;
        Rig rig(state);
        const Picture opening = flat(64, 64, 10);
        int calls = 0;
        rig.labels = [&](const Picture&) {
            // The original first, then the edited guide.
            return ++calls == 1 ? media::PictureSafety::Labels{} : c.result;
        };
        const std::string failure =
            failureOf([&] { rig.work->guideFrame(0, "Edit it", opening, opening, {}, {}); });
        EXPECT_EQ(failure, c.sentence.empty() ? "(no failure)" : c.sentence);
        // A refused guide is never shown to the vision model nor kept.
        EXPECT_EQ(rig.observations(VideoContinuityStage::guide), c.sentence.empty() ? 1 : 0);
        EXPECT_EQ(fs::exists(rig.folder / "guide-0000.png"), c.sentence.empty());
    }
    // None of the cases above leads to this concern, so its sentence is checked directly.
    EXPECT_EQ(media::PictureSafety::refusalSentence(media::PictureSafety::Concern::sexual),
              "Moravel doesn't make nude or sexual pictures or videos, so nothing was made.");
}

TEST(VideoWorkReport, SumsMatchTheSegmentsOfThisRun) {
    auto state = jobState(3, 16, 12);
    // One segment was done earlier, in 30 seconds. The run makes segments 1 and 2, and those 30
    // seconds must not appear in its figures.
    state.doneSegments = 1;
    state.segmentSeconds = {30};
    Rig rig(state);
    const Picture opening = platform::testing::quadrants(64, 64);
    // With the opening frame already in the folder, the run needs neither a drawing nor the first
    // segment's video.
    writeBytes(rig.folder / "opening.png", platform::encodePNG(opening));
    rig.run();
    VideoReportCallerFigures caller;
    // The whole video, 3 segments of 16 frames, and not only the part made in this run.
    caller.frames = 48;
    caller.seed = 7;
    caller.resumedFromDisk = true;
    caller.seconds = 40;
    caller.assembleSeconds = 1.5;
    const auto report = rig.work->makeReport(caller);
    EXPECT_EQ(report.segments, 2);  // only this run's segments
    EXPECT_EQ(report.totalSegments, 3);
    EXPECT_EQ(report.segmentSeconds, (std::vector<double>{11, 12}));
    // Segment 1 contributes 0.25 * 2 and segment 2 contributes 0.25 * 3.
    EXPECT_DOUBLE_EQ(report.textEncoderSeconds, 0.5 + 0.75);
    EXPECT_DOUBLE_EQ(report.transformerLoadSeconds, 2);
    EXPECT_DOUBLE_EQ(report.decodeSeconds, 4);
    EXPECT_DOUBLE_EQ(report.writeSeconds, 1);
    EXPECT_EQ(report.stepSeconds, (std::vector<std::vector<double>>{{0.5, 0.75}, {0.5, 0.75}}));
    // The larger of 2000 and 3000: peaks are not added up as the seconds are.
    EXPECT_EQ(report.peakMLXBytes, 3000);
    EXPECT_EQ(report.drawSeconds, 0);  // read back, not drawn
    EXPECT_EQ(rig.draws, 0);
    // Taken over from the caller's figures, since the run itself made only 32 of these frames.
    EXPECT_EQ(report.frames, 48);
    EXPECT_TRUE(report.resumedFromDisk);
    EXPECT_EQ(report.resumedAtSegment, 0);
}

}  // namespace
}  // namespace moravel::longvideo
