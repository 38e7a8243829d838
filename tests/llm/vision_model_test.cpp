// The vision-language model and the photo pass of a chat model, on generated models with a
// generated mlp projector and generated pictures.
#include <gtest/gtest.h>

#if MORAVEL_HAVE_LLAMA

#include <atomic>
#include <chrono>
#include <thread>

#include "assistant/assistant_error.h"
#include "assistant/json_value.h"
#include "fixtures/llama_quiet.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "llama_test_support.h"
#include "llm/photo_pass.h"
#include "llm/vision_language_model.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::llm {
namespace {

using assistant::AssistantError;
using Kind = VisionLanguageModel::Failure::Kind;
namespace fx = moravel::fixtures;

// A prompt that took the picture in must count more than these 16 tokens, because the question and
// the chat template add text tokens. That is why the tests check promptTokens with a strict
// greater-than.
constexpr int imageTokens = 16;  // (32 / 8)^2 patches of the tiny projector

// Each test gets its own pair of files in a fresh temporary folder: a text model with random
// weights and a projector for it. Random weights make the answer's content unpredictable, so these
// tests check counts, limits, errors and repeatability, not wording.
class VisionModel : public ::testing::Test {
protected:
    void SetUp() override {
        fx::quietLlamaLog();
        fx::writeTinyQwen2(model_);
        // The projector's output goes into the text model as embeddings, so its width has to equal
        // the model's. LoadFailures shows the refusal when it does not.
        fx::writeTinyMlpProjector(projector_, fx::TinyQwen2Options{}.width);
    }

    // A null cancellation is replaced by a new one that nobody cancels, so a test passes its own
    // only when it wants to stop the work.
    std::unique_ptr<VisionLanguageModel> load(std::int64_t contextSize = 512,
                                              std::shared_ptr<PictureModelCancellation> c = nullptr) {
        return std::make_unique<VisionLanguageModel>(model_, projector_, contextSize, 1024,
                                                     c ? c : std::make_shared<PictureModelCancellation>());
    }

    static VisionModelAsset sampling() { return VisionModelAsset::standard(); }
    // Random weights emit arbitrary bytes; under this schema every answer is printable ASCII.
    static assistant::JSONValue schema() {
        // The short label and the two required keys keep the object small, but an answer can still
        // be cut by the token budget. Callers therefore must not assume that the text parses.
        return assistant::JSONValue::parse(
            R"({"type":"object","additionalProperties":false,"required":["sunny","label"],
                "properties":{"sunny":{"type":"boolean"},"label":{"type":"string","maxLength":6}}})");
    }

    // The folder is declared before the paths because members are initialised in declaration order
    // and both paths are built from it.
    moravel::testing::TempDir dir_;
    std::filesystem::path model_ = dir_ / "text.gguf";
    std::filesystem::path projector_ = dir_ / "mmproj.gguf";
    fx::RgbPicture picture_ = fx::makeTestPicture(48, 40);
};

TEST_F(VisionModel, AnswersGreedilyAndDeterministicallyUnderASchema) {
    auto vlm = load();
    const auto first = vlm->generate("What is this?", 48, 40, picture_.pixels, 24, sampling(), schema());
    EXPECT_GT(first.promptTokens, imageTokens);
    EXPECT_LE(first.generatedTokens, 24);
    // Random weights decide whether the object closes before the budget runs out, so the flag is
    // checked against the count instead of a fixed value. With 24 tokens it must be true, with 23
    // or fewer it must be false.
    EXPECT_EQ(first.endedAtTokenLimit, first.generatedTokens == 24);
    EXPECT_EQ(first.loadSeconds, vlm->loadSeconds());
    ASSERT_FALSE(first.text.empty());
    EXPECT_EQ(first.text.front(), '{') << first.text;

    // Every generation starts from an empty memory, and a fresh load answers the same.
    const auto again = vlm->generate("What is this?", 48, 40, picture_.pixels, 24, sampling(), schema());
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(again.generatedTokens, first.generatedTokens);
    // The temporary model lives until the end of the full statement, so its text can be compared
    // without keeping a second model around.
    EXPECT_EQ(load()->generate("What is this?", 48, 40, picture_.pixels, 24, sampling(), schema()).text,
              first.text);
}

TEST_F(VisionModel, OutputBudgetAndContextEdge) {
    auto vlm = load(256);
    // A budget of zero still counts the prompt but generates nothing. This gives the test the
    // prompt's length, from which the largest budget that fits is worked out.
    const auto none = vlm->generate("Hi", 48, 40, picture_.pixels, 0, sampling());
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.generatedTokens, 0);
    EXPECT_TRUE(none.endedAtTokenLimit);

    // Prompt, budget and 8 spare positions exactly fill the context; one more does not fit.
    const std::int64_t fits = 256 - none.promptTokens - 8;
    // If the prompt took 40 tokens, fits would be 256 - 40 - 8 = 208. The schema does not change
    // the prompt's length, but it keeps the random output printable, since bytes that are not
    // UTF-8 would end the answer with a decoder error.
    EXPECT_NO_THROW(vlm->generate("Hi", 48, 40, picture_.pixels, fits, sampling(), schema()));
    try {
        // No schema is needed here: the overflow is reported instead of an answer, even though a
        // model might have stopped long before using its budget.
        vlm->generate("Hi", 48, 40, picture_.pixels, fits + 1, sampling());
        FAIL() << "accepted";
    } catch (const VisionLanguageModel::Failure& f) {
        EXPECT_EQ(f.kind(), Kind::contextOverflow);
        EXPECT_STREQ(f.what(), "The photo has more detail than can be taken in at once.");
    }
}

TEST_F(VisionModel, PixelsThatDoNotMatchTheSizeAreRefused) {
    auto vlm = load();
    // The right size is 48 * 40 * 3 = 5760 bytes, so the first two cases are one byte short and
    // one pixel over. A width of 0 matches an empty buffer by multiplication, so the dimensions
    // themselves must be checked. A width of 2^32 would become 0 if narrowed to 32 bits and then
    // match the empty buffer too.
    const struct {
        std::int64_t width, height;
        std::size_t bytes;
    } cases[] = {{48, 40, 48 * 40 * 3 - 1},
                 {48, 40, 48 * 40 * 3 + 3},
                 {0, 40, 0},
                 {48, -1, 0},
                 {std::int64_t{1} << 32, 1, 0}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> pixels(c.bytes, 128);
        try {
            vlm->generate("Hi", c.width, c.height, pixels, 4, sampling());
            // ADD_FAILURE records the case and lets the loop go on, where FAIL would leave the
            // test at the first wrong size.
            ADD_FAILURE() << c.width << "x" << c.height;
        } catch (const VisionLanguageModel::Failure& f) {
            EXPECT_EQ(f, VisionLanguageModel::Failure::tokenize(-1));
            EXPECT_STREQ(f.what(), "The photo could not be prepared (-1).");
        }
    }
}

TEST_F(VisionModel, LoadFailures) {
    // The caught failure is returned by value, so it outlives the handler and both its kind and
    // its sentence can be checked. If the load succeeds, the logic_error escapes the helper and
    // fails the test.
    const auto kindOf = [&](const std::filesystem::path& model, const std::filesystem::path& projector) {
        try {
            VisionLanguageModel(model, projector, 512, 0, std::make_shared<PictureModelCancellation>());
        } catch (const VisionLanguageModel::Failure& f) {
            return f;
        }
        throw std::logic_error("loaded");
    };
    const auto missing = kindOf(dir_ / "absent.gguf", projector_);
    // The failure is compared with one built from the bare file name, without its folder, while
    // the sentence for the user names no file at all.
    EXPECT_EQ(missing, VisionLanguageModel::Failure::loadFailed("absent.gguf"));
    EXPECT_STREQ(missing.what(),
                 "The files for seeing photos could not be loaded. Close other apps and try again, or delete "
                 "them in Settings \u203a Seeing photos and download them again.");

    fx::writeTinyMlpProjector(dir_ / "wide.gguf", 128);
    // Both a projector of the wrong width and an absent one count as projector failures. Only the
    // text model's own absence gives loadFailed.
    EXPECT_EQ(kindOf(model_, dir_ / "wide.gguf").kind(), Kind::projectorFailed);
    EXPECT_EQ(kindOf(model_, dir_ / "absent.gguf").kind(), Kind::projectorFailed);

    fx::TinyQwen2Options noTemplate;
    noTemplate.chatTemplate = "";
    fx::writeTinyQwen2(dir_ / "plain.gguf", noTemplate);
    // Construction succeeds here, also with a null cancellation. The chat template is first needed
    // when a prompt is rendered, so the failure comes from generate and not from the load.
    VisionLanguageModel plain(dir_ / "plain.gguf", projector_, 512, 0, nullptr);
    try {
        plain.generate("Hi", 48, 40, picture_.pixels, 4, sampling());
        FAIL() << "rendered without a template";
    } catch (const VisionLanguageModel::Failure& f) {
        EXPECT_EQ(f.kind(), Kind::template_);
        EXPECT_STREQ(
            f.what(),
            "The files for seeing photos don't match this version of Moravel. Delete them in Settings "
            "\u203a Seeing photos and download them again.");
    }
}

TEST_F(VisionModel, CancellationStopsLoadAndGeneration) {
    // Cancelled before the load, and during it through the load-progress callback.
    auto before = std::make_shared<PictureModelCancellation>();
    before->cancel();
    EXPECT_THROW(load(512, before), runtime::CancellationError);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The first call answers false and the second true, so the load gets past its first check and
    // is stopped at a later one. The callback holds its own share of the counter, which therefore
    // lives as long as the callback does.
    auto during = std::make_shared<PictureModelCancellation>([calls] { return ++*calls > 1; });
    EXPECT_THROW(load(512, during), runtime::CancellationError);

    // From the n-th check on, wherever it falls (before a chunk, in the library's abort
    // callback, after a chunk or a token, after the loop), the answer is a cancellation.
    for (int n : {1, 2, 3, 5, 8, 20, 60}) {
        auto count = std::make_shared<std::atomic<int>>(0);
        auto armed = std::make_shared<std::atomic<bool>>(false);
        // While armed is false, the short circuit leaves the counter alone, so checks made during
        // the load are not counted. With n = 3, generate passes two checks and is cancelled at the
        // third. The case of 60 needs a generation that makes at least 60 checks, so fewer checks
        // or a smaller budget would break it.
        auto c = std::make_shared<PictureModelCancellation>(
            [count, armed, n] { return armed->load() && ++*count >= n; });
        auto vlm = load(512, c);
        armed->store(true);
        EXPECT_THROW(vlm->generate("Hi", 48, 40, picture_.pixels, 16, sampling()), runtime::CancellationError)
            << n;
    }
}

// A model whose greedy output follows a script, with a projector of its width.
class ScriptedVision : public ::testing::Test {
protected:
    // Writes the scripted model first, because the projector's width follows from the vocabulary
    // size that the writer returns.
    std::unique_ptr<VisionLanguageModel> load(const fx::TokenScript& script) {
        fx::quietLlamaLog();
        const auto m = fx::writeScriptedQwen2(dir_ / "scripted.gguf", script);
        // Rounds the vocabulary size up to a multiple of 32, the width of the scripted model: 70
        // gives 101 / 32 * 32 = 96, while 64 stays 64. A change to the model writer's rounding has
        // to be repeated here and in PhotoPass.
        fx::writeTinyMlpProjector(dir_ / "mmproj.gguf", static_cast<int>((m.vocabularySize + 31) / 32 * 32));
        return std::make_unique<VisionLanguageModel>(dir_ / "scripted.gguf", dir_ / "mmproj.gguf", 512, 0,
                                                     nullptr);
    }
    // The question is fixed because the script, not the prompt, decides the answer. The default
    // budget of 16 is longer than any script used here, so those answers end by themselves.
    VisionLanguageModel::Output run(VisionLanguageModel& vlm, int budget = 16) {
        return vlm.generate("Hi", 48, 40, picture_.pixels, budget, VisionModelAsset::standard());
    }

    moravel::testing::TempDir dir_;
    fx::RgbPicture picture_ = fx::makeTestPicture(48, 40);
};

TEST_F(ScriptedVision, DescribesThePicture) {
    auto vlm = load({{"Hello", " world"}});
    const auto out = run(*vlm);
    EXPECT_EQ(out.text, "Hello world");
    EXPECT_EQ(out.generatedTokens, 2);
    // After its last scripted token the model ends the answer itself, so two tokens out of 16 do
    // not count as reaching the limit.
    EXPECT_FALSE(out.endedAtTokenLimit);
    EXPECT_GT(out.promptTokens, imageTokens);
}

TEST_F(ScriptedVision, AnswerUnderASchemaParses) {
    // The pieces join to {"sunny":true}. The grammar made from the schema has to accept each of
    // them although they do not line up with JSON's own tokens: the first one holds a brace and a
    // quote.
    auto vlm = load({{"{\"", "sunny", "\":", "true", "}"}});
    const auto schema = assistant::JSONValue::parse(
        R"({"type":"object","additionalProperties":false,"required":["sunny"],
            "properties":{"sunny":{"type":"boolean"}}})");
    const auto out =
        vlm->generate("Is it sunny?", 48, 40, picture_.pixels, 16, VisionModelAsset::standard(), schema);
    EXPECT_FALSE(out.endedAtTokenLimit);
    // Comparing parsed values keeps the check independent of spacing.
    EXPECT_EQ(assistant::JSONValue::parse(out.text), assistant::JSONValue::parse(R"({"sunny":true})"))
        << out.text;
}

TEST_F(ScriptedVision, TextAcrossTokensAndEndOfGeneration) {
    // "é" split over two byte tokens comes out once; the end token is not counted.
    auto split = load({{"Hello", "\xC3", "\xA9", "<|im_end|>"}});
    const auto out = run(*split);
    EXPECT_EQ(out.text, "Hello\xC3\xA9");
    EXPECT_EQ(out.generatedTokens, 3);
    EXPECT_FALSE(out.endedAtTokenLimit);

    // An end token in first place is a valid empty answer, neither an error nor a reached limit.
    auto endFirst = load({{"<|im_end|>"}});
    const auto empty = run(*endFirst);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.generatedTokens, 0);
    EXPECT_FALSE(empty.endedAtTokenLimit);

    // A character still open at the limit is dropped.
    auto open = load({{"Hello", "\xE2", "\x82", "\xAC"}});
    // The budget of 3 covers "Hello" and two of the character's three bytes. Incomplete bytes at
    // the end are left out without an error, unlike the invalid sequences in the next test.
    const auto cut = run(*open, 3);
    EXPECT_EQ(cut.text, "Hello");
    EXPECT_TRUE(cut.endedAtTokenLimit);
}

TEST_F(ScriptedVision, InvalidUtf8FailsTheAnswer) {
    // In order: an overlong form, a surrogate, a value above U+10FFFF, a continuation byte with no
    // lead, and two bytes that can never start a character. No later byte could complete any of
    // them, so the decoder throws instead of waiting or dropping them.
    for (const char* bytes : {"\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xC0", "\xF5"}) {
        auto vlm = load({{"Hello", bytes}});
        EXPECT_THROW(run(*vlm), UTF8StreamDecoder::StreamError) << ::testing::PrintToString(bytes);
    }
}

// --- Photo pass on a loaded chat model ---

class PhotoPass : public VisionModel {
protected:
    // The base set-up supplies the random pair, and this adds a scripted pair. Tests take the
    // scripted one when they need a known answer and the random one when only counts or errors
    // matter. A model must be used with the projector of its own pair.
    void SetUp() override {
        VisionModel::SetUp();
        const auto m = fx::writeScriptedQwen2(scripted_, {{"Hello", " world"}});
        fx::writeTinyMlpProjector(scriptedProjector_, static_cast<int>((m.vocabularySize + 31) / 32 * 32));
    }
    std::filesystem::path scripted_ = dir_ / "scripted.gguf";
    std::filesystem::path scriptedProjector_ = dir_ / "scripted-mmproj.gguf";

    VisionModelAsset asset(int maximumOutputTokens = 12) {
        VisionModelAsset a = VisionModelAsset::standard();
        a.maximumOutputTokens = maximumOutputTokens;
        return a;
    }
    // Looks through the scripted projector, so the resources must come from the scripted model.
    // With another width the error would be about the projector and not the one under test.
    AssistantError errorOfLook(const VisionModelAsset& a, LlamaResources& resources) {
        try {
            describePhoto(picture_.pixels, 48, 40, "Hi", scriptedProjector_, a, resources, dialects_);
        } catch (const AssistantError& e) {
            return e;
        }
        throw std::logic_error("looked");
    }
    PromptDialects dialects_ = llm::testing::chatmlDialects();
};

TEST_F(PhotoPass, LooksWithTheChatModelAndLeavesItsTokensAlone) {
    llm::testing::Loaded chat(scripted_);
    int chunks = 0;
    PhotoPassControl control;
    // The callback also reports generated tokens, with prompt false, so only the prompt's chunks
    // are counted.
    control.progress = [&](std::int64_t, bool prompt) { chunks += prompt ? 1 : 0; };
    const auto out = describePhoto(picture_.pixels, 48, 40, "What is this?", scriptedProjector_, asset(),
                                   *chat.resources, dialects_, control);
    EXPECT_EQ(out.text, "Hello world");
    EXPECT_EQ(out.generatedTokens, 2);
    EXPECT_FALSE(out.endedAtTokenLimit);
    EXPECT_EQ(chunks, 3);  // text, picture, text
    EXPECT_GT(out.promptTokens, imageTokens);
    EXPECT_TRUE(chat.resources->cachedTokens().empty());

    // The same prompt as the vision-language model's on the same files.
    VisionLanguageModel vlm(scripted_, scriptedProjector_, 512, 1024, nullptr);
    // The budget equals asset()'s default of 12, so both routes run under the same limit and their
    // answers and prompt counts can be compared directly.
    const auto same = vlm.generate("What is this?", 48, 40, picture_.pixels, 12, asset());
    EXPECT_EQ(same.text, out.text);
    EXPECT_EQ(same.promptTokens, out.promptTokens);
}

TEST_F(PhotoPass, BudgetContextAndThinkingSuffix) {
    llm::testing::Loaded chat(model_);
    // Budget zero avoids decoding random output without a schema. Its prompt count is also the
    // baseline for the thinking suffix below.
    const auto none =
        describePhoto(picture_.pixels, 48, 40, "Hi", projector_, asset(0), *chat.resources, dialects_);
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.endedAtTokenLimit);

    llm::testing::Loaded scripted(scripted_);
    const auto short_ = describePhoto(picture_.pixels, 48, 40, "Hi", scriptedProjector_, asset(0),
                                      *scripted.resources, dialects_);
    // The same sum as for the vision-language model: context minus prompt minus 8 spare positions.
    // The whole budget is reserved up front, so one token more is refused although the script
    // would end after two.
    const int fits = static_cast<int>(scripted.resources->profile().contextSize - short_.promptTokens - 8);
    scripted.resources->clearCache();
    EXPECT_NO_THROW(describePhoto(picture_.pixels, 48, 40, "Hi", scriptedProjector_, asset(fits),
                                  *scripted.resources, dialects_));
    scripted.resources->clearCache();
    EXPECT_EQ(errorOfLook(asset(fits + 1), *scripted.resources), AssistantError::contextOverflow());

    // A template that mentions enable_thinking gets the empty thinking block after the prompt.
    fx::TinyQwen2Options thinking;
    // The mention sits in a template comment, which renders to nothing. Any growth of the prompt
    // therefore comes from the added thinking block and not from the template.
    thinking.chatTemplate = fx::chatmlTemplate() + "{# enable_thinking #}";
    fx::writeTinyQwen2(dir_ / "thinking.gguf", thinking);
    llm::testing::Loaded thinker(dir_ / "thinking.gguf");
    const auto withSuffix =
        describePhoto(picture_.pixels, 48, 40, "Hi", projector_, asset(0), *thinker.resources, dialects_);
    const auto suffix = thinker.resources->tokenize("<think>\n\n</think>\n\n");
    EXPECT_EQ(withSuffix.promptTokens, none.promptTokens + static_cast<std::int64_t>(suffix.size()));
}

TEST_F(PhotoPass, FailuresGiveTheirSentences) {
    llm::testing::Loaded chat(model_);
    // The first call has the right number of bytes and a wrong projector, the second a matching
    // projector and one byte too few, so each error has a single cause. Both use the same chat, so
    // a failed look must leave it usable for the next.
    const auto errorOf = [&](const std::filesystem::path& projector, std::size_t bytes) {
        const std::vector<std::uint8_t> pixels(bytes, 7);
        try {
            describePhoto(pixels, 48, 40, "Hi", projector, asset(), *chat.resources, dialects_);
        } catch (const AssistantError& e) {
            return e;
        }
        throw std::logic_error("looked");
    };
    fx::writeTinyMlpProjector(dir_ / "wide.gguf", 128);
    EXPECT_EQ(errorOf(dir_ / "wide.gguf", 48 * 40 * 3),
              AssistantError::unavailable("Moravel could not get ready to look at the photo."));
    EXPECT_EQ(errorOf(projector_, 48 * 40 * 3 - 1),
              AssistantError::unavailable("The photo could not be read."));
}

TEST_F(PhotoPass, CancelWhilePausedEndsTheLook) {
    llm::testing::Loaded chat(model_);
    PhotoPassControl control;
    // The pause never ends by itself, so the look can finish only if it keeps checking for
    // cancellation while it waits. Without that check the test would hang.
    control.paused = [] { return true; };
    std::thread canceller([&] {
        // The delay gives the look time to reach the pause before the flag is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        chat.cancellation->setCancelled(true);
    });
    EXPECT_THROW(describePhoto(picture_.pixels, 48, 40, "Hi", projector_, asset(), *chat.resources, dialects_,
                               control),
                 runtime::CancellationError);
    // The join must come before the flag is reset, or the thread could set it again afterwards.
    // EXPECT_THROW does not leave the test when it fails, so the join is reached either way.
    canceller.join();

    // The flag stays set until it is cleared. With it and the pause gone, the second look can be
    // ended only by taskCancelled, the other way to cancel.
    chat.cancellation->setCancelled(false);
    control.paused = {};
    control.taskCancelled = [] { return true; };
    EXPECT_THROW(describePhoto(picture_.pixels, 48, 40, "Hi", projector_, asset(), *chat.resources, dialects_,
                               control),
                 runtime::CancellationError);
}

}  // namespace
}  // namespace moravel::llm

#else

// Without the library this is the only test compiled from here, so the run reports a skip and its
// reason instead of silently having no vision tests.
TEST(VisionModel, Skipped) {
    GTEST_SKIP() << "llama.cpp with mtmd is not installed: run scripts/bootstrap";
}

#endif
