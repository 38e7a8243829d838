/*
 * Turns a llama.cpp GGUF vocabulary into the two sides of a comparison. One path reads the token
 * and merge arrays and writes them into a tokenizer.json; the other loads the same GGUF in
 * llama.cpp and tokenizes with it directly. The reference texts and ids come from two files beside
 * the GGUF, matched by position: text i belongs to id row i. A GGUF that can't be loaded throws,
 * while an absent text or id file just gives an empty list.
 */
#include "qwen2_reference.h"

#include <gguf.h>
#include <llama.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qwen_tokenizer_fixture.h"

namespace moravel::lance::testing {

namespace {

// Binary mode keeps line endings as stored, which matters for texts that test them. A file that
// can't be opened reads as an empty string.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

// The environment variable is tried first, but a folder without the file doesn't end the search:
// the compiled-in folder is tried next.
std::optional<std::filesystem::path> findQwen2Vocabulary() {
    std::vector<std::filesystem::path> places;
    if (const char* dir = std::getenv("MORAVEL_VOCAB_DIR")) places.emplace_back(dir);
#ifdef MORAVEL_LLAMA_VOCAB_DIR
    places.emplace_back(MORAVEL_LLAMA_VOCAB_DIR);
#endif
    for (const auto& dir : places)
        if (std::filesystem::is_regular_file(dir / "ggml-vocab-qwen2.gguf"))
            return dir / "ggml-vocab-qwen2.gguf";
    return std::nullopt;
}

void writeQwen2TokenizerJSON(const std::filesystem::path& gguf, const std::filesystem::path& file) {
    // No tensor data is allocated or loaded (no_alloc, no ggml context); only the metadata is
    // read.
    gguf_init_params params{true, nullptr};
    gguf_context* context = gguf_init_from_file(gguf.c_str(), params);
    if (!context) throw std::runtime_error("cannot read " + gguf.string());
    const auto tokensKey = gguf_find_key(context, "tokenizer.ggml.tokens");
    const auto typesKey = gguf_find_key(context, "tokenizer.ggml.token_type");
    const auto mergesKey = gguf_find_key(context, "tokenizer.ggml.merges");
    // gguf_find_key gives a negative index for an absent key. The context is a plain pointer, so
    // it has to be freed before the throw.
    if (tokensKey < 0 || typesKey < 0 || mergesKey < 0) {
        gguf_free(context);
        throw std::runtime_error("no BPE vocabulary in " + gguf.string());
    }
    // The vocabulary and merges are written as text: an ordered object looks keys up one by one.
    using J = nlohmann::ordered_json;
    J json = qwen2TokenizerJSON({});
    J added = J::array();
    std::string vocab = "{", merges = "[";
    const auto count = static_cast<std::int64_t>(gguf_get_arr_n(context, tokensKey));
    // Points into the context's own memory, so it is valid only until gguf_free below.
    const auto* types = static_cast<const std::int32_t*>(gguf_get_arr_data(context, typesKey));
    for (std::int64_t id = 0; id < count; ++id) {
        const std::string text = gguf_get_arr_str(context, tokensKey, id);
        // A token's id is its array index. Tokens of the remaining types are left out, which
        // leaves a gap but doesn't shift later ids.
        if (types[id] == LLAMA_TOKEN_TYPE_NORMAL) {
            // A length above 1 means that an entry follows the opening brace, so a comma is due:
            // "a" and "b" at ids 0 and 1 give {"a":0,"b":1. dump() adds the quotes and escapes.
            if (vocab.size() > 1) vocab += ",";
            vocab += nlohmann::json(text).dump() + ":" + std::to_string(id);
        } else if (types[id] == LLAMA_TOKEN_TYPE_CONTROL || types[id] == LLAMA_TOKEN_TYPE_USER_DEFINED) {
            added.push_back(J{{"id", id},
                              {"content", text},
                              {"single_word", false},
                              {"lstrip", false},
                              {"rstrip", false},
                              {"normalized", false},
                              {"special", true}});
        }
    }
    for (std::size_t i = 0; i < gguf_get_arr_n(context, mergesKey); ++i) {
        if (merges.size() > 1) merges += ",";
        merges += nlohmann::json(gguf_get_arr_str(context, mergesKey, i)).dump();
    }
    gguf_free(context);
    json["added_tokens"] = added;
    // Placeholders keep the two large tables out of the JSON object; the finished text is spliced
    // in after dump().
    json["model"]["vocab"] = "@vocab@";
    json["model"]["merges"] = "@merges@";
    std::string text = json.dump();
    // The replaced lengths count the quotes: 7 + 2 = 9 here and 8 + 2 = 10 for the merges. The
    // closing brackets are added here too.
    text.replace(text.find("\"@vocab@\""), 9, vocab + "}");
    text.replace(text.find("\"@merges@\""), 10, merges + "]");
    // The temporary stream closes at the end of this statement, so the file can be read as soon as
    // the function returns.
    std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> vocabularyTestTexts(const std::filesystem::path& gguf) {
    const std::string text = readAll(gguf.string() + ".inp");
    const std::string separator = "\n__ggml_vocab_test__\n";
    std::vector<std::string> texts;
    // Each text is ended by the separator, so anything after the last one is dropped. Two
    // separators in a row give an empty text, which is kept to hold the positions.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) break;
        texts.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
    return texts;
}

std::vector<std::vector<std::int32_t>> vocabularyTestIds(const std::filesystem::path& gguf) {
    std::istringstream in(readAll(gguf.string() + ".out"));
    std::vector<std::vector<std::int32_t>> lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ids(line);
        // A blank line still adds an empty row, the ids of an empty text; skipping it would shift
        // each later row against its text.
        std::vector<std::int32_t>& row = lines.emplace_back();
        for (std::int32_t id; ids >> id;) row.push_back(id);
    }
    return lines;
}

LlamaTokenizer::LlamaTokenizer(const std::filesystem::path& gguf) {
    // The log callback is global to the process, so this silences llama.cpp for later users as
    // well.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model_ = llama_model_load_from_file(gguf.c_str(), params);
    if (!model_) throw std::runtime_error("llama.cpp cannot load " + gguf.string());
}

LlamaTokenizer::~LlamaTokenizer() {
    llama_model_free(model_);
}

// Adds no start or end tokens (the `false` argument), so the ids are those of the text alone.
std::vector<std::int32_t> LlamaTokenizer::tokenize(const std::string& text, bool parseSpecial) const {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    // Room for one token per byte and 8 more. If that is too small, llama_tokenize returns the
    // needed count negated: -40 leads to a second call with 40 slots.
    std::vector<llama_token> ids(text.size() + 8);
    int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), ids.data(),
                           static_cast<std::int32_t>(ids.size()), false, parseSpecial);
    if (n < 0) {
        ids.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), ids.data(),
                           static_cast<std::int32_t>(ids.size()), false, parseSpecial);
    }
    ids.resize(static_cast<std::size_t>(std::max(n, 0)));
    return {ids.begin(), ids.end()};
}

}  // namespace moravel::lance::testing
