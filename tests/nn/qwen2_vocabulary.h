#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct llama_model;

// llama.cpp's Qwen2 test vocabulary (models/ggml-vocab-qwen2.gguf of the pinned source), written
// out as the three tokenizer files, and llama.cpp's own tokenizer on it.
namespace moravel::nn::testing {

// $MORAVEL_VOCAB_DIR/ggml-vocab-qwen2.gguf, else the copy kept in the llama.cpp prefix; nullopt
// when neither exists.
std::optional<std::filesystem::path> findQwen2Vocabulary();

// The folder's "vocab.json" (ordinary tokens), "merges.txt" and "added_tokens.json" (the control
// tokens, plus "<think>" and "</think>" after the last id when the vocabulary lacks them).
void writeTokenizerFolder(const std::filesystem::path& gguf, const std::filesystem::path& folder);

// The texts of the vocabulary's ".inp" test file.
std::vector<std::string> vocabularyTestTexts(const std::filesystem::path& gguf);

class LlamaTokenizer {
public:
    explicit LlamaTokenizer(const std::filesystem::path& gguf);
    ~LlamaTokenizer();
    // Plain text, no special tokens added or parsed.
    std::vector<std::int32_t> tokenize(const std::string& text) const;

private:
    llama_model* model_;
};

}  // namespace moravel::nn::testing
