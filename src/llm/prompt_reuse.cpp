// Prompt reuse before prefill: what the KV cache still agrees with, the static-prefix
// checkpoint, and the snapshot counts a recurrent model can fall back to.
#include <algorithm>
#include <chrono>

#include "assistant/assistant_error.h"
#include "llm/llm_engine.h"
#include "runtime/clock.h"

namespace moravel::llm {

using assistant::InferenceRequest;

namespace {

// How many leading prompt tokens the cache already holds; with `keepLast` the last prompt
// token is always evaluated again, so that its logits exist.
std::int64_t commonPrefix(const std::vector<Token>& cached, const std::vector<Token>& prompt, bool keepLast) {
    // With 10 cached tokens equal to a 10-token prompt, the result is 9 under keepLast and 10
    // without it.
    std::size_t limit = prompt.size();
    if (keepLast && limit > 0) --limit;
    // Capping at the shorter sequence keeps the comparison inside both vectors.
    limit = std::min(limit, cached.size());
    return std::mismatch(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(limit), prompt.begin())
               .first -
           cached.begin();
}

bool isPrefixOf(const std::vector<Token>& part, const std::vector<Token>& prompt) {
    return part.size() <= prompt.size() && std::equal(part.begin(), part.end(), prompt.begin());
}

}  // namespace

// Renders and tokenises the system text alone, and accepts its length only if those tokens open
// the prompt; 0 means no static prefix. The answer is remembered for one system text, so a change
// of it measures anew.
std::int64_t LLMEngine::staticPrefixLength(const InferenceRequest& request, const std::vector<Token>& prompt,
                                           LlamaResources& resources) {
    const auto length = static_cast<std::int64_t>(prompt.size());
    // The cap leaves at least one token behind the prefix: a remembered 300 against a 280-token
    // prompt gives 279.
    if (preparedPrefixSystem_ == request.system) return std::min(length - 1, preparedPrefixLength_);
    std::int64_t measured = 0;
    // Only checkpoints and the snapshots of recurrent models use the length, so other setups skip
    // the extra rendering.
    if ((store_ && preparedPromptIdentity()) || resources.weights().recurrent()) {
        // Templates that fold the system text into the first user turn (Gemma's) render it
        // alone as nothing, which the template check refuses: such a prompt has no static prefix.
        std::string alone;
        try {
            alone = applyModelChatTemplate({{"system", request.system}}, false, resources.weights());
        } catch (const assistant::AssistantError& error) {
            // Unavailable here just means no static prefix; other errors, such as contextOverflow,
            // still reach the caller.
            if (error.code() != assistant::AssistantError::Code::unavailable) throw;
        }
        const auto tokens = alone.empty() ? std::vector<Token>{} : resources.tokenize(alone);
        // Text tokenised alone can end in other tokens than it does inside the prompt, so the
        // comparison is made on tokens, not on text.
        if (!tokens.empty() && static_cast<std::int64_t>(tokens.size()) < length && isPrefixOf(tokens, prompt))
            measured = static_cast<std::int64_t>(tokens.size());
    }
    preparedPrefixSystem_ = request.system;
    preparedPrefixLength_ = measured;
    return measured;
}

// Cuts the cache back to what it shares with the prompt, then looks for a stored checkpoint of the
// static prefix if that would gain enough. In the plan, reused counts the prompt tokens the cache
// holds, and savePlan is set only when the prefix should be stored after it has been evaluated.
LLMEngine::ReusePlan LLMEngine::prepareStaticPrefix(const InferenceRequest& request,
                                                    const std::vector<Token>& prompt,
                                                    LlamaResources& resources, bool generationPrompt) {
    ReusePlan plan;
    std::int64_t common = commonPrefix(resources.cachedTokens(), prompt, generationPrompt);
    // The count is taken back from trim, so the plan rests on what trim reports rather than on
    // what was asked of it.
    if (common < static_cast<std::int64_t>(resources.cachedTokens().size())) common = resources.trim(common);
    const std::int64_t prefix = staticPrefixLength(request, prompt, resources);
    plan.boundaries = planPromptReuse(request, prompt, generationPrompt, prefix, resources);
    plan.reused = common;
    const auto identity = preparedPromptIdentity();
    // A checkpoint is worth the lookup only for more than 64 extra tokens: with a prefix of 500,
    // 436 cached tokens return here and 435 go on.
    if (!store_ || !identity || prefix < minimumCheckpointTokens || common + 64 >= prefix) return plan;

    const std::span<const Token> head(prompt.data(), static_cast<std::size_t>(prefix));
    // Under any other system text the tools are part of the key. An unset persona never matches,
    // not even an empty system text.
    const std::string toolHash =
        !dialects_.builtInPersona.empty() && request.system == dialects_.builtInPersona
            ? std::string()
            : toolDefinitionsHash(request.toolDefinitions);
    CheckpointKey key{CheckpointKey::Kind::staticPrefix(), *identity, tokenHash(head), toolHash};
    const auto start = runtime::ContinuousClock::now();
    const auto found = store_->lookup(key, std::chrono::system_clock::now());
    using Kind = KVCheckpointStore::LookupResult::Kind;
    switch (found.kind) {
        case Kind::hit:
            // Loading alone is not enough: the restored tokens must equal the head in length and
            // content, or later tokens would follow a different context.
            if (resources.loadState(found.stateFile) &&
                std::equal(resources.cachedTokens().begin(), resources.cachedTokens().end(), head.begin(),
                           head.end())) {
                resources.takeSnapshot(false);
                statistics_.prefixCheckpointRestored = true;
                statistics_.checkpointRestoreSeconds =
                    std::chrono::duration<double>(runtime::ContinuousClock::now() - start).count();
                plan.reused = prefix;
                return plan;
            }
            // The load may have replaced the cache, so the count in common no longer holds. Cache
            // and entry are dropped, and the break leads to a fresh save plan.
            resources.clearCache();
            {
                std::lock_guard guard(store_->lock());
                store_->remove(key.fileStem());
            }
            statistics_.checkpointRecomputeReason = "Prefix checkpoint tokens did not match.";
            plan.reused = 0;
            break;
        // Returns without a save plan; the cache was not touched, so reused still stands.
        case Kind::unreadable:
            statistics_.checkpointRecomputeReason = found.reason;
            return plan;
        case Kind::invalidated:
        case Kind::corrupt:
            statistics_.checkpointRecomputeReason = found.reason;
            break;
        case Kind::miss:
            break;
    }
    plan.savePlan.emplace(prefix, std::move(key));
    return plan;
}

// Collects token counts at which a recurrent model's state is worth a snapshot, since such a state
// cannot simply be cut back to any position. Each count besides the static prefix and the full
// length comes from rendering a shortened request.
SnapshotBoundaries LLMEngine::planPromptReuse(const InferenceRequest& request,
                                              const std::vector<Token>& prompt, bool generationPrompt,
                                              std::int64_t staticPrefix, LlamaResources& resources) {
    if (!resources.weights().recurrent()) return {};
    // The stored answer is returned whatever the arguments are, so it holds only while prepared_
    // belongs to this same prompt.
    if (prepared_.boundaries) return *prepared_.boundaries;
    const auto length = static_cast<std::int64_t>(prompt.size());
    std::vector<std::int64_t> candidates{staticPrefix};
    // The count of a rendering of `part` when it is a prefix of the prompt.
    const auto prefixCount = [&](const InferenceRequest& part) -> std::optional<std::int64_t> {
        // No generation prompt is added, because the opening of a reply need not stand at this
        // place in the full prompt.
        const auto tokens = resources.tokenize(renderPrompt(part, resources, false, dialects_).text);
        if (!isPrefixOf(tokens, prompt)) return std::nullopt;
        return static_cast<std::int64_t>(tokens.size());
    };
    std::optional<std::int64_t> beforeTurnBlock;
    if (request.turnBlock && resources.weights().format() == PromptFormat::qwen &&
        request.turnBlock->index <= static_cast<std::int64_t>(request.messages.size())) {
        InferenceRequest head = request;
        // The index is the number of messages before the block: with index 4, messages 0 to 3
        // stay. The head is counted first without the block and then with it.
        head.messages.resize(static_cast<std::size_t>(request.turnBlock->index));
        head.turnBlock.reset();
        beforeTurnBlock = prefixCount(head);
        if (beforeTurnBlock) candidates.push_back(*beforeTurnBlock);
        head.turnBlock = request.turnBlock;
        if (const auto withBlock = prefixCount(head)) candidates.push_back(*withBlock);
    }
    std::optional<std::int64_t> resume;
    std::int64_t total = length;
    if (generationPrompt) {
        if (dialects_.beforeLastUserMessage)
            if (const auto count = prefixCount(dialects_.beforeLastUserMessage(request)))
                candidates.push_back(*count);
        // Resuming before the turn block is preferred; otherwise the resume point is the end of
        // the messages, or none if that rendering does not open the prompt.
        resume = beforeTurnBlock ? beforeTurnBlock : prefixCount(request);
        // The last token is left out because commonPrefix, too, keeps it back for evaluation.
        total = length - 1;
    } else {
        candidates.push_back(length);
        resume = beforeTurnBlock ? *beforeTurnBlock : length;
    }
    if (resume) candidates.push_back(*resume);
    prepared_.boundaries = SnapshotBoundaries(std::move(candidates), resume, total);
    return *prepared_.boundaries;
}

}  // namespace moravel::llm
