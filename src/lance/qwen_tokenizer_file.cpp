// Creating a QwenTokenizer from tokenizer.json: the set-up check and the tables.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "lance/lance_error.h"
#include "lance/qwen_tokenizer.h"
#include "lance/qwen_tokenizer_json.h"
#include "lance/qwen_unicode.h"

namespace moravel::lance {

namespace {

constexpr std::string_view qwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::size_t slotOf(std::string_view bytes, std::size_t slotCount) {
    const std::uint64_t h = fnv1a(bytes);
    return static_cast<std::size_t>((h ^ (h >> 29)) & (slotCount - 1));
}

// Code points 0-323 to the byte they stand for, or -1.
const std::array<std::int16_t, 324>& byteLevelDecoder() {
    static const std::array<std::int16_t, 324> table = [] {
        std::array<std::int16_t, 324> t;
        t.fill(-1);
        int next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[printable ? b : next++] = static_cast<std::int16_t>(b);
        }
        return t;
    }();
    return table;
}

std::string readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string repaired(std::string_view bytes) {
    return utf8FromScalars(scalarsFromUTF8(bytes));
}

// The set-up check, member by member. A string is compared by its bytes: the expected texts are
// valid UTF-8 without U+FFFD, so repairing the bytes first could not make them equal.
[[noreturn]] void setUpDiffers(const char* member) {
    throw LanceError::unsupported(std::string("tokenizer.json ") + member +
                                  " differs from the Qwen2 byte-level BPE tokenizer");
}

bool typeIs(const JSON* value, std::string_view type) {
    const JSON* t = value ? value->member("type") : nullptr;
    return t && t->isString(type);
}

bool checkNormalizer(const JSON& root) {
    const JSON* normalizer = root.member("normalizer");
    if (!normalizer || normalizer->type == JSON::Type::null) return false;
    if (typeIs(normalizer, "NFC")) return true;
    setUpDiffers("normalizer");
}

void checkPreTokenizer(const JSON& root) {
    const JSON* pre = root.member("pre_tokenizer");
    const JSON* list = pre ? pre->member("pretokenizers") : nullptr;
    bool ok = typeIs(pre, "Sequence") && list && list->type == JSON::Type::array && list->array.size() == 2;
    if (ok) {
        const JSON& split = list->array[0];
        const JSON* pattern = split.member("pattern");
        const JSON* regex = pattern ? pattern->member("Regex") : nullptr;
        const JSON* behavior = split.member("behavior");
        const JSON* invert = split.member("invert");
        ok = typeIs(&split, "Split") && regex && regex->isString(qwen2Pattern) && behavior &&
             behavior->isString("Isolated") && invert && invert->isBool(false);
    }
    if (ok) {
        const JSON& byteLevel = list->array[1];
        const JSON* prefix = byteLevel.member("add_prefix_space");
        const JSON* useRegex = byteLevel.member("use_regex");
        ok = typeIs(&byteLevel, "ByteLevel") && prefix && prefix->isBool(false) && useRegex &&
             useRegex->isBool(false);
    }
    if (!ok) setUpDiffers("pre_tokenizer");
}

void checkModel(const JSON* model) {
    const auto absentOrNotString = [&](const char* key) {
        const JSON* v = model->member(key);
        return !v || v->type != JSON::Type::string || v->string.empty();
    };
    const auto absentOrNotTrue = [&](const char* key) {
        const JSON* v = model->member(key);
        return !v || v->type != JSON::Type::boolean || !v->boolean;
    };
    const JSON* dropout = model ? model->member("dropout") : nullptr;
    const JSON* vocab = model ? model->member("vocab") : nullptr;
    const JSON* merges = model ? model->member("merges") : nullptr;
    const bool ok = typeIs(model, "BPE") && (!dropout || dropout->type == JSON::Type::null) &&
                    absentOrNotString("continuing_subword_prefix") &&
                    absentOrNotString("end_of_word_suffix") && absentOrNotTrue("byte_fallback") &&
                    absentOrNotTrue("ignore_merges") && vocab && vocab->type == JSON::Type::object &&
                    merges && merges->type == JSON::Type::array;
    if (!ok) setUpDiffers("model");
}

}  // namespace

TokenTable TokenTable::build(std::span<const std::string_view> entries) {
    TokenTable table;
    std::size_t total = 0;
    for (const auto e : entries) total += e.size();
    table.bytes.reserve(total);
    table.offsets.reserve(entries.size() + 1);
    for (const auto e : entries) {
        table.bytes.append(e);
        table.offsets.push_back(table.bytes.size());
    }
    std::size_t slotCount = 1;
    if (!entries.empty()) {
        slotCount = 2;
        while (slotCount < 2 * entries.size()) slotCount <<= 1;
    }
    table.slots.assign(slotCount, -1);
    for (std::size_t id = 0; id < entries.size(); ++id) {
        std::size_t slot = slotOf(entries[id], slotCount);
        while (table.slots[slot] != -1) slot = (slot + 1) & (slotCount - 1);
        table.slots[slot] = static_cast<std::int32_t>(id);
    }
    return table;
}

std::optional<std::int32_t> TokenTable::lookup(std::string_view key) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = slotOf(key, slots.size());; slot = (slot + 1) & mask) {
        const std::int32_t id = slots[slot];
        if (id < 0) return std::nullopt;
        if (entry(static_cast<std::size_t>(id)) == key) return id;
    }
}

std::optional<std::string> decodeByteLevel(std::string_view text) {
    std::string out;
    if (!decodeByteLevel(text, out)) return std::nullopt;
    return out;
}

bool decodeByteLevel(std::string_view text, std::string& out) {
    const auto& decoder = byteLevelDecoder();
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        if (b0 < 0x80) {
            cp = b0;
            i += 1;
        } else if (b0 >= 0xC0 && b0 <= 0xDF && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            cp = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            i += 2;
        } else {
            return false;
        }
        if (cp >= decoder.size() || decoder[cp] < 0) return false;
        out.push_back(static_cast<char>(decoder[cp]));
    }
    return true;
}

void MergeTable::reserve(std::size_t count) {
    std::size_t slotCount = 16;
    while (2 * slotCount < 3 * count) slotCount <<= 1;  // at most two thirds full
    if (slotCount > slots_.size()) rehash(slotCount);
}

void MergeTable::rehash(std::size_t slotCount) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slotCount, Slot{});
    mask_ = slotCount - 1;
    shift_ = 64 - std::countr_zero(slotCount);
    for (const Slot& s : old) {
        if (s.key == empty) continue;
        std::size_t i = slotOf(s.key);
        while (slots_[i].key != empty) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

void MergeTable::insertOrAssign(std::uint64_t key, std::uint64_t value) {
    if (3 * (size_ + 1) > 2 * slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    std::size_t i = slotOf(key);
    while (slots_[i].key != empty && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].key == empty) ++size_;
    slots_[i] = {key, value};
}

std::uint64_t MergeTable::at(std::uint64_t key) const {
    const std::uint64_t* value = find(key);
    if (!value) throw std::out_of_range("MergeTable::at: no such pair");
    return *value;
}

bool MergeTable::operator==(const MergeTable& other) const {
    if (size_ != other.size_) return false;
    for (const Slot& s : slots_) {
        if (s.key == empty) continue;
        const std::uint64_t* v = other.find(s.key);
        if (!v || *v != s.value) return false;
    }
    return true;
}

std::u32string scalarsFromUTF8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need;
        std::uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < need; ++k, ++j) {
            const unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
            if (j >= bytes.size() || at(j) < lower || at(j) > upper) {
                complete = false;
                break;
            }
            cp = cp << 6 | (at(j) & 0x3Fu);
        }
        out.push_back(complete ? cp : 0xFFFD);
        i = j;  // after an incomplete sequence, resume at the byte that broke it
    }
    return out;
}

std::string utf8FromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t c : scalars) {
        const std::uint32_t v = c;
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xC0 | v >> 6));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | v >> 12));
            out.push_back(static_cast<char>(0x80 | (v >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | v >> 18));
            out.push_back(static_cast<char>(0x80 | (v >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
    }
    return out;
}

AddedTokenMatcher AddedTokenMatcher::build(std::vector<AddedToken> tokens) {
    AddedTokenMatcher matcher;
    matcher.tokens = std::move(tokens);
    for (std::uint32_t i = 0; i < matcher.tokens.size(); ++i)
        if (!matcher.tokens[i].pattern.empty()) matcher.candidates[matcher.tokens[i].pattern[0]].push_back(i);
    for (auto& [first, list] : matcher.candidates)
        std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            return matcher.tokens[a].pattern.size() > matcher.tokens[b].pattern.size();
        });
    return matcher;
}

QwenTokenizer::QwenTokenizer(const std::filesystem::path& url) : cache(std::make_shared<WordCache>()) {
    std::error_code error;
    if (!std::filesystem::exists(url, error)) throw LanceError::missingFile(url.filename().string());
    build(readFile(url));
}

QwenTokenizer::QwenTokenizer(FromBytes, std::string_view data) : cache(std::make_shared<WordCache>()) {
    build(data);
}

void QwenTokenizer::build(std::string_view data) {
    const JSON root = parseJSONDocument(data);

    normalizes = checkNormalizer(root);
    checkPreTokenizer(root);
    if (!typeIs(root.member("decoder"), "ByteLevel")) setUpDiffers("decoder");
    const JSON* model = root.member("model");
    checkModel(model);

    // The vocabulary: the ids must be a permutation of 0 ..< member count.
    const auto& members = model->member("vocab")->object;
    const std::size_t count = members.size();
    std::vector<std::string> raw(count);
    std::vector<bool> claimed(count, false);
    for (const JSONMember& m : members) {
        const JSON& v = m.value;
        const bool idOk = v.type == JSON::Type::number && v.number >= 0 &&
                          v.number < static_cast<double>(count) && std::floor(v.number) == v.number;
        std::optional<std::string> bytes;
        if (idOk && !claimed[static_cast<std::size_t>(v.number)]) bytes = decodeByteLevel(m.key);
        if (!bytes) throw LanceError::badWeights("tokenizer.json vocab entry " + repaired(m.key));
        const auto id = static_cast<std::size_t>(v.number);
        claimed[id] = true;
        raw[id] = std::move(*bytes);
    }
    {
        std::vector<std::string_view> entries(raw.begin(), raw.end());
        vocab = TokenTable::build(entries);
    }
    raw.clear();
    raw.shrink_to_fit();

    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const auto id = vocab.lookup(std::string_view(&byte, 1));
        if (!id) throw LanceError::badWeights("tokenizer.json no token for byte " + std::to_string(b));
        byteIDs[static_cast<std::size_t>(b)] = *id;
    }

    // The merges, ranked by position.
    const auto& list = model->member("merges")->array;
    if (list.empty()) throw LanceError::badWeights("tokenizer.json has no merges");
    merges.reserve(list.size());
    std::string leftBytes, rightBytes;
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
        const JSON& item = list[rank];
        std::string_view left, right;
        bool shaped = false;
        if (item.type == JSON::Type::string) {
            const std::string_view s = item.string;
            const std::size_t space = s.find(' ');
            if (space != std::string_view::npos && s.find(' ', space + 1) == std::string_view::npos) {
                left = s.substr(0, space);
                right = s.substr(space + 1);
                shaped = true;
            }
        } else if (item.type == JSON::Type::array && item.array.size() == 2 &&
                   item.array[0].type == JSON::Type::string && item.array[1].type == JSON::Type::string) {
            left = item.array[0].string;
            right = item.array[1].string;
            shaped = true;
        }
        if (!shaped) throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank));
        const bool partsOk = decodeByteLevel(left, leftBytes) && decodeByteLevel(right, rightBytes);
        const auto leftID = partsOk ? vocab.lookup(leftBytes) : std::nullopt;
        const auto rightID = partsOk ? vocab.lookup(rightBytes) : std::nullopt;
        if (!leftID || !rightID)
            throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank) +
                                         " uses a token outside the vocabulary");
        leftBytes += rightBytes;
        const auto resultID = vocab.lookup(leftBytes);
        if (!resultID)
            throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank) +
                                         " result is not in the vocabulary");
        merges.insertOrAssign(std::uint64_t(std::uint32_t(*leftID)) << 32 | std::uint32_t(*rightID),
                              std::uint64_t(rank) << 32 | std::uint32_t(*resultID));
    }

    // The added tokens. Each takes the id its "id" member gives; an id that another token or a
    // different vocabulary entry holds is refused. Without an "id" member the token takes its
    // vocabulary entry's id, else the next id after the vocabulary and the tokens before it.
    std::vector<AddedToken> rawList, normalizedList;
    std::unordered_map<std::int32_t, std::string> contentOfID;
    const std::int64_t vocabSize = static_cast<std::int64_t>(vocab.size());
    std::int64_t largest = -1;
    if (const JSON* added = root.member("added_tokens"); added && added->type == JSON::Type::array) {
        for (const JSON& item : added->array) {
            const JSON* content = item.member("content");
            if (!content || content->type != JSON::Type::string)
                throw LanceError::badWeights("tokenizer.json added token");
            const std::string& bytes = content->string;
            if (bytes.empty()) continue;
            const auto byteLevel = decodeByteLevel(bytes);
            std::int64_t vocabID = -1;  // the content's vocabulary entry, if it is one
            if (byteLevel)
                if (const auto found = vocab.lookup(*byteLevel)) vocabID = *found;

            std::int64_t id;
            if (const JSON* given = item.member("id")) {
                const bool valid = given->type == JSON::Type::number && given->number >= 0 &&
                                   given->number <= 2147483647.0 &&
                                   std::floor(given->number) == given->number;
                if (!valid)
                    throw LanceError::badWeights("tokenizer.json added token " + repaired(bytes) +
                                                 " has a bad id");
                id = static_cast<std::int64_t>(given->number);
                const bool vocabClash = vocabID >= 0 ? vocabID != id : id < vocabSize;
                const auto holder = contentOfID.find(static_cast<std::int32_t>(id));
                const bool tokenClash = holder != contentOfID.end() && holder->second != bytes;
                const auto earlier = addedIDs.find(bytes);
                const bool contentClash = earlier != addedIDs.end() && earlier->second != id;
                if (vocabClash || tokenClash || contentClash)
                    throw LanceError::badWeights("tokenizer.json added token " + repaired(bytes) +
                                                 " has a conflicting id " + std::to_string(id));
            } else if (vocabID >= 0) {
                id = vocabID;
            } else {
                id = largest >= vocabSize ? largest + 1 : vocabSize;
                if (id > 2147483647) throw LanceError::badWeights("tokenizer.json added token");
            }
            if (addedIDs.contains(bytes)) continue;
            largest = std::max(largest, id);

            AddedToken token;
            token.id = static_cast<std::int32_t>(id);
            bool normalized = true;
            if (const JSON* n = item.member("normalized"); n && n->type == JSON::Type::boolean) {
                normalized = n->boolean;
            } else if (const JSON* s = item.member("special"); s && s->type == JSON::Type::boolean) {
                normalized = !s->boolean;
            }
            token.pattern = scalarsFromUTF8(bytes);
            if (normalizes && normalized) token.pattern = QwenUnicode::nfc(token.pattern);
            const auto flag = [&](const char* key) {
                const JSON* v = item.member(key);
                return v && v->isBool(true);
            };
            token.singleWord = flag("single_word");
            token.lstrip = flag("lstrip");
            token.rstrip = flag("rstrip");

            addedIDs.emplace(bytes, token.id);
            contentOfID.emplace(token.id, bytes);
            const std::string patternUTF8 = utf8FromScalars(token.pattern);
            addedBytes[token.id] = decodeByteLevel(patternUTF8).value_or(patternUTF8);
            (normalized ? normalizedList : rawList).push_back(std::move(token));
        }
    }
    rawTokens = AddedTokenMatcher::build(std::move(rawList));
    normalizedTokens = AddedTokenMatcher::build(std::move(normalizedList));
}

}  // namespace moravel::lance
