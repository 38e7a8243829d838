#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace moravel::llm {

// Element type of both the K and the V cache.
enum class KVCacheType { f16, q8_0, q4_0 };
inline constexpr KVCacheType allKVCacheTypes[] = {KVCacheType::f16, KVCacheType::q8_0, KVCacheType::q4_0};

enum class SpeculationMode { off, ngram, eagle3 };
inline constexpr SpeculationMode allSpeculationModes[] = {SpeculationMode::off, SpeculationMode::ngram,
                                                          SpeculationMode::eagle3};

std::string_view rawValue(KVCacheType type);
std::string_view rawValue(SpeculationMode mode);
std::optional<KVCacheType> parseKVCacheType(std::string_view raw);
std::optional<SpeculationMode> parseSpeculationMode(std::string_view raw);
// The ggml type number llama.cpp takes for the cache (F16 1, Q8_0 8, Q4_0 2).
int ggmlType(KVCacheType type);

// How an engine sets up its llama context.
struct InferenceProfile {
    std::int64_t contextSize = 4096;
    KVCacheType kvCache = KVCacheType::q8_0;
    bool flashAttention = true;
    std::int64_t batchSize = 256;
    std::int64_t microBatchSize = 64;
    SpeculationMode speculation = SpeculationMode::off;
    std::int64_t draftTokens = 4;
    bool allowsExperimental = false;

    static const InferenceProfile& standard();

    // The sentence naming the first rule the profile breaks, or nothing when it may be used.
    std::optional<std::string> validate() const;
    // "ctx=4096;kv=q8_0;fa=1": what a checkpoint made under this profile depends on.
    std::string key() const;
    std::size_t hashValue() const;

    friend bool operator==(const InferenceProfile&, const InferenceProfile&) = default;
};

// Timing counters of the decode phase of one reply.
struct DecodeProfile {
    std::int64_t steps = 0;
    double submitSeconds = 0;  // evaluations, with the sampling done beside them
    double gpuWaitSeconds = 0;
    double sampleSeconds = 0;
    std::int64_t samples = 0;
    std::int64_t constrainedSamples = 0;
    std::int64_t fullVocabularySamples = 0;
    double pieceSeconds = 0;
    double handlerSeconds = 0;

    friend bool operator==(const DecodeProfile&, const DecodeProfile&) = default;
};

// What an engine last did: its loaded profile, checkpoint use and the last reply's timing.
struct EngineRuntimeStatistics {
    InferenceProfile profile = InferenceProfile::standard();
    std::int64_t speculativeDrafted = 0;
    std::int64_t speculativeAccepted = 0;
    std::optional<std::string> speculationRestriction;
    bool prefixCheckpointRestored = false;
    bool prefixCheckpointSaved = false;
    bool conversationCheckpointRestored = false;
    std::optional<double> checkpointRestoreSeconds;
    std::optional<double> checkpointSaveSeconds;
    std::optional<std::string> checkpointRecomputeReason;
    std::optional<std::uint64_t> kvUsedBytes;
    std::optional<std::uint64_t> kvAllocatedBytes;
    double contextCreateSeconds = 0;
    bool thinkingSuffixApplied = false;
    DecodeProfile decode;

    friend bool operator==(const EngineRuntimeStatistics&, const EngineRuntimeStatistics&) = default;
};

// JSON forms with the field names as keys; enumerations as their raw values. Every key is
// required except the statistics' optionals, which are left out when absent. Decoding throws
// nlohmann's errors.
void to_json(nlohmann::json& json, KVCacheType type);
void from_json(const nlohmann::json& json, KVCacheType& type);
void to_json(nlohmann::json& json, SpeculationMode mode);
void from_json(const nlohmann::json& json, SpeculationMode& mode);
void to_json(nlohmann::json& json, const InferenceProfile& profile);
void from_json(const nlohmann::json& json, InferenceProfile& profile);
void to_json(nlohmann::json& json, const DecodeProfile& profile);
void from_json(const nlohmann::json& json, DecodeProfile& profile);
void to_json(nlohmann::json& json, const EngineRuntimeStatistics& statistics);
void from_json(const nlohmann::json& json, EngineRuntimeStatistics& statistics);

}  // namespace moravel::llm

template <>
struct std::hash<moravel::llm::InferenceProfile> {
    std::size_t operator()(const moravel::llm::InferenceProfile& p) const noexcept { return p.hashValue(); }
};
