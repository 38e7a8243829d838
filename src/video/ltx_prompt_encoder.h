#pragma once

// The LTX-Video prompt encoder: a segment prompt becomes the T5 encoder's hidden states, one
// row of 4096 values per token, within a budget of 128 tokens. The T5 encoder GGUF runs on the
// CPU through llama.cpp; every call loads it, encodes once and frees it again.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "videobase/video_continuity.h"

struct llama_model;

namespace moravel::video {

class PromptEncoderError : public std::exception {
public:
    enum class Code { encodingFailed, protectedPromptTooLong, unreadableModel, unexpectedModel };

    static PromptEncoderError encodingFailed(std::int32_t code) { return {Code::encodingFailed, code, 0}; }
    static PromptEncoderError protectedPromptTooLong(std::int64_t protectedTokens,
                                                     std::int64_t actionReserve) {
        return {Code::protectedPromptTooLong, protectedTokens, actionReserve};
    }
    static PromptEncoderError unreadableModel() { return {Code::unreadableModel, 0, 0}; }
    static PromptEncoderError unexpectedModel() { return {Code::unexpectedModel, 0, 0}; }

    Code code() const { return code_; }
    // encodingFailed: the library's code.
    std::int32_t encodingCode() const { return static_cast<std::int32_t>(first_); }
    // protectedPromptTooLong: the protected tokens and the action's reserve.
    std::int64_t protectedTokens() const { return first_; }
    std::int64_t actionReserve() const { return second_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const PromptEncoderError& a, const PromptEncoderError& b) {
        return a.code_ == b.code_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    PromptEncoderError(Code code, std::int64_t first, std::int64_t second);

    Code code_;
    std::int64_t first_;
    std::int64_t second_;
    std::string description_;
};

namespace LTXPromptEncoder {

using Token = std::int32_t;

inline constexpr std::int32_t textWidth = 4096;
inline constexpr std::size_t tokenBudget = 128;        // text tokens and the end token
inline constexpr std::size_t actionReserveLimit = 24;  // action tokens the protected parts leave

struct Output {
    std::vector<float> values;  // tokens · 4096; token i's row starts at 4096 · i
    std::int64_t tokens = 0;    // 1 ... 128

    friend bool operator==(const Output&, const Output&) = default;
};

// Loads the model, tokenises the prompt within the budget, encodes it and frees everything.
// With `parts` the prompt text is not used: continuity and state (and the correction) are
// protected, the action is cut. Without them the text is correction + ". " + prompt (or the
// prompt alone when the correction is absent or empty), cut at its end. `threads` (1 to 4) is
// used unless `automaticThreads`. Throws PromptEncoderError, or the parts' own
// VideoStoryboardError unchanged.
Output encode(const std::string& prompt, const std::optional<longvideo::VideoPromptParts>& parts,
              const std::optional<std::string>& correction, const std::filesystem::path& modelFile,
              int threads, bool automaticThreads);

// The text's token ids; an empty text is read as " ". Throws encodingFailed with the
// library's answer when it cannot be tokenised.
std::vector<Token> tokenize(std::string_view text, const llama_model* model, bool addSpecial);

// The budgeted tokens of a prompt in parts: protected (continuity, state, then the correction),
// action, end token. Protected text that leaves the action less than its reserve is shortened
// by whole words (split at spaces) from its end, the correction kept whole; it fails with
// protectedPromptTooLong (naming what the protected parts need unshortened) only when not even
// the first word of the continuity fits beside the correction.
std::vector<Token> tokenizeParts(const longvideo::VideoPromptParts& parts,
                                 const std::optional<std::string>& correction, const llama_model* model);

// Protected tokens, then as many action tokens as the budget leaves, then the end token. The
// action keeps a reserve of min(action, 24) tokens; protected tokens that leave less throw
// protectedPromptTooLong.
std::vector<Token> fitProtected(std::span<const Token> protectedTokens, std::span<const Token> action,
                                Token endToken);

// The plain prompt with its special tokens; more than 128 tokens keep the first 127 and the last.
std::vector<Token> tokenizeWhole(std::string_view text, const llama_model* model);

}  // namespace LTXPromptEncoder
}  // namespace moravel::video
