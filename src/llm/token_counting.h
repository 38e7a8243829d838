#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/inference_request.h"
#include "llm/engine_records.h"
#include "llm/inference_profile.h"
#include "llm/prompt_rendering.h"
#include "llm/sequence_snapshots.h"

namespace moravel::llm {

class LlamaResources;

// The engine's prepared prompt: the last rendered request's parts and its tokens, so that a
// count, a plan and the reply to one request render and tokenize once.
struct PreparedPrompt {
    std::string system;
    std::vector<assistant::ModelMessage> messages;
    assistant::ReasoningMode mode = assistant::ReasoningMode::fast;
    std::vector<assistant::ToolDefinition> tools;
    std::optional<assistant::TurnBlock> turnBlock;
    bool generationPrompt = false;
    std::vector<std::int32_t> tokens;  // empty: nothing prepared
    std::optional<SnapshotBoundaries> boundaries;

    void forget() { *this = PreparedPrompt(); }
};

// The request's prompt tokens, reused from `prepared` when the request's system text,
// messages, mode, tools, turn block and the flag are unchanged. Otherwise renders (recording
// the thinking suffix in `statistics` when the generation prompt is added), tokenizes and
// stores the result; on failure `prepared` stays as it was.
const std::vector<std::int32_t>& countPromptTokens(PreparedPrompt& prepared,
                                                   const assistant::InferenceRequest& request,
                                                   LlamaResources& resources, bool addGenerationPrompt,
                                                   EngineRuntimeStatistics& statistics,
                                                   const PromptDialects& dialects);

// Records the best and second-best entries of the logits at `index` (-1: the last evaluated
// position) for the sampled token; the first step of a trace also keeps the whole row.
void traceLogits(LogitTrace& trace, std::int32_t token, std::int32_t index, const LlamaResources& resources);

}  // namespace moravel::llm
