/*
 * Loads a byte-level BPE tokenizer from three files and turns text into token ids, either plain or
 * wrapped in a chat turn. The constructor fills the tables, and the encoding methods then only
 * read them. Text flows through NFC normalisation, the regex split, the byte-to-character mapping,
 * the rank-ordered merges and the vocabulary lookup. Special tokens bypass that path: their ids
 * are resolved once at construction and pushed directly between the encoded stretches of text.
 * checkIdsWithin is a separate step for the caller, since the constructor knows nothing of the
 * embedding table's size.
 */
#include "image/qwen_prompt_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace moravel::image {
namespace {

// Stops the build when an edit changes the pattern's length; a same-length edit still passes, so
// compare the text as well.
static_assert(QwenPromptTokenizer::kSplitPattern.size() == 110);

// The chat turn's tokens, in the order they are looked up.
constexpr std::string_view kChatTokens[] = {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|endoftext|>"};

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// A JSON object whose every value is an integer that fits 32 bits; nullopt for anything else.
std::optional<std::unordered_map<std::string, std::int32_t>> tokenTable(const nlohmann::json& json) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind is range-checked in its own type before narrowing. 2147483647 is kept, while 2147483648
    // or 1.0 rejects the whole table.
    if (!json.is_object()) return std::nullopt;
    std::unordered_map<std::string, std::int32_t> table;
    table.reserve(json.size());
    for (const auto& [text, id] : json.items()) {
        if (!id.is_number_integer()) return std::nullopt;
        if (id.is_number_unsigned()) {
            const auto value = id.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                return std::nullopt;
            table[text] = static_cast<std::int32_t>(value);
        } else {
            const auto value = id.get<std::int64_t>();
            if (value < std::numeric_limits<std::int32_t>::min() ||
                value > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            table[text] = static_cast<std::int32_t>(value);
        }
    }
    return table;
}

// U8_NEXT advances i past each sequence and sets c negative for an ill-formed one. The size limit
// comes from ICU's 32-bit indexes.
bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string utf8(char32_t c) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
    return out;
}

}  // namespace

// The description depends on the code alone, so what() does not say which file or token failed;
// that is only in value().
QwenPromptTokenizer::TokenizerError::TokenizerError(Code code, std::string value)
    : code_(code), value_(std::move(value)) {
    switch (code) {
        case Code::unreadable:
            description_ =
                "A file needed for photo magic could not be read. Delete the photo magic files in Settings › "
                "Drawing and download them again.";
            break;
        case Code::missingToken:
            description_ =
                "The photo magic files are incomplete. Delete them in Settings › Drawing and download them "
                "again.";
            break;
        case Code::idOutOfRange:
            description_ =
                "The photo magic files are not in the expected format. Delete them in Settings › Drawing and "
                "download them again.";
            break;
    }
}

// Ids from 0 to tableRows - 1 pass: with 10 rows, 9 is accepted and 10 is not. The smallest
// offending text is kept because the hash map's iteration order is unspecified, which makes the
// reported token the same on every run. Added tokens outside the chat five are not checked, as
// encoding does not emit them.
void QwenPromptTokenizer::checkIdsWithin(std::int64_t tableRows) const {
    std::optional<std::string> outside;
    const auto check = [&](const std::string& text, std::int32_t id) {
        if (id >= 0 && id < tableRows) return;
        if (!outside || text < *outside) outside = text;
    };
    for (const auto& [text, id] : vocabulary_) check(text, id);
    for (const std::string_view text : kChatTokens) check(std::string(text), specialTokenId(text));
    if (outside) throw TokenizerError::idOutOfRange(*outside);
}

QwenPromptTokenizer::QwenPromptTokenizer(const std::filesystem::path& folder) {
    const auto vocabText = readFile(folder / "vocab.json");
    if (!vocabText) throw TokenizerError::unreadable("vocab.json");
    auto vocabulary = tokenTable(nlohmann::json::parse(*vocabText));
    if (!vocabulary) throw TokenizerError::unreadable("vocab.json");

    const auto addedText = readFile(folder / "added_tokens.json");
    if (!addedText) throw TokenizerError::unreadable("added_tokens.json");
    auto added = tokenTable(nlohmann::json::parse(*addedText));
    if (!added) throw TokenizerError::unreadable("vocab.json");

    const auto mergesText = readFile(folder / "merges.txt");
    if (!mergesText) throw TokenizerError::unreadable("merges.txt");
    if (!isValidUtf8(*mergesText)) throw TokenizerError::unreadable("vocab.json");

    vocabulary_ = std::move(*vocabulary);
    addedTokens_ = std::move(*added);

    // A merge's rank is its position among the kept lines, and a lower rank merges first.
    // Reordering the file therefore changes the tokenization.
    mergeRanks_.reserve(160'000);
    std::int32_t rank = 0;
    std::string_view rest = *mergesText;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Files written on Windows end lines with CR LF; the CR is not part of the merge.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Skipped lines use up no rank. Only the "#version" prefix marks a header, because a real
        // merge may itself begin with "#".
        if (line.empty() || line.starts_with("#version")) continue;
        // The whole line, "left right", is the key, which bpe rebuilds with the same single space.
        // A repeated line takes the later rank.
        mergeRanks_.insert_or_assign(std::string(line), rank++);
    }
    // Without merges every word falls apart into bytes: the file is damaged.
    if (mergeRanks_.empty()) throw TokenizerError::unreadable("merges.txt");

    // Runs parallel to kChatTokens, entry by entry; a change to the order of one needs the same
    // change in the other.
    std::int32_t* const specials[] = {&imStart_, &imEnd_, &thinkOpen_, &thinkClose_, &padTokenId_};
    for (std::size_t i = 0; i < std::size(specials); ++i) {
        const auto found = addedTokens_.find(std::string(kChatTokens[i]));
        if (found == addedTokens_.end()) throw TokenizerError::missingToken(std::string(kChatTokens[i]));
        *specials[i] = found->second;
    }

    // Gives every byte a visible character of its own. The 188 printable bytes keep their code
    // point, and the other 68 take 256 to 323 in byte order: newline (10) becomes 266 and space
    // (32) becomes 288. No symbol can then contain a raw space, which leaves the space free as the
    // separator in merge keys.
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        byteEncoder_[b] = utf8(printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shifted++));
    }

    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    const auto pattern = icu::UnicodeString::fromUTF8(
        icu::StringPiece(kSplitPattern.data(), static_cast<std::int32_t>(kSplitPattern.size())));
    // The compiled pattern is only read after this; each appendIds call makes its own matcher from
    // it.
    splitter_.reset(icu::RegexPattern::compile(pattern, 0, parseError, status));
    if (U_FAILURE(status) || !splitter_)
        throw std::runtime_error(std::string("QwenPromptTokenizer: the split pattern does not compile: ") +
                                 u_errorName(status));
}

QwenPromptTokenizer::~QwenPromptTokenizer() = default;
// Copies duplicate the tables but share the compiled pattern through its shared_ptr.
QwenPromptTokenizer::QwenPromptTokenizer(const QwenPromptTokenizer&) = default;
QwenPromptTokenizer& QwenPromptTokenizer::operator=(const QwenPromptTokenizer&) = default;

std::int32_t QwenPromptTokenizer::specialTokenId(std::string_view token) const {
    const auto found = addedTokens_.find(std::string(token));
    return found == addedTokens_.end() ? -1 : found->second;
}

// The cast matters where char is signed: byte 0xC3 would otherwise be a negative index. Mapped
// characters stop at 323 and so need at most two UTF-8 bytes, which makes the reservation an upper
// bound.
std::string QwenPromptTokenizer::byteLevelWord(std::string_view piece) const {
    std::string word;
    word.reserve(piece.size() * 2);
    for (const char c : piece) word += byteEncoder_[static_cast<std::uint8_t>(c)];
    return word;
}

// Starts with one symbol per code point and, in each round, joins the adjacent pair of lowest rank
// until no pair has a rank. An empty word gives no symbols.
std::vector<std::string> QwenPromptTokenizer::bpe(std::string_view word) const {
    std::vector<std::string> symbols;
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
        const auto length = static_cast<std::int32_t>(word.size());
        std::int32_t i = 0;
        while (i < length) {
            const std::int32_t start = i;
            UChar32 c;
            U8_NEXT(bytes, i, length, c);
            symbols.emplace_back(word.substr(start, i - start));
        }
    }
    std::string key;
    std::vector<std::string> merged;
    while (symbols.size() >= 2) {
        std::int32_t bestRank = std::numeric_limits<std::int32_t>::max();
        std::size_t best = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto found = mergeRanks_.find(key);
            // The test on best accepts the first ranked pair whatever its rank; after that only a
            // strictly lower rank replaces it.
            if (found != mergeRanks_.end() && (best == symbols.size() || found->second < bestRank)) {
                bestRank = found->second;
                best = i;
            }
        }
        if (best == symbols.size()) break;
        const std::string left = symbols[best], right = symbols[best + 1];
        merged.clear();
        // Joins every occurrence of the chosen pair in one pass, left to right and without
        // overlap: for the pair a a, the symbols a a a become aa a.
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

void QwenPromptTokenizer::appendIds(std::string_view text, std::vector<std::int32_t>& ids) const {
    UErrorCode status = U_ZERO_ERROR;
    // A shared instance that ICU owns; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("QwenPromptTokenizer: no NFC normaliser");
    const icu::UnicodeString normalized = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))),
        status);
    if (U_FAILURE(status)) throw std::runtime_error("QwenPromptTokenizer: NFC failed");

    // The matcher refers to normalized without copying it, so that string has to stay alive and
    // unchanged until the loop ends.
    std::unique_ptr<icu::RegexMatcher> matcher(splitter_->matcher(normalized, status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error("QwenPromptTokenizer: no matcher");
    std::string piece;
    while (matcher->find(status) && U_SUCCESS(status)) {
        // Offsets count UTF-16 units of the normalized string, not bytes of the input.
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        // toUTF8String appends, so the previous piece has to be cleared first.
        piece.clear();
        normalized.tempSubStringBetween(start, end).toUTF8String(piece);
        for (const std::string& symbol : bpe(byteLevelWord(piece))) {
            const auto found = vocabulary_.find(symbol);
            // A symbol without a vocabulary entry is dropped and adds no id.
            if (found != vocabulary_.end()) ids.push_back(found->second);
        }
    }
    // find also returns false on an error, so the status tells a failed search from the end of the
    // text.
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("QwenPromptTokenizer: ") + u_errorName(status));
}

std::vector<std::int32_t> QwenPromptTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    appendIds(text, ids);
    return ids;
}

// Builds the user turn, then opens the assistant turn with an empty thinking block. Each stretch
// between special tokens is encoded separately, so no merge crosses a special token.
QwenPromptTokenizer::Encoding QwenPromptTokenizer::encodeChat(std::string_view prompt, int limit,
                                                              bool bucketed) const {
    if (limit < 0) throw std::invalid_argument("QwenPromptTokenizer::encodeChat: negative limit");
    Encoding out;
    auto& ids = out.ids;
    ids.push_back(imStart_);
    // Joined to the prompt before encoding because the split sees both: a prompt that starts with
    // a newline yields one piece of two newlines, not two pieces.
    std::string user = "user\n";
    user += prompt;
    appendIds(user, ids);
    ids.push_back(imEnd_);
    appendIds("\n", ids);
    ids.push_back(imStart_);
    appendIds("assistant\n", ids);
    ids.push_back(thinkOpen_);
    appendIds("\n\n", ids);
    ids.push_back(thinkClose_);
    appendIds("\n\n", ids);

    std::size_t count = ids.size();
    // Without a fitting bucket the target stays at the limit. The first match is the smallest only
    // because kBuckets ascends. With limit 512, 40 ids go to bucket 64; with limit 100, 70 ids get
    // 100, since 128 exceeds the limit.
    std::size_t target = static_cast<std::size_t>(limit);
    if (bucketed)
        for (const int bucket : kBuckets)
            if (count <= static_cast<std::size_t>(bucket) && bucket <= limit) {
                target = static_cast<std::size_t>(bucket);
                break;
            }
    // Cutting removes ids from the end, so the tokens that close the turn go before the prompt
    // does.
    if (count > target) {
        ids.resize(target);
        count = target;
    }
    // The mask follows the count after cutting: 40 ids in a target of 64 give 40 ones and 24
    // zeros, and a cut sequence has no zeros.
    ids.resize(target, padTokenId_);
    out.mask.assign(count, 1);
    out.mask.resize(target, 0);
    return out;
}

}  // namespace moravel::image
