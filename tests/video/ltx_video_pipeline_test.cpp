/*
 * Checks segment-by-segment video generation, first the pure arithmetic of shapes, schedules,
 * seeds and noise, then whole runs on tiny models in a temporary folder. A segment goes from
 * prompt and conditioning (a picture for segment 0, the previous tail later) through the denoising
 * steps to decoded frames, and the reported stages show which of these really ran. The caller's
 * ResumeState carries prompt context, latents and sampling progress from call to call, so the
 * tests choose between reusing it and starting a new one. Resident separately keeps loaded models
 * alive between calls and between pipelines that share it.
 */
#include "video/ltx_video_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <limits>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_rife.h"
#include "fixtures/tiny_t5.h"
#include "ltx_test_support.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"
#include "support/temp_dir.h"
#include "video/ltx_prompt_encoder.h"
#include "video/rife_interpolator.h"

namespace moravel::video {
namespace {

using Pipeline = LTXVideoPipeline;
using Stage = Pipeline::Stage;
using platform::RGB8Picture;

// Copies the values out in row-major order as float32. MLX arrays are lazy and a slice may be a
// strided view, so the data pointer can be read straight through only after contiguous and eval.
std::vector<float> floats(const mx::array& a) {
    const mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return {f.data<float>(), f.data<float>() + f.size()};
}

// Does the same without a cast, so the array must already be uint8; with another type the bytes
// would be misread.
std::vector<std::uint8_t> bytesOf(const mx::array& a) {
    const mx::array c = mx::contiguous(a);
    mx::eval(c);
    return {c.data<std::uint8_t>(), c.data<std::uint8_t>() + c.size()};
}

// Packs the values as native float32 bytes, the form in which generateSegment and decodeNoise take
// carried noise. A tail of 1 × 2 × 128 values becomes 1,024 bytes.
std::string rawFloats(const mx::array& a) {
    const std::vector<float> values = floats(a);
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The error's text when `run` throws LTXVideoError, else a note of what happened.
template <typename F>
std::string invalidRequestText(F&& run) {
    // Each other outcome gets a text of its own, so a failed comparison shows whether nothing was
    // thrown, another case was thrown or another exception type.
    try {
        run();
    } catch (const LTXVideoError& e) {
        return e.kind() == LTXVideoError::Case::invalidRequest ? e.text() : "other case";
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// The 512 × 320 request of the Part's geometry examples.
Pipeline::Request wideRequest() {
    Pipeline::Request r;
    r.prompt = "a b c";
    r.width = 512;
    r.height = 320;
    // Three segments that each add 24 frames, with two latent frames of prefix from the second
    // segment on.
    r.plan = {3, 2, 0, 24};
    r.steps = 8;
    r.seed = 7;
    return r;
}

TEST(LTXVideoPipelineGeometry, SegmentShapes) {
    // The first latent frame stands for one frame and each further one for eight. Segment 0 has 1
    // + 24 = 25 frames in 1 + 24 / 8 = 4 latent frames, so 4 × 160 = 640 tokens, and its prefix is
    // the one latent frame of the picture. Later segments hold two prefix and three new latent
    // frames: 8 · 2 + 24 − 7 = 33 frames and 800 tokens.
    struct Case {
        std::int64_t segment, frames, latentFrames, tokens, prefix, tail;
    } cases[] = {
        {0, 25, 4, 640, 160, 320},
        {1, 33, 5, 800, 320, 320},
        {2, 33, 5, 800, 320, 320},
    };
    const Pipeline::Request r = wideRequest();
    EXPECT_EQ(r.tokensPerFrame(), 160);  // 10 rows × 16 columns
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(r.frames(c.segment), c.frames);
        EXPECT_EQ(r.latentFrames(c.segment), c.latentFrames);
        EXPECT_EQ(r.latentTokens(c.segment), c.tokens);
        EXPECT_EQ(r.prefixTokens(c.segment), c.prefix);
        EXPECT_EQ(r.tailTokens(), c.tail);
    }
}

TEST(LTXVideoPipelineGeometry, SigmaSchedules) {
    // A schedule has one value more than it has steps, because a step moves from one sigma to the
    // next, and it ends at 0. Step counts without a schedule, such as 6, are refused.
    EXPECT_EQ(Pipeline::sigmaSchedule(4), (std::vector<float>{1.0f, 0.909f, 0.725f, 0.421f, 0.0f}));
    EXPECT_EQ(Pipeline::sigmaSchedule(8),
              (std::vector<float>{1.0f, 0.993f, 0.987f, 0.981f, 0.975f, 0.909f, 0.725f, 0.00003f, 0.0f}));
    EXPECT_EQ(invalidRequestText([] { Pipeline::sigmaSchedule(6); }), "steps 6");
}

TEST(LTXVideoPipelineGeometry, Seeds) {
    Pipeline::Request r = wideRequest();
    r.seed = 1000;
    EXPECT_EQ(r.samplingSeed(0), 1000u);
    // Segments are two seeds apart, 1000 + 2 · 3 = 1006, which leaves the odd offset 1007 free for
    // the decode noise of the same segment.
    EXPECT_EQ(r.samplingSeed(3), 1006u);
    EXPECT_EQ(r.targetNoiseSeed(3), 1006u ^ 0x4b45594652414d45ULL);
    EXPECT_EQ(r.decodeNoiseSeed(3), 1007u);
    r.correctionAttempt = 1;
    // The correction constant goes into the sampling seed first and the other two seeds are
    // derived from the result, so a corrected attempt changes all three draws. The decode seed
    // adds one after the XOR; the other order could give another number.
    EXPECT_EQ(r.samplingSeed(3), 1006u ^ 0x9e3779b97f4a7c16ULL);
    EXPECT_EQ(r.targetNoiseSeed(3), 1006u ^ 0x9e3779b97f4a7c16ULL ^ 0x4b45594652414d45ULL);
    EXPECT_EQ(r.decodeNoiseSeed(3), (1006u ^ 0x9e3779b97f4a7c16ULL) + 1);
    // Wrapping arithmetic.
    r.correctionAttempt = 0;
    // Unsigned overflow is well defined in C++: the largest value plus 2 wraps to 1, and plus 1 to
    // 0.
    r.seed = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(r.samplingSeed(1), 1u);
    EXPECT_EQ(r.decodeNoiseSeed(0), 0u);
}

TEST(LTXVideoPipelineGeometry, TargetTimestepsAndSteps) {
    const std::vector<float> sigmas = Pipeline::sigmaSchedule(8);
    // Strength 0.25: timestep 750 and no movement while σ ≥ 0.75; from σ = 0.725 on like the
    // generated tokens.
    const float timesteps[] = {750, 750, 750, 750, 750, 750, 725, 0.03f};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The expected timestep is 1000 times the smaller of sigma and 1 − strength. At strength
        // 0.25 a sigma of 0.909 is held at 750, while 0.725 gives 725.
        EXPECT_FLOAT_EQ(Pipeline::targetTimestep(sigmas[i], 0.25f), timesteps[i]);
        // Step 5 runs from 0.909 to 0.725 and so passes 0.75, yet the target stays still, because
        // the sigma at the start of the step decides. Step 6 is the first to move it, by 0.00003 −
        // 0.725.
        EXPECT_FLOAT_EQ(Pipeline::targetStep(sigmas, i, 0.25f), i < 6 ? 0.0f : sigmas[i + 1] - sigmas[i]);
        // Strength 1: a clean picture at timestep 0 that never moves.
        EXPECT_EQ(Pipeline::targetTimestep(sigmas[i], 1.0f), 0.0f);
        EXPECT_EQ(Pipeline::targetStep(sigmas, i, 1.0f), 0.0f);
    }
    // Strength 0.2 on 4 steps: τ = 0.8 at σ = 0.909 is not below 0.8; at 0.725 it moves to 0.421.
    const std::vector<float> four = Pipeline::sigmaSchedule(4);
    EXPECT_EQ(Pipeline::targetStep(four, 1, 0.2f), 0.0f);
    EXPECT_FLOAT_EQ(Pipeline::targetStep(four, 2, 0.2f), 0.421f - 0.725f);
    // Strength 0: full noise, moves from the first step, from τ = 1 to the next value below it.
    EXPECT_FLOAT_EQ(Pipeline::targetStep(sigmas, 0, 0.0f), 0.993f - 1.0f);
}

TEST(LTXVideoPipelineDecodeNoise, CarriedNoiseAndItsShape) {
    Pipeline::Request r = wideRequest();
    // 320 carried tokens are 163,840 bytes and come first, unchanged.
    std::vector<float> carried(320 * 128);
    // Whole numbers from −40 to 56 are exact in float32, so they can be compared without
    // tolerance. The period of 97 does not divide the 128 values of a token, so shifted or swapped
    // tokens would show.
    for (std::size_t i = 0; i < carried.size(); ++i) carried[i] = static_cast<float>(i % 97) - 40.0f;
    std::string bytes(carried.size() * 4, '\0');
    std::memcpy(bytes.data(), carried.data(), bytes.size());
    ASSERT_EQ(bytes.size(), 163840u);
    // Segment 1 needs 800 tokens of noise: 320 for its two prefix latent frames, taken from the
    // carried bytes, and 480 drawn with its own decode seed.
    const mx::array noise = Pipeline::decodeNoise(r, 1, bytes);
    ASSERT_EQ(noise.shape(), (mx::Shape{1, 800, 128}));
    const std::vector<float> values = floats(noise);
    EXPECT_TRUE(std::equal(carried.begin(), carried.end(), values.begin()));
    // The fresh part is this segment's own draw.
    const std::vector<float> fresh = floats(mx::random::normal({1, 480, 128}, mx::float32, 0.0f, 1.0f,
                                                                mx::random::key(r.decodeNoiseSeed(1))));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), values.begin() + carried.size()));

    // Dropping one float leaves 163,836 bytes, which no longer fit the 320 prefix tokens. Segment
    // 0 in turn has no predecessor, so carried noise is refused there even at the right size.
    EXPECT_EQ(invalidRequestText([&] { Pipeline::decodeNoise(r, 1, bytes.substr(4)); }),
              "carried decode noise shape");
    EXPECT_EQ(invalidRequestText([&] { Pipeline::decodeNoise(r, 0, bytes); }), "decode noise before first segment");
}

TEST(LTXVideoPipelineDecodeNoise, WithoutCarriedNoiseTheHeadIsThePreviousSegmentsTail) {
    Pipeline::Request r = wideRequest();
    const mx::array first = Pipeline::decodeNoise(r, 0, std::nullopt);
    ASSERT_EQ(first.shape(), (mx::Shape{1, 640, 128}));
    const mx::array second = Pipeline::decodeNoise(r, 1, std::nullopt);
    ASSERT_EQ(second.shape(), (mx::Shape{1, 800, 128}));
    // Tokens 320 to 639 of segment 0 must come back as tokens 0 to 319 of segment 1. The latent
    // frames shared by both segments are then decoded with the same noise, although nothing was
    // handed over.
    const std::vector<float> a = floats(mx::slice(first, {0, 320, 0}, {1, 640, 128}));
    const std::vector<float> b = floats(mx::slice(second, {0, 0, 0}, {1, 320, 128}));
    EXPECT_EQ(a, b);
    // A previous segment shorter than the prefix.
    r.plan.prefixLatentFrames = 3;
    r.plan.framesPerSegment = 8;  // segment 0 has 2 latent frames, the prefix 3
    // In tokens, the prefix asks for 3 × 160 = 480 while segment 0 has just 2 × 160 = 320 to give.
    EXPECT_EQ(invalidRequestText([&] { Pipeline::decodeNoise(r, 1, std::nullopt); }), "legacy decode noise shape");
}

TEST(LTXVideoPipelinePicture, FillsAndCropsCentred) {
    // A 4 × 1 picture dark at both ends fills 32 × 32 at scale 32: only its middle shows.
    const RGB8Picture bar(4, 1, {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0});
    // The larger of 32 / 4 and 32 / 1 is the scale, which makes the picture 128 × 32. The centred
    // crop keeps columns 48 to 79, and the two white pixels cover 32 to 95, so no black is blended
    // in.
    const std::vector<float> middle = floats(Pipeline::pictureArray(bar, 32, 32));
    ASSERT_EQ(middle.size(), 32u * 32 * 3);
    for (float v : middle) ASSERT_FLOAT_EQ(v, 1.0f);
    // One colour stays that colour at any scale, in −1 … 1.
    const RGB8Picture flat(5, 3, std::vector<std::uint8_t>(45, 51));
    const mx::array scaled = Pipeline::pictureArray(flat, 64, 32);
    // pictureArray takes the width before the height, while the array has rows first.
    ASSERT_EQ(scaled.shape(), (mx::Shape{32, 64, 3}));
    // A byte of 51 becomes 51 / 127.5 − 1 = −0.6; bytes 0 and 255 map to −1 and 1.
    for (float v : floats(scaled)) ASSERT_FLOAT_EQ(v, 51 / 127.5f - 1);
    EXPECT_EQ(invalidRequestText([&] { Pipeline::pictureArray(flat, 0, 32); }), "picture");
}

// --- The whole pipeline on tiny models ---

// A checkpoint of the tiny transformer (its caption projection widened to the T5's 4096) and
// the tiny autoencoder, and a tiny T5 encoder.
class LTXVideoPipelineRun : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, not once per test, so the model files are written once
    // and the tests must leave them as they are. The derived preparation suite inherits it and
    // sets folder_ to a folder of its own.
    static void SetUpTestSuite() {
        fixtures::quietLlamaLog();
        folder_ = new moravel::testing::TempDir("ltx");
        fixtures::writeTinyT5Encoder(*folder_ / "t5.gguf");
        video::testing::writeTinyVideoCheckpoint(*folder_ / "ltx.safetensors");
        fixtures::writeTinyRIFE(*folder_ / "rife");
    }
    static void TearDownTestSuite() { delete folder_; }

    // The order is checkpoint, text encoder, interpolator folder. Tests that need an unreadable
    // model change one path in a copy.
    static Pipeline::Files files() {
        return {*folder_ / "ltx.safetensors", *folder_ / "t5.gguf", *folder_ / "rife"};
    }

    // 64 × 32 (1 × 2 tokens a frame), 8 frames a segment, a prefix of one latent frame.
    static Pipeline::Request request() {
        Pipeline::Request r;
        r.prompt = "a b c";
        r.width = 64;
        r.height = 32;
        // Segment 0 therefore has 1 + 8 = 9 frames in two latent frames, or four tokens: two of
        // prefix and two of tail. Later segments also have four, one latent frame carried over and
        // one new.
        r.plan = {3, 1, 0, 8};
        r.frameRate = 24;
        r.steps = 8;
        r.seed = 11;
        // Bits and dtype are both part of the key under which a resident transformer is kept.
        r.bits = 8;
        r.dtype = mx::float32;
        return r;
    }

    // Gives the same bytes at each call, so results can be compared across runs. At 96 × 48 it has
    // the 2:1 shape of the request and is scaled without losing an edge.
    static RGB8Picture opening() {
        std::vector<std::uint8_t> bytes(96 * 48 * 3);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37) % 251);
        return RGB8Picture(96, 48, std::move(bytes));
    }

    struct Run {
        Pipeline::Result result;
        std::vector<Stage> stages;
    };

    // Runs one segment and collects the reported stages. When the call throws, the stages are
    // lost, but resume is passed by reference and keeps what was reached, which the cancellation
    // test relies on.
    static Run run(Pipeline& pipeline, const Pipeline::Request& r, std::int64_t segment,
                   const Pipeline::Conditioning& conditioning, Pipeline::ResumeState& resume,
                   const std::optional<std::string>& carried = std::nullopt,
                   const std::optional<RGB8Picture>& target = std::nullopt, std::int64_t targetFrame = 0,
                   float targetStrength = 1.0f, std::optional<Stage> cancelAt = std::nullopt) {
        std::vector<Stage> stages;
        bool cancelled = false;
        auto progress = [&](const Stage& s) {
            stages.push_back(s);
            // Cancelling takes two callbacks: the progress callback sets the flag once the wanted
            // stage is reported, and the pipeline sees it when it next asks the other one.
            if (cancelAt && s == *cancelAt) cancelled = true;
        };
        Pipeline::Result result = pipeline.generateSegment(r, segment, conditioning, target, targetFrame,
                                                           targetStrength, resume, carried, progress,
                                                           [&] { return cancelled; });
        return {std::move(result), std::move(stages)};
    }

    // Both ends are included and steps count from 1, so denoising(6, 8, 8) stands for steps 6, 7
    // and 8 of 8.
    static std::vector<Stage> denoising(std::int64_t from, std::int64_t to, std::int64_t of) {
        std::vector<Stage> s;
        for (std::int64_t i = from; i <= to; ++i) s.push_back(Stage::denoising(i, of));
        return s;
    }

    static moravel::testing::TempDir* folder_;
};

moravel::testing::TempDir* LTXVideoPipelineRun::folder_ = nullptr;

std::vector<Stage> concat(std::vector<Stage> a, const std::vector<Stage>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(LTXVideoPipelineRun, FirstSegmentFromAPicture) {
    Pipeline pipeline(files());
    auto resume = Pipeline::ResumeState::init();
    const Run a = run(pipeline, request(), 0, opening(), resume);
    const Pipeline::Result& r = a.result;
    // The axes are frames, rows, columns and colour channels; nine is the one frame of the first
    // latent frame plus the eight new ones.
    EXPECT_EQ(r.frames.shape(), (mx::Shape{9, 32, 64, 3}));
    EXPECT_EQ(r.frames.dtype(), mx::uint8);
    EXPECT_EQ(r.tail.shape(), (mx::Shape{1, 2, 128}));
    EXPECT_EQ(r.decodeNoiseTail.shape(), (mx::Shape{1, 2, 128}));
    EXPECT_EQ(r.stepSeconds.size(), 8u);
    EXPECT_EQ(r.resumedAtStep, 0);
    EXPECT_EQ(r.promptTokens, 4);  // three letters and the end token
    EXPECT_GT(r.textEncoderSeconds, 0);
    EXPECT_GT(r.pictureEncoderSeconds, 0);
    EXPECT_GT(r.transformerLoadSeconds, 0);
    EXPECT_GT(r.decodeSeconds, 0);
    // The encoders come before the transformer is loaded, and decoding comes last. A changed order
    // fails here even if the frames stay the same.
    EXPECT_EQ(a.stages, concat({Stage::readingPrompt(), Stage::readingPicture(), Stage::loadingTransformer()},
                               concat(denoising(1, 8, 8), {Stage::decoding()})));
    // The prefix token is the encoded picture, kept through every step; the tail is the last
    // latent frame and its decode noise is this segment's.
    ASSERT_TRUE(resume.sampled && resume.prefix);
    // Tokens 0 and 1 are the picture's latent frame, 2 and 3 the generated one. The comparison is
    // exact, so even a tiny change to the prefix during denoising would fail.
    EXPECT_EQ(floats(mx::slice(*resume.sampled, {0, 0, 0}, {1, 2, 128})), floats(*resume.prefix));
    EXPECT_EQ(floats(r.tail), floats(mx::slice(*resume.sampled, {0, 2, 0}, {1, 4, 128})));
    EXPECT_EQ(floats(r.decodeNoiseTail),
              floats(mx::slice(Pipeline::decodeNoise(request(), 0, std::nullopt), {0, 2, 0}, {1, 4, 128})));

    // The same seed in a new state gives the same frames; another seed other frames.
    auto again = Pipeline::ResumeState::init();
    // The state has to be new: the old one has finished sampling, so a repeat with it would merely
    // decode the stored latents and say nothing about the seed.
    EXPECT_EQ(bytesOf(run(pipeline, request(), 0, opening(), again).result.frames), bytesOf(r.frames));
    Pipeline::Request other = request();
    other.seed = 12;
    auto third = Pipeline::ResumeState::init();
    EXPECT_NE(bytesOf(run(pipeline, other, 0, opening(), third).result.frames), bytesOf(r.frames));
}

TEST_F(LTXVideoPipelineRun, LaterSegmentKeepsThePrefixAndCarriesNoise) {
    Pipeline pipeline(files());
    auto resume = Pipeline::ResumeState::init();
    const Pipeline::Result first = run(pipeline, request(), 0, opening(), resume).result;
    // The conditioning is now an array of latents instead of a picture. The noise tail goes along
    // as 2 × 128 × 4 = 1,024 bytes, just enough for the prefix of one latent frame.
    const Run second = run(pipeline, request(), 1, first.tail, resume, rawFloats(first.decodeNoiseTail));
    EXPECT_EQ(second.result.frames.shape(), (mx::Shape{9, 32, 64, 3}));  // 8·1 + 8 − 7
    // No encoder stage appears, because the prompt context is still in resume from segment 0 and a
    // tail is already in latent form. The transformer is loaded again, since this pipeline has no
    // Resident.
    EXPECT_EQ(second.stages, concat({Stage::loadingTransformer()}, concat(denoising(1, 8, 8), {Stage::decoding()})));
    ASSERT_TRUE(resume.sampled);
    EXPECT_EQ(resume.segment, 1);
    EXPECT_EQ(floats(mx::slice(*resume.sampled, {0, 0, 0}, {1, 2, 128})), floats(first.tail));
    EXPECT_EQ(second.result.resumedAtStep, 0);
}

TEST_F(LTXVideoPipelineRun, CancelledSegmentResumesAtTheStepItStopped) {
    Pipeline pipeline(files());
    const std::size_t limit = 5 << 20;
    // set_cache_limit returns the previous limit, so setting the same value again serves below as
    // a way to read it. The unusual limit makes a run that leaves its own value behind visible.
    const std::size_t before = mx::set_cache_limit(limit);

    auto uninterrupted = Pipeline::ResumeState::init();
    const Pipeline::Result whole = run(pipeline, request(), 0, opening(), uninterrupted).result;

    auto resume = Pipeline::ResumeState::init();
    EXPECT_THROW(run(pipeline, request(), 0, opening(), resume, std::nullopt, std::nullopt, 0, 1.0f,
                     Stage::denoising(6, 8)),
                 runtime::CancellationError);
    // A step is reported before it is computed. Cancelling at the report of step 6 thus leaves
    // five finished steps, with their latents and timings, in the state.
    EXPECT_EQ(resume.completedSteps, 5);
    EXPECT_EQ(resume.stepSeconds.size(), 5u);
    EXPECT_TRUE(resume.latents.has_value());
    EXPECT_EQ(mx::set_cache_limit(limit), limit);  // restored on the way out

    const Run resumed = run(pipeline, request(), 0, opening(), resume);
    EXPECT_EQ(resumed.result.resumedAtStep, 5);
    // Five timings come from the cancelled call and three from this one. The encoders report zero
    // because their results were kept in the state.
    EXPECT_EQ(resumed.result.stepSeconds.size(), 8u);
    EXPECT_EQ(resumed.result.textEncoderSeconds, 0);
    EXPECT_EQ(resumed.result.pictureEncoderSeconds, 0);
    EXPECT_EQ(resumed.stages, concat({Stage::loadingTransformer()}, concat(denoising(6, 8, 8), {Stage::decoding()})));
    // The bytes must match the uninterrupted run, so resuming may not draw new noise or repeat a
    // step.
    EXPECT_EQ(bytesOf(resumed.result.frames), bytesOf(whole.frames));

    // Sampling finished: a further call only decodes.
    const Run decodeOnly = run(pipeline, request(), 0, opening(), resume);
    EXPECT_EQ(decodeOnly.stages, std::vector<Stage>{Stage::decoding()});
    // All eight steps count as resumed, and the transformer is not even loaded.
    EXPECT_EQ(decodeOnly.result.resumedAtStep, 8);
    EXPECT_EQ(decodeOnly.result.transformerLoadSeconds, 0);
    EXPECT_EQ(bytesOf(decodeOnly.result.frames), bytesOf(whole.frames));
    // Checks the limit one last time and puts back the one found at the start, because it is
    // global to the process and other tests share it.
    EXPECT_EQ(mx::set_cache_limit(before), limit);
}

TEST_F(LTXVideoPipelineRun, ACorrectionEncodesAgainAndStartsOver) {
    Pipeline pipeline(files());
    auto resume = Pipeline::ResumeState::init();
    const Pipeline::Result plain = run(pipeline, request(), 0, opening(), resume).result;

    Pipeline::Request corrected = request();
    corrected.correction = "b";
    // The state still holds finished latents for segment 0. The changed prompt must make them
    // unusable, or this call would just decode the old result.
    const Run again = run(pipeline, corrected, 0, opening(), resume);
    EXPECT_EQ(again.result.resumedAtStep, 0);
    EXPECT_EQ(again.stages.front(), Stage::readingPrompt());
    EXPECT_EQ(again.result.promptTokens, 6);  // "b. a b c" + end
    EXPECT_EQ(again.result.stepSeconds.size(), 8u);
    EXPECT_NE(bytesOf(again.result.frames), bytesOf(plain.frames));

    // The corrected retry draws other noise: same prompt, other frames.
    corrected.correctionAttempt = 1;
    const Run retry = run(pipeline, corrected, 0, opening(), resume);
    EXPECT_EQ(retry.result.textEncoderSeconds, 0);  // the prompt key did not change
    EXPECT_EQ(retry.result.resumedAtStep, 0);
    EXPECT_NE(bytesOf(retry.result.frames), bytesOf(again.result.frames));
}

TEST_F(LTXVideoPipelineRun, TargetTokensMoveOnlyBelowTheirStrength) {
    Pipeline pipeline(files());
    const RGB8Picture guide(64, 32, std::vector<std::uint8_t>(64 * 32 * 3, 200));
    const Pipeline::Request r = request();
    struct Case {
        float strength;
        Stage stopAt;       // cancelled when this stage is reported
        bool stillAtStart;  // target tokens as they began
    } cases[] = {
        {1.0f, Stage::denoising(8, 8), true},
        {0.25f, Stage::denoising(7, 8), true},   // six steps at σ ≥ 0.909
        {0.25f, Stage::denoising(8, 8), false},  // the step at σ = 0.725 moved them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.strength << " " << c.stopAt.step);
        auto resume = Pipeline::ResumeState::init();
        bool cancelled = false;
        auto progress = [&](const Stage& s) {
            // Stopping at the report of step 7 leaves six steps done and at step 8 seven, so the
            // two cases at 0.25 lie on either side of the step that starts at σ = 0.725.
            if (s == c.stopAt) cancelled = true;
        };
        EXPECT_THROW(pipeline.generateSegment(r, 0, opening(), guide, 4, c.strength, resume, std::nullopt, progress,
                                              [&] { return cancelled; }),
                     runtime::CancellationError);
        ASSERT_TRUE(resume.latents && resume.target);
        ASSERT_EQ(resume.latents->shape(), (mx::Shape{1, 6, 128}));  // 2 target + 4 tokens
        // Target tokens sit in front of the segment's own tokens while sampling, so the first two
        // are the guide picture.
        const std::vector<float> targetNow = floats(mx::slice(*resume.latents, {0, 0, 0}, {1, 2, 128}));
        mx::array start = *resume.target;
        // At strength 1 the target starts as the encoded picture itself. Below that it starts as a
        // blend, at 0.25 as 0.75 · noise + 0.25 · picture, which fits the timestep of 750. The
        // vectors are compared exactly, so the blend here must give the very values the pipeline
        // computed.
        if (c.strength != 1.0f) {
            const mx::array noise = mx::random::normal({1, 2, 128}, mx::float32, 0.0f, 1.0f,
                                                       mx::random::key(r.targetNoiseSeed(0)));
            start = mx::add(mx::multiply(noise, mx::array(1.0f - c.strength)),
                            mx::multiply(*resume.target, mx::array(c.strength)));
        }
        if (c.stillAtStart)
            EXPECT_EQ(targetNow, floats(start));
        else
            EXPECT_NE(targetNow, floats(start));
    }
}

TEST_F(LTXVideoPipelineRun, ATargetRunsToFramesWithoutItsTokens) {
    Pipeline pipeline(files());
    const RGB8Picture guide(64, 32, std::vector<std::uint8_t>(64 * 32 * 3, 90));
    auto resume = Pipeline::ResumeState::init();
    // Frame 8 is the last of the nine frames, numbered from 0. Empty progress and cancel callbacks
    // are allowed.
    const Pipeline::Result r = pipeline.generateSegment(request(), 0, opening(), guide, 8, 0.5f, resume,
                                                        std::nullopt, nullptr, nullptr);
    EXPECT_EQ(r.frames.shape(), (mx::Shape{9, 32, 64, 3}));
    ASSERT_TRUE(resume.sampled);
    // Sampling worked on six tokens. The two target tokens must be gone before the latents are
    // stored, or the decoder and the tail would take them for a latent frame of the video.
    EXPECT_EQ(resume.sampled->shape(), (mx::Shape{1, 4, 128}));
    ASSERT_TRUE(resume.samplingKey);
    EXPECT_EQ(resume.samplingKey->targetFrame, 8);
    EXPECT_EQ(resume.samplingKey->targetStrength, 0.5f);
}

TEST_F(LTXVideoPipelineRun, ResidentModelsGiveTheSameFramesAndStayLoaded) {
    auto resident = std::make_shared<Pipeline::Resident>();
    Pipeline kept(files(), resident);
    Pipeline plain(files());
    auto a = Pipeline::ResumeState::init();
    auto b = Pipeline::ResumeState::init();
    const Pipeline::Result withResident = run(kept, request(), 0, opening(), a).result;
    ASSERT_TRUE(resident->transformer && resident->decoder);
    // These two are remembered to tell later whether a slot still holds the same object or was
    // loaded anew.
    const auto model = resident->transformer->model;
    const auto decoder = resident->decoder->checkpoint;
    // The transformer's key includes the bits and the decoder's does not, so a request with other
    // bits asks for another transformer but can keep the decoder.
    EXPECT_EQ(resident->transformer->key, files().checkpoint.string() + " float32 8");
    EXPECT_EQ(resident->decoder->key, files().checkpoint.string() + " float32");
    EXPECT_EQ(bytesOf(run(plain, request(), 0, opening(), b).result.frames), bytesOf(withResident.frames));

    run(kept, request(), 1, withResident.tail, a, rawFloats(withResident.decodeNoiseTail));
    EXPECT_EQ(resident->transformer->model, model);
    EXPECT_EQ(resident->decoder->checkpoint, decoder);

    // Other bits: the transformer slot is replaced.
    Pipeline::Request other = request();
    other.bits = 4;
    auto c = Pipeline::ResumeState::init();
    run(kept, other, 0, opening(), c);
    EXPECT_NE(resident->transformer->model, model);
    EXPECT_EQ(resident->transformer->key, files().checkpoint.string() + " float32 4");

    // A target still to encode drops the resident decoder first (it is loaded again to decode).
    const RGB8Picture guide(64, 32, std::vector<std::uint8_t>(64 * 32 * 3, 90));
    auto d = Pipeline::ResumeState::init();
    bool sawEmptyDecoder = false;
    kept.generateSegment(request(), 0, opening(), guide, 4, 1.0f, d, std::nullopt,
                         [&](const Stage& s) {
                             // The empty slot can be seen only from inside the call, because the
                             // decoder is back by the time the call returns.
                             if (s == Stage::readingPicture() && !resident->decoder) sawEmptyDecoder = true;
                         },
                         nullptr);
    EXPECT_TRUE(sawEmptyDecoder);
    EXPECT_TRUE(resident->decoder.has_value());

    kept.releaseResident();
    EXPECT_FALSE(resident->transformer || resident->decoder || resident->interpolator);
}

TEST_F(LTXVideoPipelineRun, RefusedRequests) {
    Pipeline pipeline(files());
    const std::size_t limit = 3 << 20;
    const std::size_t before = mx::set_cache_limit(limit);
    Pipeline::Request wide = wideRequest();
    auto call = [&](const Pipeline::Request& r, std::int64_t segment, const Pipeline::Conditioning& conditioning,
                    std::optional<RGB8Picture> target = std::nullopt, std::int64_t frame = 0, float strength = 1) {
        // A new state for each call keeps a refused request from leaving anything behind for the
        // next one.
        return invalidRequestText([&] {
            auto resume = Pipeline::ResumeState::init();
            pipeline.generateSegment(r, segment, conditioning, target, frame, strength, resume, std::nullopt,
                                     nullptr, nullptr);
        });
    };
    // Two latent frames of 160 tokens, the size a later segment of the wide request accepts.
    const mx::array tail320 = mx::zeros({1, 320, 128});
    Pipeline::Request narrow = wide;
    narrow.width = 500;
    Pipeline::Request attempt = wide;
    // Attempts 0 and 1 are used by other tests; 2 is the first number beyond them.
    attempt.correctionAttempt = 2;
    Pipeline::Request steps = wide;
    steps.steps = 5;
    Pipeline::Request odd = wide;
    // 20 frames are not a whole number of latent frames of eight, just as a width of 500 above is
    // not a whole number of 32-pixel tokens.
    odd.plan.framesPerSegment = 20;
    const RGB8Picture guide(4, 4, std::vector<std::uint8_t>(48, 0));

    // Wrong size, segment number, correction attempt and plan share one text, so the message names
    // the request but not which of these was at fault.
    EXPECT_EQ(call(narrow, 0, opening()), "500x320 segment 0 of 3");
    EXPECT_EQ(call(wide, 3, tail320), "512x320 segment 3 of 3");
    EXPECT_EQ(call(wide, -1, tail320), "512x320 segment -1 of 3");
    EXPECT_EQ(call(attempt, 0, opening()), "512x320 segment 0 of 3");
    EXPECT_EQ(call(odd, 0, opening()), "512x320 segment 0 of 3");
    EXPECT_EQ(call(steps, 0, opening()), "steps 5");
    // Segment 0 has frames 0 to 24, so 25 is one too far. Frame 0 is refused although a strength
    // of 0.5 is fine elsewhere, and a strength above 1 is refused at any valid frame.
    EXPECT_EQ(call(wide, 0, opening(), guide, 25, 1.0f), "target frame 25, strength 1.0");
    EXPECT_EQ(call(wide, 0, opening(), guide, 0, 0.5f), "target frame 0, strength 0.5");
    EXPECT_EQ(call(wide, 0, opening(), guide, 3, 1.5f), "target frame 3, strength 1.5");
    // These come after the prompt is read.
    EXPECT_EQ(call(wide, 0, tail320), "tail [1, 320, 128] for segment 0");
    EXPECT_EQ(call(wide, 1, mx::zeros({1, 160, 128})), "tail [1, 160, 128] for segment 1");
    EXPECT_EQ(call(wide, 2, opening()), "picture for segment 2");
    // Refused calls must restore the cache limit as well, whether they stop before or after the
    // prompt is read.
    EXPECT_EQ(mx::set_cache_limit(before), limit);
}

// --- Prompt preparation ---

class LTXVideoPipelinePreparation : public LTXVideoPipelineRun {
protected:
    // Runs prepareFirstSegment to its end on a private I/O context and compute pool.
    static Pipeline::PreparedPicture prepare(Pipeline& pipeline, const Pipeline::Request& r,
                                             Pipeline::ResumeState& resume, bool produceFails = false,
                                             int* produced = nullptr) {
        boost::asio::io_context io;
        runtime::ComputePool pool(2);
        // The captures of a coroutine lambda live in the lambda object, not in the coroutine's
        // frame. produce and whole are locals that last until io.run() has returned, so the
        // references stay valid.
        auto produce = [produceFails, produced]() -> boost::asio::awaitable<RGB8Picture> {
            if (produced) ++*produced;
            // The body contains co_return and is a coroutine, so this error surfaces when the
            // picture is awaited, not when produce is called.
            if (produceFails) throw std::runtime_error("no opening");
            co_return opening();
        };
        auto whole = [&]() -> boost::asio::awaitable<std::optional<Pipeline::PreparedPicture>> {
            co_return co_await pipeline.prepareFirstSegment(r, resume, produce, pool);
        };
        auto future = boost::asio::co_spawn(io, whole(), boost::asio::use_future);
        // co_spawn merely queues the work. run() carries it out on this thread and returns when
        // nothing is left, so the future is ready afterwards, and get() rethrows an error from the
        // coroutine into the test.
        io.run();
        return *future.get();
    }
};

TEST_F(LTXVideoPipelinePreparation, EncodesBesideThePictureWithResidentModels) {
    Pipeline pipeline(files(), std::make_shared<Pipeline::Resident>());
    auto resume = Pipeline::ResumeState::init();
    int produced = 0;
    const Pipeline::PreparedPicture prepared = prepare(pipeline, request(), resume, false, &produced);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(prepared.picture, opening());
    EXPECT_GT(prepared.textEncoderSeconds, 0);
    ASSERT_TRUE(resume.context && resume.contextKey);
    EXPECT_EQ(resume.contextTokens, 4);
    // Four tokens with 4096 values each.
    EXPECT_EQ(resume.context->size(), 4u * 4096);
    // Preparing touches the prompt part of the state alone, so sampling still starts from the
    // beginning.
    EXPECT_FALSE(resume.samplingKey.has_value());

    // The segment finds its prompt ready.
    std::vector<Stage> stages;
    pipeline.generateSegment(request(), 0, prepared.picture, std::nullopt, 0, 1, resume, std::nullopt,
                             [&](const Stage& s) { stages.push_back(s); }, nullptr);
    // With the context in place, the segment skips readingPrompt and begins with the picture.
    EXPECT_EQ(stages.front(), Stage::readingPicture());

    // Prepared already: nothing is encoded, even with an unreadable encoder.
    Pipeline::Files broken = files();
    // Opening this path throws PromptEncoderError, as the failure test below shows. A result of
    // zero seconds without an error therefore proves that the encoder was not touched.
    broken.textEncoder = *folder_ / "missing.gguf";
    Pipeline again(broken, std::make_shared<Pipeline::Resident>());
    EXPECT_EQ(prepare(again, request(), resume).textEncoderSeconds, 0);
}

TEST_F(LTXVideoPipelinePreparation, WithoutResidentModelsNothingIsEncoded) {
    Pipeline pipeline(files());
    auto resume = Pipeline::ResumeState::init();
    const Pipeline::PreparedPicture prepared = prepare(pipeline, request(), resume);
    // The picture still comes back. Encoding is left to generateSegment, which reads the prompt
    // itself when the state has no context.
    EXPECT_EQ(prepared.textEncoderSeconds, 0);
    EXPECT_FALSE(resume.context.has_value());
}

TEST_F(LTXVideoPipelinePreparation, FailuresLeaveTheResumeStateAlone) {
    // produce throws: its error, after the encoder has finished.
    Pipeline pipeline(files(), std::make_shared<Pipeline::Resident>());
    auto resume = Pipeline::ResumeState::init();
    EXPECT_THROW(prepare(pipeline, request(), resume, true), std::runtime_error);
    // A finished encoding is dropped when the picture fails, so the state gets a context only if
    // both succeed.
    EXPECT_FALSE(resume.context.has_value());

    // The encoder throws: its error, the picture dropped.
    Pipeline::Files broken = files();
    broken.textEncoder = *folder_ / "missing.gguf";
    Pipeline unreadable(broken, std::make_shared<Pipeline::Resident>());
    int produced = 0;
    EXPECT_THROW(prepare(unreadable, request(), resume, false, &produced), PromptEncoderError);
    // The picture was produced once even though the encoder failed, because the two run side by
    // side and neither waits for the other's success.
    EXPECT_EQ(produced, 1);
    EXPECT_FALSE(resume.context.has_value());
}

// --- Interpolation ---

mx::array clip(int frames) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * 32 * 32 * 3);
    // A frame is 32 · 32 · 3 = 3,072 bytes, and 3,072 · 13 is a multiple of 256, so the first term
    // repeats exactly in each frame. The second adds 40 per frame and is what makes neighbouring
    // frames differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + i / 3072 * 40) % 256);
    return mx::array(bytes.data(), {frames, 32, 32, 3}, mx::uint8);
}

TEST_F(LTXVideoPipelineRun, InterpolationDoublesTheFrameRate) {
    auto resident = std::make_shared<Pipeline::Resident>();
    Pipeline pipeline(files(), resident);
    const std::size_t limit = 7 << 20;
    const std::size_t before = mx::set_cache_limit(limit);
    // One frame is inserted between each pair of neighbours, so n frames become 2n − 1: 25 give 49
    // and 2 give 3. A single frame has no neighbour and comes back alone.
    for (const auto& [in, out] : {std::pair{25, 49}, std::pair{1, 1}, std::pair{2, 3}}) {
        SCOPED_TRACE(in);
        const mx::array frames = clip(in);
        const Pipeline::Interpolation doubled = pipeline.interpolate(frames, nullptr);
        ASSERT_EQ(doubled.frames.shape(), (mx::Shape{out, 32, 32, 3}));
        // The input frames pass through at the even positions.
        const mx::array even = mx::slice(doubled.frames, {0, 0, 0, 0}, {out, 32, 32, 3}, {2, 1, 1, 1});
        EXPECT_EQ(bytesOf(even), bytesOf(frames));
        EXPECT_GE(doubled.seconds, 0);
        EXPECT_EQ(mx::set_cache_limit(limit), limit);
    }
    // One interpolator for the whole run, the same as a fresh one.
    ASSERT_TRUE(resident->interpolator);
    const auto model = resident->interpolator->model;
    EXPECT_EQ(resident->interpolator->directory, files().interpolator);
    const Pipeline::Interpolation again = pipeline.interpolate(clip(3), nullptr);
    // The slot must still hold the model from the loop, although the clips differ in length.
    EXPECT_EQ(resident->interpolator->model, model);
    // The second pipeline has no Resident and loads its own interpolator, so equal bytes show that
    // the kept model carries nothing over from earlier clips.
    EXPECT_EQ(bytesOf(again.frames), bytesOf(Pipeline(files()).interpolate(clip(3), nullptr).frames));

    // Cancelled: the error, the limit restored.
    EXPECT_THROW(pipeline.interpolate(clip(3), [] { return true; }), runtime::CancellationError);
    EXPECT_EQ(mx::set_cache_limit(limit), limit);

    // Another folder without weights: the slot is emptied and stays empty.
    Pipeline::Files missing = files();
    missing.interpolator = *folder_ / "no-rife";
    // This pipeline shares the Resident whose slot holds a model from another folder. The failed
    // load must not leave that model in place, or it could be taken for the one asked for.
    Pipeline other(missing, resident);
    EXPECT_THROW(other.interpolate(clip(3), nullptr), RIFEInterpolator::InterpolatorError);
    EXPECT_FALSE(resident->interpolator.has_value());
    EXPECT_EQ(mx::set_cache_limit(before), limit);
}

}  // namespace
}  // namespace moravel::video
