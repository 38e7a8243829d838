// A reply: settings check, prompt reuse and chunked prefill, then the decode loop with the
// reasoning budget, whole-character streaming, the pause gate and n-gram drafts verified in
// the same batch.
#include <llama.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "assistant/assistant_error.h"
#include "llm/llm_engine.h"
#include "runtime/clock.h"

namespace moravel::llm {

using assistant::AssistantError;
using assistant::GenerationMetrics;
using assistant::GenerationSettings;
using assistant::InferenceRequest;

namespace {

using Clock = runtime::ContinuousClock;

// Reads the clock behind the reply-level metrics: the start, the end of prefill, the first piece
// and the end. Compare its values with each other, not with rawSeconds(), which reads another
// clock type.
double uptime() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double rawSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The kernel keeps ru_maxrss as a high-water mark for the whole process, so the figure does not
// fall between replies. A failed call reports 0 instead of failing the reply.
std::uint64_t peakResidentBytes() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

// Marker bytes packed with the first character highest, to be compared with the rolling window in
// emitPiece. This one has seven bytes and needs the top byte masked off; the closing marker has
// eight and fills the window exactly.
constexpr std::uint64_t thinkOpen = 0x3c7468696e6b3eULL;     // "<think>" in the low seven bytes
constexpr std::uint64_t thinkClose = 0x3c2f7468696e6b3eULL;  // "</think>"
constexpr std::string_view settingsMessage =
    "These reply settings are not valid. Turn off Custom reply style in Settings › Developer.";
constexpr std::string_view rollbackMessage = "The speculative cache rollback failed; try again.";

}  // namespace

// Lives on the stack of generate() for one reply and is passed by reference to emitPiece and
// closeThinking, so a new reply starts with an empty decoder, an empty marker window and zero
// counts.
struct LLMEngine::GenerationState {
    UTF8StreamDecoder decoder;
    // The last eight bytes of streamed text, kept across tokens so that a marker split over
    // several pieces is still recognised.
    std::uint64_t markerWindow = 0;
    bool inThinking = false;
    std::int64_t thinkingTokens = 0;
    // Set once the closing tokens have been forced. From then on the budget is no longer applied,
    // and an end token ends the reply.
    bool thinkingClosedByBudget = false;
    std::int64_t promptTokens = 0;
    std::int64_t reusedPromptTokens = 0;
    std::int64_t generatedTokens = 0;
    double prefillSeconds = 0;
    std::optional<double> timeToFirstTokenSeconds;
    double modelLoadSeconds = 0;
    std::optional<std::uint64_t> estimatedKVBytes;
    DecodeProfile decode;
    GenerationSettings settings;
    double startUptime = 0;
    std::string text;  // the current piece, reused
};

// Written as a conjunction of positive comparisons, so a NaN temperature fails its range test and
// is rejected. The context size must equal the loaded profile's, because the later overflow checks
// measure against the profile and not the request.
void LLMEngine::validateSettings(const GenerationSettings& s) const {
    const bool valid = s.contextSize == profile_.contextSize && s.maximumOutputTokens >= 1 &&
                       s.maximumOutputTokens <= 2048 && s.temperature >= 0 && s.temperature <= 2 &&
                       std::isfinite(s.topP) && s.topP >= 0.01f && s.topP <= 1 && s.topK >= 1 &&
                       s.topK <= 200 && s.reasoningTokenBudget >= 1;
    if (!valid) throw AssistantError::unavailable(std::string(settingsMessage));
}

// Refusals come before running_ is set, so a rejected request leaves a reply in progress
// untouched. After that, Finish undoes the setup on return and on throw alike.
GenerationMetrics LLMEngine::respond(const InferenceRequest& request, bool requiresToolCall,
                                     const PieceHandler& onPiece, const runtime::CancellationFlag* task) {
    Lock lock(actor_);
    if (running_) throw AssistantError::busy();
    if (!resources_) throw AssistantError::modelMissing();
    if (task && task->isCancelled()) throw runtime::CancellationError();
    validateSettings(request.settings);
    running_ = true;
    // Clears a cancel left from an earlier reply, before the new task's flag is watched.
    cancellation_->setCancelled(false);
    // The library's abort callback reads the task's flag too, so that a cancel stops the
    // evaluation in progress instead of the next one.
    cancellation_->watch(task);
    struct Finish {
        LLMEngine& engine;
        ~Finish() {
            engine.cancellation_->watch(nullptr);
            engine.finishRun();
        }
    } finish{*this};
    switchConversation(request.conversationID);
    // The decode loop adds to the draft counts and sets the checkpoint flag only on a save, so
    // without this reset the figures of the previous reply would carry over.
    statistics_.speculativeDrafted = 0;
    statistics_.speculativeAccepted = 0;
    statistics_.prefixCheckpointRestored = false;
    statistics_.prefixCheckpointSaved = false;
    statistics_.speculationRestriction.reset();
    LlamaResources& resources = *resources_;
    try {
        return generate(lock, request, resources, requiresToolCall, onPiece, task);
    } catch (...) {
        // An evaluation that threw may have stopped partway. Cutting the cache to the length of
        // the recorded token list brings the two into step before the next reply looks for a
        // prefix to reuse.
        resources.trim(static_cast<std::int64_t>(resources.cachedTokens().size()));
        throw;
    }
}

// The index names the output row of the last batch, with -1 for its final one. The sampler has
// already accepted the returned token, so callers must not accept it again.
Token LLMEngine::sampleAndTrace(LlamaResources& resources, std::int32_t index, DecodeProfile& counters) {
    const Token token = resources.sampleToken(index, counters);
    if (tracesLogits_) traceLogits(logitTrace_, token, index, resources);
    return token;
}

// Polls every 100 ms and checks for a cancel before each sleep, so a paused reply can still be
// stopped. With the gate open it returns without looking at the cancel flag, so callers check that
// themselves.
void LLMEngine::waitWhilePaused(Lock& lock, const runtime::CancellationFlag* task) {
    while (pauseGate_->isClosed()) {
        if (cancelled(task)) throw runtime::CancellationError();
        Suspension suspended(lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Decodes tokens from start to the end in chunks that stop early at any position where the cache
// must be saved. With a chunk of 512, boundaries 300 and 900 and 1000 tokens, the chunks end at
// 300, 812, 900 and 1000. If start equals the total, nothing is decoded and no new logits exist.
void LLMEngine::prefill(Lock& lock, const std::vector<Token>& tokens, std::int64_t start,
                        const std::optional<std::pair<std::int64_t, CheckpointKey>>& savePlan,
                        const SnapshotBoundaries& boundaries, LlamaResources& resources, bool wantsLastLogits,
                        const runtime::CancellationFlag* task) {
    const auto total = static_cast<std::int64_t>(tokens.size());
    // The floor of 1 keeps the loop advancing even if a configured size is zero.
    const std::int64_t chunk =
        std::max<std::int64_t>(1, std::min(profile_.microBatchSize, resources.batchCapacity()));
    for (std::int64_t position = start; position < total;) {
        waitWhilePaused(lock, task);
        if (cancelled(task)) throw runtime::CancellationError();
        std::int64_t end = std::min(total, position + chunk);
        // Takes the first boundary beyond the position, which is the nearest one only because the
        // counts are in ascending order. The binary search below needs the same order.
        for (const std::int64_t count : boundaries.counts)
            if (count > position) {
                end = std::min(end, count);
                break;
            }
        for (const std::int64_t stop : extraPrefillStops_)
            if (stop > position) {
                end = std::min(end, stop);
                break;
            }
        // A checkpoint has to be written when the cache holds exactly the planned prefix, so the
        // chunk may not run past it.
        if (savePlan && savePlan->first > position && savePlan->first < end) end = savePlan->first;
        resources.decode(std::span(tokens).subspan(static_cast<std::size_t>(position),
                                                   static_cast<std::size_t>(end - position)),
                         false, wantsLastLogits && end == total);
        if (savePlan && end == savePlan->first) {
            // Without an identity for the prepared prompt nothing is written and the saved flag
            // stays false; prefill goes on either way.
            if (const auto identity = preparedPromptIdentity())
                statistics_.prefixCheckpointSaved = writeCheckpoint(
                    CheckpointKey::Kind::staticPrefix(), *identity, savePlan->second.toolHash, resources);
        }
        if (std::binary_search(boundaries.counts.begin(), boundaries.counts.end(), end))
            resources.takeSnapshot(boundaries.resume == end);
        position = end;
    }
}

// Turns one token into text, tracks the reasoning markers, counts the token and hands the text on.
// An end token returns false before anything is counted or streamed. A cancel is checked after the
// handler, so the current piece is still delivered.
bool LLMEngine::emitPiece(Lock& lock, Token token, GenerationState& state, LlamaResources& resources,
                          const PieceHandler& onPiece, const runtime::CancellationFlag* task) {
    if (llama_vocab_is_eog(resources.weights().vocab(), token)) return false;
    const double start = rawSeconds();
    state.text.clear();
    resources.piece(token, state.decoder, state.text);
    const bool wasThinking = state.inThinking;
    // Shifts in one byte at a time, so a marker is found wherever it starts or ends within a
    // piece. The closing marker cannot pass for the opening one: its low seven bytes begin with a
    // slash instead of an angle bracket.
    for (const char c : state.text) {
        state.markerWindow = state.markerWindow << 8 | static_cast<std::uint8_t>(c);
        if ((state.markerWindow & 0x00ffffffffffffffULL) == thinkOpen)
            state.inThinking = true;
        else if (state.markerWindow == thinkClose)
            state.inThinking = false;
    }
    // Looking at the state before and after the piece counts the marker tokens too. An opening
    // marker, one word and a closing marker, each a single token, add three.
    if (wasThinking || state.inThinking) ++state.thinkingTokens;
    ++state.generatedTokens;
    state.decode.pieceSeconds += rawSeconds() - start;
    // The text is empty when a token ends inside a multi-byte character; the decoder holds those
    // bytes for a later piece. Such a token still counts towards the output budget.
    if (!state.text.empty()) {
        if (!state.timeToFirstTokenSeconds) state.timeToFirstTokenSeconds = uptime() - state.startUptime;
        const double handlerStart = rawSeconds();
        {
            Suspension suspended(lock);
            onPiece(state.text);
        }
        state.decode.handlerSeconds += rawSeconds() - handlerStart;
    }
    if (cancelled(task)) throw runtime::CancellationError();
    return true;
}

// Forces the end of reasoning in place of the pending token, which is neither streamed nor
// decoded, and returns the first token sampled after it. Returns nothing when the closing tokens
// would leave no room for a further one: with 4 closing tokens, 2044 generated and a limit of
// 2048, the sum reaches the limit and it declines.
std::optional<Token> LLMEngine::closeThinking(Lock& lock, GenerationState& state, LlamaResources& resources,
                                              const PieceHandler& onPiece,
                                              const runtime::CancellationFlag* task) {
    const std::vector<Token> close = resources.thinkingCloseTokens();
    const auto length = static_cast<std::int64_t>(close.size());
    if (close.empty() || length + state.generatedTokens >= state.settings.maximumOutputTokens ||
        length + static_cast<std::int64_t>(resources.cachedTokens().size()) >= profile_.contextSize)
        return std::nullopt;
    state.thinkingClosedByBudget = true;
    waitWhilePaused(lock, task);
    resources.decode(close, false, true);
    llama_synchronize(resources.context());
    // The sampler had already accepted the token being dropped. Resetting it and feeding the
    // closing tokens by hand makes its history match the cache, and lets a lazy tool grammar see
    // the closing marker its pattern looks for.
    llama_sampler_reset(resources.sampler());
    for (const Token token : close) llama_sampler_accept(resources.sampler(), token);
    // Passing the closing tokens through emitPiece shows them to the reader, counts them and
    // switches inThinking off through the marker window.
    for (const Token token : close) emitPiece(lock, token, state, resources, onPiece, task);
    return sampleAndTrace(resources, -1, state.decode);
}

GenerationMetrics LLMEngine::generate(Lock& lock, const InferenceRequest& request, LlamaResources& resources,
                                      bool requiresToolCall, const PieceHandler& onPiece,
                                      const runtime::CancellationFlag* task) {
    const GenerationSettings& settings = request.settings;
    const std::vector<Token> prompt =
        llm::countPromptTokens(prepared_, request, resources, true, statistics_, dialects_);
    // Reserves the full output budget up front. With a context of 4096 and 1024 output tokens, a
    // prompt of 3072 fits and one of 3073 is refused.
    if (prompt.empty() ||
        static_cast<std::int64_t>(prompt.size()) + settings.maximumOutputTokens > profile_.contextSize)
        throw AssistantError::contextOverflow();
    // Built before prefill, so an invalid tool request fails before the prompt is evaluated.
    resources.buildSampler(settings, request.toolDefinitions, requiresToolCall);

    GenerationState state;
    state.settings = settings;
    state.startUptime = uptime();
    const ReusePlan plan = prepareStaticPrefix(request, prompt, resources, true);
    prefill(lock, prompt, plan.reused, plan.savePlan, plan.boundaries, resources, true, task);
    // Taken before the synchronize below, so evaluation still pending at this point counts as
    // generation time.
    const double prefillEnd = uptime();
    state.prefillSeconds = prefillEnd - state.startUptime;
    state.promptTokens = static_cast<std::int64_t>(prompt.size());
    state.reusedPromptTokens = plan.reused;
    state.modelLoadSeconds = loadSeconds_;
    state.estimatedKVBytes = resources.estimateKVBytes();

    bool drafting = profile_.speculation == SpeculationMode::ngram;
    // Drafting depends on cutting rejected tokens out of the cache again, so it is switched off
    // for recurrent weights.
    if (drafting && resources.weights().recurrent()) {
        statistics_.speculationRestriction =
            "Word guessing is off for this download: it cannot take back guessed words.";
        drafting = false;
    }

    const auto finishDecode = [&] { statistics_.decode = state.decode; };
    try {
        llama_synchronize(resources.context());
        if (tracesLogits_) logitTrace_ = LogitTrace();
        // From here on t is a token that the sampler has accepted but that is neither streamed nor
        // in the cache. Each turn of the loop streams it, or drops it to close the reasoning, and
        // then picks its successor.
        Token t = sampleAndTrace(resources, -1, state.decode);
        const llama_vocab* vocab = resources.weights().vocab();
        const std::int64_t budget = settings.maximumOutputTokens;
        bool ended = false;
        while (!ended && state.generatedTokens < budget) {
            if (cancelled(task)) throw runtime::CancellationError();
            const bool eog = llama_vocab_is_eog(vocab, t);
            if (settings.mode == assistant::ReasoningMode::deep && state.inThinking &&
                !state.thinkingClosedByBudget) {
                // Holds back half the output budget, at most 256 tokens, for the answer. A budget
                // of 1024 allows up to 768 reasoning tokens and one of 200 allows 100, unless the
                // reasoning setting is lower.
                const std::int64_t limit = std::min(budget - std::min<std::int64_t>(budget / 2, 256),
                                                    static_cast<std::int64_t>(settings.reasoningTokenBudget));
                // An end token inside the reasoning is treated as the end of the reasoning, not of
                // the reply. If the closing tokens do not fit, an end token stops the loop;
                // otherwise reasoning continues and closing is tried again on the next turn.
                if (eog || state.thinkingTokens >= limit) {
                    if (const auto next = closeThinking(lock, state, resources, onPiece, task)) {
                        t = *next;
                        continue;
                    }
                    if (eog) break;
                }
            } else if (eog) {
                break;
            }
            // How many tokens may follow t. At zero, t is streamed without being decoded, since no
            // successor will be sampled.
            const std::int64_t remaining = budget - state.generatedTokens - 1;
            if (remaining < 1) {
                emitPiece(lock, t, state, resources, onPiece, task);
                break;
            }
            drafts_.clear();
            if (drafting) {
                // The 1 taken off is the place of t itself. With a context of 4096 and 4090 tokens
                // cached, room is 5, and t plus five drafts fill the context exactly.
                const std::int64_t room =
                    profile_.contextSize - static_cast<std::int64_t>(resources.cachedTokens().size()) - 1;
                const std::int64_t count = room < 0 ? 0 : std::min({room, remaining, profile_.draftTokens});
                drafter_.draft(resources.cachedTokens(), t, count, drafts_);
                if (count == 0) statistics_.speculationRestriction = "Context full; drafting paused.";
            }
            // With drafts, output row 0 predicts what follows t and row j + 1 what follows draft
            // j. base is the cache length before this batch, and the trims below count from it.
            batch_.assign(1, t);
            batch_.insert(batch_.end(), drafts_.begin(), drafts_.end());
            const auto base = static_cast<std::int64_t>(resources.cachedTokens().size());
            waitWhilePaused(lock, task);
            const double submit = rawSeconds();
            Token next = -1;
            if (drafts_.empty() && !tracesLogits_) {
                // The common step: this token's piece goes to the phone while the model
                // evaluates it, and the next token is sampled where the logits were written.
                state.decode.steps += 1;
                next = resources.decodeAndSample(
                    t, state.decode, [&] { emitPiece(lock, t, state, resources, onPiece, task); });
                state.decode.submitSeconds += rawSeconds() - submit;
            } else {
                resources.decode(batch_, !drafts_.empty(), true);
                state.decode.steps += 1;
                state.decode.submitSeconds += rawSeconds() - submit;
                // Streams t before waiting for the evaluation, so that the handler's time can
                // overlap with it.
                emitPiece(lock, t, state, resources, onPiece, task);
                const double wait = rawSeconds();
                llama_synchronize(resources.context());
                state.decode.gpuWaitSeconds += rawSeconds() - wait;
                statistics_.speculativeDrafted += static_cast<std::int64_t>(drafts_.size());
                next = sampleAndTrace(resources, drafts_.empty() ? -1 : 0, state.decode);
            }
            if (!drafts_.empty()) {
                // Verify the drafts in order against what the sampler picks at each position.
                const auto n = static_cast<std::int64_t>(drafts_.size());
                // With base 100 and drafts A, B, C, the cache holds 104 tokens. If the sampler
                // picks A and then X, the mismatch at j = 1 trims to 102, which keeps t and A, and
                // X becomes the next t.
                for (std::int64_t j = 0;;) {
                    if (next != drafts_[static_cast<std::size_t>(j)]) {
                        // A different length means rejected tokens are still cached and would
                        // influence what follows, so the reply fails instead of continuing.
                        if (resources.trim(base + 1 + j) != base + 1 + j)
                            throw AssistantError::unavailable(std::string(rollbackMessage));
                        break;
                    }
                    statistics_.speculativeAccepted += 1;
                    const Token accepted = next;
                    if (!emitPiece(lock, accepted, state, resources, onPiece, task)) {
                        // The accepted draft is an end token, so it is cut from the cache with the
                        // drafts after it. Inside open reasoning it stays as next, so that the top
                        // of the loop can close the reasoning instead of ending.
                        resources.trim(base + j + 1);
                        if (settings.mode == assistant::ReasoningMode::deep && state.inThinking &&
                            !state.thinkingClosedByBudget)
                            next = accepted;
                        else
                            ended = true;
                        break;
                    }
                    if (state.generatedTokens >= budget) {
                        // Keeps t and the drafts up to and including j, which have been streamed.
                        resources.trim(base + j + 2);
                        ended = true;
                        break;
                    }
                    // Row j + 1 was computed with draft j in place, so it may be sampled only once
                    // that draft is confirmed. When the last draft holds, this gives one further
                    // token from the same batch, and the exit comes before j could index past the
                    // drafts.
                    next = sampleAndTrace(resources, static_cast<std::int32_t>(j + 1), state.decode);
                    if (j + 1 >= n) break;
                    ++j;
                }
            }
            t = next;
        }
    } catch (...) {
        // Keeps the timings of a cancelled or failed reply too.
        finishDecode();
        throw;
    }

    if (!state.decoder.isIdle()) {
        // A reply cut by its budget inside a character loses only that character's bytes.
        if (state.generatedTokens < settings.maximumOutputTokens)
            throw UTF8StreamDecoder::StreamError(UTF8StreamDecoder::StreamError::Code::incompleteUTF8);
        state.decoder = UTF8StreamDecoder();
    }
    const double end = uptime();
    // Read after the end time, so measuring the state does not lengthen the generation time.
    statistics_.kvUsedBytes = llama_state_seq_get_size(resources.context(), 0);
    finishDecode();

    GenerationMetrics metrics;
    metrics.promptTokens = state.promptTokens;
    metrics.reusedPromptTokens = state.reusedPromptTokens;
    metrics.generatedTokens = state.generatedTokens;
    metrics.prefillSeconds = state.prefillSeconds;
    // Includes time spent in the handler and time spent paused, as both happen inside the loop.
    metrics.generationSeconds = end - prefillEnd;
    metrics.timeToFirstTokenSeconds = state.timeToFirstTokenSeconds;
    metrics.modelLoadSeconds = state.modelLoadSeconds;
    metrics.peakResidentBytes = peakResidentBytes();
    metrics.estimatedKVBytes = state.estimatedKVBytes;
    // Compares counts only, so a reply that happens to finish on its last allowed token is
    // reported as ended at the limit too.
    metrics.endedAtTokenLimit = state.generatedTokens == settings.maximumOutputTokens;
    return metrics;
}

}  // namespace moravel::llm
