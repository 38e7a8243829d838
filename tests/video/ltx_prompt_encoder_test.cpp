/*
 * Checks how a prompt becomes at most 128 tokens, 127 of text and one end token, and how those
 * become rows of 4096 values. The budget tests call fitProtected on made-up ids and need no model.
 * The others share one tiny T5 file and one loaded model, set up once for the suite: tokenizeParts
 * and tokenizeWhole take that model, while encode is given the file's path. Expected token lists
 * are built by hand from the tiny vocabulary, in which a one-letter word is one token.
 */
#include "video/ltx_prompt_encoder.h"

#include <gtest/gtest.h>
#include <llama.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_t5.h"
#include "support/temp_dir.h"

namespace moravel::video {
namespace {

namespace E = LTXPromptEncoder;
using E::Token;
using fixtures::tinyT5Vocabulary;
using longvideo::VideoPromptParts;
using Code = PromptEncoderError::Code;

// Consecutive ids make each position recognisable: run(1000, 3) is 1000, 1001, 1002. A token
// dropped, moved or taken from the wrong list therefore shows up in the comparison.
std::vector<Token> run(Token first, std::size_t count) {
    std::vector<Token> tokens(count);
    std::iota(tokens.begin(), tokens.end(), first);
    return tokens;
}

// n whole words: "x x x" for one letter, or the alphabet over and over.
std::string words(std::size_t n, char letter = 0) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ' ';
        // Letter 0 stands for the running alphabet, which starts again after z: word 26 is "a"
        // once more.
        text += letter != 0 ? letter : static_cast<char>('a' + i % 26);
    }
    return text;
}

// The tokens expected for words(n, letter) with the same arguments. Both must choose their letters
// by the same rule, or the expected lists no longer fit the prompts.
std::vector<Token> wordTokens(std::size_t n, char letter = 0) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < n; ++i)
        tokens.push_back(tinyT5Vocabulary().word(letter != 0 ? letter : static_cast<char>('a' + i % 26)));
    return tokens;
}

// Hands the thrown error back so that a test can compare it as a value. When nothing is thrown,
// the failure is recorded and an encodingFailed error is returned, which equals none of the errors
// expected here. ADD_FAILURE is needed because FAIL returns without a value.
PromptEncoderError fitError(std::size_t protectedCount, std::size_t actionCount) {
    try {
        E::fitProtected(run(1000, protectedCount), run(5000, actionCount), 1);
    } catch (const PromptEncoderError& e) {
        return e;
    }
    ADD_FAILURE() << "no error for " << protectedCount << " / " << actionCount;
    return PromptEncoderError::encodingFailed(0);
}

TEST(LTXPromptEncoderBudget, ProtectedTokensFirstThenTheActionUpToTheBudgetThenTheEnd) {
    struct Case {
        std::size_t protectedCount, actionCount, keptAction;
    };
    // The reserve for the action is the smaller of 24 and the action's own length. With 103
    // protected tokens, 127 - 103 = 24 are left, which just meets it; with none, the action may
    // fill all 127.
    const Case cases[] = {
        {100, 40, 27},  // 100 + 27 + 1 = 128: the action is cut
        {110, 17, 17},  // 110 + 17 + 1 = 128
        {127, 0, 0},    // no action, so no reserve
        {103, 30, 24},  // the protected parts leave exactly the reserve
        {10, 24, 24},   // an action of up to 24 tokens is never cut
        {0, 200, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protectedCount) + " / " + std::to_string(c.actionCount));
        const auto protectedTokens = run(1000, c.protectedCount);
        const auto action = run(5000, c.actionCount);
        // The end token 7 lies outside both id ranges, so it can't be mistaken for a protected or
        // an action token.
        const auto fitted = E::fitProtected(protectedTokens, action, 7);
        std::vector<Token> expected = protectedTokens;
        expected.insert(expected.end(), action.begin(), action.begin() + c.keptAction);
        expected.push_back(7);
        EXPECT_EQ(fitted, expected);
    }
}

TEST(LTXPromptEncoderBudget, ProtectedTokensThatLeaveLessThanTheReserveFail) {
    struct Case {
        std::size_t protectedCount, actionCount;
        std::int64_t reserve;
    };
    // In turn: 127 - 110 = 17 is less than the 20 of the whole action; 128 is over the budget even
    // with nothing reserved; 127 - 104 = 23 is one short of 24.
    for (const Case& c : {Case{110, 20, 20}, Case{128, 0, 0}, Case{104, 40, 24}}) {
        SCOPED_TRACE(std::to_string(c.protectedCount) + " / " + std::to_string(c.actionCount));
        // The error carries the reserve, not the action's length: 104 / 40 reports 104 and 24.
        EXPECT_EQ(fitError(c.protectedCount, c.actionCount),
                  PromptEncoderError::protectedPromptTooLong(static_cast<std::int64_t>(c.protectedCount),
                                                             c.reserve));
    }
    EXPECT_EQ(
        fitError(110, 20).description(),
        "The video's identity, observed state and correction need 110 tokens, leaving fewer than 20 action "
        "tokens in the 127-token prompt budget. Shorten the storyboard's protected fields.");
}

TEST(LTXPromptEncoderError, Texts) {
    EXPECT_EQ(PromptEncoderError::encodingFailed(-3).description(),
              "The video's prompt could not be encoded (-3).");
    EXPECT_EQ(PromptEncoderError::unreadableModel().description(),
              "The video's text encoder could not be loaded.");
    EXPECT_EQ(PromptEncoderError::unexpectedModel().description(),
              "The video's text encoder is not the expected T5 model.");
    // Equality covers the number as well as the kind of error; otherwise the comparisons in the
    // other tests would prove less.
    EXPECT_NE(PromptEncoderError::encodingFailed(-1), PromptEncoderError::encodingFailed(-2));
}

// --- With the tiny T5 encoder ---

struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};

class LTXPromptEncoderModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures::quietLlamaLog();
        folder_ = new testing::TempDir("t5");
        // modelPath() dereferences folder_, so the folder has to exist before this line and until
        // the last test has run.
        fixtures::writeTinyT5Encoder(modelPath());
        llama_backend_init();
        llama_model_params params = llama_model_default_params();
        // No layers go to a GPU, so tokenising doesn't depend on the machine having one.
        params.n_gpu_layers = 0;
        model_ = llama_model_load_from_file(modelPath().c_str(), params);
        ASSERT_NE(model_, nullptr);
    }
    static void TearDownTestSuite() {
        // The model goes before the folder, because llama.cpp may still have the file mapped into
        // memory.
        llama_model_free(model_);
        delete folder_;
    }
    static std::filesystem::path modelPath() { return *folder_ / "t5.gguf"; }
    static const llama_model* model() { return model_; }

    // Goes through the file's path rather than the shared model, so a call here covers loading,
    // tokenising and encoding together.
    static E::Output encode(const std::string& prompt,
                            const std::optional<VideoPromptParts>& parts = std::nullopt,
                            const std::optional<std::string>& correction = std::nullopt) {
        return E::encode(prompt, parts, correction, modelPath(), 2, false);
    }

    // The counterpart of fitError for tokenizeParts. An exception of another type isn't caught
    // here and fails the test by itself.
    static PromptEncoderError partsError(const VideoPromptParts& parts,
                                         const std::optional<std::string>& correction) {
        try {
            E::tokenizeParts(parts, correction, model());
        } catch (const PromptEncoderError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return PromptEncoderError::encodingFailed(0);
    }

private:
    static inline testing::TempDir* folder_ = nullptr;
    static inline llama_model* model_ = nullptr;
};

TEST_F(LTXPromptEncoderModel, PartsKeepContinuityStateAndCorrectionAndCutTheAction) {
    const auto& v = tinyT5Vocabulary();
    const Token dot = v.find("."), end = v.end;
    // "c c … c. s s … s." is 49 + 1 + 49 + 1 = 100 tokens.
    const VideoPromptParts parts{words(49, 'c'), words(49, 's'), words(40)};
    std::vector<Token> expected = wordTokens(49, 'c');
    expected.push_back(dot);
    const auto state = wordTokens(49, 's');
    expected.insert(expected.end(), state.begin(), state.end());
    expected.push_back(dot);
    const auto action = wordTokens(40);
    std::vector<Token> withAction = expected;
    // The protected parts take 100 of the 127 text tokens, so 27 of the 40 action words stay; with
    // the end token that makes 128.
    withAction.insert(withAction.end(), action.begin(), action.begin() + 27);
    withAction.push_back(end);
    EXPECT_EQ(E::tokenizeParts(parts, std::nullopt, model()), withAction);
    EXPECT_EQ(E::tokenizeParts(parts, std::string(), model()), withAction)
        << "an empty correction adds nothing";

    // "Correction: x y." (5 tokens) follows the protected parts and is never cut; the state
    // gives up two words so that the action keeps its reserve of 24.
    std::vector<Token> corrected = wordTokens(49, 'c');
    corrected.push_back(dot);
    // 50 tokens of continuity, 47 + 1 of state and 5 of correction make 103, which leaves exactly
    // 24 for the action. The state loses words from its end but keeps its full stop.
    corrected.insert(corrected.end(), state.begin(), state.begin() + 47);
    corrected.push_back(dot);
    // The bytes are the mark that starts a word in a SentencePiece vocabulary. The literal is
    // split because C is a hexadecimal digit and would otherwise be read as part of the \x81
    // escape.
    for (Token t : {v.find("\xE2\x96\x81"
                           "Correction"),
                    v.find(":"), v.word('x'), v.word('y'), dot})
        corrected.push_back(t);
    corrected.insert(corrected.end(), action.begin(), action.begin() + 24);
    corrected.push_back(end);
    EXPECT_EQ(E::tokenizeParts(parts, std::string("x y"), model()), corrected);

    // With parts given, the plain prompt is ignored: "not used" alone would come nowhere near 128
    // tokens.
    const auto output = encode("not used", parts);
    EXPECT_EQ(output.tokens, 128);
    EXPECT_EQ(output.values.size(), 128u * 4096u);
}

TEST_F(LTXPromptEncoderModel, ProtectedTextTooLongForTheReserveLosesWordsAtItsEnd) {
    const auto& v = tinyT5Vocabulary();
    // 54 + 1 + 54 + 1 = 110 protected tokens with a 20-token action: 3 words too many.
    const VideoPromptParts parts{words(54, 'c'), words(54, 's'), words(20)};
    // Where fitProtected would throw, tokenizeParts first shortens the protected text. The action
    // needs 20, so 107 tokens may stay: 54 + 1 of continuity and 51 + 1 of state.
    const auto tokens = E::tokenizeParts(parts, std::nullopt, model());
    std::vector<Token> expected = wordTokens(54, 'c');
    expected.push_back(v.find("."));
    const auto state = wordTokens(51, 's');
    expected.insert(expected.end(), state.begin(), state.end());
    expected.push_back(v.find("."));
    const auto action = wordTokens(20);
    expected.insert(expected.end(), action.begin(), action.end());
    expected.push_back(v.end);
    EXPECT_EQ(tokens, expected);

    // A correction of 60 tokens stays whole; the state goes, then the continuity's last words.
    const std::string correction = words(57, 'k');  // "Correction: k … k." is 60 tokens
    const auto corrected = E::tokenizeParts(parts, correction, model());
    ASSERT_EQ(corrected.size(), 128u);
    // 127 - 20 for the action - 60 for the correction leaves 47: 46 words of continuity and their
    // full stop. Nothing of the state is left, not even its full stop.
    expected = wordTokens(46, 'c');
    expected.push_back(v.find("."));
    for (Token t : {v.find("\xE2\x96\x81"
                           "Correction"),
                    v.find(":")})
        expected.push_back(t);
    const auto k = wordTokens(57, 'k');
    expected.insert(expected.end(), k.begin(), k.end());
    expected.push_back(v.find("."));
    expected.insert(expected.end(), action.begin(), action.end());
    expected.push_back(v.end);
    EXPECT_EQ(corrected, expected);
}

TEST_F(LTXPromptEncoderModel, PartsFailOnlyWhenTheCorrectionLeavesNoRoom) {
    // "Correction: k … k." alone is 110 tokens: nothing of continuity and state fits beside
    // it and a 20-token action.
    const VideoPromptParts parts{"c", "s", words(20)};
    // 127 - 20 - 110 is below zero, so shortening can't help. The error counts the protected text
    // before any shortening: "c." and "s." are 4 tokens, the correction 110.
    EXPECT_EQ(partsError(parts, words(107, 'k')), PromptEncoderError::protectedPromptTooLong(4 + 110, 20));
}

TEST_F(LTXPromptEncoderModel, InvalidPartsFailWithTheirOwnError) {
    try {
        // An action of blanks counts as missing. The storyboard's own error type comes through
        // unchanged instead of being turned into a PromptEncoderError.
        E::tokenizeParts(VideoPromptParts{"c", "s", "  "}, std::nullopt, model());
        FAIL() << "no error";
    } catch (const wire::VideoStoryboardError& e) {
        EXPECT_EQ(e, wire::VideoStoryboardError::invalidField("action"));
    }
}

TEST_F(LTXPromptEncoderModel, PlainPromptKeepsItsFirst127TokensAndItsEnd) {
    const Token end = tinyT5Vocabulary().end;
    struct Case {
        std::size_t words, kept;
    };
    // One prompt over the budget, one that fills it exactly and one far below. The short one gives
    // 4 tokens, so nothing is padded up to 128.
    for (const Case& c : {Case{199, 127}, Case{127, 127}, Case{3, 3}}) {
        SCOPED_TRACE(c.words);
        std::vector<Token> expected = wordTokens(c.kept);
        expected.push_back(end);
        EXPECT_EQ(E::tokenizeWhole(words(c.words), model()), expected);
    }
    // The same cut must hold on the way through encode, where the token count is also the number
    // of rows.
    EXPECT_EQ(encode(words(199)).tokens, 128);
    EXPECT_EQ(encode("").tokens, 1) << "an empty prompt is its end token";
}

TEST_F(LTXPromptEncoderModel, CorrectionOfAPlainPromptComesFirst) {
    // The correction is put in front as "x. ", so both calls encode the same text and must give
    // equal tokens and values.
    EXPECT_EQ(encode("y z", std::nullopt, std::string("x")), encode("x. y z"));
    EXPECT_EQ(encode("y z", std::nullopt, std::string()), encode("y z"));
    // Guards the two equalities above: an encoder that ignored its input or the order of the words
    // would pass them as well.
    EXPECT_NE(encode("y z"), encode("z y")) << "every position is encoded";
}

TEST_F(LTXPromptEncoderModel, OutputHoldsOneFiniteRowPerToken) {
    // Calls the encoder directly, because the helper fixes the last two arguments at 2 and false.
    // Three words and the end token make 4 rows.
    const auto output = E::encode("x y z", std::nullopt, std::nullopt, modelPath(), 0, true);
    ASSERT_EQ(output.tokens, 4);
    ASSERT_EQ(output.values.size(), 4u * 4096u);
    // ASSERT stops at the first bad value; EXPECT could report up to 16,384 of them.
    for (float x : output.values) ASSERT_TRUE(std::isfinite(x));
    // The final RMS norm leaves each row with a mean square near the norm weights' (about 1).
    for (int row = 0; row < 4; ++row) {
        double square = 0;
        for (int i = 0; i < 4096; ++i) square += std::pow(output.values[row * 4096 + i], 2);
        EXPECT_NEAR(square / 4096, 1.0, 0.1) << "row " << row;
    }
}

TEST_F(LTXPromptEncoderModel, ModelsThatAreNotTheT5EncoderAreRefused) {
    const testing::TempDir folder("models");
    fixtures::writeTinyQwen2(folder / "qwen2.gguf");
    fixtures::TinyT5Options narrow;
    // Still a T5 encoder, but with rows of 1024 values where the callers count on 4096.
    narrow.width = 1024;
    fixtures::writeTinyT5Encoder(folder / "t5-1024.gguf", narrow);
    fixtures::TinyT5Options whole;
    whole.decoder = true;
    fixtures::writeTinyT5Encoder(folder / "t5-with-decoder.gguf", whole);
    {
        // Begins with the format's magic bytes, so it takes more than a look at the first four to
        // refuse it. The temporary stream is closed at the end of the statement, so the text is on
        // disk before encode opens the file.
        std::ofstream(folder / "garbage.gguf") << "GGUF but not really";
        // A real file cut short: its tensors lie past its end.
        std::ifstream in(modelPath(), std::ios::binary);
        std::string bytes(200'000, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(folder / "cut.gguf", std::ios::binary) << bytes;
    }
    struct Case {
        const char* file;
        PromptEncoderError error;
    };
    // The first three files are well-formed models of the wrong kind, the last three can't be
    // loaded at all. The two errors keep these situations apart for the caller.
    const Case cases[] = {
        {"qwen2.gguf", PromptEncoderError::unexpectedModel()},
        {"t5-1024.gguf", PromptEncoderError::unexpectedModel()},
        {"t5-with-decoder.gguf", PromptEncoderError::unexpectedModel()},
        {"missing.gguf", PromptEncoderError::unreadableModel()},
        {"garbage.gguf", PromptEncoderError::unreadableModel()},
        {"cut.gguf", PromptEncoderError::unreadableModel()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            E::encode("x", std::nullopt, std::nullopt, folder / c.file, 1, false);
            // Records the failure without leaving the loop, so the remaining files are still
            // tried.
            ADD_FAILURE() << "no error";
        } catch (const PromptEncoderError& e) {
            EXPECT_EQ(e, c.error);
        }
    }
}

}  // namespace
}  // namespace moravel::video
