/*
 * Pins the rules a profile keeps: which broken rule validation reports first, which fields reach
 * the key, what equality and the hash tell apart, and how the JSON form treats gaps and unknown
 * values. The cases edit copies of the standard profile, so expected messages and keys also rest
 * on the defaults checked in the first test. The last test applies the JSON rules to the runtime
 * statistics, which carry a profile inside them.
 */
#include "llm/inference_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/checkpoint_key.h"

namespace moravel::llm {
namespace {

// The change runs on a local copy, so one case cannot leak its edits into the next.
InferenceProfile with(std::function<void(InferenceProfile&)> change) {
    InferenceProfile p = InferenceProfile::standard();
    change(p);
    return p;
}

TEST(InferenceProfile, StandardIsValidWithItsKey) {
    const InferenceProfile& p = InferenceProfile::standard();
    EXPECT_EQ(p.validate(), std::nullopt);
    EXPECT_EQ(p.key(), "ctx=4096;kv=q8_0;fa=1");
    // Later messages quote these defaults: a batch of 2049 is reported against micro-batch 64
    // although that case never sets the micro-batch.
    EXPECT_EQ(p.contextSize, 4096);
    EXPECT_EQ(p.batchSize, 256);
    EXPECT_EQ(p.microBatchSize, 64);
    EXPECT_EQ(p.draftTokens, 4);
    EXPECT_EQ(p.speculation, SpeculationMode::off);
}

TEST(InferenceProfile, ValidationNamesTheFirstBrokenRule) {
    struct Case {
        const char* name;
        InferenceProfile profile;
        // Empty means the profile is valid, so one comparison covers both outcomes.
        std::optional<std::string> message;
    };
    // Several cases break more than one rule to fix the order of checks. Context 1024 with
    // micro-batch 3 and batch 1 reports only the context, and eagle3 with nine drafts reports the
    // drafts. Where micro-batch 1024 exceeds context 512, the batch is raised to 1024 too, so the
    // batch range holds and the context comparison is reached.
    const Case cases[] = {
        {"experimental context", with([](auto& p) { p.contextSize = 32768; }),
         "32768 context is experimental and requires explicit opt-in."},
        {"experimental opted in",
         with([](auto& p) { p.contextSize = 32768, p.allowsExperimental = true; }),
         {}},
        {"unsupported context before bad batches",
         with([](auto& p) { p.contextSize = 1024, p.microBatchSize = 3, p.batchSize = 1; }),
         "Context 1024 is not a supported size."},
        {"undocumented micro-batch", with([](auto& p) { p.microBatchSize = 96; }),
         "Micro-batch 96 is not a documented size."},
        {"batch above 2048", with([](auto& p) { p.batchSize = 2049; }),
         "Batch 2049 must be between micro-batch 64 and 2048."},
        {"batch below micro-batch", with([](auto& p) { p.batchSize = 32; }),
         "Batch 32 must be between micro-batch 64 and 2048."},
        {"micro-batch beyond context",
         with([](auto& p) { p.contextSize = 512, p.microBatchSize = 1024, p.batchSize = 1024; }),
         "Micro-batch exceeds the context size."},
        {"micro-batch equal to context",
         with([](auto& p) { p.contextSize = 512, p.microBatchSize = 512, p.batchSize = 512; }),
         {}},
        {"f16 without flash attention",
         with([](auto& p) { p.kvCache = KVCacheType::f16, p.flashAttention = false; }),
         {}},
        {"q4_0 without flash attention",
         with([](auto& p) { p.kvCache = KVCacheType::q4_0, p.flashAttention = false; }),
         "Quantized V cache requires Flash Attention in llama.cpp b12651."},
        {"no draft tokens", with([](auto& p) { p.draftTokens = 0; }), "Draft tokens must be 1...8."},
        {"nine draft tokens", with([](auto& p) { p.draftTokens = 9; }), "Draft tokens must be 1...8."},
        {"eagle3", with([](auto& p) { p.speculation = SpeculationMode::eagle3; }),
         "eagle3 requires experimental MoravelEagle3.xcframework probe target (scripts/eagle3); not in "
         "production "
         "runtime"},
        {"eagle3 with nine drafts",
         with([](auto& p) { p.speculation = SpeculationMode::eagle3, p.draftTokens = 9; }),
         "Draft tokens must be 1...8."},
        {"ngram", with([](auto& p) { p.speculation = SpeculationMode::ngram; }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.profile.validate(), c.message);
    }
}

TEST(InferenceProfile, KeyHoldsOnlyContextCacheAndFlashAttention) {
    EXPECT_EQ(with([](auto& p) { p.flashAttention = false, p.kvCache = KVCacheType::f16; }).key(),
              "ctx=4096;kv=f16;fa=0");
    const auto other =
        with([](auto& p) { p.batchSize = 512, p.speculation = SpeculationMode::ngram, p.draftTokens = 2; });
    // Batch size, speculation and draft count stay out of the key, yet they still make the
    // profiles unequal.
    EXPECT_EQ(other.key(), InferenceProfile::standard().key());
    EXPECT_NE(other, InferenceProfile::standard());
    // The keys are equal, so a hash taken from the key alone would fail here.
    EXPECT_NE(std::hash<InferenceProfile>{}(other),
              std::hash<InferenceProfile>{}(InferenceProfile::standard()));
}

TEST(InferenceProfile, JSONRoundTripsAndRefusesMissingKeysAndUnknownValues) {
    const auto p =
        with([](auto& p) { p.kvCache = KVCacheType::q4_0, p.speculation = SpeculationMode::ngram; });
    const nlohmann::json json = p;
    EXPECT_EQ(json.at("kvCache"), "q4_0");
    EXPECT_EQ(json.at("speculation"), "ngram");
    EXPECT_EQ(json.get<InferenceProfile>(), p);
    for (const char* key : {"contextSize", "allowsExperimental", "draftTokens"}) {
        // A fresh copy for each key, so that exactly one is absent at a time.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_ANY_THROW(missing.get<InferenceProfile>()) << key;
    }
    nlohmann::json unknown = json;
    // An enum mapping that falls back to a default entry for unknown text would accept this.
    unknown["kvCache"] = "q5_1";
    EXPECT_ANY_THROW(unknown.get<InferenceProfile>());
}

TEST(EngineRuntimeStatistics, FreshRecordAndJSONLeavesAbsentOptionalsOut) {
    EngineRuntimeStatistics fresh;
    EXPECT_EQ(fresh.profile, InferenceProfile::standard());
    EXPECT_EQ(fresh.decode, DecodeProfile{});
    nlohmann::json json = fresh;
    for (const char* key : {"speculationRestriction", "checkpointRestoreSeconds", "checkpointSaveSeconds",
                            "checkpointRecomputeReason", "kvUsedBytes", "kvAllocatedBytes"})
        EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(json.get<EngineRuntimeStatistics>(), fresh);

    EngineRuntimeStatistics full = fresh;
    full.speculationRestriction = "Context full; drafting paused.";
    // Needs more than 32 bits, so a narrower integer on the way through JSON would lose it.
    full.kvUsedBytes = 1ull << 40;
    // A quarter is exact in binary, so the equality below is not at the mercy of rounding.
    full.checkpointRestoreSeconds = 0.25;
    full.decode.fullVocabularySamples = 3;
    json = full;
    EXPECT_EQ(json.get<EngineRuntimeStatistics>(), full);
    // Unlike the optionals above, this part is required when reading.
    json.erase("decode");
    EXPECT_ANY_THROW(json.get<EngineRuntimeStatistics>());
}

}  // namespace
}  // namespace moravel::llm
