// Creating the Qwen2 tokenizer from tokenizer.json: the set-up check, the tables and each failure.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "lance/lance_error.h"
#include "lance/qwen_tokenizer.h"
#include "qwen_tokenizer_fixture.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using J = nlohmann::ordered_json;
using testing::AddedTokenSpec;
using testing::byteLevel;

// Ten merges: four spell "hello", five spell " hello" with its leading space, and one makes "ab".
// After the 256 byte tokens their results take ids 256 ("he") to 265 ("ab"), and merge 0 is h+e.
// Tests below index into this list or name "ab", so a change here moves their expectations.
const auto helloMerges = testing::wordMerges({"hello", " hello", "ab"});

QwenTokenizer load(const J& json, const std::string& name = "tokenizer.json") {
    moravel::testing::TempDir dir("tok");
    return QwenTokenizer(testing::writeFile(dir.path(), name, json.dump()));
}

// Only a LanceError becomes text; another exception type escapes and fails the test by itself. A
// create() that succeeds gives "(no error)", which matches no expected description.
std::string failureOf(const std::function<void()>& create) {
    try {
        create();
    } catch (const LanceError& e) {
        return e.description();
    }
    return "(no error)";
}

TEST(QwenTokenizerFile, ReadsTheQwen2SetUp) {
    const QwenTokenizer t = load(testing::qwen2TokenizerJSON(
        helloMerges, {{.content = "<|endoftext|>"}, {.content = "<|vision_end|>"}, {.content = "hello"}}));
    // Holds because the ten merge results are distinct and none is a single byte, so each adds one
    // entry: 256 + 10 = 266. The first two added tokens are then expected at 266 and 267.
    const std::size_t n = 256 + helloMerges.size();
    EXPECT_EQ(t.vocab.size(), n);
    EXPECT_TRUE(t.normalizes);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(t.byteIDs[b], b);
    EXPECT_EQ(t.merges.size(), helloMerges.size());
    // rank 0 is h + e
    const auto he = t.vocab.lookup("he");
    ASSERT_TRUE(he);
    // The key packs the left id into the high 32 bits and the right id into the low ones; 'h'
    // (104) and 'e' (101) can stand for ids because the byte tokens are numbered in byte order.
    // The value packs the rank above the id of the result, so rank 0 and "he" give 256.
    EXPECT_EQ(t.merges.at(std::uint64_t('h') << 32 | 'e'), std::uint64_t{0} << 32 | std::uint32_t(*he));
    // Added tokens outside the vocabulary follow it in list order; one that is a vocabulary
    // entry takes that entry's id.
    EXPECT_EQ(t.specialTokenID("<|endoftext|>"), static_cast<std::int32_t>(n));
    EXPECT_EQ(t.specialTokenID("<|vision_end|>"), static_cast<std::int32_t>(n + 1));
    EXPECT_EQ(t.specialTokenID("hello"), t.vocab.lookup("hello"));
    EXPECT_EQ(t.rawTokens.tokens.size(), 3u);
    EXPECT_TRUE(t.normalizedTokens.tokens.empty());
}

TEST(QwenTokenizerFile, AddedTokensTakeTheirOwnIds) {
    // The id member holds; the Qwen2 files leave gaps that position alone would get wrong.
    const QwenTokenizer t =
        load(testing::qwen2TokenizerJSON(helloMerges, {{.content = "<|endoftext|>", .id = 151643},
                                                       {.content = "<|im_start|>", .id = 151644},
                                                       {.content = "<think>", .id = 151667},
                                                       {.content = "<|later|>"}}));
    EXPECT_EQ(t.specialTokenID("<|endoftext|>"), 151643);
    EXPECT_EQ(t.specialTokenID("<|im_start|>"), 151644);
    EXPECT_EQ(t.specialTokenID("<think>"), 151667);
    EXPECT_EQ(t.specialTokenID("<|later|>"), 151668);  // one past the largest so far
    const std::int32_t ids[] = {151667, 151643};
    EXPECT_EQ(t.decode(ids), "<think><|endoftext|>");
}

TEST(QwenTokenizerFile, AddedTokenFlagsAndMatcherOrder) {
    // Six specs leave four tokens. The second "<a>" has no id and is dropped; the empty content is
    // dropped too, before its id 7, which belongs to a byte token, can count as a clash. What
    // remains is "<a>" and "<ab>" matched on raw text, and "<b>" and the accented A on normalized
    // text.
    auto json =
        testing::qwen2TokenizerJSON(helloMerges, {{.content = "<a>", .singleWord = true, .lstrip = true},
                                                  {.content = "<ab>", .rstrip = true},
                                                  {.content = "<b>"},
                                                  {.content = "<a>"},  // the same content again is skipped
                                                  {.content = "", .id = 7},
                                                  {.content = "A\u030A", .normalized = true}});
    // With "normalized" absent, "special" being false is what makes the token a normalized one.
    // The fixture writes the member as false, so it has to be erased for that rule to apply.
    json["added_tokens"][2].erase("normalized");
    json["added_tokens"][2]["special"] = false;  // not special: normalized
    const QwenTokenizer t = load(json);
    ASSERT_EQ(t.rawTokens.tokens.size(), 2u);
    ASSERT_EQ(t.normalizedTokens.tokens.size(), 2u);
    const AddedToken& a = t.rawTokens.tokens[0];
    EXPECT_TRUE(a.singleWord && a.lstrip && !a.rstrip);
    EXPECT_TRUE(t.rawTokens.tokens[1].rstrip);
    EXPECT_EQ(t.normalizedTokens.tokens[0].pattern, U"<b>");
    // The content is A followed by U+030A, two scalars, and the stored pattern is the single
    // composed U+00C5. NFC text does not hold the uncomposed pair, so an uncomposed pattern would
    // not match it.
    EXPECT_EQ(t.normalizedTokens.tokens[1].pattern, U"\u00C5");  // NFC of a normalized token
    // "<ab>" (longer) comes before "<a>" among the candidates of "<".
    const auto& list = t.rawTokens.candidates.at(U'<');
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(t.rawTokens.tokens[list[0]].pattern, U"<ab>");
    EXPECT_EQ(t.rawTokens.tokens[list[1]].pattern, U"<a>");
}

TEST(QwenTokenizerFile, NormalizerChoices) {
    auto json = testing::qwen2TokenizerJSON(helloMerges);
    json.erase("normalizer");
    EXPECT_FALSE(load(json).normalizes);
    json["normalizer"] = nullptr;
    EXPECT_FALSE(load(json).normalizes);
    json["normalizer"] = {{"type", "NFC"}, {"other", 1}};
    EXPECT_TRUE(load(json).normalizes);
}

TEST(QwenTokenizerFile, MergeAsStringOrPairIsTheSameEntry) {
    auto pairs = testing::qwen2TokenizerJSON(helloMerges);
    auto strings = pairs;
    // The right side copies both parts into a new string before the assignment replaces the array
    // they live in. One space is a usable separator since the byte-level spelling writes the space
    // byte as U+0120, so no token here contains a plain space.
    for (auto& m : strings["model"]["merges"]) m = m[0].get<std::string>() + " " + m[1].get<std::string>();
    EXPECT_EQ(load(pairs).merges, load(strings).merges);
}

TEST(QwenTokenizerFile, Failures) {
    const std::string differs = " differs from the Qwen2 byte-level BPE tokenizer.";
    const std::string bad = "Unusable model weights: tokenizer.json ";
    const struct {
        const char* what;
        std::function<void(J&)> change;
        std::string description;
    } cases[] = {
        {"normalizer NFKC", [](J& j) { j["normalizer"]["type"] = "NFKC"; },
         "Unsupported request: tokenizer.json normalizer" + differs},
        {"normalizer without type", [](J& j) { j["normalizer"] = J::object(); },
         "Unsupported request: tokenizer.json normalizer" + differs},
        {"split behaviour", [](J& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"split pattern", [](J& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "\\s+"; },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"invert missing", [](J& j) { j["pre_tokenizer"]["pretokenizers"][0].erase("invert"); },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"use_regex missing", [](J& j) { j["pre_tokenizer"]["pretokenizers"][1].erase("use_regex"); },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"three pre-tokenizers", [](J& j) { j["pre_tokenizer"]["pretokenizers"].push_back(J::object()); },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"no pre-tokenizer", [](J& j) { j.erase("pre_tokenizer"); },
         "Unsupported request: tokenizer.json pre_tokenizer" + differs},
        {"decoder", [](J& j) { j["decoder"]["type"] = "WordPiece"; },
         "Unsupported request: tokenizer.json decoder" + differs},
        {"byte fallback", [](J& j) { j["model"]["byte_fallback"] = true; },
         "Unsupported request: tokenizer.json model" + differs},
        {"subword prefix", [](J& j) { j["model"]["continuing_subword_prefix"] = "##"; },
         "Unsupported request: tokenizer.json model" + differs},
        {"dropout", [](J& j) { j["model"]["dropout"] = 0.1; },
         "Unsupported request: tokenizer.json model" + differs},
        {"model type", [](J& j) { j["model"]["type"] = "WordLevel"; },
         "Unsupported request: tokenizer.json model" + differs},
        {"vocab as array", [](J& j) { j["model"]["vocab"] = J::array(); },
         "Unsupported request: tokenizer.json model" + differs},
        {"id past the end", [](J& j) { j["model"]["vocab"]["ab"] = 5000; }, bad + "vocab entry ab."},
        {"id not integral", [](J& j) { j["model"]["vocab"]["ab"] = 1.5; }, bad + "vocab entry ab."},
        {"id as text", [](J& j) { j["model"]["vocab"]["ab"] = "3"; }, bad + "vocab entry ab."},
        {"id claimed twice", [](J& j) { j["model"]["vocab"]["ab"] = 0; }, bad + "vocab entry ab."},
        {"key not byte-level",
         [](J& j) {
             j["model"]["vocab"].erase("ab");
             j["model"]["vocab"]["\u2603"] = 256 + 10;
         },
         bad + "vocab entry \u2603."},
        {"no byte 0x41",
         [](J& j) {
             auto& v = j["model"]["vocab"];
             // The id is copied out before the erase, then given to a key that spells two zero
             // bytes. The ids stay dense and the key is valid, so what is left to fail is byte 65,
             // "A", having no token of its own.
             const auto id = v["A"];
             v.erase("A");
             v["\u0100\u0100"] = id;
         },
         bad + "no token for byte 65."},
        {"merge of three parts", [](J& j) { j["model"]["merges"][1] = "h e l"; }, bad + "merge 1."},
        {"merge of one item", [](J& j) { j["model"]["merges"][1] = J::array({"h"}); }, bad + "merge 1."},
        {"merge as number", [](J& j) { j["model"]["merges"][0] = 3; }, bad + "merge 0."},
        {"merge outside", [](J& j) { j["model"]["merges"][2] = "x \u2603"; },
         bad + "merge 2 uses a token outside the vocabulary."},
        {"merge result outside", [](J& j) { j["model"]["merges"][2] = "x y"; },
         bad + "merge 2 result is not in the vocabulary."},
        {"no merges", [](J& j) { j["model"]["merges"] = J::array(); }, bad + "has no merges."},
        {"added token without content",
         [](J& j) {
             j["added_tokens"] = J::array({J{{"id", 300}}});
         },
         bad + "added token."},
        {"added token as text", [](J& j) { j["added_tokens"] = J::array({"<x>"}); }, bad + "added token."},
        {"added ids clash",
         [](J& j) {
             // 400 lies beyond the 266 vocabulary entries, and a gap like that is accepted. The
             // clash appears at the second token, so the message names <y>, not <x>.
             j["added_tokens"] =
                 J::array({J{{"id", 400}, {"content", "<x>"}}, J{{"id", 400}, {"content", "<y>"}}});
         },
         bad + "added token <y> has a conflicting id 400."},
        {"added id of another entry",
         [](J& j) {
             j["added_tokens"] = J::array({J{{"id", 65}, {"content", "<x>"}}});
         },
         bad + "added token <x> has a conflicting id 65."},
        {"same content, two ids",
         [](J& j) {
             // A repeat of the same content without an id is skipped, as
             // AddedTokenFlagsAndMatcherOrder shows; with a different id it contradicts the first
             // and fails.
             j["added_tokens"] =
                 J::array({J{{"id", 400}, {"content", "<x>"}}, J{{"id", 401}, {"content", "<x>"}}});
         },
         bad + "added token <x> has a conflicting id 401."},
        {"added id negative",
         [](J& j) {
             j["added_tokens"] = J::array({J{{"id", -1}, {"content", "<x>"}}});
         },
         bad + "added token <x> has a bad id."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        J json = testing::qwen2TokenizerJSON(helloMerges);
        c.change(json);
        EXPECT_EQ(failureOf([&] { load(json); }), c.description);
    }
}

TEST(QwenTokenizerFile, FileFailures) {
    moravel::testing::TempDir dir("tok");
    EXPECT_EQ(failureOf([&] { QwenTokenizer(dir / "qwen.json"); }), "Missing model file qwen.json.");
    // The reader's texts say tokenizer.json whatever the file is called.
    const auto other = testing::writeFile(dir.path(), "other.json", "{\"model\": [1 2]}");
    // Offset 13 counts bytes from 0: the [ is at 10, the 1 at 11, the space at 12, and the 2
    // stands where a comma or ] was due.
    EXPECT_EQ(failureOf([&] { QwenTokenizer{other}; }),
              "Unusable model weights: tokenizer.json is not valid JSON (expected ] at 13).");
    const auto trailing =
        testing::writeFile(dir.path(), "t.json", testing::qwen2TokenizerJSON(helloMerges).dump() + " x");
    EXPECT_NE(failureOf([&] { QwenTokenizer{trailing}; }).find("(trailing data at "), std::string::npos);
    // A folder exists but cannot be read as a file: the platform's error.
    EXPECT_THROW(QwenTokenizer{dir.path()}, std::system_error);
}

// The vocabulary and the merges are read from the text without a tree: every spelling of one
// file must give the tables the tree reader's rules give (escapes, layout, member order, the
// first of duplicate members), and a fault inside them is the reader's fault at its offset.
QwenTokenizer fromText(const std::string& text) {
    return QwenTokenizer(QwenTokenizer::FromBytes{}, text);
}

TEST(QwenTokenizerFile, SpellingsOfOneFileGiveTheSameTables) {
    const J json = testing::qwen2TokenizerJSON(helloMerges, {{.content = "<|endoftext|>"}});
    const QwenTokenizer plain = fromText(json.dump());

    J strings = json;
    for (auto& m : strings["model"]["merges"]) m = m[0].get<std::string>() + " " + m[1].get<std::string>();
    // The model first, and in it the merges before the vocabulary.
    J reordered = J::object();
    reordered["model"] = J::object();
    for (const char* key : {"merges", "vocab", "type", "dropout", "byte_fallback"})
        reordered["model"][key] = json["model"][key];
    // Skipping "model" matters: assigning it again would keep its place at the front but replace
    // the rearranged content with the original.
    for (const auto& [key, value] : json.items())
        if (key != "model") reordered[key] = value;
    // The vocabulary members in reverse id order.
    J reversed = json;
    std::vector<std::pair<std::string, J>> members;
    for (const auto& [key, value] : json["model"]["vocab"].items()) members.emplace_back(key, value);
    reversed["model"]["vocab"] = J::object();
    for (auto m = members.rbegin(); m != members.rend(); ++m)
        reversed["model"]["vocab"][m->first] = m->second;
    // Later members of the same name count for nothing.
    J withoutModel = json;
    withoutModel.erase("model");
    // A J object cannot hold duplicate names, so the text is spliced by hand: pop_back drops the
    // closing brace and the appended text closes it again. The later members would show if they
    // counted: a vocabulary of one entry, a merge that is a number, and a model type the reader
    // refuses.
    std::string model = json["model"].dump();
    model.pop_back();
    model += R"(,"vocab":{"x":0},"merges":[3],"vocab":[]})";
    std::string duplicates = withoutModel.dump();
    duplicates.pop_back();
    duplicates += R"(,"model":)" + model + R"(,"model":{"type":"WordLevel"}})";

    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"every non-ASCII character escaped", json.dump(-1, ' ', true)},
        {"indented", json.dump(2)},
        {"merges as escaped strings", strings.dump(-1, ' ', true)},
        {"model first, merges before vocab", reordered.dump()},
        {"vocabulary in reverse id order", reversed.dump()},
        {"later duplicate members", duplicates},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QwenTokenizer t = fromText(c.text);
        // The reversed case can pass only if the table is laid out by id and not by the order in
        // which the members arrive.
        EXPECT_EQ(t.vocab.bytes, plain.vocab.bytes);
        EXPECT_EQ(t.vocab.offsets, plain.vocab.offsets);
        EXPECT_EQ(t.merges, plain.merges);
        EXPECT_EQ(t.specialTokenID("<|endoftext|>"), plain.specialTokenID("<|endoftext|>"));
    }
    // The escaped spelling holds '"' and '\' tokens, which the tree-free reader must resolve.
    EXPECT_TRUE(plain.vocab.lookup("\"") && plain.vocab.lookup("\\"));
}

TEST(QwenTokenizerFile, JSONFailuresInsideTheVocabularyAndMerges) {
    const std::string text = testing::qwen2TokenizerJSON(helloMerges).dump();
    // The pattern searched for is five characters long, so ab is the offset of the first digit of
    // the value 265. These offsets rely on dump() writing no whitespace.
    const std::size_t ab = text.find(R"("ab":)") + 5;           // the value of vocabulary entry "ab"
    const std::size_t merge = text.find(R"("merges":[)") + 10;  // the first merge, ["h","e"]
    const std::size_t mergeEnd = text.find(']', merge) + 1;
    const std::size_t abEnd = text.find_first_of(",}", ab);
    const auto replaced = [&](std::size_t from, std::size_t to, const std::string& with) {
        return text.substr(0, from) + with + text.substr(to);
    };
    // Both texts hold a fault of content, an id of 5000 or a merge that is a number, and one stray
    // character at the very end. The offset expected is that last character's, size() - 1, so the
    // syntax fault must be reported ahead of the other.
    const std::string badEntry = replaced(ab, abEnd, "5000") + " x";
    const std::string badMerge = replaced(merge, mergeEnd, "3") + "}";
    const std::string bad = "Unusable model weights: tokenizer.json ";
    const struct {
        const char* what;
        std::string text, description;
    } cases[] = {
        {"vocabulary value", replaced(ab, abEnd, "[1 2]"),
         bad + "is not valid JSON (expected ] at " + std::to_string(ab + 3) + ")."},
        // The value sits in the root, the model and the vocabulary: the 126th bracket is the
        // 129th level.
        {"vocabulary value nested too deep", replaced(ab, abEnd, std::string(200, '[')),
         bad + "is not valid JSON (nesting too deep at " + std::to_string(ab + 125) + ")."},
        {"merge pair", replaced(merge, mergeEnd, R"(["h" "e"])"),
         bad + "is not valid JSON (expected ] at " + std::to_string(merge + 5) + ")."},
        {"merge string escape", replaced(merge, mergeEnd, R"("h \q")"),
         bad + "is not valid JSON (bad escape at " + std::to_string(merge + 5) + ")."},
        {"merge lone surrogate", replaced(merge, mergeEnd, R"("h \udc00")"),
         bad + "is not valid JSON (lone surrogate at " + std::to_string(merge + 9) + ")."},
        {"cut inside a vocabulary key", text.substr(0, ab - 3),
         bad + "is not valid JSON (unterminated string at " + std::to_string(ab - 3) + ")."},
        // The whole file is read before any entry is checked.
        {"bad entry, then a JSON fault", badEntry,
         bad + "is not valid JSON (trailing data at " + std::to_string(badEntry.size() - 1) + ")."},
        {"bad merge, then a JSON fault", badMerge,
         bad + "is not valid JSON (trailing data at " + std::to_string(badMerge.size() - 1) + ")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf([&] { fromText(c.text); }), c.description);
    }
}

TEST(TokenTable, FindsEveryEntryAndNothingElse) {
    std::mt19937 random(7);
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i) {
        // Lengths 1 to 6 over bytes 0 to 4. Zero bytes are among them, so the table must compare
        // by length and not stop at a terminator.
        std::string e(1 + random() % 6, '\0');
        for (auto& c : e) c = static_cast<char>(random() % 5);  // short strings over few bytes collide
        entries.push_back(e);
    }
    // The views point into entries, which must not grow from here on: a reallocation would leave
    // them dangling.
    const std::vector<std::string_view> views(entries.begin(), entries.end());
    const TokenTable table = TokenTable::build(views);
    // The three slot counts tested fit the smallest power of two that is at least twice the number
    // of entries: 6000 gives 8192 and 2 gives 2, while an empty table still has one slot.
    EXPECT_EQ(table.slots.size(), 8192u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto id = table.lookup(entries[i]);
        ASSERT_TRUE(id);
        EXPECT_EQ(entries[static_cast<std::size_t>(*id)], entries[i]);  // a duplicate finds its first id
        // At the first occurrence of a string, equal text and an id no larger than i leave only i
        // itself; later copies look up the same string and get that id.
        EXPECT_LE(*id, static_cast<std::int32_t>(i));
    }
    EXPECT_FALSE(table.lookup(std::string(7, '\1')));
    const TokenTable empty = TokenTable::build({});
    EXPECT_EQ(empty.slots.size(), 1u);
    EXPECT_FALSE(empty.lookup("a"));
    const std::string_view one[] = {"x"};
    EXPECT_EQ(TokenTable::build(one).slots.size(), 2u);
}

TEST(ByteLevel, DecodesGpt2Spelling) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"hello", "hello"},
        {"\u0120world", " world"},  // U+0120 is the space
        {"\u0100", std::string(1, '\0')},
        {"\u010A", "\n"},
        {"\u0121", "\x7F"},  // the 34th stand-in: 127
        {"\u0142", "\xA0"},
        {"\u0143", "\xAD"},
        {"\u00E9", "\xE9"},
        {"\u00A1\u00AC\u00AE", "\xA1\xAC\xAE"},
        {"\u0144", std::nullopt},  // past the stand-ins
        {"\u00AD", std::nullopt},  // the byte 173 has a stand-in
        {" ", std::nullopt},
        {"\u2603", std::nullopt},  // three-byte UTF-8
        {"\xC3", std::nullopt},    // cut short
        {"\x80", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeByteLevel(c.text), c.bytes);
    }
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(decodeByteLevel(byteLevel(std::string(1, char(b)))), std::string(1, char(b)));
}

TEST(Utf8Repair, EachInvalidSequenceIsOneReplacement) {
    // One replacement stands for the longest run that could still begin a valid sequence, and
    // reading resumes at the byte that broke it. F0 9F 98 is such a run, so it gives one. After E0
    // the second byte must be A0-BF, after ED 80-9F and after F4 80-8F; in those cases the lead is
    // replaced alone and each following byte by itself, giving three or four.
    const struct {
        std::string bytes;
        std::u32string scalars;
    } cases[] = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF0\x9F\x98", U"\uFFFD"},  // a cut sequence is one replacement
        {"\xF0\x9F\x98z", U"\uFFFDz"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // never a valid lead
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate's bytes
        {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xFF", U"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(scalarsFromUTF8(c.bytes), c.scalars);
    }
}

}  // namespace
}  // namespace moravel::lance
