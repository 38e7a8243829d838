#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct llama_model;

// llama.cpp's Qwen2 test vocabulary (models/ggml-vocab-qwen2.gguf of the pinned source) as a
// Qwen2 tokenizer.json, with its test texts and llama.cpp's own tokenizer on it.
namespace moravel::lance::testing {

// $MORAVEL_VOCAB_DIR/ggml-vocab-qwen2.gguf, else the copy kept in the llama.cpp prefix.
std::optional<std::filesystem::path> findQwen2Vocabulary();

// The ordinary tokens become the vocabulary, the control and user-defined tokens the added
// tokens (with their ids), behind the Qwen2 set-up with the NFC normalizer.
void writeQwen2TokenizerJSON(const std::filesystem::path& gguf, const std::filesystem::path& file);

// The ".inp" texts and, line by line, the ".out" ids that the Hugging Face tokenizer gave them.
std::vector<std::string> vocabularyTestTexts(const std::filesystem::path& gguf);
std::vector<std::vector<std::int32_t>> vocabularyTestIds(const std::filesystem::path& gguf);

class LlamaTokenizer {
public:
    explicit LlamaTokenizer(const std::filesystem::path& gguf);
    ~LlamaTokenizer();
    LlamaTokenizer(const LlamaTokenizer&) = delete;
    LlamaTokenizer& operator=(const LlamaTokenizer&) = delete;
    std::vector<std::int32_t> tokenize(const std::string& text, bool parseSpecial) const;

private:
    llama_model* model_;
};

}  // namespace moravel::lance::testing
