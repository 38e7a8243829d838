// On the real Qwen2 vocabulary, the tokenizer gives the Hugging Face tokenizer's ids for
// llama.cpp's test texts and llama.cpp's own ids for a mixed corpus.
#include <gtest/gtest.h>

#include <random>

#include "lance/qwen_tokenizer.h"
#include "qwen2_reference.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

// The path and both tokenizers are static, so they are built once and the tests only read them.
// With no vocabulary found the pointers stay null, and SetUp skips each test before its body can
// use them. The leading `::` is needed because plain `testing` here means moravel::lance::testing.
class Qwen2Parity : public ::testing::Test {
protected:
    // Both tokenizers come from the same GGUF file, one through the written tokenizer.json and one
    // through llama.cpp, so a difference in ids can't come from different vocabularies.
    static void SetUpTestSuite() {
        gguf_ = testing::findQwen2Vocabulary();
        if (!gguf_) return;
        moravel::testing::TempDir dir("qwen2");
        testing::writeQwen2TokenizerJSON(*gguf_, dir / "tokenizer.json");
        tokenizer_ = new QwenTokenizer(dir / "tokenizer.json");
        llama_ = new testing::LlamaTokenizer(*gguf_);
    }
    // Also runs when every test was skipped; deleting the null pointers then does nothing.
    static void TearDownTestSuite() {
        delete tokenizer_;
        delete llama_;
    }
    void SetUp() override {
        if (!gguf_)
            GTEST_SKIP() << "ggml-vocab-qwen2.gguf not found (MORAVEL_VOCAB_DIR or the llama.cpp prefix)";
    }
    static inline std::optional<std::filesystem::path> gguf_;
    static inline QwenTokenizer* tokenizer_ = nullptr;
    static inline testing::LlamaTokenizer* llama_ = nullptr;
};

TEST_F(Qwen2Parity, TestTextsGiveTheReferenceIds) {
    const auto texts = testing::vocabularyTestTexts(*gguf_);
    const auto expected = testing::vocabularyTestIds(*gguf_);
    // An empty or cut-off text file would otherwise pass with little or nothing compared; the
    // equal sizes checked next make `expected[i]` valid.
    ASSERT_GT(texts.size(), 30u);
    ASSERT_EQ(texts.size(), expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("text: '" + texts[i] + "'");
        EXPECT_EQ(tokenizer_->encode(texts[i]), expected[i]);
    }
}

TEST_F(Qwen2Parity, MixedCorpusGivesLlamaCppIds) {
    std::vector<std::string> corpus = {
        "A red fox leaps over 3 sleeping dogs at 12:45, in 2024-06-01's light.",
        "Ein Fuchs im Schnee, très élégant; лиса на снегу; 雪の中の狐; 눈 속의 여우; ثعلب في الثلج",
        "numbers 1234567890 3.14159 -42 1e10 ١٢٣ ⅷ ½",
        "tabs\tand  double  spaces   and trailing   \n\n\nnew\r\nlines\r\n",
        "emoji 🦊🌲❄️ 👩‍👩‍👧 flags 🇫🇷 and 🏳️‍🌈 mixed",
        "I'M here, you'LL see, we'd've DON'T it's 'ſ",
        "code: for (int i = 0; i < n; ++i) { sum += a[i]; } // done!!!\n\treturn x;",
        "\u00a0nbsp\u2003em space\u3000ideographic　space \u200b zero width",
        "   leading and trailing   ",
        "",
        "<|im_start|>user\nDraw a cat<|im_end|>\n<|im_start|>assistant\n",
    };
    // Random mixtures of the texts' own words and characters.
    std::mt19937 random(99);
    // Drawing whole scalars, not bytes, keeps each mixture valid UTF-8 while still tearing joiners
    // and marks from their neighbours.
    const std::u32string alphabet =
        scalarsFromUTF8(corpus[1] + corpus[2] + corpus[3] + corpus[4] + corpus[5] + corpus[6]);
    // Adds 300 strings of 1 to 60 scalars to the 11 written ones; the fixed seed gives the same
    // strings on each run.
    for (int n = 0; n < 300; ++n) {
        std::u32string s;
        const int length = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) s.push_back(alphabet[random() % alphabet.size()]);
        corpus.push_back(utf8FromScalars(s));
    }
    for (const std::string& text : corpus) {
        SCOPED_TRACE("text: '" + text + "'");
        // `true` makes llama.cpp read "<|im_start|>" as one special token, as the added tokens do
        // on our side.
        EXPECT_EQ(tokenizer_->encode(text), llama_->tokenize(text, true));
    }
}

TEST_F(Qwen2Parity, SpecialTokensAndRoundTrip) {
    EXPECT_EQ(tokenizer_->specialTokenID("<|endoftext|>"), 151643);
    EXPECT_EQ(tokenizer_->specialTokenID("<|im_end|>"), 151645);
    const std::string text = "<|im_start|>system\nYou draw pictures.<|im_end|>\n";
    // Holds because the text is ASCII, which NFC leaves alone; a decomposed letter would come back
    // composed.
    EXPECT_EQ(tokenizer_->decode(tokenizer_->encode(text)), text);
}

}  // namespace
}  // namespace moravel::lance
