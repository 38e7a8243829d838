/*
 * Turns a request into prompt tokens, keeping the latest result so that an unchanged request skips
 * rendering and tokenizing. A second, independent function condenses a row of logits into its two
 * highest entries for a trace.
 */
#include "llm/token_counting.h"

#include <llama.h>

#include <limits>

#include "llm/llama_backend.h"

namespace moravel::llm {

const std::vector<std::int32_t>& countPromptTokens(PreparedPrompt& prepared,
                                                   const assistant::InferenceRequest& request,
                                                   LlamaResources& resources, bool addGenerationPrompt,
                                                   EngineRuntimeStatistics& statistics,
                                                   const PromptDialects& dialects) {
    // The key leaves out `resources` and `dialects`, so a change of either needs forget() before
    // the next count. A prompt with no tokens is never reused.
    if (!prepared.tokens.empty() && request.system == prepared.system &&
        request.messages == prepared.messages && request.settings.mode == prepared.mode &&
        request.toolDefinitions == prepared.tools && request.turnBlock == prepared.turnBlock &&
        addGenerationPrompt == prepared.generationPrompt)
        return prepared.tokens;
    // Rendering and tokenizing both finish before any field of `prepared` changes, so a failure in
    // them leaves the old entry whole.
    const RenderedPrompt rendered = renderPrompt(request, resources, addGenerationPrompt, dialects);
    std::vector<std::int32_t> tokens = resources.tokenize(rendered.text);
    if (addGenerationPrompt) statistics.thinkingSuffixApplied = rendered.suffixApplied;
    prepared.system = request.system;
    prepared.messages = request.messages;
    prepared.mode = request.settings.mode;
    prepared.tools = request.toolDefinitions;
    prepared.turnBlock = request.turnBlock;
    prepared.generationPrompt = addGenerationPrompt;
    prepared.tokens = std::move(tokens);
    // The old boundaries are counts into the previous tokens and would not fit the new ones.
    prepared.boundaries.reset();
    return prepared.tokens;
}

void traceLogits(LogitTrace& trace, std::int32_t token, std::int32_t index, const LlamaResources& resources) {
    const float* logits = llama_get_logits_ith(resources.context(), index);
    if (logits == nullptr) return;
    const int n = resources.vocabularySize();
    LogitTrace::Step step{token, 0, -std::numeric_limits<float>::infinity(), 0,
                          -std::numeric_limits<float>::infinity()};
    for (int i = 0; i < n; ++i) {
        const float v = logits[i];
        if (v > step.bestLogit) {
            // The old best moves down before it is overwritten. Logits 1, 3, 2 end with index 1 as
            // best and index 2 as runner-up; on a tie the lower index stays best.
            step.runnerUp = step.best, step.runnerUpLogit = step.bestLogit;
            step.best = i, step.bestLogit = v;
        } else if (v > step.runnerUpLogit) {
            step.runnerUp = i, step.runnerUpLogit = v;
        }
    }
    // Must come before the push, since an empty step list marks the first step.
    if (trace.steps.empty()) trace.firstRow.assign(logits, logits + n);
    trace.steps.push_back(step);
}

}  // namespace moravel::llm
