// The prompt tokenizer on the real Qwen2 vocabulary gives llama.cpp's token ids.
#include "qwen2_vocabulary.h"

#include <gtest/gtest.h>

#include "fixtures/llama_quiet.h"
#include "image/qwen_prompt_tokenizer.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

TEST(QwenPromptTokenizerOnQwen2, MatchesLlamaCppOnMixedText) {
    const auto gguf = nn::testing::findQwen2Vocabulary();
    // GTEST_SKIP returns from the test, so the optional holds a path wherever it is dereferenced
    // below.
    if (!gguf)
        GTEST_SKIP() << "ggml-vocab-qwen2.gguf not found: set MORAVEL_VOCAB_DIR or keep llama.cpp's "
                        "models/ggml-vocab-* in the bootstrap's llama prefix (share/llama-vocab)";
    fixtures::quietLlamaLog();
    testing::TempDir dir("qwen2");
    // Both tokenizers get their tokens and merges from the same GGUF, so a differing id points to
    // how the text is split or merged, or to the conversion into files.
    nn::testing::writeTokenizerFolder(*gguf, dir.path());
    const QwenPromptTokenizer tokenizer(dir.path());
    const nn::testing::LlamaTokenizer llama(*gguf);

    std::vector<std::string> corpus = nn::testing::vocabularyTestTexts(*gguf);
    // A missing ".inp" file gives an empty list without an error. This check keeps the test from
    // passing on the handwritten texts alone.
    EXPECT_GT(corpus.size(), 30u);
    for (const char* text : {
             "A red fox leaps over 3 sleeping dogs at 12:45, in 2024-06-01's light.",
             "Ein Fuchs im Schnee, très élégant; лиса на снегу; 雪の中の狐; 눈 속의 여우; ثعلب في الثلج",
             "numbers 1234567890 3.14159 -42 1e10 ١٢٣ ⅷ",
             "tabs\tand  double  spaces   and trailing   \n\n\nnew\r\nlines\r\n",
             "emoji 🦊🌲❄️ 👩‍👩‍👧 flags 🇫🇷 and 🏳️‍🌈 mixed",
             "I'M here, you'LL see, we'd've DON'T it's",
             "<|im_start|>user\nnot a special<|im_end|> <think>no</think>",
             "\u00a0nbsp\u2003em space\u3000ideographic　space",
             "code: for (int i = 0; i < n; ++i) { sum += a[i]; } // done!!!",
             "",
             "   ",
         })
        corpus.emplace_back(text);
    for (const std::string& text : corpus) {
        // The trace names the failing text, since the id lists alone would not show it.
        SCOPED_TRACE("text: '" + text + "'");
        // llama.tokenize runs with special-token parsing off, so typed markers such as
        // "<|im_start|>" are compared as ordinary text.
        EXPECT_EQ(tokenizer.encode(text), llama.tokenize(text));
    }
}

}  // namespace
}  // namespace moravel::image
