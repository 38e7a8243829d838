#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The Lance engine's own Qwen2 byte-level BPE tokenizer, made from a tokenizer.json file.
namespace moravel::lance {

// The vocabulary as raw byte strings in three flat arrays, with an open-addressing index.
struct TokenTable {
    std::string bytes;                    // all entries concatenated in id order
    std::vector<std::size_t> offsets{0};  // entry i is bytes[offsets[i], offsets[i + 1])
    std::vector<std::int32_t> slots{-1};  // -1 empty, else an entry id

    static TokenTable build(std::span<const std::string_view> entries);
    // The same from the entries already laid out: offsets holds size() + 1 ascending ends from 0.
    static TokenTable build(std::string bytes, std::vector<std::size_t> offsets);
    std::optional<std::int32_t> lookup(std::string_view key) const { return lookupFrom(key, firstSlot(key)); }
    // The slot where a key's search starts, and the search from there: a caller that looks many
    // keys up works the slots out early and has them fetched before it reads them.
    std::size_t firstSlot(std::string_view key) const;
    std::optional<std::int32_t> lookupFrom(std::string_view key, std::size_t slot) const {
        const std::int32_t id = find(key, slot);
        return id < 0 ? std::nullopt : std::optional<std::int32_t>(id);
    }
    // The same with -1 for none, which the creation's tight loops read without the optional's
    // round trip through memory.
    std::int32_t find(std::string_view key, std::size_t slot) const {
        const std::size_t mask = slots.size() - 1;
        for (;; slot = (slot + 1) & mask) {
            const std::int32_t id = slots[slot];
            if (id < 0 || entry(static_cast<std::size_t>(id)) == key) return id;
        }
    }
    std::size_t size() const { return offsets.size() - 1; }
    std::string_view entry(std::size_t id) const {
        return std::string_view(bytes).substr(offsets[id], offsets[id + 1] - offsets[id]);
    }
};

// A byte-level string (GPT-2's mapping of bytes to characters) turned back into its raw bytes;
// nothing when it is not one.
std::optional<std::string> decodeByteLevel(std::string_view text);
// The same into a buffer that the caller reuses; false when it is not one.
bool decodeByteLevel(std::string_view text, std::string& out);

// The merges: (left id << 32) | right id to (rank << 32) | result id, in one flat open-addressing
// array, since encoding looks a pair up for every merge step.
class MergeTable {
public:
    void reserve(std::size_t count);
    void insertOrAssign(std::uint64_t key, std::uint64_t value);
    // The value, or nothing.
    const std::uint64_t* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = slotOf(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == empty) return nullptr;
        }
    }
    std::uint64_t at(std::uint64_t key) const;  // throws std::out_of_range when absent
    // Has the key's first slot fetched into the cache ahead of an insertion.
    void prefetch(std::uint64_t key) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(key)]);
    }
    std::size_t size() const { return size_; }
    bool operator==(const MergeTable& other) const;

private:
    // Ids are below 2^31, so no key has every bit set.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = empty, value = 0;
    };
    std::size_t slotOf(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void rehash(std::size_t slotCount);

    std::vector<Slot> slots_;
    std::size_t size_ = 0, mask_ = 0;
    int shift_ = 64;
};

struct AddedToken {
    std::int32_t id = 0;
    std::u32string pattern;
    bool singleWord = false, lstrip = false, rstrip = false;
};

struct AddedTokenMatcher {
    struct Piece {
        enum class Kind { token, text };
        Kind kind;
        std::int32_t id = 0;             // token
        std::size_t start = 0, end = 0;  // text: scalar positions start ..< end
        bool operator==(const Piece&) const = default;
    };

    std::vector<AddedToken> tokens;
    // First scalar of a pattern to the indexes of the tokens whose pattern begins with it,
    // longest pattern first, equal lengths in list order.
    std::unordered_map<char32_t, std::vector<std::uint32_t>> candidates;

    static AddedTokenMatcher build(std::vector<AddedToken> tokens);
    std::vector<Piece> split(std::u32string_view scalars, std::size_t start, std::size_t end) const;
};

// Words already encoded; bounded, never evicted, shared by copies of a tokenizer.
struct WordCache {
    static constexpr std::size_t capacity = 10'000;
    std::mutex lock;
    std::unordered_map<std::string, std::vector<std::int32_t>> words;

    // Appends the cached ids of a word and answers true when it is cached.
    bool lookup(std::string_view word, std::vector<std::int32_t>& ids);
    // Stores a word while there is room.
    void store(std::string_view word, std::span<const std::int32_t> ids);
    std::size_t size();
};

struct QwenTokenizer {
    TokenTable vocab;
    std::array<std::int32_t, 256> byteIDs{};
    MergeTable merges;
    AddedTokenMatcher rawTokens;
    AddedTokenMatcher normalizedTokens;
    std::unordered_map<std::string, std::int32_t> addedIDs;
    std::unordered_map<std::int32_t, std::string> addedBytes;
    bool normalizes = false;
    std::shared_ptr<WordCache> cache;

    // Reads and checks the tokenizer.json file; throws LanceError or the file-reading error.
    explicit QwenTokenizer(const std::filesystem::path& url);
    // The same from the file's bytes, for the fuzzer.
    struct FromBytes {};
    QwenTokenizer(FromBytes, std::string_view data);

    std::vector<std::int32_t> encode(std::string_view text) const;
    // The text as plain text: no added token is matched, so typed markers stay characters.
    std::vector<std::int32_t> encodePlain(std::string_view text) const;
    std::optional<std::int32_t> specialTokenID(std::string_view text) const;
    std::string decode(std::span<const std::int32_t> ids) const;

    // Byte-level BPE of one piece's bytes, appended to ids.
    void encodeWord(std::string_view word, std::vector<std::int32_t>& ids) const;

private:
    void build(std::string_view data);
};

// UTF-8 with each invalid sequence (maximal subpart) read as U+FFFD.
std::u32string scalarsFromUTF8(std::string_view bytes);
// Appends one scalar value as UTF-8.
void appendUTF8(std::string& out, std::uint32_t scalar);
std::string utf8FromScalars(std::u32string_view scalars);
// Does the scalar count as part of a word next to a single-word added token?
bool isWordCharacter(char32_t scalar);
bool isWhiteSpaceProperty(char32_t scalar);

}  // namespace moravel::lance
