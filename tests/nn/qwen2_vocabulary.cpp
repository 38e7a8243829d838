/*
 * Turns one Qwen2 GGUF vocabulary into the two sides of a comparison: a folder of tokenizer files
 * for the tokenizer under test, and llama.cpp's own tokenizer loaded from the same file. A caller
 * first finds the GGUF, then hands that path to the folder writer, to the reader of the sample
 * texts kept beside it and to the LlamaTokenizer constructor. These steps share nothing but the
 * path, so their order among themselves is free.
 */
#include "qwen2_vocabulary.h"

#include <gguf.h>
#include <llama.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace moravel::nn::testing {

std::optional<std::filesystem::path> findQwen2Vocabulary() {
    std::vector<std::filesystem::path> places;
    // Places are searched in the order they are added. A set variable whose folder lacks the file
    // does not end the search; the compiled-in folder, if there is one, is still tried.
    if (const char* dir = std::getenv("MORAVEL_VOCAB_DIR")) places.emplace_back(dir);
#ifdef MORAVEL_LLAMA_VOCAB_DIR
    places.emplace_back(MORAVEL_LLAMA_VOCAB_DIR);
#endif
    for (const auto& dir : places) {
        const auto file = dir / "ggml-vocab-qwen2.gguf";
        if (std::filesystem::is_regular_file(file)) return file;
    }
    return std::nullopt;
}

void writeTokenizerFolder(const std::filesystem::path& gguf, const std::filesystem::path& folder) {
    // The first field is no_alloc and the second asks for no tensor context, so only the metadata
    // is used here.
    gguf_init_params params{true, nullptr};
    gguf_context* context = gguf_init_from_file(gguf.c_str(), params);
    if (!context) throw std::runtime_error("cannot read " + gguf.string());
    const auto tokensKey = gguf_find_key(context, "tokenizer.ggml.tokens");
    const auto typesKey = gguf_find_key(context, "tokenizer.ggml.token_type");
    const auto mergesKey = gguf_find_key(context, "tokenizer.ggml.merges");
    // gguf_find_key gives a negative index for an absent key. The context is a raw handle, so it
    // has to be freed by hand before the throw.
    if (tokensKey < 0 || typesKey < 0 || mergesKey < 0) {
        gguf_free(context);
        throw std::runtime_error("no BPE vocabulary in " + gguf.string());
    }
    nlohmann::json vocab = nlohmann::json::object(), added = nlohmann::json::object();
    const auto count = static_cast<std::int64_t>(gguf_get_arr_n(context, tokensKey));
    // Token texts and types are parallel arrays: entry id of one describes entry id of the other,
    // and that index is the token id itself.
    const auto* types = static_cast<const std::int32_t*>(gguf_get_arr_data(context, typesKey));
    for (std::int64_t id = 0; id < count; ++id) {
        const std::string text = gguf_get_arr_str(context, tokensKey, id);
        // Tokens of other types, such as unused ones, go into neither file, so their ids stay as
        // gaps and the rest keep their numbers.
        if (types[id] == LLAMA_TOKEN_TYPE_NORMAL)
            vocab[text] = id;
        else if (types[id] == LLAMA_TOKEN_TYPE_CONTROL || types[id] == LLAMA_TOKEN_TYPE_USER_DEFINED)
            added[text] = id;
    }
    // New ids start after the whole token array, gaps included. With 1000 entries and both tokens
    // absent, "<think>" gets 1000 and "</think>" 1001; if only one is absent, it gets 1000.
    std::int64_t next = count;
    for (const char* token : {"<think>", "</think>"})
        if (!added.contains(token)) added[token] = next++;
    std::string merges = "#version: 0.2\n";
    // A merge's rank is its position in the file, so the GGUF order must be kept.
    for (std::size_t i = 0; i < gguf_get_arr_n(context, mergesKey); ++i)
        merges.append(gguf_get_arr_str(context, mergesKey, i)).append("\n");
    gguf_free(context);

    std::filesystem::create_directories(folder);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocab.dump();
    std::ofstream(folder / "added_tokens.json", std::ios::binary) << added.dump();
    std::ofstream(folder / "merges.txt", std::ios::binary) << merges;
}

std::vector<std::string> vocabularyTestTexts(const std::filesystem::path& gguf) {
    std::ifstream in(gguf.string() + ".inp", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::string separator = "\n__ggml_vocab_test__\n";
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        // Each text must be closed by a separator; whatever follows the last one is not returned.
        // A file that cannot be opened gives an empty buffer and so an empty list.
        if (end == std::string::npos) break;
        texts.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
    return texts;
}

LlamaTokenizer::LlamaTokenizer(const std::filesystem::path& gguf) {
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model_ = llama_model_load_from_file(gguf.c_str(), params);
    if (!model_) throw std::runtime_error("llama.cpp cannot load " + gguf.string());
}

LlamaTokenizer::~LlamaTokenizer() {
    llama_model_free(model_);
}

std::vector<std::int32_t> LlamaTokenizer::tokenize(const std::string& text) const {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    // The size is a first guess. When it is too small, llama_tokenize returns minus the count it
    // needs, and the second call runs with exactly that many.
    std::vector<llama_token> ids(text.size() + 8);
    int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), ids.data(),
                           static_cast<std::int32_t>(ids.size()), false, false);
    if (n < 0) {
        ids.resize(-n);
        n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), ids.data(),
                           static_cast<std::int32_t>(ids.size()), false, false);
    }
    ids.resize(std::max(n, 0));
    return {ids.begin(), ids.end()};
}

}  // namespace moravel::nn::testing
