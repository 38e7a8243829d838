/*
 * Gives a test a real vocabulary in the form a BPE tokenizer loads. One function looks for the
 * GGUF file, first in the directory the environment names and then in one set at build time; the
 * other reads three metadata arrays from such a file and writes them out as JSON. They share no
 * state: the caller hands the path it found to the writer.
 */
#include "gemma_vocabulary.h"

#include <gguf.h>
#include <llama.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace moravel::sana::testing {

std::optional<std::filesystem::path> findGemmaVocabulary() {
    std::vector<std::filesystem::path> places;
    if (const char* dir = std::getenv("MORAVEL_VOCAB_DIR")) places.emplace_back(dir);
#ifdef MORAVEL_LLAMA_VOCAB_DIR
    places.emplace_back(MORAVEL_LLAMA_VOCAB_DIR);
#endif
    for (const auto& dir : places) {
        const auto file = dir / "ggml-vocab-gemma-4.gguf";
        if (std::filesystem::is_regular_file(file)) return file;
    }
    return std::nullopt;
}

void writeGemmaTokenizerJson(const std::filesystem::path& gguf, const std::filesystem::path& file) {
    // no_alloc is true and no ggml context is asked for, so only the metadata is read, not the
    // data of tensors.
    gguf_init_params params{true, nullptr};
    gguf_context* context = gguf_init_from_file(gguf.c_str(), params);
    if (!context) throw std::runtime_error("cannot read " + gguf.string());
    const auto tokensKey = gguf_find_key(context, "tokenizer.ggml.tokens");
    const auto typesKey = gguf_find_key(context, "tokenizer.ggml.token_type");
    const auto mergesKey = gguf_find_key(context, "tokenizer.ggml.merges");
    // An absent key gives a negative index. The context is a C object without a destructor, so it
    // is freed by hand before the throw.
    if (tokensKey < 0 || typesKey < 0 || mergesKey < 0) {
        gguf_free(context);
        throw std::runtime_error("no BPE vocabulary in " + gguf.string());
    }
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json added = nlohmann::json::array();
    const auto count = static_cast<std::int64_t>(gguf_get_arr_n(context, tokensKey));
    const auto* types = static_cast<const std::int32_t*>(gguf_get_arr_data(context, typesKey));
    for (std::int64_t id = 0; id < count; ++id) {
        const std::string text = gguf_get_arr_str(context, tokensKey, id);
        // Two ids with the same text would leave one entry, holding the later id.
        vocab[text] = id;
        if (types[id] == LLAMA_TOKEN_TYPE_CONTROL || types[id] == LLAMA_TOKEN_TYPE_USER_DEFINED)
            added.push_back(
                {{"id", id}, {"content", text}, {"special", types[id] == LLAMA_TOKEN_TYPE_CONTROL}});
    }
    nlohmann::json merges = nlohmann::json::array();
    for (std::size_t i = 0; i < gguf_get_arr_n(context, mergesKey); ++i)
        merges.push_back(gguf_get_arr_str(context, mergesKey, i));
    // The JSON values hold copies of the strings, so nothing below points into the freed context.
    gguf_free(context);
    const nlohmann::json json = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"model", {{"type", "BPE"}, {"byte_fallback", true}, {"vocab", vocab}, {"merges", merges}}}};
    std::ofstream(file, std::ios::binary) << json.dump();
}

}  // namespace moravel::sana::testing
