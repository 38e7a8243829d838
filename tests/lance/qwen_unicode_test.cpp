// Character kinds and NFC of the Qwen2 tokenizer, against the Unicode versions its tables name
// and against ICU's normalizer.
#include "lance/qwen_unicode.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>

#include <random>
#include <string>
#include <vector>

namespace moravel::lance {
namespace {

namespace U = QwenUnicode;
using U::Kind;
using Range = std::pair<std::uint32_t, std::uint32_t>;

// Copies a table of inclusive ranges into pairs, so that slices of it can be compared with literal
// lists.
std::vector<Range> asPairs(std::span<const U::tables::UnicodeRange> ranges) {
    std::vector<Range> out;
    for (const auto& r : ranges) out.emplace_back(r.first, r.last);
    return out;
}

std::string hex(std::u32string_view s) {
    std::string out;
    char buf[16];
    for (const char32_t c : s) {
        // The separator depends on what is already in the result, so the first scalar gets none
        // and an empty string stays empty. %04X pads short codes and lets longer ones grow: U'A'
        // gives U+0041, 0x10D50 gives U+10D50. Space, prefix, eight hex digits at most and the
        // terminator need 12 of the 16 bytes.
        std::snprintf(buf, sizeof buf, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

TEST(QwenUnicodeTables, CategoryRangesAreUnicode16) {
    const auto letters = asPairs(U::tables::letterRanges());
    const auto numbers = asPairs(U::tables::numberRanges());
    ASSERT_EQ(letters.size(), 677u);
    ASSERT_EQ(numbers.size(), 144u);
    EXPECT_EQ(std::vector<Range>(letters.begin(), letters.begin() + 6),
              (std::vector<Range>{
                  {0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}}));
    EXPECT_EQ(std::vector<Range>(letters.end() - 3, letters.end()),
              (std::vector<Range>{{0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x323AF}}));
    EXPECT_EQ(std::vector<Range>(numbers.begin(), numbers.begin() + 5),
              (std::vector<Range>{{0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}}));
    EXPECT_EQ(std::vector<Range>(numbers.end() - 3, numbers.end()),
              (std::vector<Range>{{0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9}}));
    // Sorted and disjoint, as the binary search needs.
    for (const auto* table : {&letters, &numbers})
        for (std::size_t i = 0; i < table->size(); ++i) {
            EXPECT_LE((*table)[i].first, (*table)[i].second);
            // Stricter than disjoint: neighbouring ranges must also leave a gap. 0x41-0x5A before
            // 0x61-0x7A passes as 0x5B < 0x61, but a range starting at 0x5B would fail and belongs
            // in the one before it.
            if (i > 0) {
                EXPECT_LT((*table)[i - 1].second + 1, (*table)[i].first);
            }
        }
}

TEST(QwenUnicodeTables, NormalizationTablesAreUnicode9) {
    const auto classes = U::tables::combiningClasses();
    ASSERT_EQ(classes.size(), 814u);
    // An entry packs the scalar above the low byte and the class into it, so U+0300 with class 230
    // is 0x300E6.
    EXPECT_EQ(classes[0], 0x300u << 8 | 230);
    EXPECT_EQ(classes[1], 0x301u << 8 | 230);
    EXPECT_EQ(classes[812], 0x1E949u << 8 | 230);
    EXPECT_EQ(classes[813], 0x1E94Au << 8 | 7);

    const auto records = U::tables::decompositions();
    ASSERT_EQ(records.size(), 2060u);
    std::size_t flagged = 0;
    // The flag shares the code field with the scalar, so the code has to be masked before it is
    // compared with a character. Each comparison adds 0 or 1, which makes the sum a count of
    // flagged records.
    for (const auto& r : records) flagged += (r.code & U::tables::primaryComposite) != 0;
    EXPECT_EQ(flagged, 940u);
    EXPECT_EQ(records.front().code, 0xC0u | U::tables::primaryComposite);
    EXPECT_EQ(records.front().first, 0x41u);
    EXPECT_EQ(records.front().second, 0x300u);
    // The last record decomposes to a single scalar: its second half is 0, and it lacks the flag
    // because such a mapping is not composed back.
    EXPECT_EQ(records.back().code, 0x2FA1Du);
    EXPECT_EQ(records.back().first, 0x2A600u);
    EXPECT_EQ(records.back().second, 0u);
}

// The cases sit on the edges between kinds: U+0085 and U+00A0 are spaces although they lie outside
// ASCII, while the control U+001C, the zero-width U+200B and U+180E are not. A combining mark such
// as U+0301 is neither letter nor number.
TEST(QwenUnicode, Kinds) {
    const struct {
        char32_t scalar;
        Kind kind;
    } cases[] = {
        {U'A', Kind::letter},    {U'z', Kind::letter},  {U'0', Kind::number},  {U'9', Kind::number},
        {U'_', Kind::other},     {U'\'', Kind::other},  {0x00, Kind::other},   {0x7F, Kind::other},
        {U'\t', Kind::space},    {U'\r', Kind::space},  {U' ', Kind::space},   {0x1C, Kind::other},
        {0xB2, Kind::number},    {0x663, Kind::number}, {0xAA, Kind::letter},  {0x4E00, Kind::letter},
        {0xA0, Kind::space},     {0x85, Kind::space},   {0x3000, Kind::space}, {0x200B, Kind::other},
        {0x10D50, Kind::letter},  // Garay, new in Unicode 16.0
        {0x2028, Kind::space},   {0x202F, Kind::space}, {0x180E, Kind::other}, {0x301, Kind::other},
        {0x2160, Kind::number},  // Nl
        {0x10FFFF, Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(std::u32string(1, c.scalar)));
        EXPECT_EQ(U::kind(c.scalar), c.kind);
    }
}

// Each input goes through decomposition, ordering by class and composition. U+1E0A U+0323 becomes
// D, U+0307, U+0323; class 220 sorts before 230, so D takes U+0323 first and gives U+1E0C, with
// U+0307 left over. Hangul is arithmetic: U+1111, U+1171, U+11B6 have indices 17, 16 and 15, and
// 0xAC00 + (17 · 21 + 16) · 28 + 15 is 0xD4DB.
TEST(QwenUnicode, Nfc) {
    const struct {
        std::u32string in, out;
    } cases[] = {
        {U"e\u0301", U"\u00E9"},
        {U"\u212B", U"\u00C5"},
        {U"\u1100\u1161\u11A8", U"\uAC01"},
        {U"a\u0301\u0328", U"\u0105\u0301"},  // reordered by class (230, 202), then composed
        {U"\u0301e", U"\u0301e"},             // no starter before the mark
        {U"\u0344", U"\u0308\u0301"},         // a decomposition that does not compose back
        {U"\uD4DB", U"\uD4DB"},               // an LVT syllable round trip
        {U"\u1111\u1171\u11B6", U"\uD4DB"},
        {U"\uAC00\u11A7", U"\uAC00\u11A7"},              // U+11A7 is not a trailing consonant
        {U"\u1E0A\u0323", U"\u1E0C\u0307"},              // D + dot above + dot below
        {U"\u00C5\u0300\u0300", U"\u00C5\u0300\u0300"},  // a blocked second mark stays
        {U"a\u0350\u0301", U"a\u0350\u0301"},            // a mark of equal class between blocks
        {U"\u0B47\u0B3E", U"\u0B4B"},                    // two starters compose
        {U"\u0B47\u0300\u0B3E", U"\u0B47\u0300\u0B3E"},  // blocked by the mark between
        {U"\U0001D15E", U"\U0001D157\U0001D165"},        // composition-excluded
        {U"plain ASCII text", U"plain ASCII text"},
        {U"", U""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        // Comparing the hex forms loses nothing, and a failure then shows code points instead of
        // marks that look alike.
        EXPECT_EQ(hex(U::nfc(c.in)), hex(c.out));
    }
}

TEST(QwenUnicode, MarksNewerThanUnicode9AreStarters) {
    // U+0D3B has class 9 from Unicode 10.0 on; with 9.0's data it is a starter, so the mark
    // before it is not moved behind it.
    EXPECT_EQ(U::combiningClass(0x0D3B), 0);
    // With class 9 the last character would sort before U+0301, whose class is 230, and the two
    // would swap.
    EXPECT_EQ(hex(U::nfc(U"\u0D15\u0301\u0D3B")), hex(U"\u0D15\u0301\u0D3B"));
}

// Unassigned code points have age 0.0. Surrogates do have an age, so they need their own test:
// they are no scalars and cannot stand alone in a string to normalize.
bool assignedBy90(UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    if (age[0] == 0 && age[1] == 0) return false;
    if (u_charType(c) == U_SURROGATE) return false;
    return age[0] < 9 || (age[0] == 9 && age[1] == 0);
}

// ICU works in UTF-16, so a scalar above U+FFFF becomes two units on the way in. The instance
// belongs to ICU and is not deleted here.
std::u32string icuNfc(std::u32string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString in;
    for (const char32_t c : s) in.append(static_cast<UChar32>(c));
    const icu::UnicodeString out = normalizer->normalize(in, status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::u32string result;
    // Steps by whole code points. Advancing by one unit would push a supplementary character
    // twice, since char32At gives the full character at either half of a pair.
    for (int32_t i = 0; i < out.length(); i = out.moveIndex32(i, 1)) result.push_back(out.char32At(i));
    return result;
}

// ICU 72 normalizes by Unicode 15.0; on characters assigned by 9.0 that is 9.0's NFC.
TEST(QwenUnicode, NfcEqualsIcuOnUnicode9Text) {
    std::vector<char32_t> all, interesting;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (!assignedBy90(c)) continue;
        all.push_back(c);
        std::u32string d;
        U::decompose(c, d);
        // Keeps what normalization can act on: characters that decompose, carry a class, are
        // conjoining Jamo, or may combine with what precedes them (quick check No or Maybe).
        if (d != std::u32string(1, c) || u_getCombiningClass(c) != 0 || (c >= 0x1100 && c <= 0x11FF) ||
            u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES)
            interesting.push_back(c);
    }
    // Without this floor, a filter that rejected nearly everything would let the comparisons below
    // pass on almost no input.
    ASSERT_GT(all.size(), 120000u);
    // The scalars that compositions are made of, starters included.
    for (const auto& r : U::tables::decompositions()) {
        // Plain starters such as U+0041 miss the filter above and enter here. They enter once per
        // record, so common bases are drawn more often. A second half of 0 marks a one-scalar
        // decomposition and is not a character to add.
        interesting.push_back(r.first);
        if (r.second != 0) interesting.push_back(r.second);
    }

    std::size_t mismatches = 0;
    for (const char32_t c : all) {
        const std::u32string s(1, c);
        // The increment runs only on a mismatch, so every one is counted but only the first ten
        // are printed. The strings below share the counter and the limit.
        if (U::nfc(s) != icuNfc(s) && ++mismatches <= 10) ADD_FAILURE() << hex(s);
    }
    // Random strings, mostly of characters that decompose, compose or carry a class.
    std::mt19937 random(42);
    // The fixed seed and plain remainders, in place of library distributions, give the same
    // strings with every standard library.
    for (int n = 0; n < 100000; ++n) {
        std::u32string s;
        const int length = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i) {
            // One draw in four comes from all characters. Both operands are vectors of one type,
            // so this binds a reference and copies neither pool.
            const auto& pool = random() % 4 == 0 ? all : interesting;
            s.push_back(pool[random() % pool.size()]);
        }
        const std::u32string expected = icuNfc(s);
        if (U::nfc(s) != expected && ++mismatches <= 10)
            ADD_FAILURE() << hex(s) << " gives " << hex(U::nfc(s)) << ", ICU " << hex(expected);
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace moravel::lance
