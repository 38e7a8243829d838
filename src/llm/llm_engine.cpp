// The engine's lifecycle: loading and unloading, the run gate, and the conversation whose
// KV state the context holds, saved and restored through the checkpoint store.
#include "llm/llm_engine.h"

#include <llama.h>

#include <chrono>

#include "assistant/assistant_error.h"
#include "runtime/clock.h"

namespace moravel::llm {

namespace {
// Wall time in seconds from start to now, used for the load, context, checkpoint save and restore
// figures.
double secondsSince(runtime::ContinuousClock::time_point start) {
    return std::chrono::duration<double>(runtime::ContinuousClock::now() - start).count();
}
}  // namespace

LLMEngine::LLMEngine(std::shared_ptr<LongJobPauseGate> pauseGate, PromptDialects dialects,
                     InferenceProfile profile)
    : pauseGate_(std::move(pauseGate)), dialects_(std::move(dialects)), profile_(profile) {
    // A null gate is replaced by one of the engine's own, so pauseGate_ is set from here on.
    if (!pauseGate_) pauseGate_ = std::make_shared<LongJobPauseGate>();
    statistics_.profile = profile_;
    drafts_.reserve(8);
    batch_.reserve(9);
}

// The flag is raised before the lock is asked for, so that a reply holding actor_ during an
// evaluation is told to stop too. The context may be freed only once running_ is false, because a
// suspended reply comes back to it. Unlike unload, this writes no conversation checkpoint.
LLMEngine::~LLMEngine() {
    cancel();
    Lock lock(actor_);
    waitForIdle(lock);
    resources_.reset();
}

bool LLMEngine::cancelled(const runtime::CancellationFlag* task) const {
    return (task && task->isCancelled()) || cancellation_->cancelled();
}

void LLMEngine::attachCheckpointStore(std::shared_ptr<KVCheckpointStore> store) {
    Lock lock(actor_);
    store_ = std::move(store);
    preparedPrefixSystem_.reset();
    sweepStore();
}

// Nothing is returned without a target, without weights or for a prompt format other than qwen.
// The callers take that as having no checkpoints: none is written, looked up or swept. load and
// unload clear target_, so the identity must be taken before they do.
std::optional<CheckpointIdentity> LLMEngine::preparedPromptIdentity() const {
    if (!target_ || !weights_ || weights_->format() != PromptFormat::qwen) return std::nullopt;
    return CheckpointIdentity{weights_->modelKey(), checkpointEngineVersion(), profile_.key(),
                              templateHash(weights_->chatTemplate())};
}

// Drops checkpoints another model, library build or template wrote; another profile alone
// keeps them (they simply miss).
void LLMEngine::sweepStore() {
    const auto identity = preparedPromptIdentity();
    if (!store_ || !identity) return;
    std::lock_guard guard(store_->lock());
    for (const auto& [stem, record] : store_->records()) {
        // An entry without a record goes as well, since nothing shows which model wrote it.
        if (!record || record->key.identity.modelKey != identity->modelKey ||
            record->key.identity.engineVersion != identity->engineVersion ||
            record->key.identity.templateHash != identity->templateHash)
            store_->remove(stem);
    }
}

void LLMEngine::load(const models::ModelLoadTarget& target, std::int64_t contextSize,
                     const runtime::CancellationFlag* task) {
    Lock lock(actor_);
    // The new size is tried on a copy, so a refused one throws before the running reply is
    // cancelled or the loaded model is touched.
    InferenceProfile next = profile_;
    next.contextSize = contextSize;
    if (auto message = next.validate()) throw assistant::AssistantError::unavailable(*message);
    if (running_) {
        cancel();
        // The wait releases actor_, and other operations can run meanwhile; resources_ and target_
        // are therefore looked at only after it.
        waitForIdle(lock);
    }
    if (task && task->isCancelled()) throw runtime::CancellationError();
    if (resources_) {
        if (target_ && *target_ == target && profile_ == next) return;
        // Must come before the resets below: the tokens and KV state go with the context, and the
        // checkpoint's identity is built from the old target_, weights_ and profile_.
        saveConversationCheckpoint();
    }
    // The context shares ownership of the weights. Dropping it first lets weights_.reset() below
    // give up the engine's old model before the next one is read, so that two need not fit in
    // memory.
    resources_.reset();
    // The new context holds no conversation: the next reply of the old one restores it.
    activeConversation_.reset();
    target_.reset();
    forgetPreparedPrompt();
    // Clears what an earlier cancel() left set; the model loader and the new context get this same
    // flag and would stop at once. A cancel() from here on stops this load.
    cancellation_->setCancelled(false);
    profile_ = next;
    statistics_ = EngineRuntimeStatistics();
    statistics_.profile = next;

    const auto start = runtime::ContinuousClock::now();
    // The same path keeps the weights, so a change of context size only makes a new context. If
    // the load throws, weights_ and target_ are both empty.
    if (!weights_ || weights_->url() != target.modelURL) {
        weights_.reset();
        weights_ = LlamaModel::load(target.modelURL, cancellation_);
    }
    if (cancelled(task)) throw runtime::CancellationError();
    // Set before the context exists. Should makeResources throw, resources_ stays null, and the
    // next load of this target does not take the early return above.
    target_ = target;
    makeResources(task);
    loadSeconds_ = secondsSince(start);
    sweepStore();
}

void LLMEngine::makeResources(const runtime::CancellationFlag* task) {
    if (!weights_) throw assistant::AssistantError::modelMissing();
    const auto start = runtime::ContinuousClock::now();
    auto made = std::make_unique<LlamaResources>(weights_, profile_, cancellation_);
    // The context is still held by the local pointer here, so a cancelled creation frees it and
    // leaves resources_ null.
    if (cancelled(task)) throw runtime::CancellationError();
    resources_ = std::move(made);
    statistics_.contextCreateSeconds = secondsSince(start);
    statistics_.kvAllocatedBytes = resources_->estimateKVBytes();
}

void LLMEngine::unload() {
    Lock lock(actor_);
    cancel();
    waitForIdle(lock);
    saveConversationCheckpoint();
    resources_.reset();
    // Its tokens left with the context; the checkpoint just written brings them back.
    activeConversation_.reset();
    target_.reset();
    weights_.reset();
    forgetPreparedPrompt();
}

// Needs actor_ held and returns with it held; the lock is free during the wait, which lets the
// reply take it again and finish.
void LLMEngine::waitForIdle(Lock& lock) {
    idle_.wait(lock, [this] { return !running_; });
}

// Call with actor_ held. All waiters are woken, because load, unload and the destructor can wait
// at the same time.
void LLMEngine::finishRun() {
    running_ = false;
    idle_.notify_all();
}

// For use whenever the context's tokens are dropped or replaced. The mode and the generation
// prompt flag are put back after forget(), so they outlast it.
void LLMEngine::forgetPreparedPrompt() {
    const auto mode = prepared_.mode;
    const bool generationPrompt = prepared_.generationPrompt;
    prepared_.forget();
    prepared_.mode = mode;
    prepared_.generationPrompt = generationPrompt;
    preparedPrefixSystem_.reset();
    preparedPrefixLength_ = 0;
}

// Saves the conversation being left, then fills the context for the new one: from its checkpoint
// on a hit, otherwise with an empty cache, so that its prompt is evaluated from the first token.
// The same id, or none twice, changes nothing.
void LLMEngine::switchConversation(const std::optional<platform::UUID>& id) {
    if (id == activeConversation_) return;
    const auto identity = preparedPromptIdentity();
    // Written while activeConversation_ still names the owner of the cached tokens. The result is
    // ignored, since a failed save only costs evaluating them again later.
    if (resources_ && activeConversation_ && identity)
        writeCheckpoint(CheckpointKey::Kind::conversationOf(*activeConversation_), *identity, "",
                        *resources_);
    activeConversation_ = id;
    statistics_.conversationCheckpointRestored = false;
    if (!resources_) {
        forgetPreparedPrompt();
        return;
    }
    if (!id || !store_ || !identity) {
        resources_->clearCache();
        forgetPreparedPrompt();
        return;
    }
    const CheckpointKey key{CheckpointKey::Kind::conversationOf(*id), *identity, "", ""};
    const auto start = runtime::ContinuousClock::now();
    const auto found = store_->lookup(key, std::chrono::system_clock::now());
    using Kind = KVCheckpointStore::LookupResult::Kind;
    if (found.kind == Kind::hit) {
        if (resources_->loadState(found.stateFile)) {
            // Marks the restored end as a resume point; with recurrent weights writeCheckpoint
            // refuses a conversation that has none.
            resources_->takeSnapshot(true);
            forgetPreparedPrompt();
            statistics_.conversationCheckpointRestored = true;
            statistics_.checkpointRestoreSeconds = secondsSince(start);
            return;
        }
        {
            // The unusable file is removed, so the next switch to this conversation misses instead
            // of failing on it again.
            std::lock_guard guard(store_->lock());
            store_->remove(key.fileStem());
        }
        statistics_.checkpointRecomputeReason = "Conversation checkpoint failed to load.";
    } else if (found.kind != Kind::miss) {
        statistics_.checkpointRecomputeReason = found.reason;
    }
    resources_->clearCache();
    forgetPreparedPrompt();
}

void LLMEngine::saveConversationCheckpoint() {
    const auto identity = preparedPromptIdentity();
    if (activeConversation_ && resources_ && identity)
        writeCheckpoint(CheckpointKey::Kind::conversationOf(*activeConversation_), *identity, "",
                        *resources_);
}

void LLMEngine::forgetConversation(const platform::UUID& id) {
    Lock lock(actor_);
    if (store_) {
        std::lock_guard guard(store_->lock());
        // The identity is left empty, so this relies on fileStem() naming a conversation's file by
        // its id alone.
        store_->remove(CheckpointKey{CheckpointKey::Kind::conversationOf(id), {}, "", ""}.fileStem());
    }
    if (activeConversation_ == id) {
        // With no active id, a later switch, load or unload does not write the forgotten
        // conversation back. During a reply the cache is left alone, because the reply still works
        // on it.
        activeConversation_.reset();
        if (!running_ && resources_) {
            resources_->clearCache();
            forgetPreparedPrompt();
        }
    }
}

// Writes the sequence to a staging file and hands that to the store. A refusal or a failed write
// returns false, and errors thrown by the store's save end up in the statistics, so a full disk
// does not fail the caller's load or switch.
bool LLMEngine::writeCheckpoint(const CheckpointKey::Kind& kind, const CheckpointIdentity& identity,
                                const std::string& toolHash, LlamaResources& resources) {
    if (!store_) return false;
    // Recurrent state cannot be cut at any position, so a conversation is saved at its resume
    // point: with 1000 cached tokens and a resume count of 900, the cache itself is trimmed to 900
    // and those are written. If trim ends elsewhere, nothing is saved.
    if (resources.weights().recurrent() && !kind.isStaticPrefix()) {
        const auto resume = resources.snapshots().resumeCount;
        if (!resume || resources.trim(*resume) != *resume) return false;
    }
    const auto& tokens = resources.cachedTokens();
    if (static_cast<std::int64_t>(tokens.size()) < minimumCheckpointTokens) return false;
    const auto size = static_cast<std::int64_t>(llama_state_seq_get_size(resources.context(), 0));
    if (!store_->canStore(size)) {
        statistics_.checkpointRecomputeReason = "Checkpoint skipped: size or free-space limit.";
        return false;
    }
    const auto start = runtime::ContinuousClock::now();
    const auto staging = store_->stagingURL();
    // The library returns the bytes written, 0 on failure; what reached the staging file is then
    // discarded.
    if (llama_state_seq_save_file(resources.context(), staging.c_str(), 0, tokens.data(), tokens.size()) <
        1) {
        KVCheckpointStore::discardStaging(staging);
        return false;
    }
    const CheckpointKey key{kind, identity, tokenHash(tokens), toolHash};
    try {
        store_->save(staging, key, static_cast<std::int64_t>(tokens.size()),
                     std::chrono::system_clock::now());
    } catch (const assistant::AssistantError& error) {
        statistics_.checkpointRecomputeReason = error.errorDescription();
        return false;
    } catch (const std::exception& error) {
        statistics_.checkpointRecomputeReason = error.what();
        return false;
    }
    statistics_.checkpointSaveSeconds = secondsSince(start);
    return true;
}

std::vector<Token> LLMEngine::countPromptTokens(const assistant::InferenceRequest& request,
                                                bool addGenerationPrompt) {
    Lock lock(actor_);
    if (!resources_) throw assistant::AssistantError::modelMissing();
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return llm::countPromptTokens(prepared_, request, *resources_, addGenerationPrompt, statistics_,
                                  dialects_);
}

double LLMEngine::loadSeconds() const {
    Lock lock(actor_);
    return loadSeconds_;
}
// Like the other getters this returns a copy made under actor_, so it can wait as long as an
// operation holds the engine.
EngineRuntimeStatistics LLMEngine::statistics() const {
    Lock lock(actor_);
    return statistics_;
}
InferenceProfile LLMEngine::profile() const {
    Lock lock(actor_);
    return profile_;
}
bool LLMEngine::isLoaded() const {
    Lock lock(actor_);
    return resources_ != nullptr;
}
bool LLMEngine::running() const {
    Lock lock(actor_);
    return running_;
}
std::optional<platform::UUID> LLMEngine::activeConversation() const {
    Lock lock(actor_);
    return activeConversation_;
}
std::vector<Token> LLMEngine::cachedTokens() const {
    Lock lock(actor_);
    return resources_ ? resources_->cachedTokens() : std::vector<Token>{};
}
void LLMEngine::setLogitTracing(bool on) {
    Lock lock(actor_);
    tracesLogits_ = on;
}
LogitTrace LLMEngine::logitTrace() const {
    Lock lock(actor_);
    return logitTrace_;
}
void LLMEngine::setExtraPrefillStops(std::vector<std::int64_t> stops) {
    Lock lock(actor_);
    extraPrefillStops_ = std::move(stops);
}

}  // namespace moravel::llm
