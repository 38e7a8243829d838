// The hand-made Qwen2 pre-tokenizer against the pattern it stands for.
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "lance/qwen_tokenizer.h"
#include "lance/qwen_unicode.h"

namespace moravel::lance {
namespace {

// Cuts the text by calling pieceEnd from each piece's end until the text is used up. Positions
// count scalars, not bytes, so each piece is converted back to UTF-8 on its own.
std::vector<std::string> pieces(std::string_view text) {
    const std::u32string s = scalarsFromUTF8(text);
    std::vector<std::string> out;
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t q = QwenUnicode::pieceEnd(s, p, s.size());
        EXPECT_GT(q, p);
        // The expectation above doesn't stop the function, so without this break a piece of no
        // length would loop forever.
        if (q <= p) break;
        out.push_back(utf8FromScalars(std::u32string_view(s).substr(p, q - p)));
        p = q;
    }
    return out;
}

// Joined together, the pieces of a case give its text back. In "  hello" the run of spaces gives
// up its last one, because white space may not end right before a word; that space then leads
// "hello".
TEST(QwenPieces, SampleTexts) {
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"don't", {"don", "'t"}},
        {"I'LL", {"I", "'LL"}},
        {"we'Re they'VE", {"we", "'Re", " they", "'VE"}},
        {"'x 'l", {"'x", " '", "l"}},
        {"'\u017F", {"'\u017F"}},  // long s folds to s
        {"  hello", {" ", " hello"}},
        {"hello\n\nworld", {"hello", "\n\n", "world"}},
        {"x!!!\n\ny", {"x", "!!!\n\n", "y"}},
        {"\t!!", {"\t", "!!"}},
        {"a  \n b", {"a", "  \n", " b"}},
        {"123", {"1", "2", "3"}},
        {"hi  ", {"hi", "  "}},
        {"x ?", {"x", " ?"}},
        {"\n\nword", {"\n\n", "word"}},  // a line break never leads a word
        {"\r\n", {"\r\n"}},
        {"a\u3000b", {"a", "\u3000b"}},  // any white space can lead a word
        {"\u00BD\u0663x", {"\u00BD", "\u0663", "x"}},
        {"$$ 5", {"$$", " ", "5"}},
        {"\u0301e", {"\u0301e"}},  // a mark is "other" and leads the letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pieces(c.text), c.pieces);
    }
}

// The Part's pattern with White_Space for \s, as ICU's own \s is narrower.
constexpr const char* icuPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\p{White_Space}\p{L}\p{N}]+[\r\n]*|\p{White_Space}*[\r\n]+|\p{White_Space}+(?!\P{White_Space})|\p{White_Space}+)";

// The reference cut: the regex takes the first alternative that matches at a position, so their
// order in the pattern matters.
std::vector<std::string> icuPieces(icu::RegexPattern& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    // The matcher refers to `input` without copying it, so the string has to be a named local that
    // outlives it.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    std::vector<std::string> out;
    int32_t last = 0;
    while (matcher->find(status)) {
        // find() silently steps over characters that nothing matches; a start beyond the last end
        // reveals that.
        EXPECT_EQ(matcher->start(status), last) << "ICU skipped text";
        std::string piece;
        input.tempSubStringBetween(matcher->start(status), matcher->end(status)).toUTF8String(piece);
        out.push_back(piece);
        last = matcher->end(status);
    }
    return out;
}

// On scalars whose letter and number classes are the same in Unicode 15.0 (ICU 72) and 16.0.
TEST(QwenPieces, EqualTheRegexOnRandomText) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icuPattern), 0, status));
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);

    std::vector<char32_t> pool;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalars and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto k = QwenUnicode::kind(c);
        const bool letter = (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
        const bool number = (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
        // Keeps a scalar only if ICU and QwenUnicode agree on both classes, so a mismatch below
        // points at the cutting, not at the Unicode tables. Above U+FFFF only multiples of 7 are
        // taken, about 150,000 of 1,048,576, so those planes don't crowd out the rest.
        if (letter == (k == QwenUnicode::Kind::letter) && number == (k == QwenUnicode::Kind::number) &&
            (c >= 0x10000 ? c % 7 == 0 : true))
            pool.push_back(c);
    }
    // Characters that the pattern's alternatives turn on, drawn often.
    const std::u32string common =
        U"  \t\n\r\r\n''''sStTrReEvVlLmMdD\u017F!?.,-$_09aZ\u00A0\u3000\u0085\u000B\u2028\u0301\u0663\u00E9";

    std::mt19937 random(1234);
    int mismatches = 0;
    // Stops at five mismatches, which keeps the output of a broken cutter short.
    for (int n = 0; n < 20000 && mismatches < 5; ++n) {
        std::u32string s;
        // Strings have 1 to 24 scalars, about two in three of them from `common`, so that quotes,
        // spaces and line breaks often meet.
        const int length = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i)
            s.push_back(random() % 3 ? common[random() % common.size()] : pool[random() % pool.size()]);
        const std::string text = utf8FromScalars(s);
        const auto expected = icuPieces(*pattern, text);
        if (pieces(text) != expected) {
            ++mismatches;
            std::string shown;
            // Numbers stay readable where control characters and marks would not; they are
            // decimal, so U+0301 shows as "U+769".
            for (char32_t c : s) shown += "U+" + std::to_string(static_cast<unsigned>(c)) + " ";
            ADD_FAILURE() << "text (decimal code points): " << shown;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace moravel::lance
