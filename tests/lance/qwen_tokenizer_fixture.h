#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Small Qwen2 tokenizer.json files for the tokenizer tests.
namespace moravel::lance::testing {

// GPT-2's byte-level spelling of raw bytes.
std::string byteLevel(std::string_view bytes);

struct AddedTokenSpec {
    std::string content;
    bool singleWord = false, lstrip = false, rstrip = false, normalized = false, special = true;
    std::optional<long long> id = std::nullopt;  // written as "id" when set
};

// A tokenizer.json with the 256 byte tokens (ids 0-255 in byte order), then one token per merge
// (raw bytes of left and right) in merge order, then the added tokens after the vocabulary.
nlohmann::ordered_json qwen2TokenizerJSON(const std::vector<std::pair<std::string, std::string>>& merges,
                                          const std::vector<AddedTokenSpec>& added = {});

// Merges that spell whole words: "hello" gives h+e, he+l, hel+l, hell+o.
std::vector<std::pair<std::string, std::string>> wordMerges(const std::vector<std::string>& words);

std::filesystem::path writeFile(const std::filesystem::path& folder, const std::string& name,
                                const std::string& text);

}  // namespace moravel::lance::testing
