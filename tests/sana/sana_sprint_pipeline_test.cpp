// The SANA-Sprint pipeline on a tiny random-weight pack.
#include "sana/sana_sprint_pipeline.h"

#include <gtest/gtest.h>

#include "runtime/cancellation.h"
#include "sana/sana_pack_error.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

using Stage = SanaSprintPipeline::Stage;
using Request = SanaSprintPipeline::Request;

// The decoder's type differs from the other two, so the pixel type shows whether a picture came
// back as the decoder produced it.
constexpr SanaSprintPipeline::Precision kPrecision{mx::float32, mx::float32, mx::float16};

// Owns the directory that a pipeline reads from. Tests declare it before the pipeline because
// generate opens pack files too, so the directory has to outlive it.
struct TinyPack {
    moravel::testing::TempDir dir{"sana-pipeline"};
    explicit TinyPack(const testing::TinyPackOptions& options = {}) { testing::writeTinyPack(dir.path(), options); }
    std::filesystem::path root() const { return dir.path(); }
};

// The defaults give the cheapest useful run: the smallest permitted size and two steps. Seed 7 is
// repeated by hand where a test rebuilds the noise, so the two must stay equal.
Request request(std::string prompt = "a red fox", int side = 256, int steps = 2, std::uint64_t seed = 7) {
    return {std::move(prompt), side, side, seed, steps, std::nullopt};
}

// The error text of a run, or "" when it got past the checks (a cancel at the first poll).
std::string refusal(SanaSprintPipeline& pipeline, int width, int height, int steps) {
    bool reported = false;
    try {
        // The last callback requests cancellation at every poll, so an accepted request stops at
        // once and even 2048 × 2048 costs little.
        pipeline.generate({"x", width, height, 1, steps, std::nullopt}, std::nullopt, std::nullopt,
                          [&](const Stage&) { reported = true; }, [] { return true; });
    } catch (const SanaPackError& e) {
        // A stage report before the refusal would mean that work started on a request that should
        // have been rejected up front.
        EXPECT_FALSE(reported) << "refused after work began";
        return e.description();
    } catch (const runtime::CancellationError&) {
        return "";
    }
    // Matches no expected text, so a run that ignores the cancel fails the test.
    return "ran";
}

TEST(SanaSprintPipeline, SizeAndStepsAreCheckedFirst) {
    TinyPack pack;
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    const std::string size = "size must be multiples of 32 between 256 and 2048";
    const std::string steps = "steps must be 1-4";
    struct Case {
        int width, height, steps;
        std::string expected;
    };
    // 2080 is 65 × 32 and fails only on the upper bound, 300 is within range but no multiple of
    // 32, and 240 fails both rules. In 2080 × 256 with 5 steps the steps are wrong too, which
    // fixes the order: size is reported first.
    const Case cases[] = {
        {256, 256, 1, ""},   {2048, 2048, 1, ""}, {256, 2048, 4, ""}, {2080, 256, 2, size},
        {256, 240, 2, size}, {300, 256, 2, size}, {2080, 256, 5, size}, {256, 256, 0, steps},
        {256, 256, 5, steps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.steps));
        EXPECT_EQ(refusal(pipeline, c.width, c.height, c.steps), c.expected);
    }
}

// A run of n steps has n + 1 timesteps and ends at 0. One and two steps use the pack's own values
// unchanged, so they compare exactly.
TEST(SanaSprintPipeline, Timesteps) {
    TinyPack pack;
    const SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    EXPECT_EQ(pipeline.timesteps(2), (std::vector<float>{1.5708f, 1.3f, 0.0f}));
    EXPECT_EQ(pipeline.timesteps(1), (std::vector<float>{1.5708f, 0.0f}));
    // Four steps divide the maximum evenly and do not use the intermediate 1.3: entry j is 1.5708
    // × (1 − j / 4), so entry 1 is 1.1781. The products may differ by rounding, hence the float
    // comparison below.
    const auto four = pipeline.timesteps(4);
    const float expected[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    ASSERT_EQ(four.size(), 5u);
    for (int j = 0; j < 5; ++j) EXPECT_FLOAT_EQ(four[j], 1.5708f * expected[j]);
}

TEST(SanaSprintPipeline, MissingPackFiles) {
    // These two files are needed by the constructor, so their absence must show before any request
    // is made.
    for (const char* file : {"pack.json", "tokenizer.json"}) {
        TinyPack pack;
        std::filesystem::remove(pack.root() / file);
        try {
            SanaSprintPipeline(pack.root(), kPrecision, std::nullopt, false);
            ADD_FAILURE() << file;
        } catch (const SanaPackError& e) {
            EXPECT_EQ(e, SanaPackError::missingFile(file));
        }
    }
    TinyPack pack;
    // The pack is complete here, so the exception comes from the argument 8 and not from a file.
    EXPECT_THROW(SanaSprintPipeline(pack.root(), kPrecision, 8, false), std::invalid_argument);
    std::filesystem::remove(pack.root() / "vae" / "config.json");
    // Construction must succeed without the VAE configuration, since that file is first needed
    // during generate.
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    try {
        pipeline.generate(request());
        ADD_FAILURE();
    } catch (const SanaPackError& e) {
        EXPECT_EQ(e, SanaPackError::missingFile("vae/config.json"));
    }
}

TEST(SanaSprintPipeline, DrawsWithStagesInOrderAndTheSameSeedGivesTheSamePicture) {
    TinyPack pack;
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    std::vector<Stage> stages;
    const auto first = pipeline.generate(request(), std::nullopt, std::nullopt,
                                         [&](const Stage& s) { stages.push_back(s); });
    // Denoising steps count from 1, and each is reported once between loading the transformer and
    // decoding.
    EXPECT_EQ(stages, (std::vector<Stage>{{Stage::Kind::encodingPrompt}, {Stage::Kind::loadingTransformer},
                                          Stage::denoising(1, 2), Stage::denoising(2, 2), {Stage::Kind::decoding}}));
    EXPECT_EQ(first.image.width(), 256);
    EXPECT_EQ(first.image.height(), 256);
    EXPECT_EQ(first.pixels.shape(), (mx::Shape{256, 256, 3}));
    EXPECT_EQ(first.pixels.dtype(), mx::float32);
    EXPECT_EQ(first.promptTokens, static_cast<int>(pipeline.tokenizePrompt("a red fox").first.size()));
    EXPECT_GT(first.promptTokens, pipeline.instructionTokenCount());
    // The context keeps the user's tokens plus two rows of the instruction, its first and its
    // last. With 20 instruction tokens and 23 in all, that is 23 − 20 + 2 = 5 rows.
    EXPECT_EQ(first.contextTokens, first.promptTokens - pipeline.instructionTokenCount() + 2);
    EXPECT_FALSE(pipeline.hasKeptComponents());
    // Not a flat picture: the tiny model's pixels vary.
    const auto& bytes = first.image.bytes();
    // If every byte equalled the first, the count would be the full size.
    EXPECT_NE(std::count(bytes.begin(), bytes.end(), bytes[0]), static_cast<long>(bytes.size()));

    EXPECT_EQ(pipeline.generate(request()).image, first.image);
    EXPECT_NE(pipeline.generate(request("a red fox", 256, 2, 8)).image, first.image);

    // The seed's draws given as a Noise reproduce the run whatever the seed.
    const mx::array keys = mx::random::split(mx::random::key(7), 3);
    const auto draw = [&](int i) {
        // 256 pixels at 32 per latent cell give 8 × 8 cells, with 32 channels. Slicing row i
        // leaves a 1 × 2 array, which is reshaped because a random key has shape {2}.
        return mx::random::normal({1, 8, 8, 32}, mx::float32, 0.0f, 1.0f,
                                  mx::reshape(mx::slice(keys, {i, 0}, {i + 1, 2}), {2}));
    };
    const SanaSprintPipeline::Noise noise{draw(0), {draw(1), draw(2)}};
    // The seed differs from 7, so an equal picture shows that the given noise is used in place of
    // the seed's.
    EXPECT_EQ(pipeline.generate(request("a red fox", 256, 2, 12345), noise).image, first.image);
    // The last step's noise is multiplied by sin(0): it cannot change the picture.
    const SanaSprintPipeline::Noise lastChanged{draw(0), {draw(1), mx::ones({1, 8, 8, 32})}};
    EXPECT_EQ(pipeline.generate(request("a red fox", 256, 2, 12345), lastChanged).image, first.image);
}

TEST(SanaSprintPipeline, CaptionRows) {
    // A small limit lets a single prompt reach the cut.
    TinyPack pack({.maxSequenceLength = 8});
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    // An empty prompt keeps the beginning-of-sequence row and the last instruction row.
    const auto empty = pipeline.standaloneEncode("");
    EXPECT_EQ(empty.first.shape(1), 2);
    EXPECT_EQ(empty.second, pipeline.instructionTokenCount());
    // A long prompt is cut at the budget; the caption never exceeds maxSequenceLength rows.
    const auto [tokens, budget] = pipeline.tokenizePrompt(std::string(200, 'w') + " and more words");
    EXPECT_EQ(static_cast<int>(tokens.size()), budget);
    // Two of the eight caption rows go to the instruction, leaving six for the user. With 20
    // instruction tokens the budget is 26, and the kept rows are 0, 19 and 20 to 25, which makes
    // eight.
    EXPECT_EQ(budget, pipeline.instructionTokenCount() + 8 - 2);
    const auto longer = pipeline.standaloneEncode(std::string(200, 'w') + " and more words");
    EXPECT_EQ(longer.first.shape(1), 8);
    EXPECT_EQ(longer.second, budget);
    const auto indices = pipeline.keptTokenIndices(budget, budget);
    EXPECT_EQ(indices.front(), 0);
    EXPECT_EQ(indices[1], pipeline.instructionTokenCount() - 1);
    EXPECT_EQ(indices.back(), budget - 1);
    // Special-token text typed by the phone stays plain text.
    const auto typed = pipeline.tokenizePrompt("<start_of_turn>").first;
    // Id 4 would appear if the typed text were matched as a special token.
    EXPECT_EQ(std::count(typed.begin(), typed.end(), 4), 0);
}

TEST(SanaSprintPipeline, APromptEmbeddingSkipsTheTextEncoder) {
    TinyPack pack;
    // With the encoder's files gone, an attempt to load it would fail the run.
    std::filesystem::remove_all(pack.root() / "text_encoder");
    SanaSprintPipeline pipeline(pack.root(), kPrecision, 20, false);
    std::vector<Stage> stages;
    const auto result =
        pipeline.generate(request(), std::nullopt,
                          mx::random::normal({1, 3, testing::tinyGemma2Configuration().hiddenSize}, mx::float32, 0.0f,
                                             1.0f, mx::random::key(1)),
                          [&](const Stage& s) { stages.push_back(s); });
    EXPECT_EQ(result.promptTokens, 0);
    EXPECT_EQ(result.contextTokens, 3);
    // The encoding stage is still reported first, so progress displays see the same start either
    // way.
    EXPECT_EQ(stages.front(), Stage{Stage::Kind::encodingPrompt});
    // One tile covers 8 × 8 latent cells: the decoder's own type comes back.
    EXPECT_EQ(result.pixels.dtype(), mx::float16);
}

TEST(SanaSprintPipeline, KeptComponentsUntilReleased) {
    TinyPack pack;
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, true);
    const auto first = pipeline.generate(request());
    EXPECT_TRUE(pipeline.hasKeptComponents());
    // Kept components are not read again...
    const auto moved = pack.root() / "moved";
    // With the folder moved away, a second run can only succeed with the transformer already in
    // memory.
    std::filesystem::rename(pack.root() / "transformer", moved);
    EXPECT_EQ(pipeline.generate(request()).image, first.image);
    // ...until they are released: the next run loads from the pack.
    pipeline.releaseComponents();
    EXPECT_FALSE(pipeline.hasKeptComponents());
    try {
        pipeline.generate(request());
        ADD_FAILURE();
    } catch (const SanaPackError& e) {
        EXPECT_EQ(e, SanaPackError::missingFile("transformer/config.json"));
    }
    std::filesystem::rename(moved, pack.root() / "transformer");
    // The failed run must leave the pipeline usable: once the folder is back, the same request
    // gives the same picture.
    EXPECT_EQ(pipeline.generate(request()).image, first.image);
}

TEST(SanaSprintPipeline, CancellingLeavesTheCacheLimitAsItWas) {
    TinyPack pack;
    SanaSprintPipeline pipeline(pack.root(), kPrecision, std::nullopt, false);
    const std::size_t before = 123'456'789;
    // set_cache_limit returns the previous limit, so this call installs a recognisable value and
    // saves the old one. The limit is shared by the whole process.
    const std::size_t original = mx::set_cache_limit(before);
    for (const int cancelAtStep : {1, 2}) {
        SCOPED_TRACE(cancelAtStep);
        std::vector<Stage> stages;
        bool cancel = false;
        EXPECT_THROW(pipeline.generate(request(), std::nullopt, std::nullopt,
                                       [&](const Stage& s) {
                                           stages.push_back(s);
                                           // Raises the flag from the stage report, so the next
                                           // poll after that step begins sees it and the cancel
                                           // falls at a known point.
                                           cancel = s == Stage::denoising(cancelAtStep, 2);
                                       },
                                       [&] { return cancel; }),
                     runtime::CancellationError);
        // No later stage may follow; for step 2 this means that decoding never began.
        EXPECT_EQ(stages.back(), Stage::denoising(cancelAtStep, 2));
        // Setting the limit to the value it should already have is a way to read it without
        // changing it.
        EXPECT_EQ(mx::set_cache_limit(before), before);
    }
    pipeline.generate(request());
    // A completed run must restore the limit too. This call checks that and puts the original
    // limit back for other tests.
    EXPECT_EQ(mx::set_cache_limit(original), before);
}

}  // namespace
}  // namespace moravel::sana
