/*
 * Sorts scalars into kinds and brings text to Normalization Form C, all from the generated tables
 * included below. The range tables are searched in place, while combining classes, decompositions
 * and compositions become hash maps on first use and are then only read. nfc works in three
 * passes: decompose every scalar, sort each run of marks by class, then join pairs again. The last
 * pass relies on the sorted classes to tell which marks may still join.
 */
#include "lance/qwen_unicode.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

namespace moravel::lance::QwenUnicode {

namespace tables {
namespace {
#include "qwen_unicode_categories.inc"
#include "qwen_unicode_normalization.inc"
}  // namespace

std::span<const UnicodeRange> letterRanges() {
    return kLetterRanges;
}
std::span<const UnicodeRange> numberRanges() {
    return kNumberRanges;
}
std::span<const std::uint32_t> combiningClasses() {
    return kCombiningClasses;
}
std::span<const DecompositionRecord> decompositions() {
    return kDecompositions;
}

}  // namespace tables

namespace {

constexpr char32_t hangulFirst = 0xAC00, hangulLast = 0xD7A3;
constexpr char32_t leadFirst = 0x1100, vowelFirst = 0x1161, trailBase = 0x11A7;
constexpr std::uint32_t vowelCount = 21, trailCount = 28, blockSize = vowelCount * trailCount;  // 588

// Needs ranges that are sorted and do not overlap, both ends included. The search finds the first
// range that ends at or after c, which holds c unless it starts later: with 65-90 and 97-122, 91
// finds the second and fails.
bool inRanges(std::span<const tables::UnicodeRange> ranges, char32_t c) {
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                     [](const tables::UnicodeRange& r, char32_t v) { return r.last < v; });
    return it != ranges.end() && it->first <= c;
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Kind classify(char32_t c) {
    if (inRanges(tables::letterRanges(), c)) return Kind::letter;
    if (inRanges(tables::numberRanges(), c)) return Kind::number;
    if (isWhiteSpace(c)) return Kind::space;
    return Kind::other;
}

const std::array<Kind, 128>& asciiKinds() {
    static const std::array<Kind, 128> kinds = [] {
        std::array<Kind, 128> k{};
        for (char32_t c = 0; c < 128; ++c) k[c] = classify(c);
        return k;
    }();
    return kinds;
}

// An entry such as 0x301E6 unpacks to U+0301 with class 0xE6, which is 230.
const std::unordered_map<char32_t, std::uint8_t>& classMap() {
    static const auto map = [] {
        std::unordered_map<char32_t, std::uint8_t> m;
        m.reserve(tables::combiningClasses().size());
        for (const std::uint32_t v : tables::combiningClasses())
            m.emplace(static_cast<char32_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF));
        return m;
    }();
    return map;
}

struct Mapping {
    char32_t first, second;
};

// One step per scalar, not the full decomposition; decompose follows the chain. The composite flag
// is cleared so that the key is the bare code point.
const std::unordered_map<char32_t, Mapping>& decompositionMap() {
    static const auto map = [] {
        std::unordered_map<char32_t, Mapping> m;
        m.reserve(tables::decompositions().size());
        for (const auto& r : tables::decompositions())
            m.emplace(static_cast<char32_t>(r.code & ~tables::primaryComposite), Mapping{r.first, r.second});
        return m;
    }();
    return map;
}

// Only flagged records are entered, so a decomposition without the flag is never put together
// again. U+0065 and U+0301 make the key 0x6500000301.
const std::unordered_map<std::uint64_t, char32_t>& compositionMap() {
    static const auto map = [] {
        std::unordered_map<std::uint64_t, char32_t> m;
        for (const auto& r : tables::decompositions())
            if (r.code & tables::primaryComposite)
                m.emplace(std::uint64_t{r.first} << 32 | r.second,
                          static_cast<char32_t>(r.code & ~tables::primaryComposite));
        return m;
    }();
    return map;
}

}  // namespace

Kind kind(char32_t scalar) {
    if (scalar < 128) return asciiKinds()[scalar];
    return classify(scalar);
}

std::uint8_t combiningClass(char32_t scalar) {
    if (scalar < 0x300) return 0;
    const auto& map = classMap();
    const auto it = map.find(scalar);
    return it == map.end() ? 0 : it->second;
}

void decompose(char32_t scalar, std::u32string& out) {
    // Hangul syllables are computed, not looked up. U+D55C has index 10588 = 18 * 588 + 0 * 28 +
    // 4, so it becomes U+1112, U+1161, U+11AB.
    if (scalar >= hangulFirst && scalar <= hangulLast) {
        const std::uint32_t i = scalar - hangulFirst;
        out.push_back(leadFirst + i / blockSize);
        out.push_back(vowelFirst + (i % blockSize) / trailCount);
        if (i % trailCount != 0) out.push_back(trailBase + i % trailCount);
        return;
    }
    if (scalar >= 0xC0) {
        const auto& map = decompositionMap();
        if (const auto it = map.find(scalar); it != map.end()) {
            // A part may decompose further: U+1E69 gives U+1E63 and U+0307, and U+1E63 gives s and
            // U+0323.
            decompose(it->second.first, out);
            if (it->second.second != 0) decompose(it->second.second, out);
            return;
        }
    }
    out.push_back(scalar);
}

std::u32string nfc(std::u32string_view scalars) {
    if (std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0xC0; }))
        return std::u32string(scalars);

    std::u32string d;
    d.reserve(scalars.size() + 8);
    for (const char32_t c : scalars) decompose(c, d);

    // Canonical ordering: each run of non-starters sorted stably by class.
    std::vector<std::uint8_t> classes(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) classes[i] = combiningClass(d[i]);
    for (std::size_t i = 0; i < d.size();) {
        if (classes[i] == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < d.size() && classes[j] != 0) ++j;
        if (j - i > 1) {
            std::vector<std::pair<std::uint8_t, char32_t>> run;
            for (std::size_t k = i; k < j; ++k) run.emplace_back(classes[k], d[k]);
            // Stable, because marks of equal class must keep their order. A mark of class 230
            // directly before one of 220 changes places with it.
            std::stable_sort(run.begin(), run.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t k = i; k < j; ++k) {
                // The classes move with their scalars, since composition reads them by the same
                // index.
                classes[k] = run[k - i].first;
                d[k] = run[k - i].second;
            }
        }
        i = j;
    }

    // Composition.
    std::u32string out;
    out.reserve(d.size());
    const auto& compositions = compositionMap();
    // The place in out of the last starter, which is overwritten as scalars join it. lastClass is
    // the class of the last scalar kept since, or 0 when nothing stands between the starter and
    // the next scalar.
    std::size_t starter = 0;
    bool haveStarter = false;
    int lastClass = 256;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const char32_t c = d[i];
        const int k = classes[i];
        if (i == 0) {
            out.push_back(c);
            if (k == 0) {
                haveStarter = true;
                lastClass = 0;
            }
            continue;
        }
        // A kept mark of equal or higher class shuts c off from the starter. After a kept 230
        // another 230 is blocked, and a following starter is blocked by any kept mark.
        const bool blocked = !haveStarter || (lastClass != 0 && lastClass >= k);
        if (!blocked) {
            char32_t& s = out[starter];
            // Lead and vowel give a syllable without trail, U+1112 and U+1161 giving U+D558; the
            // next test can then add U+11AB to make U+D55C.
            if (s >= leadFirst && s <= 0x1112 && c >= vowelFirst && c <= 0x1175) {
                s = hangulFirst + ((s - leadFirst) * vowelCount + (c - vowelFirst)) * trailCount;
                continue;
            }
            if (s >= hangulFirst && s <= hangulLast && (s - hangulFirst) % trailCount == 0 && c >= 0x11A8 &&
                c <= 0x11C2) {
                s = s + (c - trailBase);
                continue;
            }
            if (const auto it = compositions.find(std::uint64_t{s} << 32 | c); it != compositions.end()) {
                s = it->second;
                continue;
            }
        }
        out.push_back(c);
        // A scalar that joined the starter never gets here, so it does not block those after it.
        lastClass = k;
        if (k == 0) {
            starter = out.size() - 1;
            haveStarter = true;
        }
    }
    return out;
}

}  // namespace moravel::lance::QwenUnicode
