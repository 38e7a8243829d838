/*
 * Checks the tokenizer against recorded ids, then against damaged and altered model folders. The
 * corpus test uses the fixture folder directly, while tests that change files build a fresh
 * temporary copy and construct the tokenizer only after the change, since loading and its errors
 * happen in the constructor.
 */
#include "clip/clip_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "clip/clip_error.h"
#include "clip_test_support.h"

namespace moravel::clip {
namespace {

using namespace testing;

TEST(ClipTokenizer, IdsEqualTheReferenceTokenizersOnTheCorpus) {
    // The label prompts and mixed text: accents, other scripts, digits, contractions, white
    // space of every kind, an empty text and one cut at the context.
    const ClipTokenizer tokenizer(tinyFolder());
    std::ifstream in(fixtures() / "clip_tokens.json");
    const auto corpus = nlohmann::json::parse(in);
    // Without this, an empty corpus would pass by never entering the loop.
    ASSERT_GT(corpus.size(), 40u);
    for (const auto& entry : corpus) {
        const std::string text = entry.at("text");
        SCOPED_TRACE(text);
        EXPECT_EQ(tokenizer.encode(text), entry.at("ids").get<std::vector<std::int32_t>>());
    }
}

TEST(ClipTokenizer, SpecialTokensAreNeverReadFromText) {
    const ClipTokenizer tokenizer(tinyFolder());
    const auto ids = tokenizer.encode("a photo <|endoftext|> of a <|startoftext|> person");
    // Start, end and at least one id between them, so the loop below has something to check.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), tokenizer.startId());
    EXPECT_EQ(ids.back(), tokenizer.endId());
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
        EXPECT_NE(ids[i], tokenizer.endId());
        EXPECT_NE(ids[i], tokenizer.startId());
    }
}

TEST(ClipTokenizer, FilesAreReadStrictly) {
    const std::string merges = moravel::testing::readFile(tinyFolder() / "merges.txt");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        bool loads;
    };
    // Returns a closure that owns copies of both strings, because it runs later, when the case's
    // turn comes. The stream is a temporary, so the file is closed before the tokenizer opens it.
    auto write = [](std::string file, std::string text) {
        return [file, text](const fs::path& f) { std::ofstream(f / file, std::ios::binary) << text; };
    };
    std::string crlf;
    for (char c : merges) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Each row is one change and whether the folder still loads. "z q" would make "zq", which the
    // vocabulary lacks, so a well-formed merge line can still be refused.
    const std::vector<Case> cases{
        {"CRLF merges", write("merges.txt", crlf), true},
        {"no tokenizer.json", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }, true},
        {"empty merges", write("merges.txt", "#version: 0.2\n"), false},
        {"merge of three", write("merges.txt", "#version: 0.2\na b c\n"), false},
        {"merge making an unknown token", write("merges.txt", "#version: 0.2\nz q\n"), false},
        {"vocabulary not JSON", write("vocab.json", "[1, 2"), false},
        {"no vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.json"); }, false},
        {"no end token",
         [](const fs::path& f) {
             auto vocab = nlohmann::json::parse(moravel::testing::readFile(f / "vocab.json"));
             vocab.erase("<|endoftext|>");
             std::ofstream(f / "vocab.json") << vocab.dump();
             // tokenizer.json can supply the special ids too, so it has to go as well, or the end
             // token would still be found.
             fs::remove(f / "tokenizer.json");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moravel::testing::TempDir dir;
        // A new copy for each case, so one change never carries over into the next.
        copyTinyFolder(dir.path());
        c.change(dir.path());
        if (c.loads) {
            const ClipTokenizer tokenizer(dir.path());
            // Loading alone is not enough: the ids must equal those from the unchanged folder.
            EXPECT_EQ(tokenizer.encode("a photo of a person"),
                      ClipTokenizer(tinyFolder()).encode("a photo of a person"));
        } else {
            EXPECT_THROW(ClipTokenizer{dir.path()}, ClipModelError);
        }
    }
}

TEST(ClipTokenizer, TheTokenizerFilesOwnIdsOfSpecialTokensWin) {
    moravel::testing::TempDir dir;
    copyTinyFolder(dir.path());
    auto file = nlohmann::json::parse(moravel::testing::readFile(dir / "tokenizer.json"));
    // Every added token other than the start token gets 901, so the end token does.
    for (auto& token : file["added_tokens"]) token["id"] = token["content"] == "<|startoftext|>" ? 900 : 901;
    std::ofstream(dir / "tokenizer.json") << file.dump();
    const ClipTokenizer tokenizer(dir.path());
    const auto ids = tokenizer.encode("person");
    EXPECT_EQ(ids.front(), 900);
    EXPECT_EQ(ids.back(), 901);
    // The limit is one past the largest id, here 901 + 1.
    EXPECT_EQ(tokenizer.idLimit(), 902);
}

}  // namespace
}  // namespace moravel::clip
