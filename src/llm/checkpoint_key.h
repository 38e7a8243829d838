#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/generation_settings.h"
#include "assistant/tool.h"
#include "platform/uuid.h"

namespace moravel::llm {

// What must all be equal for a KV checkpoint to be reused.
struct CheckpointIdentity {
    std::string modelKey;       // the loaded weights (LlamaModel::modelKey)
    std::string engineVersion;  // checkpointEngineVersion()
    std::string profileKey;     // InferenceProfile::key()
    std::string templateHash;   // templateHash(chat template)

    std::size_t hashValue() const;
    friend bool operator==(const CheckpointIdentity&, const CheckpointIdentity&) = default;
};

// The key a checkpoint is stored under.
struct CheckpointKey {
    // The fixed opening of the prompt (no conversation), or one conversation's whole context.
    struct Kind {
        std::optional<platform::UUID> conversation;

        static Kind staticPrefix() { return {}; }
        static Kind conversationOf(const platform::UUID& id) { return {id}; }
        bool isStaticPrefix() const { return !conversation.has_value(); }
        std::size_t hashValue() const;
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    Kind kind;
    CheckpointIdentity identity;
    std::string contentHash;  // tokenHash of the cached tokens; empty in a conversation lookup key
    std::string toolHash;     // static prefix: toolDefinitionsHash or empty; conversation: empty

    // Base name of the key's files: "conv-<uuid in lower case>" or "prefix-<40 hex digits>".
    std::string fileStem() const;
    std::size_t hashValue() const;
    friend bool operator==(const CheckpointKey&, const CheckpointKey&) = default;
};

// The empty thinking block a fast reply starts with on templates that know thinking.
inline constexpr std::string_view emptyThinkingBlock = "<think>\n\n</think>\n\n";

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view text);

// A digest that changes when the model file is replaced: of its name, size, modification
// time and file number. Nothing when the file's attributes cannot be read; never throws.
std::optional<std::string> modelFileFingerprint(const std::filesystem::path& file);

// The digest of the tools' function objects as compact JSON, one per line.
std::string toolDefinitionsHash(const std::vector<assistant::ToolDefinition>& tools);

// emptyThinkingBlock for a fast reply on a template that mentions "enable_thinking", else "".
std::string_view thinkingSuffix(assistant::ReasoningMode mode, std::string_view chatTemplate);

// The identity's template hash: of the template, "|" and the empty thinking block.
std::string templateHash(std::string_view chatTemplate);

// The manifest's JSON form of a key. Decoding a kind that is not exactly one of
// "staticPrefix" and "conversation" throws assistant::JSONValueError("Invalid number of keys
// found, expected one."); other failures throw nlohmann's or JSONValueError.
void to_json(nlohmann::json& json, const CheckpointIdentity& identity);
void from_json(const nlohmann::json& json, CheckpointIdentity& identity);
void to_json(nlohmann::json& json, const CheckpointKey::Kind& kind);
void from_json(const nlohmann::json& json, CheckpointKey::Kind& kind);
void to_json(nlohmann::json& json, const CheckpointKey& key);
void from_json(const nlohmann::json& json, CheckpointKey& key);

}  // namespace moravel::llm

template <>
struct std::hash<moravel::llm::CheckpointIdentity> {
    std::size_t operator()(const moravel::llm::CheckpointIdentity& v) const noexcept { return v.hashValue(); }
};
template <>
struct std::hash<moravel::llm::CheckpointKey> {
    std::size_t operator()(const moravel::llm::CheckpointKey& v) const noexcept { return v.hashValue(); }
};
