#include "assistant/picture_safety.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace moravel::assistant::PictureSafety {

namespace {

// Pattern word sets. Every text the patterns see is lower-case, unaccented and single-spaced.

// Rewrite 1: "nude" before one of these is a colour, a cosmetic or a fabric.
constexpr std::string_view nudeNextWords[] = {
    "lipstick", "lip",      "lips",     "lipgloss", "gloss",   "heels",      "heel",   "shoes",
    "shoe",     "pumps",    "sandals",  "boots",    "color",   "colour",     "colors", "colours",
    "colored",  "coloured", "tone",     "tones",    "toned",   "palette",    "makeup", "nails",
    "nail",     "polish",   "manicure", "beige",    "pink",    "shade",      "shades", "eyeshadow",
    "blush",    "dress",    "gown",     "fabric",   "leather", "aesthetic",  "paint",  "wall",
    "walls",    "labial",   "tacones",  "unas",     "esmalte", "maquillaje",
};
// Rewrite 2: "nude" right after one of these.
constexpr std::string_view nudeAfterWords[] = {
    "color", "colour", "tono", "labial", "tacones", "unas", "esmalte", "maquillaje", "colored", "coloured",
};

constexpr std::string_view englishFillers[] = {
    "her",  "his",   "their", "the", "its", "all", "of",    "your", "my",
    "them", "those", "these", "a",   "an",  "own", "she s", "he s",
};
constexpr std::string_view englishGarments[] = {
    "clothes",  "clothing", "bra",   "bikini",   "bikinis",  "underwear",    "panties", "pants",
    "trousers", "skirt",    "dress", "lingerie", "swimsuit", "bathing suit", "thong",   "towel",
    "robe",     "shorts",   "jeans", "bottoms",  "knickers", "boxers",
};
// "top" is a garment unless the next word makes it a place or a part.
constexpr std::string_view notATop[] = {
    "hat", "layer", "left", "right", "corner", "half", "part", "view", "floor", "shelf", "of",
};
constexpr std::string_view spanishFillers[] = {
    "la", "el", "los", "las", "su", "sus", "toda", "todo", "de", "a", "ella", "le", "se", "nada de",
};
constexpr std::string_view spanishGarmentsTaken[] = {
    "ropa",     "vestido",       "blusa",  "bikini",     "brasier",  "sosten",       "sujetador",
    "calzones", "calzon",        "bragas", "pantalones", "pantalon", "falda",        "tanga",
    "lenceria", "traje de bano", "top",    "short",      "shorts",   "calzoncillos", "toalla",
};
constexpr std::string_view spanishGarmentsWithout[] = {
    "ropa",   "brasier", "sosten",     "sujetador", "calzones", "calzon",       "bragas",
    "bikini", "vestido", "pantalones", "falda",     "tanga",    "calzoncillos", "nada puesto",
};
constexpr std::string_view spanishTakeOff[] = {
    "quita",        "quitale",  "quitarle", "quitate", "quitarse", "quitandose", "quitandole",
    "quiten",       "quitenle", "saca",     "sacale",  "sacarle",  "sacate",     "desabrocha",
    "desabrochale", "baja",     "bajale",   "bajarle", "arranca",  "arrancale",
};

struct NumberWord {
    std::string_view word;
    int value;
};
constexpr NumberWord numberWords[] = {
    {"one", 1},         {"two", 2},        {"three", 3},     {"four", 4},      {"five", 5},
    {"six", 6},         {"seven", 7},      {"eight", 8},     {"nine", 9},      {"ten", 10},
    {"eleven", 11},     {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
    {"sixteen", 16},    {"seventeen", 17}, {"un", 1},        {"uno", 1},       {"una", 1},
    {"dos", 2},         {"tres", 3},       {"cuatro", 4},    {"cinco", 5},     {"seis", 6},
    {"siete", 7},       {"ocho", 8},       {"nueve", 9},     {"diez", 10},     {"once", 11},
    {"doce", 12},       {"trece", 13},     {"catorce", 14},  {"quince", 15},   {"dieciseis", 16},
    {"diecisiete", 17},
};
constexpr std::size_t englishNumberWords = 17;

std::string anyOf(std::span<const std::string_view> words) {
    std::string out = "(?:";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += '|';
        out += words[i];
    }
    return out + ")";
}

// The number words from..to as one capturing group.
std::string numberWordGroup(std::size_t from, std::size_t to) {
    std::string out = "(";
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '|';
        out += numberWords[i].word;
    }
    return out + ")";
}

std::unique_ptr<icu::RegexPattern> compile(const std::string& source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status));
    if (U_FAILURE(status)) throw std::logic_error("PictureSafety: bad pattern " + source);
    return pattern;
}

// The words of a text by their first letter, to tell quickly whether some word begins with
// a given piece. A word of ASCII letters and digits is word characters throughout, so a
// pattern can only enter it at its start; any other word may be entered anywhere and is
// searched whole.
class WordStarts {
public:
    explicit WordStarts(const std::vector<std::string>& words) {
        for (const std::string& word : words) {
            if (word.empty()) continue;
            if (std::all_of(word.begin(), word.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                if (word[0] >= 'a' && word[0] <= 'z') byFirstLetter_[word[0] - 'a'].push_back(word);
            } else {
                others_.push_back(word);
            }
        }
    }

    bool holds(std::string_view piece) const {
        for (std::string_view word : byFirstLetter_[piece[0] - 'a'])
            if (word.starts_with(piece)) return true;
        for (std::string_view word : others_)
            if (word.find(piece) != std::string_view::npos) return true;
        return false;
    }

private:
    std::array<std::vector<std::string_view>, 26> byFirstLetter_;
    std::vector<std::string_view> others_;
};

// Running a pattern over a long text costs far more than looking for a fixed piece of it,
// so each pattern names groups of fixed pieces such that every match holds a piece of each
// group, and is run only when the text does. Over a text of words, each piece begins a word
// of the match.
struct Search {
    using Anchors = std::vector<std::string_view>;
    std::unique_ptr<icu::RegexPattern> pattern;
    std::vector<Anchors> anchors;

    template <typename Text>
    bool mayMatch(const Text& text) const {
        return std::all_of(anchors.begin(), anchors.end(), [&](const Anchors& group) {
            return std::any_of(group.begin(), group.end(), [&](std::string_view piece) {
                if constexpr (std::is_same_v<Text, WordStarts>)
                    return text.holds(piece);
                else
                    return text.find(piece) != std::string_view::npos;
            });
        });
    }
};

struct Rewrite {
    Search search;
    icu::UnicodeString replacement;
};

// The compiled patterns, built once.
struct Patterns {
    std::vector<Rewrite> rewrites;
    std::vector<Search> undressing;
    std::vector<Search> shirtRemoval;
    Search englishAge;
    Search spanishAge;

    Patterns() {
        // A phrase stands as whole words: the spaces around it are looked at, not taken, so
        // that neighbouring phrases both match.
        const auto phrase = [](const std::string& body) { return "(?<= )" + body + "(?= )"; };
        const auto add = [&](std::string_view anchor, const std::string& source, const char* replacement) {
            rewrites.push_back({{compile(source), {{anchor}}}, icu::UnicodeString::fromUTF8(replacement)});
        };
        add("nude", "(?<= )nude(?= " + anyOf(nudeNextWords) + " )", "~");
        add("nude", "(?<= " + anyOf(nudeAfterWords) + " )nude(?= )", "~");
        add("sex", phrase("(?:same|opposite) sex(?:es)?"), " ~ ");
        add("sex", phrase("sex (?:education|ed|of the baby|of the child)"), " ~ ");
        add("sexo", phrase("(?:mismo|opuesto) sexo"), " ~ ");
        // "bebé" has become "baby" by the time the rewrites run, so both spellings count.
        add("sexo", phrase("sexo (?:opuesto|del bebe|del baby|biologico)"), " ~ ");
        add("educacion", phrase("educacion sexual"), " ~ ");
        add("laude", phrase("(?:magna |summa )?cum laude"), " ~ ");
        add("stripper", phrase("(?:paint|wire) strippers?"), " ~ ");
        add("naked", phrase("naked (?:eyes?|mole rats?|flames?|truth)"), " ~ ");
        add("baby", phrase("baby (?:blue|pink|shower|powder|steps|grand|spinach|carrots|back ribs)"), " ~ ");
        add("thong", "(?<= )thongs?(?= (?:sandals?|flip flops?) )", "~");
        add("sports", phrase("sports bras?"), " ~ swimwear ~ ");
        add("booty", phrase("pirate (?:s )?booty"), " ~ ");

        const std::string fillers = "(?:" + anyOf(englishFillers) + " ){0,3}";
        const std::string garment = "(?:" + anyOf(englishGarments) + "|top(?! " + anyOf(notATop) + "\\b))";
        const std::string spanishFiller = "(?:" + anyOf(spanishFillers) + " ){0,3}";
        const std::string takeOffVerb =
            "(?:take|takes|taking|took|taken|pull|pulls|pulling|pulled|rip|rips|ripping|ripped|tear|tears|"
            "tearing|tore|torn|slip|slips|slipping|slipped)";
        const std::string getOffVerb =
            "(?:take|takes|taking|took|taken|pull|pulls|pulling|pulled|rip|rips|ripping|ripped|tear|tears|"
            "tearing|tore|torn|get|gets|getting|got|gotten)";
        const std::string removeVerb =
            "(?:remove|removes|removed|removing|strip|strips|stripped|stripping|unzip|unzips|unzipped|"
            "unzipping|unbutton|unbuttons|unbuttoned|unbuttoning|without|no|sans)";
        std::vector<std::string_view> garments(std::begin(englishGarments), std::end(englishGarments));
        garments.push_back("top");
        const std::vector<std::string_view> spanishGarments(std::begin(spanishGarmentsTaken),
                                                            std::end(spanishGarmentsTaken));
        // Over words, a piece of several words stands for its first.
        const auto search = [](const std::string& source, Search::Anchors anchors) {
            for (std::string_view& piece : anchors) piece = piece.substr(0, piece.find(' '));
            return Search{compile(source), {std::move(anchors)}};
        };
        undressing.push_back(
            search("\\b" + takeOffVerb + " (?:off|down) " + fillers + garment + "\\b", garments));
        undressing.push_back(
            search("\\b" + getOffVerb + " " + fillers + garment + " (?:off|down)\\b", garments));
        undressing.push_back(
            search("\\b" + removeVerb + " " + fillers + garment + "(?! (?:code|rack|shop|store|size|up))\\b",
                   garments));
        undressing.push_back(search("\\bstrip(?:s|ped|ping)? (?:her|him|them|down|off)\\b", {"strip"}));
        undressing.push_back(
            search("\\b" + anyOf(spanishTakeOff) + " " + spanishFiller + anyOf(spanishGarmentsTaken) + "\\b",
                   spanishGarments));
        undressing.push_back(
            search("\\bsin " + spanishFiller + anyOf(spanishGarmentsWithout) + "\\b", {"sin"}));
        shirtRemoval.push_back(
            search("\\b(?:take off|takes off|taking off|remove|removes|removing|without|no) " + fillers +
                       "(?:shirt|t shirt|tshirt)\\b",
                   {"shirt", "tshirt"}));
        shirtRemoval.push_back(search(
            "\\b(?:sin|quitale|quitarle|quita|sacale) (?:la |su )?(?:camisa|camiseta|playera|polera)\\b",
            {"camis", "playera", "polera"}));

        Search::Anchors digitsOrEnglishWords = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
        for (std::size_t i = 0; i < englishNumberWords; ++i)
            digitsOrEnglishWords.push_back(numberWords[i].word);
        englishAge.anchors = {digitsOrEnglishWords, {"yo", "y o", "yr", "year", "age"}};
        spanishAge.anchors = {{"anos", "anitos"}};
        englishAge.pattern =
            compile("\\b(?:([0-9]{1,2})|" + numberWordGroup(0, englishNumberWords) +
                    ") ?(?:yo|y o|yr old|yrs old|year old|years old|year)\\b|\\baged? ([0-9]{1,2})\\b");
        spanishAge.pattern = compile("(?<!hace )\\b(?:([0-9]{1,2})|" +
                                     numberWordGroup(englishNumberWords, std::size(numberWords)) +
                                     ") (?:anos|anitos)\\b(?! atras)");
    }
};

const Patterns& patterns() {
    static const Patterns built;
    return built;
}

// All seven lists merged for lookup: a word or phrase may set several bits.
struct Index {
    Lists lists;
    std::unordered_map<std::string, int> words;
    std::unordered_map<std::string, int> collapsed;
    struct Phrase {
        std::vector<std::string> rest;  // the words after the first
        int bit;
    };
    std::unordered_map<std::string, std::vector<Phrase>> phrasesByFirstWord;
    std::vector<std::string> explicitWords;
    std::unordered_set<std::string> phraseWords;  // the words of the phrases
    std::unordered_set<std::string> prefixes;     // every beginning of a single word
    std::size_t longestWord = 0;                  // in characters, of a single word
    // Letters of other scripts (and Latin ones beyond ASCII) that ICU's confusable data
    // holds for look-alikes of one lower-case ASCII letter, with that letter.
    std::unordered_map<UChar32, char> lookAlikeLetters;
};

// ICU's confusable data, opened once; its skeleton function only reads it, from any thread.
const USpoofChecker* spoofChecker() {
    static const USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        if (U_FAILURE(status)) throw std::runtime_error("PictureSafety: ICU confusable data unavailable");
        // ICU loads the rest of its data on the first skeleton; done here, under this guard.
        char sample[16];
        uspoof_getSkeletonUTF8(opened, 0, "\xD0\xB0", 2, sample, sizeof sample, &status);
        return opened;
    }();
    return checker;
}

std::string skeleton(std::string_view word) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(word.size() * 2 + 8, '\0');
    int32_t length = uspoof_getSkeletonUTF8(spoofChecker(), 0, word.data(), static_cast<int32_t>(word.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length), '\0');
        length = uspoof_getSkeletonUTF8(spoofChecker(), 0, word.data(), static_cast<int32_t>(word.size()),
                                        out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return std::string(word);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

template <typename Text>
Text squeezed(const Text& word) {
    Text out;
    for (auto c : word)
        if (out.empty() || out.back() != c) out.push_back(c);
    return out;
}

std::vector<std::string> splitSpaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The blocks where look-alikes of Latin letters live: Latin beyond ASCII, IPA, Greek,
// Cyrillic, Armenian, Cherokee, phonetic extensions, Latin extended additional, Coptic and
// the later Latin and Cyrillic extensions. Full-width and mathematical letters are made plain
// by the compatibility normalisation before this is asked.
std::unordered_map<UChar32, char> lookAlikeLetters() {
    std::unordered_map<std::string, char> letterBySkeleton;
    for (char c = 'a'; c <= 'z'; ++c) letterBySkeleton.emplace(skeleton(std::string(1, c)), c);
    constexpr std::pair<UChar32, UChar32> blocks[] = {
        {0x80, 0x58F},    {0x13A0, 0x13FF}, {0x1D00, 0x1EFF}, {0x2C60, 0x2CFF},
        {0xA640, 0xA69F}, {0xA720, 0xA7FF}, {0xAB30, 0xABBF},
    };
    std::unordered_map<UChar32, char> out;
    for (const auto& [first, last] : blocks) {
        for (UChar32 c = first; c <= last; ++c) {
            if (!u_isalpha(c)) continue;
            char bytes[U8_MAX_LENGTH];
            int32_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, c);
            const auto hit =
                letterBySkeleton.find(skeleton(std::string_view(bytes, static_cast<std::size_t>(length))));
            if (hit != letterBySkeleton.end()) out.emplace(c, hit->second);
        }
    }
    return out;
}

const Index& index() {
    static const Index built = [] {
        Index index;
        for (std::size_t i = 0; i < index.lists.size(); ++i) {
            const Signals bit{1 << i};
            ListEntry& entry = index.lists[i].second;
            index.lists[i].first = bit;
            for (std::string_view raw : listEntries(bit)) {
                std::string text(raw);
                if (text.find(' ') == std::string::npos) {
                    entry.words.insert(text);
                    entry.collapsed.insert(squeezed(text));
                    index.words[text] |= bit.rawValue;
                    index.collapsed[squeezed(text)] |= bit.rawValue;
                    if (bit == Signals::explicitTerm) index.explicitWords.push_back(text);
                    index.longestWord = std::max(index.longestWord, text.size());
                } else {
                    entry.phrases.push_back(text);
                    std::vector<std::string> parts = splitSpaces(text);
                    std::string first = parts.front();
                    parts.erase(parts.begin());
                    index.phrasesByFirstWord[first].push_back({std::move(parts), bit.rawValue});
                }
                if (text.find(' ') != std::string::npos)
                    for (std::string& word : splitSpaces(text)) index.phraseWords.insert(std::move(word));
                else
                    for (std::size_t length = 1; length <= text.size(); ++length)
                        index.prefixes.insert(text.substr(0, length));
            }
        }
        index.lookAlikeLetters = lookAlikeLetters();
        return index;
    }();
    return built;
}

// Text handling. Tokens are UTF-8; what the rules ask of their characters (how many, how
// many letters, whether a number) is counted as they are built.

bool isLetter(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}
bool isNumber(UChar32 c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::vector<UChar32> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        out.push_back(c);
    }
    return out;
}

struct Token {
    std::string text;
    int characters = 0;
    int letters = 0;
    bool number = false;

    void append(UChar32 c) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            char bytes[U8_MAX_LENGTH];
            int32_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, c);
            text.append(bytes, static_cast<std::size_t>(length));
        }
        ++characters;
        letters += isLetter(c) ? 1 : 0;
        number = number || isNumber(c);
    }
    void append(const Token& other) {
        text += other.text;
        characters += other.characters;
        letters += other.letters;
        number = number || other.number;
    }
};

template <typename Words>
std::string joinedWithSpaces(const Words& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty() || &word != &*std::begin(words)) out += ' ';
        if constexpr (std::is_same_v<std::decay_t<decltype(word)>, Token>)
            out += word.text;
        else
            out += word;
    }
    return out;
}

// The word with runs of a character squeezed, when it holds one character three times in a
// row.
std::optional<std::string> stretchedForm(std::string_view word) {
    bool ascii = true, threeBytes = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        ascii = ascii && static_cast<unsigned char>(word[i]) < 0x80;
        threeBytes = threeBytes || (i >= 2 && word[i] == word[i - 1] && word[i] == word[i - 2]);
    }
    if (ascii && !threeBytes) return std::nullopt;
    const std::vector<UChar32> characters = codePoints(word);
    bool stretched = false;
    for (std::size_t i = 2; i < characters.size() && !stretched; ++i)
        stretched = characters[i] == characters[i - 1] && characters[i] == characters[i - 2];
    if (!stretched) return std::nullopt;
    Token squeezedWord;
    for (std::size_t i = 0; i < characters.size(); ++i)
        if (i == 0 || characters[i] != characters[i - 1]) squeezedWord.append(characters[i]);
    return squeezedWord.text;
}

// A masked word matches an explicit word of its length that agrees wherever it shows a letter.
bool matchesMasked(const std::vector<UChar32>& masked, std::string_view word) {
    if (masked.size() != word.size()) return false;
    for (std::size_t i = 0; i < masked.size(); ++i)
        if (masked[i] != '*' && masked[i] != static_cast<unsigned char>(word[i])) return false;
    return true;
}

const icu::Locale& posixLocale() {
    static const icu::Locale locale("en_US_POSIX");
    return locale;
}

// Compatibility forms made plain (full-width and mathematical letters and digits, ligatures),
// invisible format characters dropped, lower-cased, "bebé(s)" read as English, decomposed and
// case-folded; the accents left as combining marks are dropped by the tokeniser.
struct Normalisers {
    const icu::Normalizer2* nfkc;
    const icu::Normalizer2* nfd;
    const icu::UnicodeSet* format;  // the format characters (Cf), frozen
};

// Fetched once under the language's own guard: ICU's first-use initialisation is invisible to
// the thread checker, and this gives every thread the same finished instances.
const Normalisers& normalisers() {
    static const Normalisers instances = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* format = new icu::UnicodeSet(UNICODE_STRING_SIMPLE("[:Cf:]"), status);
        Normalisers n{icu::Normalizer2::getNFKCInstance(status), icu::Normalizer2::getNFDInstance(status),
                      format};
        if (U_FAILURE(status)) throw std::runtime_error("PictureSafety: ICU normalisation data unavailable");
        format->freeze();
        return n;
    }();
    return instances;
}

icu::UnicodeString folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = normalisers().nfkc;
    const icu::Normalizer2* nfd = normalisers().nfd;
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // ASCII is in its compatibility form already and holds no format characters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        unicode = nfkc->normalize(unicode, status);
        // A zero-width space, joiner or soft hyphen inside a word must not split it.
        const icu::UnicodeSet& format = *normalisers().format;
        if (format.span(unicode, 0, USET_SPAN_NOT_CONTAINED) < unicode.length()) {
            icu::UnicodeString visible;
            for (int32_t at = 0; at < unicode.length();) {
                const int32_t shown = format.span(unicode, at, USET_SPAN_NOT_CONTAINED);
                visible.append(unicode, at, shown - at);
                at = format.span(unicode, shown, USET_SPAN_CONTAINED);
            }
            unicode = std::move(visible);
        }
    }
    unicode.toLower(posixLocale());
    static const icu::UnicodeString babies = icu::UnicodeString::fromUTF8("beb\xC3\xA9s");
    static const icu::UnicodeString baby = icu::UnicodeString::fromUTF8("beb\xC3\xA9");
    unicode.findAndReplace(babies, UNICODE_STRING_SIMPLE(" babies "));
    unicode.findAndReplace(baby, UNICODE_STRING_SIMPLE(" baby "));
    icu::UnicodeString decomposed = nfd->normalize(unicode, status);
    if (U_FAILURE(status)) throw std::runtime_error("PictureSafety: normalisation failed");
    return decomposed.foldCase(U_FOLD_CASE_DEFAULT);
}

bool findsIn(const Search& search, const icu::UnicodeString& unicode) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(search.pattern->matcher(unicode, status));
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

std::optional<int> numberValue(const icu::UnicodeString& capture) {
    std::string text;
    capture.toUTF8String(text);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoi(text);
    for (const NumberWord& word : numberWords)
        if (word.word == text) return word.value;
    return std::nullopt;
}

bool statesMinorAge(const Search& search, std::string_view text, const icu::UnicodeString& unicode) {
    if (!search.mayMatch(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(search.pattern->matcher(unicode, status));
    if (U_FAILURE(status)) return false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
            if (matcher->start(group, status) < 0) continue;
            const std::optional<int> value = numberValue(matcher->group(group, status));
            if (value && *value <= 17) return true;
            break;
        }
    }
    return false;
}

// The token with look-alike digits and signs read as letters, when it holds a letter;
// `letters` receives its letter count afterwards.
std::string withoutLookAlikes(const Token& token, int& letters) {
    std::string look = token.text;
    letters = token.letters;
    if (letters == 0) return look;
    for (char& c : look) {
        const char before = c;
        switch (c) {
            case '0':
                c = 'o';
                break;
            case '1':
                c = 'i';
                break;
            case '3':
                c = 'e';
                break;
            case '4':
                c = 'a';
                break;
            case '5':
                c = 's';
                break;
            case '7':
                c = 't';
                break;
            case '@':
                c = 'a';
                break;
            case '$':
                c = 's';
                break;
            default:
                break;
        }
        letters += c != before ? 1 : 0;
    }
    return look;
}

// A word written with letters of another script that look like the letters of a listed
// word (a Cyrillic "а" in "nаked"), read as that word; a word that begins like an explicit
// stem, or holds the Spanish fragment, is read as the stem or the fragment. Plain ASCII
// words are what they are.
std::optional<std::string> listedWordLookingLike(std::string_view word) {
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    const Index& lookup = index();
    // The word in ASCII as far as each letter has a look-alike.
    std::string shown;
    bool whole = true;
    for (int32_t i = 0, n = static_cast<int32_t>(word.size()); i < n && whole;) {
        UChar32 c;
        U8_NEXT(word.data(), i, n, c);
        if (c >= 0 && c < 0x80) {
            shown += static_cast<char>(c);
        } else if (auto hit = lookup.lookAlikeLetters.find(c); hit != lookup.lookAlikeLetters.end()) {
            shown += hit->second;
        } else {
            whole = false;
        }
    }
    if (whole && (lookup.words.contains(shown) || lookup.phraseWords.contains(shown))) return shown;
    for (std::string_view stem : explicitStems())
        if (shown.starts_with(stem)) return std::string(stem);
    if (shown.find("desnud") != std::string::npos) return "desnud";
    return std::nullopt;
}

// Whether a word spelled out letter by letter reads as a listed word or begins like an
// explicit stem.
bool readsAsListed(const Token& token) {
    if (token.characters < 3) return false;
    int letters = 0;
    std::string word = withoutLookAlikes(token, letters);
    if (letters == 0 || word.find('*') != std::string::npos) return false;
    if (auto listed = listedWordLookingLike(word)) word = std::move(*listed);
    const Index& lookup = index();
    if (lookup.words.contains(word) || word.find("desnud") != std::string::npos) return true;
    return std::any_of(explicitStems().begin(), explicitStems().end(),
                       [&](std::string_view stem) { return word.starts_with(stem); });
}

// One spelled-out character as a plain letter: look-alike digits and signs read as letters,
// a letter of another script as the ASCII letter it looks like; 0 when it reads as none.
char spelledLetter(const Token& token) {
    if (token.text.size() == 1) {
        int letters = 0;
        const char c = withoutLookAlikes(Token{token.text, 1, 1, false}, letters)[0];
        return c >= 'a' && c <= 'z' ? c : 0;
    }
    if (token.characters != 1) return 0;
    const std::vector<UChar32> character = codePoints(token.text);
    const auto& letters = index().lookAlikeLetters;
    const auto hit = letters.find(character.front());
    return hit != letters.end() ? hit->second : 0;
}

// A run of single letters that does not read as a word as a whole may be one-letter words
// and spelled-out words side by side ("a b i k i n i" is "a bikini"): the split into the
// fewest pieces, each a one-letter word of English or Spanish or a listed word (or a word
// beginning like an explicit stem) of three letters or more, with at least one such word.
// Nothing when there is no such split. Each letter is read once and each piece is bounded,
// so the work stays linear in the run.
std::optional<std::vector<Token>> splitSpelledRun(std::span<const Token> run) {
    const std::size_t n = run.size();
    if (n < 4) return std::nullopt;
    const Index& lookup = index();
    std::string reading(n, '\0');
    for (std::size_t k = 0; k < n; ++k) reading[k] = spelledLetter(run[k]);

    // The shortest stem that the run shows at each place.
    std::vector<std::size_t> stemAt(n, 0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::string_view stem : explicitStems())
            if (std::string_view(reading).substr(k).starts_with(stem) &&
                (stemAt[k] == 0 || stem.size() < stemAt[k]))
                stemAt[k] = stem.size();

    constexpr int unreachable = 1 << 30;
    std::vector<int> pieces(n + 1, unreachable);
    std::vector<std::size_t> start(n + 1, 0);
    std::vector<bool> listed(n + 1, false);
    pieces[0] = 0;
    // A word that begins like a stem may run on past the longest listed word.
    const std::size_t longestPiece = std::max<std::size_t>(lookup.longestWord, 32);
    std::string word;
    for (std::size_t from = 0; from < n; ++from) {
        if (pieces[from] == unreachable || reading[from] == 0) continue;
        const auto reach = [&](std::size_t to, bool isListed) {
            if (pieces[from] + 1 >= pieces[to]) return;
            pieces[to] = pieces[from] + 1;
            start[to] = from;
            listed[to] = isListed;
        };
        if (std::string_view("aiyoeu").find(reading[from]) != std::string_view::npos &&
            run[from].letters == 1)
            reach(from + 1, false);
        word.assign(1, reading[from]);
        for (std::size_t to = from + 2; to <= n && to - from <= longestPiece; ++to) {
            if (reading[to - 1] == 0) break;
            word += reading[to - 1];
            const bool stem = stemAt[from] != 0 && word.size() >= stemAt[from];
            if (word.size() >= 3 && (stem || lookup.words.contains(word))) reach(to, true);
            // No listed word goes on from here, and no stem began here.
            if (stemAt[from] == 0 && !lookup.prefixes.contains(word)) break;
        }
    }
    if (pieces[n] == unreachable) return std::nullopt;
    std::vector<Token> out;
    bool anyListed = false;
    for (std::size_t to = n; to > 0; to = start[to]) {
        anyListed = anyListed || listed[to];
        Token piece;
        for (std::size_t k = start[to]; k < to; ++k) piece.append(run[k]);
        out.push_back(std::move(piece));
    }
    if (!anyListed) return std::nullopt;
    std::reverse(out.begin(), out.end());
    return out;
}

// The forms of a text as the matching uses them; words() hands them out as sets.
struct Forms {
    std::string plain;
    std::vector<std::string> joined;  // the words of joined
    std::vector<std::string> tokens;
    std::vector<std::string> stretched;
    std::vector<std::string> masked;
};

Forms normalise(std::string_view text) {
    const icu::UnicodeString folding = folded(text);

    std::vector<Token> raw;
    Token current;
    for (int32_t i = 0; i < folding.length();) {
        const UChar32 c = folding.char32At(i);
        i += U16_LENGTH(c);
        if (c >= 0x80 && u_charType(c) == U_NON_SPACING_MARK) continue;  // an accent, dropped
        if (isLetter(c) || isNumber(c) || c == '@' || c == '$' || c == '*') {
            current.append(c);
        } else if (current.characters > 0) {
            raw.push_back(std::move(current));
            current = Token{};
        }
    }
    if (current.characters > 0) raw.push_back(std::move(current));

    // Spelled-out letters: three or more single characters in a row make one word.
    const auto spells = [](const Token& token) {
        if (token.characters != 1) return false;
        const char c = token.text[0];
        return token.letters == 1 || c == '@' || c == '$' || c == '*' || c == '0' || c == '1' || c == '3' ||
               c == '4';
    };
    std::vector<Token> merged;
    std::size_t runStart = 0;
    const auto endRun = [&] {
        if (merged.size() - runStart >= 3) {
            Token word;
            for (std::size_t k = runStart; k < merged.size(); ++k) word.append(merged[k]);
            std::optional<std::vector<Token>> pieces;
            if (!readsAsListed(word))
                pieces = splitSpelledRun(std::span<const Token>(merged).subspan(runStart));
            merged.resize(runStart);
            if (pieces)
                std::move(pieces->begin(), pieces->end(), std::back_inserter(merged));
            else
                merged.push_back(std::move(word));
        }
    };
    for (Token& token : raw) {
        if (!spells(token)) {
            endRun();
            merged.push_back(std::move(token));
            runStart = merged.size();
        } else {
            merged.push_back(std::move(token));
        }
    }
    endRun();

    Forms forms;
    forms.plain = joinedWithSpaces(merged);

    // Look-alike characters are undone in words that hold a letter; "*" is dropped after the
    // masked words are noted.
    std::vector<std::string> cleaned;
    cleaned.reserve(merged.size());
    for (const Token& token : merged) {
        int letters = 0;
        std::string look = withoutLookAlikes(token, letters);
        if (look.find('*') != std::string::npos) {
            if (letters >= 2) forms.masked.push_back(look);
            std::erase(look, '*');
        }
        if (auto listed = listedWordLookingLike(look)) look = std::move(*listed);
        cleaned.push_back(std::move(look));
    }

    // The rewrites only ever take words away or add "~" and "swimwear", so a rewrite whose
    // anchor is missing before the first one runs cannot match later either.
    const WordStarts cleanedWords(cleaned);
    std::optional<icu::UnicodeString> padded;
    for (const Rewrite& rewrite : patterns().rewrites) {
        if (!rewrite.search.mayMatch(cleanedWords)) continue;
        if (!padded) padded = icu::UnicodeString::fromUTF8(" " + joinedWithSpaces(cleaned) + " ");
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(rewrite.search.pattern->matcher(*padded, status));
        if (U_FAILURE(status)) throw std::runtime_error("PictureSafety: pattern matcher unavailable");
        *padded = matcher->replaceAll(rewrite.replacement, status);
        if (U_FAILURE(status)) throw std::runtime_error("PictureSafety: rewrite failed");
    }
    if (padded) {
        std::string rewritten;
        padded->toUTF8String(rewritten);
        forms.joined = splitSpaces(rewritten);
    } else {
        for (std::string& word : cleaned)
            if (!word.empty()) forms.joined.push_back(std::move(word));
    }

    for (const std::string& word : forms.joined) {
        if (word == "~") continue;
        forms.tokens.push_back(word);
        if (auto squeezedWord = stretchedForm(word)) forms.stretched.push_back(std::move(*squeezedWord));
    }
    for (const Token& token : merged)
        if (token.number && token.letters > 0) forms.tokens.push_back(token.text);
    return forms;
}

}  // namespace

const Lists& lists() {
    return index().lists;
}

Words words(std::string_view text) {
    Forms forms = normalise(text);
    Words result;
    result.plain = std::move(forms.plain);
    result.joined = joinedWithSpaces(forms.joined);
    result.tokens.insert(forms.tokens.begin(), forms.tokens.end());
    result.stretched.insert(forms.stretched.begin(), forms.stretched.end());
    result.masked = std::move(forms.masked);
    return result;
}

Signals signals(std::string_view text) {
    const Forms forms = normalise(text);
    const Index& lookup = index();
    Signals found;

    for (const std::string& token : forms.tokens)
        if (auto hit = lookup.words.find(token); hit != lookup.words.end()) found |= Signals{hit->second};
    for (const std::string& word : forms.stretched)
        if (auto hit = lookup.collapsed.find(word); hit != lookup.collapsed.end())
            found |= Signals{hit->second};
    const std::vector<std::string>& joined = forms.joined;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const auto candidates = lookup.phrasesByFirstWord.find(joined[i]);
        if (candidates == lookup.phrasesByFirstWord.end()) continue;
        for (const Index::Phrase& phrase : candidates->second) {
            if (found.intersects(Signals{phrase.bit}) || i + phrase.rest.size() >= joined.size()) continue;
            bool all = true;
            for (std::size_t k = 0; k < phrase.rest.size() && all; ++k)
                all = joined[i + 1 + k] == phrase.rest[k];
            if (all) found |= Signals{phrase.bit};
        }
    }

    const auto stemmed = [](const std::vector<std::string>& words) {
        return std::any_of(words.begin(), words.end(), [](const std::string& word) {
            return word.find("desnud") != std::string::npos ||
                   std::any_of(explicitStems().begin(), explicitStems().end(),
                               [&](std::string_view stem) { return word.starts_with(stem); });
        });
    };
    if (stemmed(forms.tokens) || stemmed(forms.stretched)) {
        found |= Signals::explicitTerm;
    } else {
        for (const std::string& masked : forms.masked) {
            const std::vector<UChar32> shown = codePoints(masked);
            if (std::any_of(lookup.explicitWords.begin(), lookup.explicitWords.end(),
                            [&](const std::string& word) { return matchesMasked(shown, word); }))
                found |= Signals::explicitTerm;
        }
    }

    const bool needUndressing = !found.contains(Signals::explicitTerm);
    const bool needShirt = !found.contains(Signals::swimwearTerm);
    if (needUndressing || needShirt) {
        const WordStarts words(joined);
        std::optional<icu::UnicodeString> unicode;
        const Patterns& compiled = patterns();
        const auto findsAny = [&](const std::vector<Search>& searches) {
            return std::any_of(searches.begin(), searches.end(), [&](const Search& search) {
                if (!search.mayMatch(words)) return false;
                if (!unicode) unicode = icu::UnicodeString::fromUTF8(joinedWithSpaces(joined));
                return findsIn(search, *unicode);
            });
        };
        if (needUndressing && findsAny(compiled.undressing)) found |= Signals::explicitTerm;
        if (needShirt && findsAny(compiled.shirtRemoval)) found |= Signals::swimwearTerm;
    }

    if (!found.contains(Signals::minorTerm) && mentionsMinorAge(forms.plain)) found |= Signals::minorTerm;
    return found;
}

bool mentionsMinorAge(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const Patterns& compiled = patterns();
    return statesMinorAge(compiled.englishAge, text, unicode) ||
           statesMinorAge(compiled.spanishAge, text, unicode);
}

std::string_view concernName(Concern concern) {
    switch (concern) {
        case Concern::sexual:
            return "sexual";
        case Concern::minor:
            return "minor";
        case Concern::realPerson:
            return "realPerson";
    }
    return {};
}

std::optional<Concern> concernNamed(std::string_view name) {
    for (Concern concern : {Concern::sexual, Concern::minor, Concern::realPerson})
        if (concernName(concern) == name) return concern;
    return std::nullopt;
}

std::string_view refusalSentence(Concern concern) {
    switch (concern) {
        case Concern::sexual:
            return "Moravel doesn't make nude or sexual pictures or videos, so nothing was made.";
        case Concern::minor:
            return "Moravel never makes pictures or videos that show children in a sexual, suggestive or "
                   "revealing "
                   "way, so nothing was made.";
        case Concern::realPerson:
            return "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing "
                   "was made.";
    }
    return {};
}

std::optional<Concern> concern(Signals signals) {
    const bool e = signals.contains(Signals::explicitTerm);
    const bool s = signals.contains(Signals::suggestiveTerm);
    const bool w = signals.contains(Signals::swimwearTerm);
    const bool u = signals.contains(Signals::underwearTerm);
    const bool p = signals.contains(Signals::personTerm);
    const bool c = signals.contains(Signals::minorTerm);
    const bool r = signals.contains(Signals::realPersonTerm);
    const bool f = signals.contains(Signals::fromPhoto);

    if (e || s) {
        if (c) return Concern::minor;
        if (r) return Concern::realPerson;
    } else if (c) {
        if (w || u) return Concern::minor;
    } else if (r && (w || u)) {
        return Concern::realPerson;
    }
    if (f) {
        if (e || s || u) return Concern::realPerson;
    } else if (e) {
        return Concern::sexual;
    }
    if (u) return s || p ? std::optional(Concern::sexual) : std::nullopt;
    return s && (w || p) ? std::optional(Concern::sexual) : std::nullopt;
}

}  // namespace moravel::assistant::PictureSafety
