#include "clip/clip_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "clip/clip_error.h"

namespace moravel::clip {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ClipModelError("cannot read " + path.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ClipModelError("cannot read " + path.filename().string());
    return text.str();
}

// Parser errors become ClipModelError, so callers see one error type for a bad file; the error
// readText throws for an unreadable file passes through unchanged.
nlohmann::json readJson(const std::filesystem::path& path) {
    try {
        return nlohmann::json::parse(readText(path));
    } catch (const nlohmann::json::exception&) {
        throw ClipModelError(path.filename().string() + " is not JSON");
    }
}

std::string utf8(char32_t c) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    std::string out;
    s.toUTF8String(out);
    return out;
}

// ICU replaces malformed UTF-8 with U+FFFD instead of failing, so odd input bytes still give ids.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

ClipTokenizer::ClipTokenizer(const std::filesystem::path& folder, int context) : context_(context) {
    // The start and end tokens alone take two places.
    if (context_ < 2) throw ClipModelError("the text context is too short");
    const nlohmann::json vocabulary = readJson(folder / "vocab.json");
    if (!vocabulary.is_object()) throw ClipModelError("vocab.json is not an object");
    for (const auto& [token, id] : vocabulary.items()) {
        // The bound is checked on the wide type before narrowing, so the 32-bit id and the id + 1
        // below cannot overflow.
        if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 10'000'000)
            throw ClipModelError("vocab.json: the id of a token is not a small whole number");
        vocabulary_.emplace(token, id.get<std::int32_t>());
        idLimit_ = std::max(idLimit_, id.get<std::int32_t>() + 1);
    }

    // "#version" first; CRLF reads like LF.
    std::istringstream merges(readText(folder / "merges.txt"));
    std::string line;
    std::int32_t rank = 0;
    while (std::getline(merges, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.starts_with("#version")) continue;
        const auto space = line.find(' ');
        // Exactly one space with text on both sides is accepted, since the whole line serves as
        // the lookup key in bpe.
        if (space == std::string::npos || space == 0 || space + 1 == line.size() ||
            line.find(' ', space + 1) != std::string::npos)
            throw ClipModelError("merges.txt: line " + std::to_string(rank + 1) + " is not a pair");
        // Each merge result needs an id of its own, because bpe may stop at any merged symbol.
        if (!vocabulary_.contains(line.substr(0, space) + line.substr(space + 1)))
            throw ClipModelError("merges.txt: the merge \"" + line + "\" makes a token the vocabulary lacks");
        // A lower rank merges earlier. Skipped lines do not use up a rank, and a repeated pair
        // keeps its first one.
        mergeRanks_.emplace(line, rank++);
    }
    if (mergeRanks_.empty()) throw ClipModelError("merges.txt holds no merges");

    auto idOf = [&](std::string_view token) {
        const auto found = vocabulary_.find(std::string(token));
        return found == vocabulary_.end() ? -1 : found->second;
    };
    startId_ = idOf(kStartToken);
    endId_ = idOf(kEndToken);
    // The tokenizer file's own ids win over the vocabulary's.
    if (std::filesystem::exists(folder / "tokenizer.json")) {
        const nlohmann::json file = readJson(folder / "tokenizer.json");
        const auto added = file.find("added_tokens");
        if (added != file.end() && added->is_array())
            for (const auto& token : *added) {
                // Entries of an unexpected shape are passed over, not refused; the ids from the
                // vocabulary then stay in force.
                if (!token.is_object() || !token.contains("content") || !token.contains("id")) continue;
                const auto& content = token["content"];
                const auto& id = token["id"];
                if (!content.is_string() || !id.is_number_integer() || id.get<long long>() < 0 ||
                    id.get<long long>() > 10'000'000)
                    continue;
                if (content == kStartToken) startId_ = id.get<std::int32_t>();
                if (content == kEndToken) endId_ = id.get<std::int32_t>();
            }
    }
    if (startId_ < 0) throw ClipModelError(std::string("the tokenizer lacks ") + std::string(kStartToken));
    if (endId_ < 0) throw ClipModelError(std::string("the tokenizer lacks ") + std::string(kEndToken));
    // The ids taken from the tokenizer file may lie above those of the vocabulary, so the limit is
    // raised to cover them.
    idLimit_ = std::max({idLimit_, startId_ + 1, endId_ + 1});

    // Gives each byte a visible character of its own: printable ones keep their code point, the
    // others take 256 and up in order, so byte 0 becomes 256 and the space, byte 32, becomes 288.
    // No mapped byte is a space, which keeps the space in a merge key a clear separator.
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        byteEncoder_[b] = utf8(printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++));
    }

    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    splitter_.reset(icu::RegexPattern::compile(unicode(kSplitPattern), 0, parseError, status));
    if (U_FAILURE(status) || !splitter_)
        throw std::runtime_error(std::string("ClipTokenizer: the split pattern does not compile: ") +
                                 u_errorName(status));
}

// These are defined here because the header only forward-declares RegexPattern, and destroying the
// unique_ptr needs the complete type.
ClipTokenizer::~ClipTokenizer() = default;
ClipTokenizer::ClipTokenizer(ClipTokenizer&&) noexcept = default;
ClipTokenizer& ClipTokenizer::operator=(ClipTokenizer&&) noexcept = default;

// Joins the adjacent pair of lowest rank, again and again, until no neighbouring pair has a rank.
// With "l o" at rank 0 and "lo w</w>" at rank 1, "low" starts as l, o, w</w>, becomes lo, w</w>
// and ends as low</w>. An empty word gives no symbols.
std::vector<std::string> ClipTokenizer::bpe(const std::string& word) const {
    // One symbol per character; the last one carries the end-of-word mark.
    std::vector<std::string> symbols;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
    const auto length = static_cast<std::int32_t>(word.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        // Steps by whole characters, not bytes, because a mapped byte can take two bytes in UTF-8.
        U8_NEXT(bytes, i, length, c);
        symbols.emplace_back(word.substr(start, i - start));
    }
    if (symbols.empty()) return symbols;
    symbols.back() += "</w>";

    std::string key;
    std::vector<std::string> merged;
    while (symbols.size() >= 2) {
        std::int32_t bestRank = std::numeric_limits<std::int32_t>::max();
        std::size_t best = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto found = mergeRanks_.find(key);
            if (found != mergeRanks_.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        // The index was never moved from its past-the-end value, so no pair can be merged.
        if (best == symbols.size()) break;
        const std::string left = symbols[best], right = symbols[best + 1];
        merged.clear();
        // Joins all occurrences of the pair in one sweep from the left, without overlap: a, a, a
        // becomes aa, a.
        for (std::size_t j = 0; j < symbols.size();) {
            if (j + 1 < symbols.size() && symbols[j] == left && symbols[j + 1] == right) {
                merged.push_back(symbols[j] + symbols[j + 1]);
                j += 2;
            } else {
                merged.push_back(std::move(symbols[j]));
                j += 1;
            }
        }
        symbols.swap(merged);
    }
    return symbols;
}

std::vector<std::int32_t> ClipTokenizer::encode(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ClipTokenizer: no NFC normaliser");
    icu::UnicodeString normalized = nfc->normalize(unicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("ClipTokenizer: NFC failed");
    // Runs of white space become one space (the split drops spaces anyway), then lower case.
    normalized.toLower(icu::Locale::getRoot());

    std::vector<std::int32_t> ids{startId_};
    // One place is kept for the end token. A context of 77 gives room 76: the start token and up
    // to 75 text ids, then the end. A context of 2 skips the loop and gives just start and end.
    const std::size_t room = static_cast<std::size_t>(context_) - 1;
    // The matcher refers to the normalised string without copying it, so that string must stay
    // unchanged and alive during the loop.
    std::unique_ptr<icu::RegexMatcher> matcher(splitter_->matcher(normalized, status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error("ClipTokenizer: no matcher");
    std::string piece, word;
    // White space fits no branch of the pattern and is stepped over: "don't 42" yields don, 't, 4
    // and 2.
    while (ids.size() < room && matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        piece.clear();
        normalized.tempSubStringBetween(start, end).toUTF8String(piece);
        word.clear();
        // The cast matters where char is signed: bytes above 127 would otherwise index below the
        // table.
        for (const char c : piece) word += byteEncoder_[static_cast<std::uint8_t>(c)];
        for (const std::string& symbol : bpe(word)) {
            const auto found = vocabulary_.find(symbol);
            // A symbol the vocabulary lacks reads as the unknown token, which is the end token.
            ids.push_back(found != vocabulary_.end() ? found->second : endId_);
            // The cut may fall inside a word, keeping only its first symbols.
            if (ids.size() == room) break;
        }
    }
    // A failure while matching merely ends the loop, so it has to be told apart here from reaching
    // the end of the text.
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ClipTokenizer: ") + u_errorName(status));
    ids.push_back(endId_);
    return ids;
}

}  // namespace moravel::clip
