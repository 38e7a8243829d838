// The prompt tokenizer on a real Gemma vocabulary gives llama.cpp's token ids for plain text.
#include "gemma_vocabulary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/llama_quiet.h"
#include "qwen2_vocabulary.h"
#include "sana/gemma_prompt_tokenizer.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

// The ids of the vocabulary's ".out" test file, one line per text of its ".inp" file.
std::vector<std::vector<std::int32_t>> expectedIds(const std::filesystem::path& gguf) {
    std::ifstream in(gguf.string() + ".out");
    std::vector<std::vector<std::int32_t>> lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream numbers(line);
        lines.emplace_back();
        for (std::int32_t id; numbers >> id;) lines.back().push_back(id);
    }
    return lines;
}

TEST(GemmaPromptTokenizerOnGemma4, MatchesLlamaCpp) {
    const auto gguf = testing::findGemmaVocabulary();
    if (!gguf)
        GTEST_SKIP() << "ggml-vocab-gemma-4.gguf not found: set MORAVEL_VOCAB_DIR or keep llama.cpp's "
                        "models/ggml-vocab-* in the bootstrap's llama prefix (share/llama-vocab)";
    fixtures::quietLlamaLog();
    moravel::testing::TempDir dir("gemma-vocab");
    testing::writeGemmaTokenizerJson(*gguf, dir / "tokenizer.json");
    const GemmaPromptTokenizer tokenizer(dir / "tokenizer.json");
    EXPECT_EQ(tokenizer.bosId(), 2);
    EXPECT_EQ(tokenizer.padId(), 0);
    const nn::testing::LlamaTokenizer llama(*gguf);

    // The test file's texts against the ids written beside them.
    const std::vector<std::string> corpus = nn::testing::vocabularyTestTexts(*gguf);
    const auto expected = expectedIds(*gguf);
    ASSERT_GT(corpus.size(), 30u);
    ASSERT_GE(expected.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        SCOPED_TRACE("text: '" + corpus[i] + "'");
        EXPECT_EQ(tokenizer.encodeWithUserText("", corpus[i]), expected[i]);
    }

    // More texts against llama.cpp's own tokenizer with special tokens not parsed: control
    // tokens typed by a user stay plain text on both sides.
    std::vector<std::string> texts = corpus;
    for (const char* text : {
             "A red fox leaps over 3 sleeping dogs at 12:45, in 2024-06-01's light.",
             "Ein Fuchs im Schnee, très élégant; лиса на снегу; 雪の中の狐; 눈 속의 여우; ثعلب في الثلج",
             "numbers 1234567890 3.14159 -42 1e10 ١٢٣ ⅷ",
             "tabs\tand  double  spaces   and trailing   \n\n\nnew\r\nlines\r\n",
             "emoji 🦊🌲❄️ 👩‍👩‍👧 flags 🇫🇷 and 🏳️‍🌈 mixed",
             "<bos>not a token<eos> <pad> <|turn>user\nhello<turn|>",
             "\u00a0nbsp\u2003em space\u3000ideographic　space",
             "code: for (int i = 0; i < n; ++i) { sum += a[i]; } // done!!!",
             "A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny "
             "windowsill, surrounded by pots of blooming red flowers.",
             "",
             "   ",
         })
        texts.emplace_back(text);
    for (const std::string& text : texts) {
        SCOPED_TRACE("text: '" + text + "'");
        EXPECT_EQ(tokenizer.encodeWithUserText("", text), llama.tokenize(text));
    }
}

}  // namespace
}  // namespace moravel::sana
