// Encoding with the Qwen2 tokenizer on small tokenizer files: added tokens, NFC, BPE in rank
// order, the word cache, special-token ids and decoding.
#include <gtest/gtest.h>

#include <thread>

#include "lance/qwen_tokenizer.h"
#include "qwen_tokenizer_fixture.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using J = nlohmann::ordered_json;
using testing::AddedTokenSpec;
using Ids = std::vector<std::int32_t>;

QwenTokenizer load(const J& json) {
    moravel::testing::TempDir dir("tok");
    return QwenTokenizer(testing::writeFile(dir.path(), "tokenizer.json", json.dump()));
}

// The id of a vocabulary entry given by its raw bytes.
std::int32_t id(const QwenTokenizer& t, std::string_view bytes) {
    const auto found = t.vocab.lookup(bytes);
    EXPECT_TRUE(found) << "no entry " << bytes;
    return found.value_or(-1);
}

Ids bytesOf(std::string_view text) {
    Ids ids;
    for (const unsigned char c : text) ids.push_back(c);
    return ids;
}

TEST(QwenTokenizerEncode, WordsMergeInRankOrder) {
    // "b c" ranks before "a b": "abc" is a + bc, not ab + c.
    const QwenTokenizer t = load(testing::qwen2TokenizerJSON({{"b", "c"},
                                                              {"a", "b"},
                                                              {"a", "a"},
                                                              {"aa", "aa"},
                                                              {"h", "e"},
                                                              {"he", "l"},
                                                              {"hel", "l"},
                                                              {"hell", "o"},
                                                              {" ", "hello"}}));
    const auto hello = id(t, "hello");
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"", {}},
        {"abc", {'a', id(t, "bc")}},
        {"ab", {id(t, "ab")}},
        {"aaaaa", {id(t, "aaaa"), 'a'}},  // leftmost first among equal ranks; stale pairs dropped
        {"aaa", {id(t, "aa"), 'a'}},
        {"hellohello", {hello, hello}},
        {"hello hello", {hello, id(t, " hello")}},
        {"hell", {id(t, "hell")}},
        {"x", {'x'}},
        {"\xFF", bytesOf("\xEF\xBF\xBD")},  // invalid UTF-8 reads as U+FFFD
        {"\xC3\xA9t\xC3\xA9", bytesOf("\xC3\xA9t\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.encode(c.text), c.ids);
    }
}

TEST(QwenTokenizerEncode, TextIsPutInNfcWhenTheFileSaysSo) {
    auto json = testing::qwen2TokenizerJSON({{"\xC3", "\xA9"}});
    const std::string decomposed = "e\xCC\x81";  // e + U+0301
    EXPECT_EQ(load(json).encode(decomposed), (Ids{id(load(json), "\xC3\xA9")}));
    json["normalizer"] = nullptr;
    EXPECT_EQ(load(json).encode(decomposed), bytesOf(decomposed));
}

TEST(QwenTokenizerEncode, AddedTokensAreCutOutFirst) {
    auto merges = testing::wordMerges({"hello"});
    merges.emplace_back(" ", "hello");
    const QwenTokenizer t = load(testing::qwen2TokenizerJSON(
        merges, {{.content = "<|vision_start|>", .id = 1000},
                 {.content = "<|vision", .id = 1001},
                 {.content = "<w>", .singleWord = true, .id = 1002},
                 {.content = "<l>", .lstrip = true, .id = 1003},
                 {.content = "<r>", .rstrip = true, .id = 1004},
                 {.content = "\xC3\xB1\xC3\xA9", .normalized = true, .id = 1005}}));
    const auto hello = id(t, "hello"), spaceHello = id(t, " hello");
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"<|vision_start|>", {1000}},
        {"<|vision_start|>hello", {1000, hello}},
        {"<|vision_", {1001, '_'}},  // the longest pattern that matches wins
        {"hello<|vision_start|> hello", {hello, 1000, spaceHello}},
        // single word: cut out between spaces or at either end, kept as text next to a word
        {"<w> hello", {1002, spaceHello}},
        {"hello <w>", {hello, ' ', 1002}},
        {"a<w>", {'a', '<', 'w', '>'}},
        {"<w>1", {'<', 'w', '>', '1'}},
        {"<w>\xCC\x81", {'<', 'w', '>', 0xCC, 0x81}},  // a mark after it is part of a word
        {"<w>!", {1002, '!'}},
        // lstrip takes the spaces before, rstrip the spaces after
        {"hello  <l> hello", {hello, 1003, spaceHello}},
        {"hello <r>  hello", {hello, ' ', 1004, hello}},
        {" <l><r> ", {1003, 1004}},
        // a normalized token matches after NFC of the text; a raw token does not see NFC
        {"n\xCC\x83"
         "e\xCC\x81",
         {1005}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.encode(c.text), c.ids);
    }
}

TEST(QwenTokenizerEncode, WordCacheHoldsTenThousandWords) {
    const QwenTokenizer t = load(testing::qwen2TokenizerJSON(testing::wordMerges({"ab", "abc"})));
    const QwenTokenizer copy = t;  // copies share the cache
    const auto word = [](int i) {  // distinct words of letters
        std::string w = " w";
        for (; i > 0; i /= 26) w.push_back(static_cast<char>('a' + i % 26));
        return w;
    };
    EXPECT_EQ(t.encode("a!1"), (Ids{'a', '!', '1'}));
    EXPECT_EQ(t.cache->size(), 0u);  // one-byte words are not stored
    for (int i = 0; i < 10000; ++i) t.encode(word(i));
    EXPECT_EQ(copy.cache->size(), 10000u);
    // The next distinct word encodes as a fresh tokenizer would, and is not stored.
    const QwenTokenizer fresh = load(testing::qwen2TokenizerJSON(testing::wordMerges({"ab", "abc"})));
    EXPECT_EQ(t.encode(" abc"), fresh.encode(" abc"));
    EXPECT_EQ(t.encode(" abc"), (Ids{' ', id(t, "abc")}));
    EXPECT_EQ(t.cache->size(), 10000u);
    // A cached word gives what it gave before.
    EXPECT_EQ(t.encode(word(17)), fresh.encode(word(17)));
}

TEST(QwenTokenizerEncode, ThreadsShareTheCache) {
    const auto json = testing::qwen2TokenizerJSON(testing::wordMerges({"hello", " hello", " world"}));
    const QwenTokenizer shared = load(json), single = load(json);
    // The same distinct words in a different order on each thread, so that stores and lookups
    // of the cache meet.
    std::vector<std::string> words;
    for (int i = 0; i < 2999; ++i) {  // a prime count, so that every order below is a permutation
        std::string w = i % 2 ? " hello" : " world";
        for (int k = i; k > 0; k /= 26) w.push_back(static_cast<char>('a' + k % 26));
        words.push_back(w);
    }
    std::vector<std::thread> threads;
    std::vector<std::vector<Ids>> results(4, std::vector<Ids>(words.size()));
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < words.size(); ++n) {
                const std::size_t i = (n * (2 * t + 1) + t * 997) % words.size();
                results[t][i] = shared.encode(words[i]);
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Ids expected = single.encode(words[i]);
        for (const auto& r : results) ASSERT_EQ(r[i], expected) << words[i];
    }
}

TEST(QwenTokenizerEncode, SpecialTokenIdsAndDecoding) {
    const QwenTokenizer t = load(testing::qwen2TokenizerJSON(
        testing::wordMerges({" hello"}),
        {{.content = "<|vision_end|>", .id = 900}, {.content = "<|video_pad|>"}}));
    EXPECT_EQ(t.specialTokenID("<|vision_end|>"), 900);
    EXPECT_EQ(t.specialTokenID("<|video_pad|>"), 901);
    EXPECT_EQ(t.specialTokenID("\u0120hello"), id(t, " hello"));  // a vocabulary entry by its byte-level form
    EXPECT_EQ(t.specialTokenID(" hello"), std::nullopt);          // not byte-level
    EXPECT_EQ(t.specialTokenID("<|nothing|>"), std::nullopt);
    const Ids ids = {id(t, " hello"), 900, 12345, -1, 'x'};
    EXPECT_EQ(t.decode(ids), " hello<|vision_end|>x");  // unknown ids add nothing
    const Ids cut = {0xC3, 'a'};
    EXPECT_EQ(t.decode(cut),
              "\xEF\xBF\xBD"
              "a");
    const std::string text = "<|video_pad|> hello, w\xC3\xB6rld!";
    EXPECT_EQ(t.decode(t.encode(text)), text);
}

}  // namespace
}  // namespace moravel::lance
