#pragma once

#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace moravel::image {

// Turns a picture prompt into the ids and attention mask that the Qwen3 text encoder reads: the
// byte-level BPE files of a Qwen tokenizer, the Qwen2 pre-tokenizer split, and the chat turn with
// an empty thinking block, cut or padded to a fixed length. Encodes only.
class QwenPromptTokenizer {
public:
    class TokenizerError : public std::exception {
    public:
        enum class Code { unreadable, missingToken, idOutOfRange };

        static TokenizerError unreadable(std::string file) { return {Code::unreadable, std::move(file)}; }
        static TokenizerError missingToken(std::string token) {
            return {Code::missingToken, std::move(token)};
        }
        // A token whose id has no row in the text encoder's embedding table.
        static TokenizerError idOutOfRange(std::string token) {
            return {Code::idOutOfRange, std::move(token)};
        }

        Code code() const { return code_; }
        // The file name (unreadable) or the token text (missingToken, idOutOfRange).
        const std::string& value() const { return value_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        friend bool operator==(const TokenizerError& a, const TokenizerError& b) {
            return a.code_ == b.code_ && a.value_ == b.value_;
        }

    private:
        TokenizerError(Code code, std::string value);
        Code code_;
        std::string value_;
        std::string description_;
    };

    struct Encoding {
        std::vector<std::int32_t> ids;
        std::vector<std::int32_t> mask;
    };

    // The Qwen2 pre-tokenizer pattern, 110 characters.
    static constexpr std::string_view kSplitPattern =
        R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
    static constexpr int kLimit = 512;
    static constexpr std::array<int, 5> kBuckets = {32, 64, 128, 256, 512};

    // Reads "vocab.json", "added_tokens.json" and "merges.txt" from the folder. Throws
    // TokenizerError, or nlohmann::json's parse error for a file that is not JSON.
    explicit QwenPromptTokenizer(const std::filesystem::path& folder);
    ~QwenPromptTokenizer();
    QwenPromptTokenizer(const QwenPromptTokenizer&);
    QwenPromptTokenizer& operator=(const QwenPromptTokenizer&);

    // Throws idOutOfRange naming a token (the first by text) whose id is negative or not below
    // `tableRows`, among the vocabulary and the five chat tokens: every id this tokenizer can emit
    // must pick a row of the encoder's embedding table.
    void checkIdsWithin(std::int64_t tableRows) const;

    // Plain text to ids; text that spells a special token is encoded as ordinary text.
    std::vector<std::int32_t> encode(std::string_view text) const;
    // The prompt in the Qwen chat turn, cut or padded to the target length (a bucket of at most
    // `limit` when bucketed, else `limit`); mask 1 for the ids, 0 for the padding.
    Encoding encodeChat(std::string_view prompt, int limit, bool bucketed) const;

    // Each UTF-8 byte of the piece as its byte-encoder character.
    std::string byteLevelWord(std::string_view piece) const;
    // A byte-level word merged into symbols by merge rank.
    std::vector<std::string> bpe(std::string_view word) const;
    // The id of a special token, or -1 when the added tokens lack it.
    std::int32_t specialTokenId(std::string_view token) const;

    std::int32_t imStart() const { return imStart_; }
    std::int32_t imEnd() const { return imEnd_; }
    std::int32_t thinkOpen() const { return thinkOpen_; }
    std::int32_t thinkClose() const { return thinkClose_; }
    std::int32_t padTokenId() const { return padTokenId_; }

private:
    void appendIds(std::string_view text, std::vector<std::int32_t>& ids) const;

    std::unordered_map<std::string, std::int32_t> vocabulary_;
    std::unordered_map<std::string, std::int32_t> mergeRanks_;
    std::unordered_map<std::string, std::int32_t> addedTokens_;
    std::array<std::string, 256> byteEncoder_;  // UTF-8 of each byte's character
    std::int32_t imStart_ = 0;
    std::int32_t imEnd_ = 0;
    std::int32_t thinkOpen_ = 0;
    std::int32_t thinkClose_ = 0;
    std::int32_t padTokenId_ = 0;
    std::shared_ptr<const icu::RegexPattern> splitter_;
};

}  // namespace moravel::image
