/*
 * Checks how a video's first frame is planned, drawn and reported, without running a model.
 * Scripted drawers and recording pipelines note what they are asked and answer with flat pictures,
 * so a request can be followed from the video's size, through the choice between primary and
 * fallback drawer, to the size the engine draws at and the resize back. Their answers carry marks,
 * such as a shade or a peak byte count, that tell which one produced a frame. Progress is
 * collected through callbacks and compared as a whole list, so order and empty reports count too.
 */
#include "longvideo/opening_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "media/media_engines.h"
#include "media/media_tool_failure.h"
#include "runtime/cancellation.h"

namespace moravel::longvideo {
namespace {

using media::BonsaiImagePipeline;
using media::SanaSprintPipeline;
using platform::RGB8Picture;

RGB8Picture flatPicture(int width, int height, std::uint8_t value = 90) {
    // The cast comes first so that the whole product is worked out in size_t rather than int.
    return RGB8Picture(width, height,
                       std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, value));
}

TEST(OpeningFramePlanning, SanaSprintDrawsNearOneMegapixel) {
    struct Case {
        std::int64_t width, height;
        OpeningFrameSize drawn;
    };
    // One scale brings the area to 1024 × 1024, then each side is rounded to cells of 32. For 768
    // × 512 the scale is the root of 1048576 / 393216, about 1.633, which gives 1254 × 836 before
    // rounding. The 0 × 0 row has no area to scale by and must still give one cell each way.
    const Case cases[] = {
        {768, 512, {1248, 832}},                                // 39.19 → 39 and 26.13 → 26 cells of 32
        {1280, 720, {1376, 768}},                               // 42.67 → 43 and 24 cells
        {1024, 1024, {1024, 1024}},                             // already one megapixel
        {512, 768, {832, 1248}},    {8, 131072, {32, 131072}},  // scale 1; a side below 32 becomes 32
        {0, 0, {32, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(sanaSprintOpeningFrameSize(c.width, c.height), c.drawn);
    }
}

TEST(OpeningFramePlanning, VideoLengthBecomesSegments) {
    struct Case {
        std::int64_t seconds, segments, framesPerSegment;
    };
    // The rows fit 24 frames a second in segments of at most 5 seconds. 7 seconds are 168 frames
    // in 2 segments, and 84 each goes up to 88, the next multiple of 8. Lengths past 600 seconds
    // stay at 120 segments, and one second or less, negative values included, gives one segment of
    // 48 frames.
    const Case cases[] = {
        {4, 1, 96},      {5, 1, 120},     {6, 2, 72}, {7, 2, 88},  {10, 2, 120}, {11, 3, 88},
        {600, 120, 120}, {601, 120, 120}, {0, 1, 48}, {-3, 1, 48}, {1, 1, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(media::planVideoChunks(c.seconds), (media::VideoChunks{c.segments, c.framesPerSegment}));
    }
}

// What a scripted drawer was asked, and how it answers.
struct ScriptedDrawer {
    enum class Answer { picture, failure, cancellation };
    // Read when the drawer is called, not when it is made, so a test can change the answer between
    // calls.
    Answer answer = Answer::picture;
    // The drawer's mark: it fills the picture, is returned as the peak bytes and appears in the
    // failure's text.
    std::uint8_t shade = 0;
    int calls = 0;
    std::string prompt;
    int width = 0, height = 0;
    std::uint64_t seed = 0;

    // The returned function writes into this object, which must therefore outlive it.
    FrameDrawer drawer() {
        return [this](const std::string& p, int w, int h, std::uint64_t s, const DrawingProgress& progress,
                      const media::EngineIsCancelled&) -> DrawnFrame {
            // The request is recorded before the answer is chosen, so failed and cancelled calls
            // are counted as well.
            ++calls;
            prompt = p;
            width = w;
            height = h;
            seed = s;
            // Reported ahead of a failure, so a primary that fails still leaves one step in the
            // caller's list. Some tests pass no callback, hence the check.
            if (progress) progress(DrawingStep{1, 1});
            if (answer == Answer::failure)
                throw std::runtime_error("drawer " + std::to_string(shade) + " failed");
            if (answer == Answer::cancellation) throw runtime::CancellationError();
            return {flatPicture(w, h, shade), shade};
        };
    }
};

TEST(FirstVideoFrame, TheMemoryGateSendsTheFrameToTheFallbackOnlyBelowItsBytes) {
    struct Case {
        const char* name;
        std::int64_t available;
        bool withFallback;
        int primaryCalls, fallbackCalls;
    };
    // The first two rows sit on either side of the gate: one byte less goes to the fallback, the
    // exact amount stays with the primary. The last row shows that the gate gives way when there
    // is no fallback, even with 0 bytes available.
    const Case cases[] = {
        {"one byte short", 3'299'999'999, true, 0, 1},
        {"exactly the gate", 3'300'000'000, true, 1, 0},
        {"the media service's answer", std::numeric_limits<std::int64_t>::max(), true, 1, 0},
        {"no fallback, little memory", 0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDrawer sana{.shade = 1};
        ScriptedDrawer bonsai{.shade = 2};
        const auto frame = drawFirstVideoFrame(
            "a fox", 384, 320, 7, nullptr, [] { return false; }, sana.drawer(),
            c.withFallback ? bonsai.drawer() : FrameDrawer{}, [&] { return c.available; });
        EXPECT_EQ(sana.calls, c.primaryCalls);
        EXPECT_EQ(bonsai.calls, c.fallbackCalls);
        // The peak is the drawer's shade, so 1 means the primary's frame came back and 2 the
        // fallback's.
        EXPECT_EQ(frame.peakBytes, c.primaryCalls == 1 ? 1u : 2u);
        EXPECT_EQ(frame.image.width(), 384);
        EXPECT_EQ(frame.image.height(), 320);
    }
}

TEST(FirstVideoFrame, AFailingPrimaryFallsBackOnceUnlessTheRunIsCancelled) {
    using Answer = ScriptedDrawer::Answer;
    struct Case {
        const char* name;
        Answer primary, fallback;
        // What the isCancelled callback answers. It is separate from a drawer throwing
        // CancellationError: either one alone must keep the fallback from being called.
        bool cancelled;
        bool withFallback;
        const char* error;  // nullptr: the fallback's picture
        int fallbackCalls;
    };
    const Case cases[] = {
        {"a failure falls back", Answer::failure, Answer::picture, false, true, nullptr, 1},
        {"the fallback's own failure is reported", Answer::failure, Answer::failure, false, true,
         "drawer 2 failed", 1},
        {"a cancellation never falls back", Answer::cancellation, Answer::picture, false, true,
         "The task was cancelled.", 0},
        {"a failure of a cancelled run never falls back", Answer::failure, Answer::picture, true, true,
         "drawer 1 failed", 0},
        {"without a fallback the failure passes on", Answer::failure, Answer::picture, false, false,
         "drawer 1 failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDrawer sana{.answer = c.primary, .shade = 1};
        ScriptedDrawer bonsai{.answer = c.fallback, .shade = 2};
        std::vector<std::optional<DrawingStep>> steps;
        std::string error;
        std::optional<DrawnFrame> frame;
        // Catching here lets one table hold both outcomes: after a throw the frame stays empty and
        // the message is kept for comparison.
        try {
            frame = drawFirstVideoFrame(
                "a fox on a hill", 384, 320, 99,
                [&](std::optional<DrawingStep> step) { steps.push_back(step); }, [&] { return c.cancelled; },
                sana.drawer(), c.withFallback ? bonsai.drawer() : FrameDrawer{},
                [] { return std::numeric_limits<std::int64_t>::max(); });
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(sana.calls, 1);
        EXPECT_EQ(bonsai.calls, c.fallbackCalls);
        if (c.error) {
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(frame.has_value()) << error;
            // The fallback's shade, which shows whose picture was returned.
            EXPECT_EQ(frame->image.bytes().front(), 2);
            // Both drawers are asked the same, and both report through the one callback.
            EXPECT_EQ(bonsai.prompt, "a fox on a hill");
            EXPECT_EQ(std::tie(bonsai.width, bonsai.height, bonsai.seed),
                      std::tie(sana.width, sana.height, sana.seed));
            EXPECT_EQ(bonsai.seed, 99u);
            // One step from the primary before it failed and one from the fallback.
            EXPECT_EQ(steps.size(), 2u);
        }
    }
}

TEST(FirstVideoFrame, WithoutAPrimaryTheFallbackDrawsAndWithoutEitherNothingIsSetUp) {
    ScriptedDrawer bonsai{.shade = 2};
    // With 0 bytes available the fallback still draws, and the progress and cancellation callbacks
    // may both be null.
    const auto frame =
        drawFirstVideoFrame("a fox", 64, 64, 1, nullptr, nullptr, {}, bonsai.drawer(), [] { return 0; });
    EXPECT_EQ(bonsai.calls, 1);
    EXPECT_EQ(frame.peakBytes, 2u);

    bonsai.answer = ScriptedDrawer::Answer::failure;
    // The fallback is the last resort, so its own error reaches the caller.
    EXPECT_THROW(
        drawFirstVideoFrame("a fox", 64, 64, 1, nullptr, nullptr, {}, bonsai.drawer(), [] { return 0; }),
        std::runtime_error);

    try {
        drawFirstVideoFrame("a fox", 64, 64, 1, nullptr, nullptr, {}, {}, [] { return 0; });
        // Reached just when nothing was thrown; without it a missing error would let the test
        // pass.
        ADD_FAILURE() << "drew without a drawer";
    } catch (const media::ToolFailure& failure) {
        EXPECT_EQ(
            failure.reason(),
            "A video from a description starts with a drawing, and drawing is not set up on the Mac yet.");
    }
}

// Records what the SANA-Sprint drawing asked and answers with a flat picture of that size.
class RecordingSanaSprint final : public SanaSprintPipeline {
public:
    // Stays empty until generate is called, so a test can tell an unasked pipeline from one asked
    // with default values.
    std::optional<Request> asked;
    void release() noexcept override {}
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const media::EngineIsCancelled&) override {
        asked = request;
        // Five stages, of which the two denoising ones carry a step and a total. The caller's list
        // of progress reports is checked against this order.
        stage({Stage::Kind::encodingPrompt});
        stage({Stage::Kind::loadingTransformer});
        stage({Stage::Kind::denoising, 1, 2});
        stage({Stage::Kind::denoising, 2, 2});
        stage({Stage::Kind::decoding});
        Result result{flatPicture(request.width, request.height)};
        // The largest peak is in the middle on purpose of the check: a frame reporting 70 took the
        // maximum, not the first value, the last one or the sum of 150.
        result.textEncoderPeakBytes = 30;
        result.denoisePeakBytes = 70;
        result.decodePeakBytes = 50;
        return result;
    }
};

TEST(FirstVideoFrame, SanaSprintDrawsTwoStepsNearOneMegapixelAndTheFrameTakesTheVideoSize) {
    struct Case {
        int width, height, drawnWidth, drawnHeight;
    };
    for (const Case& c :
         {Case{768, 512, 1248, 832}, Case{1280, 720, 1376, 768}, Case{1024, 1024, 1024, 1024}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Shared, so the recorded request can still be read here after the drawing has let go of
        // its pipeline.
        auto sana = std::make_shared<RecordingSanaSprint>();
        std::vector<std::optional<DrawingStep>> steps;
        const auto frame = drawFirstFrameWithSanaSprint(
            "a red fox", c.width, c.height, 42,
            [&](std::optional<DrawingStep> step) { steps.push_back(step); }, [] { return false; },
            [sana] { return sana; });
        ASSERT_TRUE(sana->asked.has_value());
        EXPECT_EQ(sana->asked->prompt, "a red fox");
        // The engine is asked for the planned size, not the video's: 1280 × 720 is drawn at 1376 ×
        // 768 and then resized. The 1024 × 1024 case has the same size on both sides.
        EXPECT_EQ(sana->asked->width, c.drawnWidth);
        EXPECT_EQ(sana->asked->height, c.drawnHeight);
        EXPECT_EQ(sana->asked->seed, 42u);
        EXPECT_EQ(sana->asked->steps, 2);
        EXPECT_FALSE(sana->asked->guidanceScale.has_value());
        EXPECT_EQ(frame.image.width(), c.width);
        EXPECT_EQ(frame.image.height(), c.height);
        EXPECT_EQ(frame.peakBytes, 70u);
        // Stages without steps arrive as empty reports: two before the denoising steps and one for
        // decoding after them.
        EXPECT_EQ(steps,
                  (std::vector<std::optional<DrawingStep>>{std::nullopt, std::nullopt, DrawingStep{1, 2},
                                                           DrawingStep{2, 2}, std::nullopt}));
    }

    // The pipeline callback's error passes on.
    EXPECT_THROW(drawFirstFrameWithSanaSprint(
                     "a fox", 64, 64, 1, nullptr, nullptr,
                     []() -> std::shared_ptr<SanaSprintPipeline> { throw std::runtime_error("no pack"); }),
                 std::runtime_error);
}

TEST(FirstVideoFrame, TheResizedFrameIsStretchedNotCropped) {
    // Two red columns, then two blue ones: stretched to 2 × 2 the left half stays red and the
    // right half blue; a crop to the square would mix them in the middle.
    std::vector<std::uint8_t> bytes;
    for (int x = 0; x < 4; ++x) {
        const bool red = x < 2;
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(red ? 255 : 0), 0, static_cast<std::uint8_t>(red ? 0 : 255)});
    }
    const RGB8Picture source(4, 1, bytes);
    // Going from 4 × 1 to 2 × 2 changes the shape. Each output column covers two source columns of
    // one colour, and the single source row fills both output rows.
    const auto resized = resizedFirstFrame(source, 2, 2);
    EXPECT_EQ(resized.bytes(), (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255}));

    const auto same = flatPicture(8, 6, 17);
    // At an unchanged size the picture must come back byte for byte.
    EXPECT_EQ(resizedFirstFrame(same, 8, 6), same);

    try {
        // A side of zero must end in a ToolFailure with a readable reason, not in an empty
        // picture.
        resizedFirstFrame(same, 0, 6);
        ADD_FAILURE() << "resized to nothing";
    } catch (const media::ToolFailure& failure) {
        EXPECT_EQ(failure.reason(), "The first frame could not be prepared.");
    }
}

// Records the request of each Bonsai pipeline it makes and answers with a flat picture.
struct RecordingBonsai {
    // Gets one entry for each pipeline made, while the list of requests gets one for each generate
    // call.
    std::vector<std::filesystem::path> roots;
    std::vector<BonsaiImagePipeline::Request> asked;

    media::BonsaiPipelineFactory factory() {
        // The factory gives the pipeline away as a unique_ptr, so the test keeps no hold on it.
        // Requests are therefore written to the recorder, which must outlive its pipelines.
        class Pipeline final : public BonsaiImagePipeline {
        public:
            explicit Pipeline(RecordingBonsai& owner) : owner_(owner) {}
            Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                            const media::EngineIsCancelled&) override {
                owner_.asked.push_back(request);
                stage({Stage::Kind::loadingTextEncoder});
                // The number of denoising reports follows the request, so a wrong step count would
                // show in the progress list as well as in the request. Four steps give six reports
                // with loading and decoding.
                for (int step = 1; step <= request.steps; ++step)
                    stage({Stage::Kind::denoising, step, request.steps});
                stage({Stage::Kind::decoding});
                Result result{flatPicture(request.width, request.height), request};
                result.peakMLXBytes = 1234;
                return result;
            }

        private:
            RecordingBonsai& owner_;
        };
        return [this](const std::filesystem::path& root) {
            roots.push_back(root);
            return std::make_unique<Pipeline>(*this);
        };
    }
};

TEST(VideoFrameWithBonsai, DrawsAndEditsInFourFloat16StepsWithTheBucketedPrompt) {
    RecordingBonsai bonsai;
    std::vector<std::optional<DrawingStep>> steps;
    const auto drawn = drawVideoFrameWithBonsai(
        "a fox", 384, 320, 5, [&](std::optional<DrawingStep> step) { steps.push_back(step); }, nullptr,
        "/packs/bonsai", bonsai.factory());
    EXPECT_EQ(drawn.peakBytes, 1234u);
    EXPECT_EQ(drawn.image.width(), 384);
    EXPECT_EQ(steps,
              (std::vector<std::optional<DrawingStep>>{std::nullopt, DrawingStep{1, 4}, DrawingStep{2, 4},
                                                       DrawingStep{3, 4}, DrawingStep{4, 4}, std::nullopt}));

    // A frame twice as wide as the target is filled in and centred: its middle half is kept.
    std::vector<std::uint8_t> pixels;
    // Columns 2 to 5 hold 200 and the two at each end hold 0, so any part of the dark ends that
    // reached the reference would lower the count checked below.
    for (int x = 0; x < 8; ++x) {
        const std::uint8_t value = x < 2 || x >= 6 ? 0 : 200;
        pixels.insert(pixels.end(), {value, value, value});
    }
    const platform::Picture frame{8, 1, false, pixels};
    const auto edited = editVideoFrameWithBonsai(frame, "Seat the fox.", 4, 4, 6, nullptr, nullptr,
                                                 "/packs/bonsai", bonsai.factory());
    EXPECT_EQ(edited.image.width(), 4);

    // Asserted rather than expected, because the checks below index both requests.
    ASSERT_EQ(bonsai.asked.size(), 2u);
    EXPECT_EQ(bonsai.roots, (std::vector<std::filesystem::path>{"/packs/bonsai", "/packs/bonsai"}))
        << "one pipeline for each call";
    // Drawing and editing must share these settings; the prompt, the seed and the reference are
    // what tell them apart.
    for (const auto& request : bonsai.asked) {
        EXPECT_EQ(request.steps, 4);
        EXPECT_TRUE(request.bucketedPrompt);
        EXPECT_EQ(request.precision, BonsaiImagePipeline::Precision::float16);
        EXPECT_FALSE(request.style.has_value());
    }
    EXPECT_EQ(bonsai.asked[0].prompt, "a fox");
    EXPECT_EQ(bonsai.asked[0].seed, 5u);
    EXPECT_FALSE(bonsai.asked[0].reference.has_value());
    EXPECT_EQ(bonsai.asked[1].prompt, "Seat the fox.");
    ASSERT_TRUE(bonsai.asked[1].reference.has_value());
    const auto& reference = *bonsai.asked[1].reference;
    EXPECT_EQ(std::tie(reference.width, reference.height), std::make_tuple(4, 4));
    EXPECT_FALSE(reference.restyle.has_value());
    ASSERT_EQ(reference.rgb.size(), 4u * 4 * 3);
    // All 48 bytes must be 200. Squeezing the whole width into 4 columns would bring the dark ends
    // in.
    EXPECT_EQ(std::count(reference.rgb.begin(), reference.rgb.end(), 200), 4 * 4 * 3);

    try {
        editVideoFrameWithBonsai(platform::Picture{}, "Seat the fox.", 4, 4, 6, nullptr, nullptr,
                                 "/packs/bonsai", bonsai.factory());
        ADD_FAILURE() << "edited a frame without pixels";
    } catch (const media::ToolFailure& failure) {
        EXPECT_EQ(failure.reason(), "The picture could not be read.");
    }
    // Still two: the picture without pixels was refused before any pipeline was asked to generate.
    EXPECT_EQ(bonsai.asked.size(), 2u);
}

TEST(DrawingProgress, SanaSprintStagesBecomeNotesAndFractions) {
    using Kind = SanaSprintPipeline::Stage::Kind;
    struct Case {
        SanaSprintPipeline::Stage stage;
        const char* note;
        double fraction;
    };
    // The denoising rows fit 0.14 + 0.22 × (step − 1) / steps, which counts the steps already
    // finished: 2 of 2 and 3 of 4 are both half way and give 0.25. A total of 0 must not lead to a
    // division by zero, so that row stays at 0.14.
    const Case cases[] = {
        {{Kind::encodingPrompt}, "Reading the description…", 0.0},
        {{Kind::loadingTransformer}, "Getting ready to draw…", 0.14},
        {{Kind::denoising, 1, 2}, "Drawing… step 1 of 2", 0.14},
        {{Kind::denoising, 2, 2}, "Drawing… step 2 of 2", 0.25},
        {{Kind::denoising, 3, 4}, "Drawing… step 3 of 4", 0.25},
        {{Kind::denoising, 1, 0}, "Drawing… step 1 of 0", 0.14},
        {{Kind::decoding}, "Finishing the picture…", 0.36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::vector<std::pair<std::string, double>> reports;
        media::reportDrawingProgress(c.stage, [&](std::string note, double fraction) {
            reports.emplace_back(std::move(note), fraction);
        });
        // Each stage must produce exactly one report; the assertion also guards the indexing that
        // follows.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, c.note);
        // The note is available on its own too, and both ways must give the same text.
        EXPECT_EQ(media::drawingProgressNote(c.stage), c.note);
        // The fraction is worked out in floating point, so it is compared with a tiny tolerance.
        EXPECT_NEAR(reports[0].second, c.fraction, 1e-12);
    }
}

}  // namespace
}  // namespace moravel::longvideo
