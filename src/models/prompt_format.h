/*
 * Converts between the two prompt dialects and their names; matching is exact, so "Qwen" or an
 * empty text yields nothing.
 */
#pragma once

#include <optional>
#include <string_view>

namespace moravel::models {

// A chat model's prompt and output dialect.
enum class PromptFormat { qwen, gemma };

inline std::string_view promptFormatText(PromptFormat format) {
    return format == PromptFormat::gemma ? "gemma" : "qwen";
}

inline std::optional<PromptFormat> promptFormatFromText(std::string_view text) {
    if (text == "qwen") return PromptFormat::qwen;
    if (text == "gemma") return PromptFormat::gemma;
    return std::nullopt;
}

}  // namespace moravel::models
