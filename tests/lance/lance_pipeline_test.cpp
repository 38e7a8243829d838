// The Lance pipeline on a tiny random-weight model folder: request checks before the lock, stage
// reports, cancellation and the memory frame, what each residency keeps, prompt lengths and traces.
#include "lance/lance_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>

#include "lance/lance_error.h"
#include "lance/lance_prompts.h"
#include "lance_test_folder.h"
#include "qwen_tokenizer_fixture.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using Pipeline = LancePipeline;
using Stage = Pipeline::Stage;
using Kind = Stage::Kind;

// The tests share one model folder, written once for the suite. Each test builds its own pipelines
// on it, so load counts start from zero, and a test that needs a different folder writes one into
// its own TempDir.
class LancePipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new moravel::testing::TempDir("lance-pipeline");
        testing::writeTinyLanceFolder(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static const std::filesystem::path& folder() { return folder_->path(); }

    // Positional initialisation, so the order of the values must follow the order of the Request's
    // members. The last two floats are the values that editOf sets by name as guidanceScale and
    // timestepShift. The default side, 256, is the smallest the size check accepts, which keeps
    // runs short.
    static Pipeline::Request draw(int side = 256, int steps = 2, std::uint64_t seed = 3) {
        return {"a red cat", side, side, seed, steps, 4.0f, 3.5f};
    }
    // A valid edit request whose source size differs from the output size. The buffer must hold
    // exactly width x height x 3 bytes, here 40 x 30 x 3 = 3600; the request checks below shorten
    // it by one byte to make it invalid.
    static Pipeline::EditRequest editOf(int side = 256, int steps = 2) {
        Pipeline::EditRequest r;
        r.instruction = "make it blue";
        r.sourceWidth = 40;
        r.sourceHeight = 30;
        r.source.resize(40 * 30 * 3);
        // The cast keeps the value modulo 256, so the pattern wraps instead of saturating: byte 37
        // is 259 - 256 = 3.
        for (std::size_t i = 0; i < r.source.size(); ++i) r.source[i] = static_cast<std::uint8_t>(i * 7);
        r.width = r.height = side;
        r.seed = 5;
        r.steps = steps;
        r.guidanceScale = 4.0f;
        r.timestepShift = 3.5f;
        return r;
    }

    static moravel::testing::TempDir* folder_;
};

moravel::testing::TempDir* LancePipelineTest::folder_ = nullptr;

// Turns the outcome of a call into text, so that one EXPECT_EQ covers both a wrong message and a
// missing throw, which shows up as "no error". Exceptions that are not a LanceError pass through
// to the caller.
std::string lanceErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const LanceError& e) {
        return e.description();
    }
    return "no error";
}

// Stops one run inside its progress callback, which holds the pipeline's lock, and sends bad
// requests from a second thread meanwhile. A check placed after the lock would block there until
// the first run ends.
TEST_F(LancePipelineTest, RequestsAreCheckedBeforeTheLock) {
    Pipeline pipeline(folder(), LanceQuantization::bf16, Pipeline::Residency::resident);
    const std::string sizes = "Unsupported request: sizes must be multiples of 16 between 256 and 1024.";
    const std::string steps = "Unsupported request: steps must be 1-50.";
    const std::string source = "Unsupported request: the source picture is not 8-bit RGB of its size.";

    // A run holds the lock, stopped in its first report, while the checks answer at once.
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. inside tells the test that the run has reached its first
    // report; leave lets the run go on. Waiting on flags instead of bare notifications also covers
    // a notification sent before the wait begins.
    bool inside = false, leave = false;
    auto running = std::async(std::launch::async, [&] {
        pipeline.generate(
            draw(), nullptr,
            [&](const Stage&) {
                // Each report comes through here, but only the first one blocks: leave stays true
                // once set, so later waits return at once.
                std::unique_lock l(m);
                inside = true;
                cv.notify_all();
                cv.wait(l, [&] { return leave; });
            },
            [] { return true; });
    });
    {
        // Without this wait the checks could finish before the run has taken the lock, and the
        // test would prove nothing.
        std::unique_lock l(m);
        cv.wait(l, [&] { return inside; });
    }

    // The checks run apart, so that a check waiting for the lock fails the test instead of hanging it.
    auto checks = std::async(std::launch::async, [&] {
        // The sizes fail by being above 1024, below 256 or off the 16 grid: 264 lies between 256
        // and 272. Steps 0 and 51 are the nearest values outside 1-50. The row with both a bad
        // size and 0 steps fixes which error wins.
        const struct {
            int width, height, steps;
            const std::string& error;
        } draws[] = {
            {1040, 1024, 12, sizes}, {240, 256, 12, sizes}, {256, 1032, 12, sizes},
            {264, 256, 12, sizes},   {256, 250, 0, sizes},  // sizes first
            {256, 256, 0, steps},    {256, 256, 51, steps},
        };
        for (const auto& c : draws) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                         std::to_string(c.steps));
            auto request = draw();
            request.width = c.width;
            request.height = c.height;
            request.steps = c.steps;
            EXPECT_EQ(lanceErrorText([&] { pipeline.generate(request, nullptr, {}, {}); }), c.error);
            auto edit = editOf();
            edit.width = c.width;
            edit.height = c.height;
            edit.steps = c.steps;
            edit.source.pop_back();  // the size error comes first
            EXPECT_EQ(lanceErrorText([&] { pipeline.edit(edit, nullptr, {}, {}); }), c.error);
        }
        auto shortSource = editOf();
        shortSource.source.pop_back();
        EXPECT_EQ(lanceErrorText([&] { pipeline.edit(shortSource, nullptr, {}, {}); }), source);
        auto noWidth = editOf();
        // With width 0 the expected length is 0 x 30 x 3 = 0, which the empty buffer matches. A
        // length comparison alone would let this through, so the sides themselves must be checked
        // too.
        noWidth.sourceWidth = 0;
        noWidth.source.clear();
        EXPECT_EQ(lanceErrorText([&] { pipeline.edit(noWidth, nullptr, {}, {}); }), source);
    });
    // EXPECT rather than ASSERT: the test has to go on and set leave even after a timeout.
    // Returning here would destroy the futures of std::async, whose destructors wait for threads
    // that nobody would release.
    EXPECT_EQ(checks.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a check waited for the lock";
    {
        // Set under the mutex, or the run could test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard l(m);
        leave = true;
    }
    cv.notify_all();
    // The released run meets a cancel callback that answers true, so it ends with
    // CancellationError, which get() rethrows here.
    EXPECT_THROW(running.get(), runtime::CancellationError);
    checks.get();
}

// Compares whole stage lists, so a missing, repeated or misplaced report fails. An edit differs
// from a drawing by one more stage, readingPicture, between loading and readingPrompt.
TEST_F(LancePipelineTest, StagesOfADrawingAndAnEdit) {
    Pipeline pipeline(folder(), LanceQuantization::bf16, Pipeline::Residency::resident);
    std::vector<Stage> stages;
    const auto progress = [&](const Stage& s) { stages.push_back(s); };

    const Pipeline::Result drawn = pipeline.generate(draw(256, 3), nullptr, progress, {});
    EXPECT_EQ(stages, (std::vector<Stage>{{Kind::loading},
                                          {Kind::readingPrompt},
                                          Stage::drawing(1, 3),
                                          Stage::drawing(2, 3),
                                          Stage::drawing(3, 3),
                                          {Kind::decoding}}));
    EXPECT_EQ(drawn.width, 256);
    EXPECT_EQ(drawn.height, 256);
    EXPECT_EQ(drawn.rgb.size(), 256u * 256 * 3);
    EXPECT_EQ(drawn.rgb, drawn.image.bytes());
    // The four timers must add up to the total, so time spent between stages has to be charged to
    // one of them.
    EXPECT_NEAR(drawn.loadSeconds + drawn.promptSeconds + drawn.stepSeconds + drawn.decodeSeconds,
                drawn.totalSeconds, 1e-6);
    EXPECT_GT(drawn.peakMLXBytes, 0);

    // The progress lambda holds this vector by reference and appends, so the drawing's reports
    // must go before the edit runs.
    stages.clear();
    // 272 x 256 is valid, as 272 = 17 x 16, and not square, so swapped sides would show in the
    // result.
    auto edit = editOf(272, 2);
    edit.height = 256;
    const Pipeline::Result edited = pipeline.edit(edit, nullptr, progress, {});
    EXPECT_EQ(stages, (std::vector<Stage>{{Kind::loading},
                                          {Kind::readingPicture},
                                          {Kind::readingPrompt},
                                          Stage::drawing(1, 2),
                                          Stage::drawing(2, 2),
                                          {Kind::decoding}}));
    EXPECT_EQ(edited.width, 272);
    EXPECT_EQ(edited.height, 256);
    EXPECT_EQ(edited.rgb, edited.image.bytes());

    // One seed, one picture.
    EXPECT_EQ(pipeline.generate(draw(256, 3), nullptr, {}, {}).rgb, drawn.rgb);
    EXPECT_NE(pipeline.generate(draw(256, 3, 4), nullptr, {}, {}).rgb, drawn.rgb);
}

// The cancel callback counts its own calls and answers true at one chosen poll. With n layers,
// polls 1 to n belong to the prompt and poll n + k comes just before step k, so k = 4 ends the run
// after the report of step 3 of 4.
TEST_F(LancePipelineTest, CancelBeforeStepKReportsUpToKMinusOneAndGivesTheLimitBack) {
    for (const auto residency : {Pipeline::Residency::resident, Pipeline::Residency::oneHalfAtATime}) {
        // One pipeline serves all three values of k, so the later runs also show that a cancelled
        // run leaves the pipeline usable.
        Pipeline pipeline(folder(), LanceQuantization::bf16, residency);
        // One poll before each prefill layer, then one before each step.
        const int layers = pipeline.config().layerCount;
        for (const int k : {1, 2, 4}) {
            SCOPED_TRACE(std::string(rawValue(residency)) + " k " + std::to_string(k));
            std::vector<Stage> stages;
            std::size_t limitDuringRun = 0;
            const auto progress = [&](const Stage& s) {
                stages.push_back(s);
                // set_cache_limit returns the previous limit, so it is read by setting some value
                // and then putting the old one back. On the first report this writes 0, gets the
                // run's limit and restores it on the next line.
                limitDuringRun = mx::set_cache_limit(limitDuringRun);
                mx::set_cache_limit(limitDuringRun);
            };
            int polls = 0;
            // A limit of the test's own, so that the check after the run can recognise it as the
            // one given back.
            const std::size_t limit = 1'000'000;
            const std::size_t original = mx::set_cache_limit(limit);
            EXPECT_THROW(
                pipeline.generate(draw(256, 4), nullptr, progress, [&] { return ++polls == layers + k; }),
                runtime::CancellationError);
            // One call does two jobs: it restores the process-wide limit from before the test and
            // returns the limit the run left behind, which must be the 1,000,000 set above.
            EXPECT_EQ(mx::set_cache_limit(original), limit);
            EXPECT_EQ(limitDuringRun, Pipeline::kCacheLimit);
            ASSERT_FALSE(stages.empty());
            // Cancelled before step 1, no step has been reported and reading the prompt is the
            // last stage; for k = 2 the last report is drawing 1 of 4.
            EXPECT_EQ(stages.back(), k == 1 ? Stage{Kind::readingPrompt} : Stage::drawing(k - 1, 4));
            EXPECT_EQ(std::count(stages.begin(), stages.end(), Stage{Kind::decoding}), 0);
        }
    }
}

// Checks the resident bytes after success, after an exception from a callback and after a missing
// file, since each way out must drop what the run loaded.
TEST_F(LancePipelineTest, OneHalfAtATimeHoldsNothingAfterAnyExit) {
    Pipeline pipeline(folder(), LanceQuantization::int8, Pipeline::Residency::oneHalfAtATime);
    EXPECT_EQ(pipeline.residentBytes(), 0);

    pipeline.generate(draw(), nullptr, {}, {});
    EXPECT_EQ(pipeline.residentBytes(), 0);
    const auto once = pipeline.loadCounts();
    // The third count rises by one per layer while the second stays 0. A resident pipeline shows 0
    // and 1 in these two places after the same drawing.
    EXPECT_EQ(once, (Pipeline::LoadCounts{1, 0, pipeline.config().layerCount, 1, 1, 0, 0}));
    pipeline.generate(draw(), nullptr, {}, {});
    const auto twice = pipeline.loadCounts();
    // Every count has doubled, because the first run left nothing that the second could reuse.
    EXPECT_EQ(twice, (Pipeline::LoadCounts{2, 0, 2 * pipeline.config().layerCount, 2, 2, 0, 0}));

    pipeline.edit(editOf(), nullptr, {}, {});
    EXPECT_EQ(pipeline.residentBytes(), 0);

    // Cancelled in the sampling loop, with heads and the generation tower loaded.
    EXPECT_THROW(pipeline.generate(draw(256, 3), nullptr,
                                   [&](const Stage& s) {
                                       // Thrown from the progress callback, not asked for through
                                       // the cancel callback, so cleanup must also survive an
                                       // exception from the caller's own code.
                                       if (s == Stage::drawing(2, 3)) throw runtime::CancellationError();
                                   },
                                   {}),
                 runtime::CancellationError);
    EXPECT_EQ(pipeline.residentBytes(), 0);

    // Failing at decoding: no vae.safetensors.
    moravel::testing::TempDir noVAE("lance-no-vae");
    testing::TinyLanceOptions options;
    options.writeVAE = false;
    testing::writeTinyLanceFolder(noVAE.path(), options);
    Pipeline withoutVAE(noVAE.path(), LanceQuantization::bf16, Pipeline::Residency::oneHalfAtATime);
    EXPECT_EQ(lanceErrorText([&] { withoutVAE.generate(draw(), nullptr, {}, {}); }),
              "Missing model file vae.safetensors.");
    EXPECT_EQ(withoutVAE.residentBytes(), 0);
    // The generation tower was loaded before the missing file ended the run, so the zero above
    // means released, not never loaded.
    EXPECT_EQ(withoutVAE.loadCounts().generation, 1);
    EXPECT_EQ(lanceErrorText([&] { withoutVAE.edit(editOf(), nullptr, {}, {}); }),
              "Missing model file vae.safetensors.");
    EXPECT_EQ(withoutVAE.residentBytes(), 0);
}

// Follows the load counts over several runs on one pipeline: a part is counted when first needed,
// then reused until release().
TEST_F(LancePipelineTest, ResidentKeepsWhatItLoaded) {
    Pipeline pipeline(folder(), LanceQuantization::int8, Pipeline::Residency::resident);
    pipeline.generate(draw(), nullptr, {}, {});
    const auto first = pipeline.loadCounts();
    EXPECT_EQ(first, (Pipeline::LoadCounts{1, 1, 0, 1, 1, 0, 0}));
    const std::int64_t bytes = pipeline.residentBytes();
    EXPECT_GT(bytes, 0);

    pipeline.generate(draw(), nullptr, {}, {});
    // An equal second drawing adds no load at all.
    EXPECT_EQ(pipeline.loadCounts(), first);

    pipeline.edit(editOf(), nullptr, {}, {});
    // The first edit raises only the sixth count; what the drawings loaded is used again. An edit
    // with seesPicture then raises the seventh in the same way.
    EXPECT_EQ(pipeline.loadCounts(), (Pipeline::LoadCounts{1, 1, 0, 1, 1, 1, 0}));
    auto sees = editOf();
    sees.seesPicture = true;
    pipeline.edit(sees, nullptr, {}, {});
    EXPECT_EQ(pipeline.loadCounts(), (Pipeline::LoadCounts{1, 1, 0, 1, 1, 1, 1}));
    EXPECT_GT(pipeline.residentBytes(), bytes);

    pipeline.release();
    EXPECT_EQ(pipeline.residentBytes(), 0);
    pipeline.generate(draw(), nullptr, {}, {});
    // release() drops the weights but not the counts. The drawing loads its own parts a second
    // time, while the two counts raised by edits stay at 1, as a drawing does not need those
    // parts.
    EXPECT_EQ(pipeline.loadCounts(), (Pipeline::LoadCounts{2, 2, 0, 2, 2, 1, 1}));
}

// A run with this residency counts the layers one by one, but preload leaves the per-layer count
// at 0 and raises the second count instead. What it loads stays in memory until release().
TEST_F(LancePipelineTest, PreloadLoadsAheadEvenTheWholeUnderstandingTower) {
    Pipeline pipeline(folder(), LanceQuantization::int8, Pipeline::Residency::oneHalfAtATime);
    pipeline.preload(true);
    EXPECT_EQ(pipeline.loadCounts(), (Pipeline::LoadCounts{1, 1, 0, 1, 1, 1, 0}));
    EXPECT_GT(pipeline.residentBytes(), 0);
    pipeline.release();
    EXPECT_EQ(pipeline.residentBytes(), 0);
}

TEST_F(LancePipelineTest, PromptTokensAndTracedTokenLists) {
    Pipeline pipeline(folder(), LanceQuantization::bf16, Pipeline::Residency::resident);
    LanceTrace trace;
    // Out of order and with a layer the tiny model lacks. The list of array names below has
    // entries for layers 0 and 3 only, so 99 must be skipped without an error.
    trace.cacheLayers = {3, 0, 99};
    const Pipeline::Result r = pipeline.generate(draw(512, 1), &trace, {}, {});
    const int p = static_cast<int>(LancePrompts::drawingTokens(pipeline.tokenizer(), "a red cat").size());
    // A 512 picture has 512 / 16 = 32 latents a side, so 1024 latent tokens follow the p text
    // tokens, and one closing marker ends the sequence.
    EXPECT_EQ(r.promptTokens, p + 1024 + 1);

    const std::int32_t pad = *pipeline.tokenizer().specialTokenID("<|video_pad|>");
    const std::int32_t end = *pipeline.tokenizer().specialTokenID("<|vision_end|>");
    for (const char* name : {"cond", "uncond"}) {
        SCOPED_TRACE(name);
        const auto& ids = trace.tokens.at(name);
        // ASSERT, because the iterator arithmetic below steps back 1025 places and would leave a
        // shorter list.
        ASSERT_GT(ids.size(), 1025u);
        EXPECT_EQ(ids.back(), end);
        EXPECT_TRUE(std::all_of(ids.end() - 1025, ids.end() - 1, [&](std::int32_t id) { return id == pad; }));
    }
    EXPECT_EQ(static_cast<int>(trace.tokens.at("cond").size()), r.promptTokens);

    std::vector<std::string> names;
    for (const auto& [name, array] : trace.arrays) names.push_back(name);
    // The whole list is compared, in alphabetical order, so an unexpected array fails as well.
    // With one step, the per-step names carry only the index 0.
    EXPECT_EQ(names,
              (std::vector<std::string>{"cond_k0", "cond_k3", "cond_v0", "cond_v3", "final_latent", "image",
                                        "noise", "solver0_out", "solver0_velocity", "uncond_k0", "uncond_k3",
                                        "uncond_v0", "uncond_v3", "v_cond0", "v_uncond0"}));
    EXPECT_EQ(trace.arrays.at("image").shape(), (mx::Shape{512, 512, 3}));

    // An edit's prompt length counts its prefix (head, source latents, tail) and the drawn latents.
    LanceTrace editTrace;
    const Pipeline::Result e = pipeline.edit(editOf(256, 1), &editTrace, {}, {});
    EXPECT_EQ(static_cast<int>(editTrace.tokens.at("cond").size()), e.promptTokens);
    const int nh = static_cast<int>(LancePrompts::editHeadTokens(pipeline.tokenizer()).size());
    const int u = static_cast<int>(LancePrompts::editTailTokens(pipeline.tokenizer(), "make it blue").size());
    // Both 256s are 16 x 16 latents at the output size: the 40 x 30 source counts as many as the
    // drawn picture. The final 1 is the closing marker.
    EXPECT_EQ(e.promptTokens, nh + 256 + u + 256 + 1);
    EXPECT_TRUE(editTrace.arrays.count("src") && editTrace.arrays.count("z_clean"));
}

// Names must match exactly: another case, the empty string or a trailing space gives no value
// rather than a default.
TEST(LanceResidency, RawValues) {
    EXPECT_EQ(rawValue(Pipeline::Residency::resident), "resident");
    EXPECT_EQ(rawValue(Pipeline::Residency::oneHalfAtATime), "oneHalfAtATime");
    EXPECT_EQ(lanceResidency("oneHalfAtATime"), Pipeline::Residency::oneHalfAtATime);
    for (const char* other : {"Resident", "onehalfatatime", "", "resident "})
        EXPECT_FALSE(lanceResidency(other)) << other;
}

// Both failures come from the constructor, before any request. The same folder serves twice: first
// without tokenizer.json, then with one that has only four of the usual special tokens and no pad
// tokens.
TEST_F(LancePipelineTest, ConstructionNeedsTheTokenizerAndItsVisionTokens) {
    moravel::testing::TempDir bare("lance-bare");
    testing::TinyLanceOptions options;
    options.writeTokenizer = false;
    testing::writeTinyLanceFolder(bare.path(), options);
    EXPECT_EQ(lanceErrorText(
                  [&] { Pipeline(bare.path(), LanceQuantization::bf16, Pipeline::Residency::resident); }),
              "Missing model file tokenizer.json.");

    std::vector<testing::AddedTokenSpec> added;
    for (const char* s : {"<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>"})
        added.push_back({.content = s});
    testing::writeFile(bare.path(), "tokenizer.json",
                       testing::qwen2TokenizerJSON(testing::wordMerges({"ab"}), added).dump());
    EXPECT_EQ(lanceErrorText(
                  [&] { Pipeline(bare.path(), LanceQuantization::bf16, Pipeline::Residency::resident); }),
              "Unusable model weights: tokenizer.json lacks the vision tokens.");
}

}  // namespace
}  // namespace moravel::lance
