/*
 * Finds damage in a GGUF model file before llama.cpp loads it, and returns the first problem as a
 * phrase for a message, or nothing. The file is opened for its metadata only; tensor positions are
 * held against the file size first, then the tokenizer's entries are checked. The token table
 * comes before the rest of the vocabulary, because scores, types, special ids and merges are
 * measured against its size and texts. Each check also clears the way for the reads after it, so
 * their order matters.
 */
#include "llm/model_file_check.h"

#include <gguf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace moravel::llm {
namespace {

// Frees the handle on every way out, early returns and exceptions included.
struct GGUFFree {
    void operator()(gguf_context* context) const { gguf_free(context); }
};
using GGUFFile = std::unique_ptr<gguf_context, GGUFFree>;

// Keys whose value llama.cpp reads as a token id.
constexpr const char* kSpecialTokenKeys[] = {
    "tokenizer.ggml.bos_token_id",     "tokenizer.ggml.eos_token_id",       "tokenizer.ggml.eot_token_id",
    "tokenizer.ggml.eom_token_id",     "tokenizer.ggml.unknown_token_id",   "tokenizer.ggml.seperator_token_id",
    "tokenizer.ggml.padding_token_id", "tokenizer.ggml.cls_token_id",       "tokenizer.ggml.mask_token_id",
    "tokenizer.ggml.fim_pre_token_id", "tokenizer.ggml.fim_suf_token_id",   "tokenizer.ggml.fim_mid_token_id",
    "tokenizer.ggml.fim_pad_token_id", "tokenizer.ggml.fim_rep_token_id",   "tokenizer.ggml.fim_sep_token_id",
    "tokenizer.ggml.prefix_token_id",  "tokenizer.ggml.suffix_token_id",    "tokenizer.ggml.middle_token_id",
};

// Token types llama.cpp knows, from undefined (0) to byte (6).
constexpr std::int32_t kLastTokenType = 6;

std::optional<std::string> tensorProblem(const gguf_context* gguf, std::uint64_t fileBytes) {
    const std::uint64_t start = gguf_get_data_offset(gguf);
    if (start > fileBytes) return "its tensor data starts past the end of the file";
    // Cannot wrap below zero, as a start past the end has already returned.
    const std::uint64_t room = fileBytes - start;
    for (std::int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const std::uint64_t offset = gguf_get_tensor_offset(gguf, i);
        const std::uint64_t bytes = gguf_get_tensor_size(gguf, i);
        // Written without offset + bytes, which could wrap around in 64 bits and pass. With 800
        // bytes of room, a tensor at offset 700 may have 100 bytes; 101 is more than the 100 left
        // and fails.
        if (offset > room || bytes > room - offset)
            return "tensor " + std::string(gguf_get_tensor_name(gguf, i)) + " lies past the end of the file";
    }
    return std::nullopt;
}

// An array of `count` elements of `type` under `key`, or a problem (absent arrays pass).
std::optional<std::string> parallelArrayProblem(const gguf_context* gguf, const char* key, std::size_t count,
                                                std::initializer_list<gguf_type> types) {
    const std::int64_t at = gguf_find_key(gguf, key);
    if (at < 0) return std::nullopt;
    // Asked before the element type and count, since gguf's array getters abort the process on a
    // value that is not an array.
    if (gguf_get_kv_type(gguf, at) != GGUF_TYPE_ARRAY) return std::string(key) + " is not an array";
    const gguf_type type = gguf_get_arr_type(gguf, at);
    if (std::find(types.begin(), types.end(), type) == types.end())
        return std::string(key) + " holds values of the wrong type";
    // An exact match, which lets the caller index the array with any token's number.
    if (gguf_get_arr_n(gguf, at) != count) return std::string(key) + " does not have one value per token";
    return std::nullopt;
}

std::optional<std::string> vocabularyProblem(const gguf_context* gguf) {
    const std::int64_t tokensAt = gguf_find_key(gguf, "tokenizer.ggml.tokens");
    // Without a token table llama.cpp refuses the file itself (or loads a model without text).
    if (tokensAt < 0) return std::nullopt;
    if (gguf_get_kv_type(gguf, tokensAt) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, tokensAt) != GGUF_TYPE_STRING)
        return "its token table is not a list of texts";
    const std::size_t count = gguf_get_arr_n(gguf, tokensAt);
    // Token ids are signed 32-bit numbers, so a larger table could not be addressed.
    if (count == 0 || count > static_cast<std::size_t>(INT32_MAX)) return "its token table has no usable size";

    // The loader keeps one id per text and asserts that no text repeats; it reads each text up to
    // its first zero byte and names an empty one after its index.
    std::unordered_set<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Building from a C string stops at the first zero byte, so two texts that differ only
        // after one count as a repeat.
        std::string text = gguf_get_arr_str(gguf, tokensAt, i);
        // An empty text at index 7 becomes "[EMPTY_7]", which also clashes with a token that is
        // spelled that way.
        if (text.empty()) text = "[EMPTY_" + std::to_string(i) + "]";
        if (!texts.insert(std::move(text)).second)
            return "token " + std::to_string(i) + " repeats an earlier token's text";
    }

    if (auto problem = parallelArrayProblem(gguf, "tokenizer.ggml.scores", count, {GGUF_TYPE_FLOAT32, GGUF_TYPE_INT32}))
        return problem;
    if (auto problem = parallelArrayProblem(gguf, "tokenizer.ggml.token_type", count, {GGUF_TYPE_INT32}))
        return problem;
    if (const std::int64_t typesAt = gguf_find_key(gguf, "tokenizer.ggml.token_type"); typesAt >= 0) {
        // The cast and the loop rest on the check just made: the elements are INT32 and there are
        // exactly count of them.
        const auto* types = static_cast<const std::int32_t*>(gguf_get_arr_data(gguf, typesAt));
        for (std::size_t i = 0; i < count; ++i) {
            // 0 and 6 pass; -1 and 7 are refused.
            if (types[i] < 0 || types[i] > kLastTokenType)
                return "token " + std::to_string(i) + " has an unknown type";
        }
    }

    for (const char* key : kSpecialTokenKeys) {
        const std::int64_t at = gguf_find_key(gguf, key);
        if (at < 0) continue;
        // 64 bits hold either 32-bit type unchanged: an unsigned 4294967295 fails the upper bound
        // and a negative INT32 the lower one. In a table of 100 tokens, 0 to 99 pass.
        std::int64_t id = -1;
        // The type picks the getter, because gguf aborts when a value is read as another type.
        switch (gguf_get_kv_type(gguf, at)) {
            case GGUF_TYPE_UINT32: id = gguf_get_val_u32(gguf, at); break;
            case GGUF_TYPE_INT32: id = gguf_get_val_i32(gguf, at); break;
            default: return std::string(key) + " is not a token id";
        }
        if (id < 0 || static_cast<std::uint64_t>(id) >= count)
            return std::string(key) + " is outside the token table";
    }

    const std::int64_t mergesAt = gguf_find_key(gguf, "tokenizer.ggml.merges");
    if (mergesAt < 0) return std::nullopt;
    if (gguf_get_kv_type(gguf, mergesAt) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, mergesAt) != GGUF_TYPE_STRING)
        return "its merges are not a list of texts";
    const std::size_t merges = gguf_get_arr_n(gguf, mergesAt);
    if (merges > static_cast<std::size_t>(INT32_MAX)) return "it has too many merges";
    std::string joined;
    for (std::size_t i = 0; i < merges; ++i) {
        // Split as the loader splits: at the first space after the first byte.
        const char* merge = gguf_get_arr_str(gguf, mergesAt, i);
        // An empty merge is kept out, as merge + 1 would point past its terminator. Starting at
        // the second byte leaves a leading space in the left token: " a b" splits into " a" and
        // "b".
        const char* space = *merge != '\0' ? std::strchr(merge + 1, ' ') : nullptr;
        if (space == nullptr) return "merge " + std::to_string(i) + " is not two tokens";
        const std::string_view left(merge, static_cast<std::size_t>(space - merge));
        const std::string_view right(space + 1);
        joined.assign(left).append(right);
        // Both halves and their joined text must be tokens: "a b" needs "a", "b" and "ab". A merge
        // ending at its space has an empty right half and fails here, since empty texts entered
        // the set under their "[EMPTY_" names.
        if (!texts.contains(std::string(left)) || !texts.contains(std::string(right)) || !texts.contains(joined))
            return "merge " + std::to_string(i) + " names a token the table lacks";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> modelFileProblem(const std::filesystem::path& file) {
    try {
        std::error_code error;
        // The error_code form reports a missing or unreadable file here instead of throwing.
        const std::uint64_t bytes = std::filesystem::file_size(file, error);
        if (error) return "it cannot be read";
        // With no_alloc and no ggml context, only the header, metadata and tensor descriptions are
        // read, so the check does not load the weights.
        GGUFFile gguf(gguf_init_from_file(file.c_str(), {/*no_alloc=*/true, /*ctx=*/nullptr}));
        if (!gguf) return "it is not a readable GGUF file";
        if (auto problem = tensorProblem(gguf.get(), bytes)) return problem;
        return vocabularyProblem(gguf.get());
    } catch (const std::exception&) {
        // Memory for the token texts, or a text past what a string holds.
        return "it cannot be checked";
    }
}

}  // namespace moravel::llm
