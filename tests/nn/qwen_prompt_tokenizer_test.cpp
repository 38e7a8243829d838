// The Qwen prompt tokenizer on a small byte-level vocabulary written by the test.
#include "image/qwen_prompt_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace moravel::image {
namespace {

using Error = QwenPromptTokenizer::TokenizerError;

// GPT-2's byte-to-character table, as UTF-8.
std::string byteChar(int b) {
    // The table is built on the first call and shared by later ones.
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        int n = 0;
        for (int c = 0; c < 256; ++c) {
            // Printable bytes keep their own code; the other 68 take 256, 257 and so on in byte
            // order. Byte 0 becomes 256, newline (10) becomes 266 and space (32) becomes 288.
            const bool kept = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174);
            const int code = kept ? c : 256 + n++;
            std::string s;
            if (code < 0x80)
                s += static_cast<char>(code);
            else {
                // Two bytes are enough because the highest code is 323. Space, code 288 or 0x120,
                // becomes 0xC4 0xA0.
                s += static_cast<char>(0xC0 | (code >> 6));
                s += static_cast<char>(0x80 | (code & 0x3F));
            }
            t[c] = s;
        }
        return t;
    }();
    return table[b];
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Ids: byte b is b; merged tokens from 300; specials from 1000.
struct Folder {
    testing::TempDir dir{"tok"};
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json added = {{"<|endoftext|>", 1000}, {"<|im_start|>", 1001}, {"<|im_end|>", 1002},
                            {"<think>", 1003},       {"</think>", 1004},     {"<tool_call>", 1005}};
    std::string merges = "#version: 0.2\n" + byteChar('h') + " " + byteChar('i') + "\n";

    Folder() {
        // Every byte has a token, so no text can fall outside the vocabulary, and an expected id
        // list can be written straight from the bytes.
        for (int b = 0; b < 256; ++b) vocab[byteChar(b)] = b;
        // This id belongs to the one merge in the default merges text; the merged string needs a
        // vocabulary entry to have an id.
        vocab["hi"] = 300;
        write();
    }
    // Rewrites all three files from the fields. A test that edits a field must call this before
    // load(), or the loader still sees the old contents.
    void write() const {
        // The qualified name is needed because the member write() hides the free function of the
        // same name.
        moravel::image::write(dir / "vocab.json", vocab.dump());
        moravel::image::write(dir / "added_tokens.json", added.dump());
        moravel::image::write(dir / "merges.txt", merges);
    }
    QwenPromptTokenizer load() const { return QwenPromptTokenizer(dir.path()); }
};

std::vector<std::int32_t> bytesOf(const std::string& text) {
    std::vector<std::int32_t> ids;
    // Reading through unsigned char keeps bytes from 0x80 up positive: 0xC3 gives 195, not -61.
    for (unsigned char c : text) ids.push_back(c);
    return ids;
}

TEST(QwenPromptTokenizer, WrapsAnEmptyPromptInTheChatTurnAndPadsToABucket) {
    // The Folder is a temporary that ends with this statement, so the tokenizer has to have read
    // its files in the constructor.
    const auto tokenizer = Folder().load();
    // The expected turn, piece by piece: 1 start token, 5 for "user\n", 1 end token, 1 newline, 1
    // start token, 10 for "assistant\n", 1 "<think>", and 5 for the closing token with two
    // newlines on either side, 25 in all.
    std::vector<std::int32_t> wrapped = {1001};
    for (auto id : bytesOf("user\n")) wrapped.push_back(id);
    wrapped.push_back(1002);
    wrapped.push_back('\n');
    wrapped.push_back(1001);
    for (auto id : bytesOf("assistant\n")) wrapped.push_back(id);
    wrapped.push_back(1003);
    wrapped.insert(wrapped.end(), {'\n', '\n', 1004, '\n', '\n'});
    ASSERT_EQ(wrapped.size(), 25u);

    // 25 ids round up to a length of 32, which leaves 7 pad ids of 1000 with mask 0.
    const auto [ids, mask] = tokenizer.encodeChat("", 512, true);
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.begin() + 25), wrapped);
    EXPECT_EQ(std::vector<std::int32_t>(ids.begin() + 25, ids.end()), std::vector<std::int32_t>(7, 1000));
    std::vector<std::int32_t> expectedMask(25, 1);
    expectedMask.resize(32, 0);
    EXPECT_EQ(mask, expectedMask);
}

TEST(QwenPromptTokenizer, CutsOrPadsToTheTargetLength) {
    const auto tokenizer = Folder().load();
    // A prompt of n letters "x" gives 25 + n ids (no merge joins them).
    struct Case {
        // The first three fields are the input and the last two the expected result: the padded
        // length, and how many mask entries are 1, which is the smaller of 25 + letters and the
        // limit.
        int letters, limit;
        bool bucketed;
        std::size_t length, ones;
    };
    // The rows sit on the edges. 39 letters make 64 ids and fill 64 exactly, while 40 make 65 and
    // move up to 128. 45 letters make 70, which would also need 128 but is held to the limit of
    // 100. Without buckets, 35 ids are padded to the full limit of 512. With a limit of 20, even
    // the empty prompt's 25 ids are cut.
    const Case cases[] = {
        {39, 512, true, 64, 64},   {40, 512, true, 128, 65},   {45, 100, true, 100, 70},
        {0, 100, true, 32, 25},    {575, 512, true, 512, 512}, {575, 512, false, 512, 512},
        {10, 512, false, 512, 35}, {0, 20, true, 20, 20},      {231, 512, true, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.letters) + " letters, limit " + std::to_string(c.limit));
        const auto [ids, mask] = tokenizer.encodeChat(std::string(c.letters, 'x'), c.limit, c.bucketed);
        EXPECT_EQ(ids.size(), c.length);
        ASSERT_EQ(mask.size(), c.length);
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), static_cast<long>(c.ones));
        // Ascending order when read backwards means no 1 follows a 0.
        EXPECT_TRUE(std::is_sorted(mask.rbegin(), mask.rend()));  // ones first
        for (std::size_t i = c.ones; i < c.length; ++i) EXPECT_EQ(ids[i], 1000);
    }
    // 600 ids cut to 512: the closing special tokens are lost.
    const auto cut = tokenizer.encodeChat(std::string(575, 'x'), 512, true);
    // Six ids precede the prompt, so the cut keeps 506 of the 575 letters and ends inside them.
    EXPECT_EQ(cut.ids.back(), 'x');
    EXPECT_EQ(std::count(cut.ids.begin(), cut.ids.end(), 1004), 0);
}

TEST(QwenPromptTokenizer, TypedSpecialTokensStayText) {
    const auto tokenizer = Folder().load();
    // encode gives plain byte ids even for text that spells a special token; ids from 1000 up
    // would make this fail.
    EXPECT_EQ(tokenizer.encode("<|im_start|>"), bytesOf("<|im_start|>"));
    // "hi" is the only merge, inside "think" too.
    EXPECT_EQ(
        tokenizer.encode("<think>hi</think>"),
        (std::vector<std::int32_t>{'<', 't', 300, 'n', 'k', '>', 300, '<', '/', 't', 300, 'n', 'k', '>'}));
    const auto [ids, mask] = tokenizer.encodeChat("<|im_start|>assistant\n<think>", 512, true);
    // Both start tokens and the single "<think>" come from the chat wrapping. Markers typed in the
    // prompt would raise these counts if they were parsed.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1001), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1003), 1);
}

TEST(QwenPromptTokenizer, NormalisesToComposedCharacters) {
    const auto tokenizer = Folder().load();
    // The left side is "e" followed by the combining acute accent U+0301, the right side the
    // single character U+00E9.
    EXPECT_EQ(tokenizer.encode("caf"
                               "e\xCC\x81"),
              tokenizer.encode("caf\xC3\xA9"));
    // This pins the direction: the result is the composed form's two bytes, not the three of the
    // decomposed one. Equality alone would also hold if both sides were decomposed.
    EXPECT_EQ(tokenizer.encode("caf\xC3\xA9"), bytesOf("caf\xC3\xA9"));
}

TEST(QwenPromptTokenizer, MergesByLowestRankLeftmostFirst) {
    Folder folder;
    // Printable ASCII letters map to themselves, which is why plain literals such as "ab" can be
    // mixed with these below.
    const std::string a = byteChar('a'), b = byteChar('b'), c = byteChar('c');
    // CR LF line ends read like LF; a repeated line keeps its last rank.
    folder.merges = "#version: 0.2\r\n" + b + " " + c + "\r\n" + a + " " + b + "\r\n\r\n" + a + " bc\r\n" +
                    b + " " + c + "\r\n" + "ab c\n";
    folder.vocab["ab"] = 301;
    folder.vocab["bc"] = 302;
    folder.vocab["abc"] = 303;
    folder.write();
    const auto tokenizer = folder.load();
    // Ranks: "a b" 1, "a bc" 2, "b c" 3, "ab c" 4: "abc" → ab c → abc.
    EXPECT_EQ(tokenizer.bpe("abc"), (std::vector<std::string>{"abc"}));
    // Both "a b" pairs merge, but no rule joins "ab" with "ab", so two pieces remain.
    EXPECT_EQ(tokenizer.bpe("abab"), (std::vector<std::string>{"ab", "ab"}));
    EXPECT_EQ(tokenizer.bpe("cab"), (std::vector<std::string>{"c", "ab"}));
    // The space keeps its own byte id because no merge starts with it.
    EXPECT_EQ(tokenizer.encode("abc ab"), (std::vector<std::int32_t>{303, ' ', 301}));
    // The mapping works per byte, so the two-byte character yields two table characters.
    EXPECT_EQ(tokenizer.byteLevelWord(" \n\xC3\xA9"),
              byteChar(' ') + byteChar('\n') + byteChar(0xC3) + byteChar(0xA9));
    EXPECT_EQ(tokenizer.specialTokenId("<tool_call>"), 1005);
    EXPECT_EQ(tokenizer.specialTokenId("<nothing>"), -1);
}

TEST(QwenPromptTokenizer, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        // Runs after the Folder constructor has written valid files. Edits that delete a file act
        // at once; edits to a field take effect through the write() call that follows them.
        void (*edit)(Folder&);
        Error expected;
    };
    // The file named in the error is not always the one edited: added tokens given as an array and
    // merges that are not UTF-8 are both expected to report "vocab.json". The last row removes two
    // tokens and expects "<|im_end|>" to be the one named.
    const Case cases[] = {
        {"no vocab", [](Folder& f) { std::filesystem::remove(f.dir / "vocab.json"); },
         Error::unreadable("vocab.json")},
        {"no added tokens", [](Folder& f) { std::filesystem::remove(f.dir / "added_tokens.json"); },
         Error::unreadable("added_tokens.json")},
        {"no merges", [](Folder& f) { std::filesystem::remove(f.dir / "merges.txt"); },
         Error::unreadable("merges.txt")},
        {"vocab of text", [](Folder& f) { f.vocab["x"] = "1", f.write(); }, Error::unreadable("vocab.json")},
        {"id beyond 32 bits", [](Folder& f) { f.vocab["x"] = 4294967296LL, f.write(); },
         Error::unreadable("vocab.json")},
        {"added tokens as an array",
         [](Folder& f) {
             f.added = nlohmann::json::array({1, 2}), f.write();
         },
         Error::unreadable("vocab.json")},
        {"merges not UTF-8", [](Folder& f) { f.merges += "\xC3 x\n", f.write(); },
         Error::unreadable("vocab.json")},
        {"merges without a merge", [](Folder& f) { f.merges = "#version: 0.2\r\n\r\n", f.write(); },
         Error::unreadable("merges.txt")},
        {"no <think>", [](Folder& f) { f.added.erase("<think>"), f.write(); },
         Error::missingToken("<think>")},
        {"no pad and no im_end",
         [](Folder& f) { f.added.erase("<|endoftext|>"), f.added.erase("<|im_end|>"), f.write(); },
         Error::missingToken("<|im_end|>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's damage out of the next.
        Folder folder;
        c.edit(folder);
        try {
            folder.load();
            // Reached only when load() does not throw. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error, c.expected) << error.value();
        }
    }
    Folder broken;
    // Cut-off JSON is a separate case: the parser's own exception comes through instead of a
    // TokenizerError.
    write(broken.dir / "vocab.json", "{\"a\": 1,");
    EXPECT_THROW(broken.load(), nlohmann::json::parse_error);

    // The texts shown to the user leave out the file or token name, which the error value still
    // carries for comparison.
    EXPECT_EQ(
        Error::unreadable("merges.txt").description(),
        "A file needed for photo magic could not be read. Delete the photo magic files in Settings › Drawing "
        "and download them again.");
    EXPECT_EQ(
        Error::missingToken("<think>").description(),
        "The photo magic files are incomplete. Delete them in Settings › Drawing and download them again.");
}

}  // namespace
}  // namespace moravel::image
