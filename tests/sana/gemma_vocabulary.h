#pragma once

#include <filesystem>
#include <optional>

// llama.cpp's Gemma test vocabulary (models/ggml-vocab-gemma-4.gguf of the pinned source),
// written out as a Hugging Face tokenizer.json.
namespace moravel::sana::testing {

// $MORAVEL_VOCAB_DIR/ggml-vocab-gemma-4.gguf, else the copy kept in the llama.cpp prefix; nullopt
// when neither exists.
std::optional<std::filesystem::path> findGemmaVocabulary();

// Every token in `model.vocab` under its id, the merges in the file's "left right" form, and the
// control and user-defined tokens as `added_tokens`.
void writeGemmaTokenizerJson(const std::filesystem::path& gguf, const std::filesystem::path& file);

}  // namespace moravel::sana::testing
