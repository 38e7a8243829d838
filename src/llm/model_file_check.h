#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace moravel::llm {

// What in a GGUF file would make llama.cpp's loader end the process (an assertion) instead of
// failing the load: a token table whose texts repeat or whose score and type arrays do not
// match it, special token ids or merges outside the table, tensors past the end of the file.
// Read with ggml's GGUF reader, which fails on bad data rather than aborting. Nothing when the
// file passes; otherwise a short phrase for the log. Never throws.
std::optional<std::string> modelFileProblem(const std::filesystem::path& file);

}  // namespace moravel::llm
