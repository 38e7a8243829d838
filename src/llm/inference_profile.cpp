/*
 * Describes how an inference context is configured and what an engine measured, and converts both
 * to and from JSON. Enumerations travel as short raw strings, and the parsers search the same
 * tables through rawValue, so both directions share one spelling. Decoding fills in fields without
 * judging them; validate() is the separate step that decides whether a combination may be used.
 * The profile's key() covers just three settings, while hashValue() covers the whole profile.
 */
#include "llm/inference_profile.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "llm/llama_build.h"
#include "models/hash_combine.h"

namespace moravel::llm {

// These strings end up in the JSON form, in key() and in the hash, so changing one makes stored
// values unreadable and alters existing keys.
std::string_view rawValue(KVCacheType type) {
    switch (type) {
        case KVCacheType::f16:
            return "f16";
        case KVCacheType::q8_0:
            return "q8_0";
        case KVCacheType::q4_0:
            return "q4_0";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from an
    // integer.
    return "f16";
}

std::string_view rawValue(SpeculationMode mode) {
    switch (mode) {
        case SpeculationMode::off:
            return "off";
        case SpeculationMode::ngram:
            return "ngram";
        case SpeculationMode::eagle3:
            return "eagle3";
    }
    return "off";
}

// Compares exact spelling against every entry of allKVCacheTypes, so "F16" gives nothing. An
// enumerator left out of that array could be written but not read back.
std::optional<KVCacheType> parseKVCacheType(std::string_view raw) {
    for (KVCacheType t : allKVCacheTypes)
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

std::optional<SpeculationMode> parseSpeculationMode(std::string_view raw) {
    for (SpeculationMode m : allSpeculationModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

// The numbers belong to ggml's own enumeration and do not follow the order of KVCacheType, so a
// plain cast would pick the wrong type.
int ggmlType(KVCacheType type) {
    switch (type) {
        case KVCacheType::f16:
            return 1;
        case KVCacheType::q8_0:
            return 8;
        case KVCacheType::q4_0:
            return 2;
    }
    return 1;
}

// A function-local static is built once on first use, also when threads race for it, and is ready
// for the default member initializer in EngineRuntimeStatistics.
const InferenceProfile& InferenceProfile::standard() {
    static const InferenceProfile profile{};
    return profile;
}

// Checks run in a fixed order and the first broken rule wins, so later checks may rely on earlier
// ones. The default profile passes: context 4096, micro-batch 64, batch 256 between 64 and 2048, a
// quantized cache with Flash Attention on, and 4 draft tokens.
std::optional<std::string> InferenceProfile::validate() const {
    const auto among = [](std::int64_t value, auto... allowed) { return ((value == allowed) || ...); };
    // 32768 is handled apart from the list because it depends on the opt-in flag. With the flag
    // set it goes on to the remaining checks like any other size.
    if (contextSize == 32768) {
        if (!allowsExperimental)
            return std::to_string(contextSize) + " context is experimental and requires explicit opt-in.";
    } else if (!among(contextSize, 512, 2048, 4096, 8192, 16384)) {
        return "Context " + std::to_string(contextSize) + " is not a supported size.";
    }
    if (!among(microBatchSize, 64, 128, 256, 512, 768, 1024))
        return "Micro-batch " + std::to_string(microBatchSize) + " is not a documented size.";
    // Both ends are inclusive. Micro-batch 512 with batch 256 fails here, while batch 512 passes.
    if (batchSize < microBatchSize || batchSize > 2048)
        return "Batch " + std::to_string(batchSize) + " must be between micro-batch " +
               std::to_string(microBatchSize) + " and 2048.";
    // Needed although both sizes were checked alone: context 512 and micro-batch 768 are each
    // listed, yet do not fit together.
    if (contextSize < microBatchSize) return "Micro-batch exceeds the context size.";
    if (kvCache != KVCacheType::f16 && !flashAttention)
        return "Quantized V cache requires Flash Attention in llama.cpp " + std::string(llamaBuildNumber) +
               ".";
    if (draftTokens < 1 || draftTokens > 8) return "Draft tokens must be 1...8.";
    // Rejected whatever allowsExperimental says. Being the last check, it is reported only when
    // the rest of the profile is in order.
    if (speculation == SpeculationMode::eagle3)
        return "eagle3 requires experimental MoravelEagle3.xcframework probe target (scripts/eagle3); not in "
               "production runtime";
    return std::nullopt;
}

// Batch sizes, speculation, draft tokens and the opt-in flag are left out, so profiles that differ
// only in those share a key.
std::string InferenceProfile::key() const {
    return "ctx=" + std::to_string(contextSize) + ";kv=" + std::string(rawValue(kvCache)) +
           ";fa=" + (flashAttention ? "1" : "0");
}

// Feeds in the same eight fields that the defaulted operator== compares, which keeps equal
// profiles on equal hashes. A field may be left out here without breaking that rule, but must not
// be hashed if equality ignores it.
std::size_t InferenceProfile::hashValue() const {
    using models::hashField;
    std::size_t seed = 0;
    hashField(seed, contextSize);
    hashField(seed, rawValue(kvCache));
    hashField(seed, flashAttention);
    hashField(seed, batchSize);
    hashField(seed, microBatchSize);
    hashField(seed, rawValue(speculation));
    hashField(seed, draftTokens);
    hashField(seed, allowsExperimental);
    return seed;
}

namespace {

template <typename Enum, typename Parse>
Enum enumFromJson(const nlohmann::json& json, Parse parse, const char* what) {
    // A JSON value that is not a string already throws a type error in get, before the parser
    // runs.
    const auto value = parse(json.get<std::string>());
    // An unknown name is reported as an nlohmann exception too, so one handler for that family
    // covers both wrong types and wrong names.
    if (!value) throw nlohmann::json::other_error::create(501, std::string("unknown ") + what, &json);
    return *value;
}

template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

template <typename T>
void getOptional(const nlohmann::json& json, const char* key, std::optional<T>& value) {
    const auto it = json.find(key);
    // A missing key and an explicit null mean the same. The reset matters when decoding into an
    // object already in use, which would otherwise keep its old value.
    if (it == json.end() || it->is_null())
        value.reset();
    else
        value = it->get<T>();
}

}  // namespace

void to_json(nlohmann::json& json, KVCacheType type) {
    json = std::string(rawValue(type));
}
void from_json(const nlohmann::json& json, KVCacheType& type) {
    type = enumFromJson<KVCacheType>(json, parseKVCacheType, "KV cache type");
}
void to_json(nlohmann::json& json, SpeculationMode mode) {
    json = std::string(rawValue(mode));
}
void from_json(const nlohmann::json& json, SpeculationMode& mode) {
    mode = enumFromJson<SpeculationMode>(json, parseSpeculationMode, "speculation mode");
}

void to_json(nlohmann::json& json, const InferenceProfile& p) {
    // nlohmann turns a list of pairs that each start with a string into an object. The
    // enumerations inside go through the to_json overloads above.
    json = {{"contextSize", p.contextSize},       {"kvCache", p.kvCache},
            {"flashAttention", p.flashAttention}, {"batchSize", p.batchSize},
            {"microBatchSize", p.microBatchSize}, {"speculation", p.speculation},
            {"draftTokens", p.draftTokens},       {"allowsExperimental", p.allowsExperimental}};
}

// Fields are assigned one after another, so a missing key or wrong type throws with the earlier
// fields already overwritten. Ranges are not checked here.
void from_json(const nlohmann::json& json, InferenceProfile& p) {
    json.at("contextSize").get_to(p.contextSize);
    json.at("kvCache").get_to(p.kvCache);
    json.at("flashAttention").get_to(p.flashAttention);
    json.at("batchSize").get_to(p.batchSize);
    json.at("microBatchSize").get_to(p.microBatchSize);
    json.at("speculation").get_to(p.speculation);
    json.at("draftTokens").get_to(p.draftTokens);
    json.at("allowsExperimental").get_to(p.allowsExperimental);
}

void to_json(nlohmann::json& json, const DecodeProfile& d) {
    json = {{"steps", d.steps},
            {"submitSeconds", d.submitSeconds},
            {"gpuWaitSeconds", d.gpuWaitSeconds},
            {"sampleSeconds", d.sampleSeconds},
            {"samples", d.samples},
            {"constrainedSamples", d.constrainedSamples},
            {"fullVocabularySamples", d.fullVocabularySamples},
            {"pieceSeconds", d.pieceSeconds},
            {"handlerSeconds", d.handlerSeconds}};
}

void from_json(const nlohmann::json& json, DecodeProfile& d) {
    json.at("steps").get_to(d.steps);
    json.at("submitSeconds").get_to(d.submitSeconds);
    json.at("gpuWaitSeconds").get_to(d.gpuWaitSeconds);
    json.at("sampleSeconds").get_to(d.sampleSeconds);
    json.at("samples").get_to(d.samples);
    json.at("constrainedSamples").get_to(d.constrainedSamples);
    json.at("fullVocabularySamples").get_to(d.fullVocabularySamples);
    json.at("pieceSeconds").get_to(d.pieceSeconds);
    json.at("handlerSeconds").get_to(d.handlerSeconds);
}

void to_json(nlohmann::json& json, const EngineRuntimeStatistics& s) {
    json = {{"profile", s.profile},
            {"speculativeDrafted", s.speculativeDrafted},
            {"speculativeAccepted", s.speculativeAccepted},
            {"prefixCheckpointRestored", s.prefixCheckpointRestored},
            {"prefixCheckpointSaved", s.prefixCheckpointSaved},
            {"conversationCheckpointRestored", s.conversationCheckpointRestored},
            {"contextCreateSeconds", s.contextCreateSeconds},
            {"thinkingSuffixApplied", s.thinkingSuffixApplied},
            {"decode", s.decode}};
    // The optionals have to follow the assignment above, because that replaces the whole JSON
    // value.
    putOptional(json, "speculationRestriction", s.speculationRestriction);
    putOptional(json, "checkpointRestoreSeconds", s.checkpointRestoreSeconds);
    putOptional(json, "checkpointSaveSeconds", s.checkpointSaveSeconds);
    putOptional(json, "checkpointRecomputeReason", s.checkpointRecomputeReason);
    putOptional(json, "kvUsedBytes", s.kvUsedBytes);
    putOptional(json, "kvAllocatedBytes", s.kvAllocatedBytes);
}

void from_json(const nlohmann::json& json, EngineRuntimeStatistics& s) {
    json.at("profile").get_to(s.profile);
    json.at("speculativeDrafted").get_to(s.speculativeDrafted);
    json.at("speculativeAccepted").get_to(s.speculativeAccepted);
    json.at("prefixCheckpointRestored").get_to(s.prefixCheckpointRestored);
    json.at("prefixCheckpointSaved").get_to(s.prefixCheckpointSaved);
    json.at("conversationCheckpointRestored").get_to(s.conversationCheckpointRestored);
    json.at("contextCreateSeconds").get_to(s.contextCreateSeconds);
    json.at("thinkingSuffixApplied").get_to(s.thinkingSuffixApplied);
    json.at("decode").get_to(s.decode);
    getOptional(json, "speculationRestriction", s.speculationRestriction);
    getOptional(json, "checkpointRestoreSeconds", s.checkpointRestoreSeconds);
    getOptional(json, "checkpointSaveSeconds", s.checkpointSaveSeconds);
    getOptional(json, "checkpointRecomputeReason", s.checkpointRecomputeReason);
    getOptional(json, "kvUsedBytes", s.kvUsedBytes);
    getOptional(json, "kvAllocatedBytes", s.kvAllocatedBytes);
}

}  // namespace moravel::llm
