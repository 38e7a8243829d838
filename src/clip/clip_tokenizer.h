#pragma once

#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace moravel::clip {

// CLIP's byte-level BPE: the text NFC-normalised, runs of white space made one space and
// lower-cased; split into words, single digits and runs of other signs; each piece's bytes
// merged by rank with "</w>" closing the word; framed by the start and end tokens and cut to
// the context. Special tokens are never read from the text: the text is encoded as it stands.
class ClipTokenizer {
public:
    static constexpr std::string_view kSplitPattern =
        R"re('s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)re";
    static constexpr std::string_view kStartToken = "<|startoftext|>";
    static constexpr std::string_view kEndToken = "<|endoftext|>";

    // Reads "vocab.json" and "merges.txt" from the folder, and the start and end tokens' ids from
    // the "added_tokens" of "tokenizer.json" when that file is there (else from the vocabulary).
    // Throws ClipModelError for a missing, unreadable or malformed file, an empty merge list, a
    // merge whose result is not in the vocabulary or a missing special token.
    explicit ClipTokenizer(const std::filesystem::path& folder, int context = 77);
    ~ClipTokenizer();
    ClipTokenizer(ClipTokenizer&&) noexcept;
    ClipTokenizer& operator=(ClipTokenizer&&) noexcept;

    // Start, the text's ids, end; the text is cut so that the whole fits the context.
    std::vector<std::int32_t> encode(std::string_view text) const;

    std::int32_t startId() const { return startId_; }
    std::int32_t endId() const { return endId_; }
    // One more than the largest id the tokenizer can give.
    std::int32_t idLimit() const { return idLimit_; }

private:
    std::vector<std::string> bpe(const std::string& word) const;

    std::unordered_map<std::string, std::int32_t> vocabulary_;
    std::unordered_map<std::string, std::int32_t> mergeRanks_;
    std::array<std::string, 256> byteEncoder_;
    std::unique_ptr<icu::RegexPattern> splitter_;
    std::int32_t startId_ = -1;
    std::int32_t endId_ = -1;
    std::int32_t idLimit_ = 0;
    int context_ = 77;
};

}  // namespace moravel::clip
