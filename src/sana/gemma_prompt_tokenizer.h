#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace moravel::sana {

// Prompt text to Gemma token ids from a Hugging Face "tokenizer.json": literal added tokens,
// spaces as "▁", byte fallback and merges by rank over each whole run between added tokens.
class GemmaPromptTokenizer {
public:
    class TokenizerError : public std::exception {
    public:
        enum class Code { unreadable, missingToken };
        // The file's last path component.
        static TokenizerError unreadable(std::string file) { return {Code::unreadable, std::move(file)}; }
        // "<bos>" or "<pad>".
        static TokenizerError missingToken(std::string token) {
            return {Code::missingToken, std::move(token)};
        }

        Code code() const { return code_; }
        const std::string& text() const { return text_; }
        const char* what() const noexcept override { return what_.c_str(); }
        friend bool operator==(const TokenizerError& a, const TokenizerError& b) {
            return a.code_ == b.code_ && a.text_ == b.text_;
        }

    private:
        TokenizerError(Code code, std::string text);
        Code code_;
        std::string text_;
        std::string what_;
    };

    struct AddedToken {
        std::u32string scalars;
        std::int32_t id;
    };

    // Reads and indexes the file: read and JSON errors propagate; a file without the fields in
    // their forms throws unreadable, one without "<bos>" or "<pad>" missingToken.
    explicit GemmaPromptTokenizer(const std::filesystem::path& file);

    // Added tokens are matched anywhere in the text, longest first; for fixed template text.
    std::vector<std::int32_t> encode(std::string_view text) const;
    std::vector<std::int32_t> encodeWithBos(std::string_view text) const;
    // fixedText followed by userText: added tokens are matched in fixedText only, and userText is
    // merged as plain text together with the end of fixedText, so that a phone cannot produce a
    // control token by typing it. Without added-token texts in userText this equals
    // encode(fixedText + userText).
    std::vector<std::int32_t> encodeWithUserText(std::string_view fixedText, std::string_view userText) const;

    std::int32_t bosId() const { return bosId_; }
    std::int32_t padId() const { return padId_; }
    // `model.vocab` with the added tokens merged in.
    const std::unordered_map<std::string, std::int32_t>& vocabulary() const { return vocabulary_; }
    // The rank of merging left and right: its position in `model.merges` (the later one for a
    // pair listed twice), or nothing.
    std::optional<int> mergeRank(std::string_view left, std::string_view right) const;
    // The added tokens by first scalar, longest first, file order among equal lengths.
    const std::unordered_map<char32_t, std::vector<AddedToken>>& addedByFirstScalar() const {
        return addedByFirstScalar_;
    }

private:
    // Symbols are interned: every vocabulary text and every side and result of a merge.
    struct Merge {
        int rank;
        std::int32_t merged;
    };
    std::int32_t intern(const std::string& symbol);
    std::int32_t symbolOf(std::string_view symbol) const;
    void encodeSegment(const std::u32string& scalars, std::vector<std::int32_t>& out) const;
    std::vector<std::int32_t> encodeScalars(const std::u32string& fixed, const std::u32string& user) const;

    std::unordered_map<std::string, std::int32_t> vocabulary_;
    std::unordered_map<char32_t, std::vector<AddedToken>> addedByFirstScalar_;
    std::int32_t bosId_ = 0;
    std::int32_t padId_ = 0;

    std::unordered_map<std::string, std::int32_t> symbols_;
    std::vector<std::string> symbolTexts_;
    // Token id of each interned symbol, −1 when it has none.
    std::vector<std::int32_t> symbolIds_;
    // (left symbol << 32 | right symbol) → merge.
    std::unordered_map<std::uint64_t, Merge> merges_;
    std::int32_t byteSymbols_[256];
};

}  // namespace moravel::sana
