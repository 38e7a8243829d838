// Creating a QwenTokenizer from tokenizer.json: the set-up check and the tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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

constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;

// FNV-1a, or its continuation over more bytes from an earlier state.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = fnvOffsetBasis) {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::size_t slotOfHash(std::uint64_t h, std::size_t slotCount) {
    return static_cast<std::size_t>((h ^ (h >> 29)) & (slotCount - 1));
}

std::size_t slotOf(std::string_view bytes, std::size_t slotCount) {
    return slotOfHash(fnv1a(bytes), slotCount);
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

// A whole file, in a buffer left uninitialised until read.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

FileBytes readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // Read in place into a buffer of the file's size, with a byte to spare so that the end
    // needs no growth; a file that grows meanwhile is still read to its end.
    struct stat status {};
    std::size_t capacity = 1 << 16;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    FileBytes file{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (file.size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity);
            std::memcpy(larger.get(), file.data.get(), file.size);
            file.data = std::move(larger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, file.data.get() + file.size, capacity - file.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        file.size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return file;
}

std::string repaired(std::string_view bytes) {
    return utf8FromScalars(scalarsFromUTF8(bytes));
}

// GPT-2's byte-level spelling turned back into raw bytes, written to out, which has room for
// text.size() bytes (a character gives at most one); the count, or npos when it is not one.
std::size_t decodeByteLevelTo(std::string_view text, char* out) {
    const auto& decoder = byteLevelDecoder();
    char* const first = out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        std::uint32_t cp = *p;
        if (cp < 0x80) {
            ++p;
        } else if (cp >= 0xC0 && cp <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            cp = (cp & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            p += 2;
        } else {
            return std::string_view::npos;
        }
        if (cp >= decoder.size() || decoder[cp] < 0) return std::string_view::npos;
        *out++ = static_cast<char>(decoder[cp]);
    }
    return static_cast<std::size_t>(out - first);
}

// Raw bytes back to back, in a buffer sized once from the file: decoding never lengthens a
// text, so what is left of the file bounds what a list can add (it still grows should it fill).
// Left uninitialised, the pages it does not use cost nothing.
class RawBytes {
public:
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }
    // Appends the raw bytes of a byte-level text; false, with nothing appended, when it is not one.
    bool appendByteLevel(std::string_view text) {
        if (text.size() > capacity_ - size_) grow(std::max(2 * capacity_, size_ + text.size()));
        const std::size_t n = decodeByteLevelTo(text, data_.get() + size_);
        if (n == std::string_view::npos) return false;
        size_ += n;
        return true;
    }
    std::size_t size() const { return size_; }
    void truncate(std::size_t size) { size_ = std::min(size, size_); }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    void grow(std::size_t capacity) {
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// The vocabulary and the merges of the model, read straight from the file without a tree since
// they hold some 300,000 items: flat, in file order, checked once the set-up check has passed.
struct ModelLists {
    struct VocabItem {
        std::size_t end;  // the raw bytes are vocabBytes[end of the item before, end)
        double id;        // NaN when the value is not a number or the key not byte-level
    };
    struct MergeItem {
        // The two ends in mergeBytes of left then right, after the item before; a failed item
        // has no bytes and one of these marks for its left end.
        static constexpr std::size_t notPair = SIZE_MAX, notByteLevel = SIZE_MAX - 1;
        std::size_t leftEnd, rightEnd;
    };
    std::size_t vocabOffset = 0;  // the vocabulary's '{' in the file, for the failure text
    std::vector<VocabItem> vocab;
    RawBytes vocabBytes;
    std::vector<MergeItem> merges;
    RawBytes mergeBytes;
};

// A list item takes six bytes of the file at least and typically twice that: a reserve for
// what is left of the file over eight holds the usual files at once, and its untouched pages
// cost nothing.
constexpr std::size_t fileBytesPerItem = 8;

// Only what parseValue would read as a number.
bool startsNumber(char c) {
    return c != '"' && c != '[' && c != '{' && c != 't' && c != 'f' && c != 'n';
}

// The members of the "vocab" object, the reader at its '{' (nesting depth 2).
void readVocab(std::string_view data, JSONReader& reader, ModelLists& lists) {
    lists.vocabOffset = reader.offset();
    lists.vocab.reserve((data.size() - reader.offset()) / fileBytesPerItem);
    lists.vocabBytes.reserve(data.size() - reader.offset());
    if (!reader.openContainer(2)) return;
    std::string scratch;
    do {
        const std::string_view key = reader.parseKey(scratch);
        const bool byteLevel = lists.vocabBytes.appendByteLevel(key);
        ModelLists::VocabItem item{lists.vocabBytes.size(), std::numeric_limits<double>::quiet_NaN()};
        reader.skipWhitespace();
        if (!reader.atEnd() && startsNumber(reader.peek())) {
            const double id = reader.parseNumber();
            if (byteLevel) item.id = id;
        } else {
            reader.parseValue(3);
        }
        lists.vocab.push_back(item);
    } while (reader.nextItem('}'));
}

// The key of the vocabulary's member at an index, read again from the file for a failure text.
std::string vocabKeyAt(std::string_view data, std::size_t vocabOffset, std::size_t index) {
    JSONReader reader(data.substr(vocabOffset));
    reader.openContainer(2);
    std::string scratch;
    for (std::size_t i = 0; i < index; ++i) {
        reader.parseKey(scratch);
        reader.parseValue(3);
        reader.nextItem('}');
    }
    return std::string(reader.parseKey(scratch));
}

// The items of the "merges" array, the reader at its '[' (nesting depth 2): "left right"
// strings or [left, right] pairs.
void readMerges(std::string_view data, JSONReader& reader, ModelLists& lists) {
    lists.merges.reserve((data.size() - reader.offset()) / fileBytesPerItem);
    lists.mergeBytes.reserve(data.size() - reader.offset());
    if (!reader.openContainer(2)) return;
    std::string scratch;
    do {
        reader.skipWhitespace();
        std::string_view left, right;
        bool shaped = false;
        JSON item;  // an item other than a string
        if (!reader.atEnd() && reader.peek() == '"') {
            const std::string_view s = reader.parseStringView(scratch);
            // One space exactly; merge strings are short, so a plain loop beats two searches.
            std::size_t space = std::string_view::npos, spaces = 0;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s[i] == ' ' && spaces++ == 0) space = i;
            if (spaces == 1) {
                left = s.substr(0, space);
                right = s.substr(space + 1);
                shaped = true;
            }
        } else {
            item = reader.parseValue(3);
            if (item.type == JSON::Type::array && item.array.size() == 2 &&
                item.array[0].type == JSON::Type::string && item.array[1].type == JSON::Type::string) {
                left = item.array[0].string;
                right = item.array[1].string;
                shaped = true;
            }
        }
        RawBytes& bytes = lists.mergeBytes;
        const std::size_t start = bytes.size();
        ModelLists::MergeItem merge{ModelLists::MergeItem::notPair, start};
        if (shaped) {
            merge.leftEnd = ModelLists::MergeItem::notByteLevel;
            if (bytes.appendByteLevel(left)) {
                const std::size_t leftEnd = bytes.size();
                if (bytes.appendByteLevel(right))
                    merge = {leftEnd, bytes.size()};
                else
                    bytes.truncate(start);
            }
        }
        lists.merges.push_back(merge);
    } while (reader.nextItem(']'));
}

// The root's first "model" member, the reader at its value (nesting depth 1): its first "vocab"
// object and first "merges" array go to the lists, the rest to the tree, which keeps an empty
// container in their place.
JSON readModel(std::string_view data, JSONReader& reader, ModelLists& lists) {
    reader.skipWhitespace();
    if (reader.atEnd() || reader.peek() != '{') return reader.parseValue(1);
    JSON model;
    model.type = JSON::Type::object;
    if (!reader.openContainer(1)) return model;
    std::string scratch;
    bool vocabSeen = false, mergesSeen = false;
    do {
        JSONMember member;
        member.key = reader.parseKey(scratch);
        reader.skipWhitespace();
        const char next = reader.atEnd() ? '\0' : reader.peek();
        if (!vocabSeen && member.key == "vocab" && next == '{') {
            member.value.type = JSON::Type::object;
            readVocab(data, reader, lists);
        } else if (!mergesSeen && member.key == "merges" && next == '[') {
            member.value.type = JSON::Type::array;
            readMerges(data, reader, lists);
        } else {
            member.value = reader.parseValue(2);
        }
        vocabSeen = vocabSeen || member.key == "vocab";
        mergesSeen = mergesSeen || member.key == "merges";
        model.object.push_back(std::move(member));
    } while (reader.nextItem('}'));
    return model;
}

// The whole file, as parseJSONDocument reads it, but with the model's lists kept apart.
JSON readTokenizerDocument(std::string_view data, ModelLists& lists) {
    JSONReader reader(data);
    reader.skipWhitespace();
    JSON root;
    if (reader.atEnd() || reader.peek() != '{') {
        root = reader.parseValue(0);
    } else {
        root.type = JSON::Type::object;
        if (reader.openContainer(0)) {
            std::string scratch;
            bool modelSeen = false;
            do {
                JSONMember member;
                member.key = reader.parseKey(scratch);
                if (!modelSeen && member.key == "model") {
                    modelSeen = true;
                    member.value = readModel(data, reader, lists);
                } else {
                    member.value = reader.parseValue(1);
                }
                root.object.push_back(std::move(member));
            } while (reader.nextItem('}'));
        }
    }
    reader.skipWhitespace();
    if (!reader.atEnd()) reader.fail("trailing data", reader.offset());
    return root;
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
    std::string bytes;
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    for (const auto e : entries) total += e.size();
    bytes.reserve(total);
    offsets.reserve(entries.size() + 1);
    offsets.push_back(0);
    for (const auto e : entries) {
        bytes.append(e);
        offsets.push_back(bytes.size());
    }
    return build(std::move(bytes), std::move(offsets));
}

TokenTable TokenTable::build(std::string bytes, std::vector<std::size_t> offsets) {
    TokenTable table;
    table.bytes = std::move(bytes);
    table.offsets = std::move(offsets);
    const std::size_t count = table.size();
    std::size_t slotCount = 1;
    if (count > 0) {
        slotCount = 2;
        while (slotCount < 2 * count) slotCount <<= 1;
    }
    table.slots.assign(slotCount, -1);
    // Each entry's first slot is worked out some entries ahead, so that it is fetched before
    // it is probed.
    constexpr std::size_t ahead = 16;
    std::array<std::size_t, ahead> first;
    for (std::size_t id = 0; id < std::min(ahead, count); ++id) {
        first[id] = slotOf(table.entry(id), slotCount);
        __builtin_prefetch(&table.slots[first[id]]);
    }
    for (std::size_t id = 0; id < count; ++id) {
        std::size_t slot = first[id % ahead];
        if (id + ahead < count) {
            first[id % ahead] = slotOf(table.entry(id + ahead), slotCount);
            __builtin_prefetch(&table.slots[first[id % ahead]]);
        }
        while (table.slots[slot] != -1) slot = (slot + 1) & (slotCount - 1);
        table.slots[slot] = static_cast<std::int32_t>(id);
    }
    return table;
}

std::size_t TokenTable::firstSlot(std::string_view key) const {
    return slotOf(key, slots.size());
}

std::optional<std::string> decodeByteLevel(std::string_view text) {
    std::string out;
    if (!decodeByteLevel(text, out)) return std::nullopt;
    return out;
}

bool decodeByteLevel(std::string_view text, std::string& out) {
    out.resize(text.size());
    const std::size_t n = decodeByteLevelTo(text, out.data());
    out.resize(n == std::string_view::npos ? 0 : n);
    return n != std::string_view::npos;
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

void appendUTF8(std::string& out, std::uint32_t v) {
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

std::string utf8FromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t c : scalars) appendUTF8(out, c);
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
    build(readFile(url).view());
}

QwenTokenizer::QwenTokenizer(FromBytes, std::string_view data) : cache(std::make_shared<WordCache>()) {
    build(data);
}

void QwenTokenizer::build(std::string_view data) {
    ModelLists lists;
    const JSON root = readTokenizerDocument(data, lists);

    normalizes = checkNormalizer(root);
    checkPreTokenizer(root);
    if (!typeIs(root.member("decoder"), "ByteLevel")) setUpDiffers("decoder");
    checkModel(root.member("model"));

    // The vocabulary: the ids must be a permutation of 0 ..< member count. The entries are
    // laid out in id order straight from the lists: each length first, then the bytes.
    {
        const std::size_t count = lists.vocab.size();
        std::vector<std::size_t> offsets(count + 1, 0);
        std::vector<bool> claimed(count, false);
        std::size_t start = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const ModelLists::VocabItem& item = lists.vocab[index];
            const bool idOk =
                item.id >= 0 && item.id < static_cast<double>(count) && std::floor(item.id) == item.id;
            if (!idOk || claimed[static_cast<std::size_t>(item.id)])
                throw LanceError::badWeights("tokenizer.json vocab entry " +
                                             repaired(vocabKeyAt(data, lists.vocabOffset, index)));
            const auto id = static_cast<std::size_t>(item.id);
            claimed[id] = true;
            offsets[id + 1] = item.end - start;
            start = item.end;
        }
        for (std::size_t id = 0; id < count; ++id) offsets[id + 1] += offsets[id];
        const std::string_view listed = lists.vocabBytes.view();
        std::string bytes(listed.size(), '\0');
        start = 0;
        for (const ModelLists::VocabItem& item : lists.vocab) {
            const auto id = static_cast<std::size_t>(item.id);
            listed.copy(bytes.data() + offsets[id], item.end - start, start);
            start = item.end;
        }
        vocab = TokenTable::build(std::move(bytes), std::move(offsets));
    }

    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const auto id = vocab.lookup(std::string_view(&byte, 1));
        if (!id) throw LanceError::badWeights("tokenizer.json no token for byte " + std::to_string(b));
        byteIDs[static_cast<std::size_t>(b)] = *id;
    }

    // The merges, ranked by position. The lookups wait on memory (the tables take megabytes),
    // so each merge's slots are worked out and fetched some merges before it is read.
    if (lists.merges.empty()) throw LanceError::badWeights("tokenizer.json has no merges");
    const std::size_t mergeCount = lists.merges.size();
    const std::string_view mergeBytes = lists.mergeBytes.view();
    struct MergeKeys {
        std::array<std::string_view, 3> keys;  // left, right, both
        std::array<std::size_t, 3> slots;
        bool byteLevel = false;
    };
    // Three steps ahead of its lookups, each a third of the way: the slots, the offsets of the
    // entries they hold, the entries' bytes.
    constexpr std::size_t step = 8, ahead = 3 * step;
    std::array<MergeKeys, ahead> pending;
    const auto prepare = [&](std::size_t rank) {
        MergeKeys& k = pending[rank % ahead];
        const ModelLists::MergeItem& item = lists.merges[rank];
        k.byteLevel = item.leftEnd < ModelLists::MergeItem::notByteLevel;
        if (!k.byteLevel) return;
        const std::size_t start = rank == 0 ? 0 : lists.merges[rank - 1].rightEnd;
        k.keys = {mergeBytes.substr(start, item.leftEnd - start),
                  mergeBytes.substr(item.leftEnd, item.rightEnd - item.leftEnd),
                  mergeBytes.substr(start, item.rightEnd - start)};
        // The pair's hash goes on from the left part's.
        const std::uint64_t left = fnv1a(k.keys[0]);
        const std::uint64_t hashes[3] = {left, fnv1a(k.keys[1]), fnv1a(k.keys[1], left)};
        for (std::size_t i = 0; i < 3; ++i) {
            k.slots[i] = slotOfHash(hashes[i], vocab.slots.size());
            __builtin_prefetch(&vocab.slots[k.slots[i]]);
        }
    };
    const auto fetchOffsets = [&](std::size_t rank) {
        const MergeKeys& k = pending[rank % ahead];
        if (!k.byteLevel) return;
        for (const std::size_t slot : k.slots)
            if (const std::int32_t id = vocab.slots[slot]; id >= 0)
                __builtin_prefetch(&vocab.offsets[static_cast<std::size_t>(id)]);
    };
    const auto fetchBytes = [&](std::size_t rank) {
        const MergeKeys& k = pending[rank % ahead];
        if (!k.byteLevel) return;
        for (const std::size_t slot : k.slots)
            if (const std::int32_t id = vocab.slots[slot]; id >= 0)
                __builtin_prefetch(vocab.bytes.data() + vocab.offsets[static_cast<std::size_t>(id)]);
    };
    // Each merge goes into the table some merges after its lookups, its slot fetched meanwhile.
    std::array<std::pair<std::uint64_t, std::uint64_t>, ahead> ranked;  // pair to rank and result
    merges.reserve(mergeCount);
    for (std::size_t rank = 0; rank < std::min(ahead, mergeCount); ++rank) {
        prepare(rank);
        if (rank >= step) fetchOffsets(rank - step);
        if (rank >= 2 * step) fetchBytes(rank - 2 * step);
    }
    for (std::size_t rank = 0; rank < mergeCount; ++rank) {
        const MergeKeys k = pending[rank % ahead];
        if (rank + ahead < mergeCount) prepare(rank + ahead);
        if (rank + 2 * step < mergeCount) fetchOffsets(rank + 2 * step);
        if (rank + step < mergeCount) fetchBytes(rank + step);
        if (lists.merges[rank].leftEnd == ModelLists::MergeItem::notPair)
            throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank));
        const std::int32_t leftID = k.byteLevel ? vocab.find(k.keys[0], k.slots[0]) : -1;
        const std::int32_t rightID = k.byteLevel ? vocab.find(k.keys[1], k.slots[1]) : -1;
        if (leftID < 0 || rightID < 0)
            throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank) +
                                         " uses a token outside the vocabulary");
        const std::int32_t resultID = vocab.find(k.keys[2], k.slots[2]);
        if (resultID < 0)
            throw LanceError::badWeights("tokenizer.json merge " + std::to_string(rank) +
                                         " result is not in the vocabulary");
        auto& slot = ranked[rank % ahead];
        if (rank >= ahead) merges.insertOrAssign(slot.first, slot.second);
        slot = {std::uint64_t(std::uint32_t(leftID)) << 32 | std::uint32_t(rightID),
                std::uint64_t(rank) << 32 | std::uint32_t(resultID)};
        merges.prefetch(slot.first);
    }
    for (std::size_t rank = mergeCount > ahead ? mergeCount - ahead : 0; rank < mergeCount; ++rank)
        merges.insertOrAssign(ranked[rank % ahead].first, ranked[rank % ahead].second);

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
