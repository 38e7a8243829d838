// The picture pipeline: request checks, the noise schedule and position ids, and whole runs on a
// tiny generated model folder (stages, timings, cancellation, the memory frame, same seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "bonsai_test_folder.h"
#include "image/bonsai_image_pipeline.h"
#include "image/bonsai_media_engine.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

namespace mx = mlx::core;
using ::moravel::testing::TempDir;
using Pipeline = BonsaiImagePipeline;
using Stage = Pipeline::Stage;
using Kind = Stage::Kind;

// Tests set this as mlx's cache limit before a run and expect to read the same number afterwards,
// so a run that leaves a limit of its own behind fails the comparison.
constexpr std::size_t kOutsideLimit = 12'345'678;

// The limit mlx holds now, read without changing it.
std::size_t currentCacheLimit() {
    // set_cache_limit returns the limit it replaces, so the old value is learned by setting 0. The
    // second call has to follow, or the cache would stay at 0 for whatever runs next.
    const std::size_t limit = mx::set_cache_limit(0);
    mx::set_cache_limit(limit);
    return limit;
}

// With no arguments this is a small, valid request of 256 × 256 in 4 steps. The seed is fixed at
// 7, so two requests built alike can be compared picture for picture, byte by byte.
Pipeline::Request request(std::int64_t width = 256, std::int64_t height = 256, std::int64_t steps = 4) {
    Pipeline::Request r;
    r.prompt = "a small red boat on a lake";
    r.width = width;
    r.height = height;
    r.steps = steps;
    r.seed = 7;
    return r;
}

// Builds a photo whose buffer holds exactly width · height · 3 bytes. Without restyle the photo
// conditions the drawing; with a value it becomes the starting point and decides how many steps
// run.
Pipeline::Reference photo(std::int64_t width, std::int64_t height, std::optional<float> restyle = std::nullopt) {
    Pipeline::Reference reference;
    reference.width = width;
    reference.height = height;
    reference.restyle = restyle;
    reference.rgb.resize(static_cast<std::size_t>(width * height * 3));
    // The remainder keeps each value within 0 to 250, so the cast loses nothing; byte 36 gives 252
    // % 251 = 1. The pattern repeats after 251 bytes, which is no multiple of 3, so the photo is
    // not one flat colour.
    for (std::size_t i = 0; i < reference.rgb.size(); ++i) reference.rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return reference;
}

// Both ends are included and steps count from 1: drawStages(1, 2) gives denoising(1, 2) and
// denoising(2, 2). A start past steps gives an empty list.
std::vector<Stage> drawStages(std::int64_t from, std::int64_t steps) {
    std::vector<Stage> out;
    for (std::int64_t i = from; i <= steps; ++i) out.push_back(Stage::denoising(i, steps));
    return out;
}

// What run() brings back. The result is optional only so that an Outcome can exist before the
// picture does; if generate throws, no Outcome is returned, so tests read the result without
// checking it.
struct Outcome {
    std::vector<Stage> stages;
    std::optional<Pipeline::Result> result;
};

// One folder for the whole suite: runs only read it.
class BonsaiPipelineRun : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test. A test that has to change files
    // makes its own folder, since a change here would reach the tests that follow.
    static void SetUpTestSuite() {
        folder_ = new TempDir("bonsai-run");
        testing::writeTinyBonsaiFolder(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Runs before each test, so a limit left by an earlier one cannot decide the outcome of the
    // next.
    void SetUp() override { mx::set_cache_limit(kOutsideLimit); }

    // Builds a new Pipeline for each call, so two runs that draw the same picture do so without
    // sharing a pipeline object. Stages are gathered through a reference while generate works, and
    // exceptions pass straight to the test.
    static Outcome run(const Pipeline::Request& r, const Pipeline::IsCancelled& isCancelled = {}) {
        Outcome out;
        out.result = Pipeline(folder_->path()).generate(
            r, [&](const Stage& stage) { out.stages.push_back(stage); }, isCancelled);
        return out;
    }

    static TempDir* folder_;
};
TempDir* BonsaiPipelineRun::folder_ = nullptr;

TEST(BonsaiPipelineChecks, RefusedBeforeAnyStageWithTheLimitUntouched) {
    struct Case {
        const char* name;
        Pipeline::Request request;
        BonsaiPipelineError error;
    };
    // The request itself is a valid 512 × 512, which leaves the photo as the only reason for a
    // refusal.
    auto reference = [](Pipeline::Reference ref) {
        auto r = request(512, 512);
        r.reference = std::move(ref);
        return r;
    };
    auto shortPhoto = photo(512, 512);
    // The photo should hold 512 · 512 · 3 = 786432 bytes; after this it has 786431 while its width
    // and height still claim the full size.
    shortPhoto.rgb.pop_back();
    // Each size breaks one rule alone: 1040 is 65 · 16 but above 1024, 520 lies in range but is
    // 32.5 · 16, and 240 is 15 · 16 but below 256. The row with 1040 and 0 steps breaks two and
    // fixes the order, size first. The 496-wide photo is complete in itself and fails only because
    // the request is 512 wide.
    const Case cases[] = {
        {"too wide", request(1040, 512), BonsaiPipelineError::invalidSize(1040, 512)},
        {"not a multiple of 16", request(520, 512), BonsaiPipelineError::invalidSize(520, 512)},
        {"too small", request(512, 240), BonsaiPipelineError::invalidSize(512, 240)},
        {"negative", request(-512, 512), BonsaiPipelineError::invalidSize(-512, 512)},
        {"no steps", request(512, 512, 0), BonsaiPipelineError::invalidSteps(0)},
        {"too many steps", request(512, 512, 51), BonsaiPipelineError::invalidSteps(51)},
        {"size before steps", request(1040, 512, 0), BonsaiPipelineError::invalidSize(1040, 512)},
        {"photo one byte short", reference(shortPhoto), BonsaiPipelineError::invalidReference()},
        {"photo of another width", reference(photo(496, 512)), BonsaiPipelineError::invalidReference()},
    };
    // The folder does not exist: nothing may be read before the checks.
    const Pipeline pipeline("/nonexistent/bonsai");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so a limit changed by one case is not blamed on the next.
        mx::set_cache_limit(kOutsideLimit);
        std::vector<Stage> stages;
        try {
            pipeline.generate(c.request, [&](const Stage& s) { stages.push_back(s); }, {});
            ADD_FAILURE() << "accepted";
        } catch (const BonsaiPipelineError& e) {
            EXPECT_EQ(e, c.error);
        }
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(currentCacheLimit(), kOutsideLimit);
    }
    EXPECT_STREQ(BonsaiPipelineError::invalidSize(1040, 512).what(),
                 "Image size 1040×512 is not supported; both sides must be multiples of 16 between 256 and 1024.");
    EXPECT_STREQ(BonsaiPipelineError::invalidReference().what(), "The photo could not be read.");
}

TEST(BonsaiPipelineChecks, NoiseSchedule) {
    // A schedule has one more sigma than it has steps: the extra one is the closing 0, where no
    // noise is left. A single step therefore goes from 1 straight to 0.
    const auto one = Pipeline::sigmaSchedule(1024, 1);
    EXPECT_EQ(one.sigmas, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(one.timesteps, (std::vector<float>{1000.0f}));

    const auto s = Pipeline::sigmaSchedule(1024, 4);  // 512 × 512
    EXPECT_NEAR(s.mu, 2.03069, 1e-4);
    // These agree with e^mu / (e^mu + 1/t − 1) for t = 1, 0.75, 0.5 and 0.25. With mu = 2.03069,
    // e^mu is about 7.619, so t = 0.5 gives 7.619 / 8.619 = 0.88398.
    const float sigmas[] = {1.0f, 0.95809f, 0.88398f, 0.71750f, 0.0f};
    // The sizes are asserted first because the loops below index both vectors, and reading past
    // the end would be undefined.
    ASSERT_EQ(s.sigmas.size(), 5u);
    ASSERT_EQ(s.timesteps.size(), 4u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s.sigmas[i], sigmas[i], 1e-4) << i;
    // Timesteps are the sigmas times 1000, without the closing 0. The tolerance grows with the
    // scale: the table's rounding to five decimals can be off by 0.005 here.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.timesteps[i], sigmas[i] * 1000, 0.05) << i;

    // Past 4300 cells the shift no longer depends on the step count.
    const auto large = Pipeline::sigmaSchedule(5000, 2);
    EXPECT_NEAR(large.mu, 1.30302, 1e-4);
    // With two steps the middle point is t = 0.5: e^1.30302 is about 3.680, and 3.680 / 4.680 =
    // 0.78634.
    EXPECT_NEAR(large.sigmas[1], 0.78634, 1e-4);
    EXPECT_FLOAT_EQ(Pipeline::sigmaSchedule(5000, 7).mu, large.mu);
    EXPECT_NE(Pipeline::sigmaSchedule(1024, 7).mu, s.mu);
}

TEST(BonsaiPipelineChecks, RestyleStartsWhereTheNoiseIsLowEnough) {
    const auto schedule = Pipeline::sigmaSchedule(1024, 4);
    // The start is the first step whose sigma is no higher than the strength. The sigmas 1.0,
    // 0.958 and 0.884 are above 0.8 and 0.7175 is not, so the index is 3, counted from 0.
    EXPECT_EQ(Pipeline::restyleStart(schedule, 0.8f), 3);
    EXPECT_EQ(Pipeline::restyleStart(schedule, 1.0f), 0);
    EXPECT_EQ(Pipeline::restyleStart(schedule, 1.5f), 0);
    // No step has a sigma as low as 0, yet the answer is the last step and not 4, so at least one
    // step is left to run. Negative values end there too.
    EXPECT_EQ(Pipeline::restyleStart(schedule, 0.0f), 3);
    EXPECT_EQ(Pipeline::restyleStart(schedule, -1.0f), 3);
    // NaN compares false with every number, so a search by comparison finds no match; the last
    // step is the expected answer here as well.
    EXPECT_EQ(Pipeline::restyleStart(schedule, std::numeric_limits<float>::quiet_NaN()), 3);

    // The photo is all 1 and the noise all −1, so the blended value shows directly how much weight
    // each one got.
    const mx::array reference = mx::full({1, 2, 128}, 1.0f, mx::float32);
    const mx::array noise = mx::full({1, 2, 128}, -1.0f, mx::float32);
    const mx::array x = Pipeline::restyleBlend(reference, noise, schedule.sigmas[3], mx::float32);
    // 0.2825 · 1 + 0.7175 · (−1)
    EXPECT_NEAR(x.data<float>()[0], 0.2825f - 0.7175f, 1e-4);
}

TEST(BonsaiPipelineChecks, PositionIdsAndNoise) {
    // A text token's four ids are zero except the last, which counts the tokens from 0.
    const mx::array text = Pipeline::textPositionIds(3);
    EXPECT_EQ(text.shape(), (mx::Shape{1, 3, 4}));
    EXPECT_TRUE(mx::array_equal(text, mx::array({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}, {1, 3, 4})).item<bool>());

    // A picture token's ids are the given offset, the row, the column and 0. Columns run fastest,
    // so the 2 × 3 grid lists row 0 completely before row 1.
    const mx::array image = Pipeline::imagePositionIds(2, 3, 10);
    EXPECT_EQ(image.dtype(), mx::int32);
    const std::vector<std::int32_t> expected = {10, 0, 0, 0, 10, 0, 1, 0, 10, 0, 2, 0,
                                                10, 1, 0, 0, 10, 1, 1, 0, 10, 1, 2, 0};
    EXPECT_TRUE(mx::array_equal(image, mx::array(expected.begin(), {1, 6, 4}, mx::int32)).item<bool>());

    // float16 keeps more significant bits than bfloat16, so values already rounded to bfloat16
    // survive the conversion within float16's normal range. That lets the two arrays match exactly
    // once both are widened to float32.
    const mx::array half = Pipeline::startingNoise(7, 2, 3, mx::float16);
    const mx::array brain = Pipeline::startingNoise(7, 2, 3, mx::bfloat16);
    EXPECT_EQ(half.shape(), (mx::Shape{1, 6, 128}));
    EXPECT_EQ(half.dtype(), mx::float16);
    // Both precisions start from the same bfloat16-rounded values; another seed starts elsewhere.
    EXPECT_TRUE(mx::array_equal(mx::astype(half, mx::float32), mx::astype(brain, mx::float32)).item<bool>());
    EXPECT_TRUE(mx::array_equal(half, Pipeline::startingNoise(7, 2, 3, mx::float16)).item<bool>());
    EXPECT_FALSE(mx::array_equal(half, Pipeline::startingNoise(8, 2, 3, mx::float16)).item<bool>());
    // Token (r, c) holds the 128 channels of cell (r, c).
    const mx::array grid = mx::astype(
        mx::astype(mx::random::normal({1, 128, 2, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(7)), mx::bfloat16),
        mx::float32);
    const mx::array cell = mx::reshape(mx::slice(grid, {0, 0, 1, 2}, {1, 128, 2, 3}), {128});
    // In a grid 3 columns wide, cell (1, 2) is token 1 · 3 + 2 = 5. Taking the last cell catches
    // swapped rows and columns, which cell (0, 0) would not show.
    const mx::array token = mx::reshape(mx::slice(mx::astype(brain, mx::float32), {0, 5, 0}, {1, 6, 128}), {128});
    EXPECT_TRUE(mx::array_equal(cell, token).item<bool>());
}

TEST_F(BonsaiPipelineRun, DrawsThePictureAskedFor) {
    // The sides differ so that a swap of width and height would show in the result.
    const auto r = request(256, 384);
    const Outcome first = run(r);
    std::vector<Stage> expected = {{Kind::loadingTextEncoder}, {Kind::encodingPrompt}, {Kind::loadingTransformer}};
    for (const Stage& s : drawStages(1, 4)) expected.push_back(s);
    expected.push_back({Kind::decoding});
    EXPECT_EQ(first.stages, expected);

    const auto& result = *first.result;
    EXPECT_EQ(result.image.width(), 256);
    EXPECT_EQ(result.image.height(), 384);
    EXPECT_EQ(result.request, r);
    // The chat template around the prompt, in a 64-token bucket.
    EXPECT_GT(result.promptTokens, static_cast<std::int64_t>(r.prompt.size()));
    // The prompt has 26 characters, so the two checks place the count between 27 and 64.
    EXPECT_LE(result.promptTokens, 64);
    EXPECT_EQ(result.stepSeconds.size(), 4u);
    // The denoising time includes loading the transformer, which is why the total below is
    // compared with only two parts.
    EXPECT_GE(result.denoiseSeconds, result.transformerLoadSeconds);
    EXPECT_GE(result.totalSeconds, result.textEncoderSeconds + result.denoiseSeconds);
    EXPECT_GT(result.textEncoderPeakBytes, 0);
    EXPECT_GT(result.denoisePeakBytes, 0);
    EXPECT_GT(result.decodePeakBytes, 0);
    // The overall peak is the highest of the three phase peaks, not their sum.
    EXPECT_EQ(result.peakMLXBytes,
              std::max({result.textEncoderPeakBytes, result.denoisePeakBytes, result.decodePeakBytes}));
    EXPECT_EQ(currentCacheLimit(), kOutsideLimit);

    // Random weights still make a picture with some variety, not one flat colour.
    const auto& bytes = result.image.bytes();
    EXPECT_NE(std::count(bytes.begin(), bytes.end(), bytes[0]), static_cast<std::ptrdiff_t>(bytes.size()));

    const Outcome again = run(r);
    EXPECT_EQ(again.result->image.bytes(), bytes);
    auto other = r;
    other.seed = 8;
    EXPECT_NE(run(other).result->image.bytes(), bytes);
}

TEST_F(BonsaiPipelineRun, UnbucketedPromptCountsOnlyRealTokens) {
    auto r = request(256, 256, 1);
    const auto bucketed = run(r).result->promptTokens;
    // Without the bucket there is no padding to count. Getting the same number as before shows
    // that the padded run leaves its padding out of promptTokens.
    r.bucketedPrompt = false;
    r.precision = Pipeline::Precision::bfloat16;
    const Outcome unbucketed = run(r);
    EXPECT_EQ(unbucketed.result->promptTokens, bucketed);
    EXPECT_EQ(unbucketed.result->stepSeconds.size(), 1u);
}

TEST_F(BonsaiPipelineRun, PhotoAsConditioningAndAsStartingPoint) {
    auto edit = request(256, 256, 2);
    edit.reference = photo(256, 256);
    const Outcome edited = run(edit);
    // The photo is read after the prompt is encoded and before the transformer is loaded.
    std::vector<Stage> expected = {{Kind::loadingTextEncoder}, {Kind::encodingPrompt}, {Kind::readingPhoto},
                                   {Kind::loadingTransformer}};
    for (const Stage& s : drawStages(1, 2)) expected.push_back(s);
    expected.push_back({Kind::decoding});
    EXPECT_EQ(edited.stages, expected);
    EXPECT_EQ(edited.result->image.width(), 256);
    // The photo changes the picture.
    EXPECT_NE(edited.result->image.bytes(), run(request(256, 256, 2)).result->image.bytes());

    // Restyle 0.8 at 512 × 512 in 4 steps runs the last step only.
    auto restyle = request(512, 512, 4);
    restyle.reference = photo(512, 512, 0.8f);
    const Outcome restyled = run(restyle);
    // Start index 3 is reported as step 4 of 4: stages keep the numbering of the full schedule,
    // while stepSeconds holds only the steps that ran.
    expected = {{Kind::loadingTextEncoder}, {Kind::encodingPrompt}, {Kind::readingPhoto},
                {Kind::loadingTransformer}, Stage::denoising(4, 4),  {Kind::decoding}};
    EXPECT_EQ(restyled.stages, expected);
    EXPECT_EQ(restyled.result->stepSeconds.size(), 1u);
    EXPECT_EQ(restyled.result->image.width(), 512);

    // At 1.0 every step runs from the plain noise: the same picture as without the photo.
    auto full = request(256, 256, 2);
    // The first sigma is 1, so the blend is 0 · photo + 1 · noise and nothing of the photo
    // remains.
    full.reference = photo(256, 256, 1.0f);
    const Outcome fullRun = run(full);
    EXPECT_EQ(fullRun.result->stepSeconds.size(), 2u);
    EXPECT_EQ(fullRun.result->image.bytes(), run(request(256, 256, 2)).result->image.bytes());
    EXPECT_EQ(currentCacheLimit(), kOutsideLimit);
}

TEST_F(BonsaiPipelineRun, CancelBeforeTheThirdStepRestoresTheLimit) {
    std::vector<Stage> stages;
    bool cancel = false;
    // One object serves both runs below, so the second also starts from a pipeline whose last run
    // was cancelled.
    const auto pipeline = Pipeline(folder_->path());
    EXPECT_THROW(pipeline.generate(
                     request(),
                     [&](const Stage& s) {
                         stages.push_back(s);
                         // The flag is raised while step 2 is being announced. The pipeline has to
                         // poll it again before announcing step 3, or a further stage would follow
                         // in the list.
                         if (s == Stage::denoising(2, 4)) cancel = true;
                     },
                     [&] { return cancel; }),
                 runtime::CancellationError);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // reported.
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), Stage::denoising(2, 4));
    EXPECT_EQ(currentCacheLimit(), kOutsideLimit);

    // Answered at the first poll: no stage after the first.
    stages.clear();
    EXPECT_THROW(pipeline.generate(
                     request(), [&](const Stage& s) { stages.push_back(s); }, [] { return true; }),
                 runtime::CancellationError);
    // The first stage is announced before the first poll, so even a run cancelled from the outset
    // reports one stage.
    EXPECT_EQ(stages, (std::vector<Stage>{{Kind::loadingTextEncoder}}));
    EXPECT_EQ(currentCacheLimit(), kOutsideLimit);
}

// The media work's engine: its requests, stages and results map onto the pipeline's.
TEST_F(BonsaiPipelineRun, AsTheMediaWorkDrawingEngine) {
    using Engine = media::BonsaiImagePipeline;
    const auto makeEngine = bonsaiPipelineFactory();
    // Filled by position, so the order matters: 7 is the seed and 2 the number of steps.
    Engine::Request r{"a lighthouse at dusk", 256, 272, 7, 2, true, Engine::Precision::float16, std::nullopt,
                      std::nullopt};
    std::vector<std::string> stages;
    // Writes each stage as kind:step/of, the same form name() builds below. Stages without steps
    // are expected as 0/0.
    const auto note = [&](const Engine::Stage& s) {
        stages.push_back(std::to_string(static_cast<int>(s.kind)) + ":" + std::to_string(s.step) + "/" +
                         std::to_string(s.of));
    };
    const Engine::Result drawn = makeEngine(folder_->path())->generate(r, note, {});
    EXPECT_EQ(drawn.image.width(), 256);
    EXPECT_EQ(drawn.image.height(), 272);
    EXPECT_GT(drawn.peakMLXBytes, 0u);
    EXPECT_GE(drawn.totalSeconds, drawn.denoiseSeconds);
    using K = Engine::Stage::Kind;
    const auto name = [](K kind, int step = 0, int of = 0) {
        return std::to_string(static_cast<int>(kind)) + ":" + std::to_string(step) + "/" + std::to_string(of);
    };
    EXPECT_EQ(stages, (std::vector<std::string>{name(K::loadingTextEncoder), name(K::encodingPrompt),
                                                name(K::loadingTransformer), name(K::denoising, 1, 2),
                                                name(K::denoising, 2, 2), name(K::decoding)}));
    // The same as the pipeline's own picture for the same request.
    auto own = request(256, 272, 2);
    own.prompt = r.prompt;
    EXPECT_EQ(drawn.image.bytes(), run(own).result->image.bytes());

    // An edit hands the photo on.
    r.reference = Engine::Reference{photo(256, 272).rgb, 256, 272, std::nullopt};
    // note keeps appending to the same vector, so the first run's stages must go before index 2
    // can mean the third stage of this run.
    stages.clear();
    EXPECT_NE(makeEngine(folder_->path())->generate(r, note, {}).image.bytes(), drawn.image.bytes());
    EXPECT_EQ(stages[2], name(K::readingPhoto));

    // Its errors are the pipeline's.
    r.width = 1040;
    EXPECT_THROW(makeEngine(folder_->path())->generate(r, note, {}), BonsaiPipelineError);
}

TEST(BonsaiPipelineFailures, MissingFileStopsTheRunAndRestoresTheLimit) {
    // This test deletes a file, so it works on a folder of its own.
    const TempDir dir("bonsai-missing");
    testing::writeTinyBonsaiFolder(dir.path());
    // The file belongs to the transformer, so the text encoder's stages still pass and the error
    // comes in the middle of the run, after work has begun.
    std::filesystem::remove(dir / "transformer-packed-mflux/quantization_config.json");
    mx::set_cache_limit(kOutsideLimit);
    std::vector<Stage> stages;
    try {
        Pipeline(dir.path()).generate(request(), [&](const Stage& s) { stages.push_back(s); }, {});
        ADD_FAILURE() << "no error";
    } catch (const BonsaiPipelineError& e) {
        // The error names the file by its path inside the model folder, without the folder itself.
        EXPECT_EQ(e, BonsaiPipelineError::missingFile("transformer-packed-mflux/quantization_config.json"));
        EXPECT_EQ(e.code(), BonsaiPipelineError::Code::missingFile);
    }
    EXPECT_EQ(stages.back(), Stage{Kind::loadingTransformer});
    EXPECT_EQ(currentCacheLimit(), kOutsideLimit);
}

// An id that picks no row of the text encoder's table (264 rows here) is refused when the
// tokenizer is loaded, before the encoder gathers rows with it.
TEST(BonsaiPipelineFailures, TokenizerIdsOutsideTheEmbeddingTableAreRefused) {
    struct Case {
        const char* file;
        const char* token;
        std::int64_t id;
    };
    // Valid ids are 0 to 263, so 264 is the first one past the table. The others are far beyond
    // it, below zero, and an id from the added tokens, which come from a separate file.
    const Case cases[] = {
        {"vocab.json", "a", 264},
        {"vocab.json", "a", 200'000'000},
        {"vocab.json", "a", -1},
        {"added_tokens.json", "<|im_end|>", 264},
    };
    const TempDir dir("bonsai-ids");
    testing::writeTinyBonsaiFolder(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.token + " " + std::to_string(c.id));
        const auto file = dir / "tokenizer" / c.file;
        // Kept as raw text so the file can be put back exactly as it was.
        const std::string original = moravel::testing::readFile(file);
        auto table = nlohmann::json::parse(original);
        table[c.token] = c.id;
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // pipeline reads the complete file.
        std::ofstream(file, std::ios::trunc) << table.dump();
        mx::set_cache_limit(kOutsideLimit);
        std::vector<Stage> stages;
        try {
            Pipeline(dir.path()).generate(request(), [&](const Stage& s) { stages.push_back(s); }, {});
            ADD_FAILURE() << "drew a picture";
        } catch (const QwenPromptTokenizer::TokenizerError& e) {
            // The error carries the token and not the id, so the three cases for "a" expect the
            // same one.
            EXPECT_EQ(e, QwenPromptTokenizer::TokenizerError::idOutOfRange(c.token));
        }
        EXPECT_EQ(stages, std::vector<Stage>{Stage{Kind::loadingTextEncoder}});
        EXPECT_EQ(currentCacheLimit(), kOutsideLimit);
        // Puts the valid table back; otherwise the bad id in vocab.json would still be there when
        // the added_tokens.json case runs.
        std::ofstream(file, std::ios::trunc) << original;
    }
}

}  // namespace
}  // namespace moravel::image
