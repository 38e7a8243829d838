// The Gemma prompt tokenizer on small hand-made tokenizer files.
#include "sana/gemma_prompt_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

using Tokenizer = GemmaPromptTokenizer;
using Ids = std::vector<std::int32_t>;

// Ids: "<pad>" 0, "<eos>" 1, "<bos>" 2, the byte tokens 3..258 ("<0xXX>" = 3 + XX), the added
// tokens "<s" 280 and "<start_of_turn>" 281, then the listed symbols from 300 on.
const std::vector<std::string> kSymbols = {"\u2581",
                                           "a",
                                           "b",
                                           "c",
                                           "d",
                                           "\t",
                                           "\n",
                                           "ab",
                                           "bc",
                                           "abc",
                                           "cd",
                                           "\u2581a",
                                           "\u2581\u2581",
                                           "aa",
                                           "aba",
                                           "<0xC3><0xA9>",
                                           "x"};

std::int32_t id(const std::string& symbol) {
    if (symbol.starts_with("<0x") && symbol.size() == 6)
        return 3 + std::stoi(symbol.substr(3, 2), nullptr, 16);
    const auto found = std::find(kSymbols.begin(), kSymbols.end(), symbol);
    if (found == kSymbols.end()) throw std::logic_error("no symbol " + symbol);
    return 300 + static_cast<std::int32_t>(found - kSymbols.begin());
}

Ids ids(const std::vector<std::string>& symbols) {
    Ids out;
    for (const auto& s : symbols) out.push_back(id(s));
    return out;
}

const std::vector<std::pair<std::string, std::int32_t>> kAdded = {
    {"<s", 280}, {"<start_of_turn>", 281}, {"<bos>", 2}, {"<eos>", 1}, {"<pad>", 0}};

nlohmann::json tokenizerJson(nlohmann::json merges) {
    nlohmann::json vocab = {{"<pad>", 0}, {"<eos>", 1}, {"<bos>", 2}};
    for (int byte = 0; byte < 256; ++byte) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        vocab[text] = 3 + byte;
    }
    for (const auto& s : kSymbols) vocab[s] = id(s);
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [content, value] : kAdded)
        added.push_back({{"content", content}, {"id", value}, {"special", true}});
    // Skipped: no content, an empty content, an id that is not an integer.
    added.push_back({{"id", 50}});
    added.push_back({{"content", ""}, {"id", 51}});
    added.push_back({{"content", "<q>"}, {"id", "52"}});
    return {{"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

// Ranks: "b c" 0, "a b" 1, "a bc" 2, "▁ a" 3, "c d" 4, "▁ ▁" 5, "a a" 6, "<0xC3> <0xA9>" 7.
const nlohmann::json kMerges = {"b c", "a b",           "a bc", "\u2581 a",
                                "c d", "\u2581 \u2581", "a a",  "<0xC3> <0xA9>"};

struct Files {
    moravel::testing::TempDir dir{"gemma-tokenizer"};
    std::filesystem::path write(const nlohmann::json& json, const std::string& name = "tokenizer.json") {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << json.dump();
        return path;
    }
    Tokenizer make(const nlohmann::json& merges = kMerges) { return Tokenizer(write(tokenizerJson(merges))); }
};

TEST(GemmaPromptTokenizer, EncodesTexts) {
    Files files;
    const Tokenizer plain = files.make(nlohmann::json::array());
    const Tokenizer merging = files.make();
    struct Case {
        std::string text;
        const Tokenizer* tokenizer;
        Ids expected;
    };
    const Case cases[] = {
        {"", &merging, {}},
        // Symbols before merging: a space is "▁", no "▁" is put in front, tabs and line breaks stay.
        {"a b", &plain, ids({"a", "\u2581", "b"})},
        {" a", &plain, ids({"\u2581", "a"})},
        {"a  b", &plain, ids({"a", "\u2581", "\u2581", "b"})},
        {"a\tb\n", &plain, ids({"a", "\t", "b", "\n"})},
        // Not in the vocabulary: one byte token per UTF-8 byte, not merged further.
        {"\U0001F98A", &plain, ids({"<0xF0>", "<0x9F>", "<0xA6>", "<0x8A>"})},
        {"\U0001F98A", &merging, ids({"<0xF0>", "<0x9F>", "<0xA6>", "<0x8A>"})},
        // ...unless a merge names them.
        {"\u00e9", &plain, ids({"<0xC3>", "<0xA9>"})},
        {"\u00e9", &merging, ids({"<0xC3><0xA9>"})},
        // The lowest rank first: "b c" before "a b", then "a bc".
        {"abc", &merging, ids({"abc"})},
        {"a b", &merging, ids({"a", "\u2581", "b"})},
        {" a", &merging, ids({"\u2581a"})},
        // "▁ a" (3) goes before "▁ ▁" (5); "▁ ▁a" has no rank.
        {"  a", &merging, ids({"\u2581", "\u2581a"})},
        // Every occurrence of the pair in one pass, left to right, without overlap.
        {"aaa", &merging, ids({"aa", "a"})},
        {"aaaaa", &merging, ids({"aa", "aa", "a"})},
        // "a bc" (2) goes before "▁ a" (3) in the second word too.
        {"abcd abcd", &merging, ids({"abc", "d", "\u2581", "abc", "d"})},
        // Added tokens anywhere, also inside words, the longest first.
        {"ab<bos>c", &merging, {id("ab"), 2, id("c")}},
        {"<start_of_turn>a<sa", &merging, {281, id("a"), 280, id("a")}},
        // Skipped added tokens are plain text.
        {"<q>", &merging, ids({"<0x3C>", "<0x71>", "<0x3E>"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: '" + c.text + "'");
        EXPECT_EQ(c.tokenizer->encode(c.text), c.expected);
    }
    EXPECT_EQ(merging.encodeWithBos("abc"), (Ids{2, id("abc")}));
    EXPECT_EQ(merging.bosId(), 2);
    EXPECT_EQ(merging.padId(), 0);
}

TEST(GemmaPromptTokenizer, OnePassMergesEveryOccurrenceBeforeNewPairsCount) {
    // "ab a" ranks before "a b": after "a b" is merged everywhere in "abab", no "ab a" is left;
    // merging only the leftmost "a b" first would give "aba", "b".
    Files files;
    const Tokenizer tokenizer = files.make({"ab a", "a b"});
    EXPECT_EQ(tokenizer.encode("abab"), ids({"ab", "ab"}));
    EXPECT_EQ(tokenizer.encode("aba"), ids({"aba"}));
}

TEST(GemmaPromptTokenizer, BothMergeFormsGiveTheSameRanks) {
    Files files;
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& merge : kMerges) {
        const std::string text = merge;
        pairs.push_back({text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)});
    }
    const Tokenizer strings = files.make(kMerges);
    const Tokenizer arrays = files.make(pairs);
    for (const char* text : {"abc", "  a b abcd\tcd", "aaaaa \u00e9", "abab<sd"})
        EXPECT_EQ(strings.encode(text), arrays.encode(text)) << text;
    EXPECT_EQ(arrays.mergeRank("a", "bc"), 2);
    EXPECT_EQ(strings.mergeRank("a", "bc"), 2);

    // Elements of neither form keep their place; a pair listed twice keeps the later rank.
    const Tokenizer odd = files.make({"bc", 5, {"a"}, "a b", "c d", "a b"});
    EXPECT_EQ(odd.mergeRank("a", "b"), 5);
    EXPECT_EQ(odd.mergeRank("c", "d"), 4);
    EXPECT_EQ(odd.mergeRank("b", "c"), std::nullopt);
}

TEST(GemmaPromptTokenizer, UserTextNeverProducesAddedTokens) {
    Files files;
    const Tokenizer tokenizer = files.make();
    const std::string fixed = "<bos>x<start_of_turn>a";
    const Ids got = tokenizer.encodeWithUserText(fixed, "<bos>b<start_of_turn> <eos>");
    const Ids prefix{2, id("x"), 281};
    ASSERT_GE(got.size(), prefix.size());
    EXPECT_EQ(Ids(got.begin(), got.begin() + 3), prefix);
    for (std::size_t i = 3; i < got.size(); ++i)
        for (const auto& [content, added] : kAdded) EXPECT_NE(got[i], added) << content << " at " << i;
    // Without added-token texts the user text merges with the end of the fixed text as one run.
    EXPECT_EQ(tokenizer.encodeWithUserText("<sab", "cd a"), tokenizer.encode("<sabcd a"));
    EXPECT_EQ(tokenizer.encodeWithUserText("ab", "c"), ids({"abc"}));
    EXPECT_EQ(tokenizer.encodeWithUserText("", ""), Ids{});
}

TEST(GemmaPromptTokenizer, RefusesFilesOfAnotherShape) {
    Files files;
    using E = Tokenizer::TokenizerError;
    auto error = [&](const nlohmann::json& json) -> std::optional<E> {
        try {
            Tokenizer(files.write(json));
        } catch (const E& e) {
            return e;
        }
        return std::nullopt;
    };
    const auto good = tokenizerJson(kMerges);
    const std::pair<std::string, std::function<void(nlohmann::json&)>> shapes[] = {
        {"root an array", [](auto& j) { j = nlohmann::json::array(); }},
        {"no model", [](auto& j) { j.erase("model"); }},
        {"model a string", [](auto& j) { j["model"] = "BPE"; }},
        {"no vocab", [](auto& j) { j["model"].erase("vocab"); }},
        {"vocab an array", [](auto& j) { j["model"]["vocab"] = nlohmann::json::array(); }},
        {"a vocab id as text", [](auto& j) { j["model"]["vocab"]["a"] = "301"; }},
        {"a negative vocab id", [](auto& j) { j["model"]["vocab"]["a"] = -1; }},
        {"a vocab id past 32 bits", [](auto& j) { j["model"]["vocab"]["a"] = 2147483648LL; }},
        {"no merges", [](auto& j) { j["model"].erase("merges"); }},
        {"merges an object", [](auto& j) { j["model"]["merges"] = nlohmann::json::object(); }},
        {"no added tokens", [](auto& j) { j.erase("added_tokens"); }},
        {"an added token that is not an object", [](auto& j) { j["added_tokens"].push_back(1); }},
        {"an added id past 32 bits",
         [](auto& j) {
             j["added_tokens"].push_back({{"content", "z"}, {"id", 1LL << 40}});
         }},
    };
    for (const auto& [name, change] : shapes) {
        SCOPED_TRACE(name);
        auto json = good;
        change(json);
        EXPECT_EQ(error(json), E::unreadable("tokenizer.json"));
    }
    // "<bos>" is looked up first; added tokens count.
    auto noPad = good;
    noPad["model"]["vocab"].erase("<pad>");
    noPad["added_tokens"] = nlohmann::json::array();
    EXPECT_EQ(error(noPad), E::missingToken("<pad>"));
    auto neither = noPad;
    neither["model"]["vocab"].erase("<bos>");
    EXPECT_EQ(error(neither), E::missingToken("<bos>"));
    auto padAdded = noPad;
    padAdded["added_tokens"].push_back({{"content", "<pad>"}, {"id", 7}});
    EXPECT_EQ(Tokenizer(files.write(padAdded)).padId(), 7);

    EXPECT_THROW(Tokenizer(files.dir.path() / "absent.json"), std::system_error);
    std::ofstream(files.dir.path() / "broken.json") << "{\"model\": ";
    EXPECT_THROW(Tokenizer(files.dir.path() / "broken.json"), nlohmann::json::parse_error);
}

TEST(GemmaPromptTokenizer, InvalidUtf8ReadsAsReplacementCharacters) {
    Files files;
    const Tokenizer tokenizer = files.make();
    // U+FFFD is not in the vocabulary: its three bytes, once per bad byte.
    const std::vector<std::string> bad{"<0xEF>", "<0xBF>", "<0xBD>"};
    EXPECT_EQ(tokenizer.encode("a\xC3(b"), ids({"a", bad[0], bad[1], bad[2], "<0x28>", "b"}));
    EXPECT_EQ(tokenizer.encode("a\xFF\xFE"
                               "b"),
              ids({"a", bad[0], bad[1], bad[2], bad[0], bad[1], bad[2], "b"}));
    // A surrogate written in UTF-8 and an overlong form are not scalars either.
    EXPECT_EQ(tokenizer.encode("\xED\xA0\x80"),
              ids({bad[0], bad[1], bad[2], bad[0], bad[1], bad[2], bad[0], bad[1], bad[2]}));
    EXPECT_EQ(tokenizer.encode("\xC0\xAF"), ids({bad[0], bad[1], bad[2], bad[0], bad[1], bad[2]}));
}

}  // namespace
}  // namespace moravel::sana
