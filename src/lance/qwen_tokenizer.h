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
    std::optional<std::int32_t> lookup(std::string_view key) const;
    std::size_t size() const { return offsets.size() - 1; }
    std::string_view entry(std::size_t id) const {
        return std::string_view(bytes).substr(offsets[id], offsets[id + 1] - offsets[id]);
    }
};

// A byte-level string (GPT-2's mapping of bytes to characters) turned back into its raw bytes;
// nothing when it is not one.
std::optional<std::string> decodeByteLevel(std::string_view text);

struct AddedToken {
    std::int32_t id = 0;
    std::u32string pattern;
    bool singleWord = false, lstrip = false, rstrip = false;
};

struct AddedTokenMatcher {
    struct Piece {
        enum class Kind { token, text };
        Kind kind;
        std::int32_t id = 0;                  // token
        std::size_t start = 0, end = 0;       // text: scalar positions start ..< end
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
    // (left id << 32) | right id  ->  (rank << 32) | result id
    std::unordered_map<std::uint64_t, std::uint64_t> merges;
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
    std::optional<std::int32_t> specialTokenID(std::string_view text) const;
    std::string decode(std::span<const std::int32_t> ids) const;

    // Byte-level BPE of one piece's bytes, appended to ids.
    void encodeWord(std::string_view word, std::vector<std::int32_t>& ids) const;

private:
    void build(std::string_view data);
};

// UTF-8 with each invalid sequence (maximal subpart) read as U+FFFD.
std::u32string scalarsFromUTF8(std::string_view bytes);
std::string utf8FromScalars(std::u32string_view scalars);
// Does the scalar count as part of a word next to a single-word added token?
bool isWordCharacter(char32_t scalar);
bool isWhiteSpaceProperty(char32_t scalar);

}  // namespace moravel::lance
