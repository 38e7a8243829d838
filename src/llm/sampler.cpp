// The reply's sampler chain and the shortlist sampling that gives the chain's own token while
// asking the grammar about at most 64 candidates; tokenisation and token pieces.
#include <llama.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "assistant/assistant_error.h"
#include "assistant/tool_call_grammar.h"
#include "llm/llama_backend.h"

namespace moravel::llm {

using assistant::AssistantError;

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// Bounds both the token count of a text and the byte length of one piece, before memory is
// allocated for either.
constexpr int tokenLimit = 1'048'576;

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Tokens of `text` without added special tokens, special tokens parsed; empty when there are
// more than `room`.
std::vector<Token> specialTokens(const llama_vocab* vocab, std::string_view text, int room) {
    std::vector<Token> tokens(static_cast<std::size_t>(room));
    // A text that needs more than the given room yields a negative count, which becomes an empty
    // list below.
    const int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                 room, false, true);
    tokens.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return tokens;
}

}  // namespace

// The stages point at samplers owned by the chain, so they are dropped together with it.
void LlamaResources::freeSampler() {
    if (sampler_ != nullptr) llama_sampler_free(sampler_);
    sampler_ = nullptr;
    stages_.reset();
}

// Builds masks first, then top-k, top-p, temperature and the random draw, and remembers the
// inputs. The same inputs again reset the existing chain instead of rebuilding it.
void LlamaResources::buildSampler(const assistant::GenerationSettings& settings,
                                  const std::vector<assistant::ToolDefinition>& tools,
                                  bool requiresToolCall) {
    if (requiresToolCall && (tools.empty() || settings.mode == assistant::ReasoningMode::deep))
        throw AssistantError::unavailable("Structured planning needs tools and Fast mode.");
    if (sampler_ != nullptr && samplerSettings_ == settings && samplerTools_ == tools &&
        samplerRequiresToolCall_ == requiresToolCall) {
        llama_sampler_reset(sampler_);
        return;
    }
    freeSampler();
    // Forgets the old key before building. The members are set again only at the end, so a failure
    // halfway leaves no sampler that looks ready.
    samplerSettings_.reset();

    const bool gemma = weights_->format() == PromptFormat::gemma;
    const std::optional<std::string> grammar = assistant::toolCallGrammar(tools, gemma);
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (chain == nullptr) throw AssistantError::modelLoadFailed();
    const llama_vocab* vocab = weights_->vocab();
    if (grammar) {
        llama_sampler* constraint = nullptr;
        if (requiresToolCall) {
            // Applies from the first token, with "call" as the start rule, so the reply has to be
            // a tool call.
            constraint = llama_sampler_init_grammar(vocab, grammar->c_str(), "call");
        } else {
            // Here the grammar sleeps until a pattern matches, which leaves ordinary text free. In
            // deep mode a call counts after the closing marker, or when no opening marker came
            // before it, so a call written inside the reasoning does not wake the grammar.
            std::vector<const char*> patterns;
            if (gemma)
                patterns = {"[\\s\\S]*?(<\\|tool_call>)"};
            else if (settings.mode == assistant::ReasoningMode::fast)
                patterns = {"[\\s\\S]*?(<tool_call>)"};
            else
                patterns = {"[\\s\\S]*?</think>[\\s\\S]*?(<tool_call>)",
                            "^(?:(?!<think>)[\\s\\S])*?(<tool_call>)"};
            constraint = llama_sampler_init_grammar_lazy_patterns(
                vocab, grammar->c_str(), "root", patterns.data(), patterns.size(), nullptr, 0);
        }
        // The chain does not belong to sampler_ yet, so it has to be freed here by hand.
        if (constraint == nullptr) {
            llama_sampler_free(chain);
            throw AssistantError::unavailable("Actions could not be prepared for this reply.");
        }
        llama_sampler_chain_add(chain, constraint);
    } else {
        // Without tools the model may not open a call at all.
        const auto opening = specialTokens(vocab, gemma ? "<|tool_call>" : "<tool_call>", 4);
        // The ban works on a single token. If the marker splits into several, banning the first
        // would also block ordinary text that starts with it, so no ban is added.
        if (opening.size() == 1) {
            const llama_logit_bias ban{opening.front(), minusInfinity};
            llama_sampler_chain_add(chain,
                                    llama_sampler_init_logit_bias(llama_vocab_n_tokens(vocab), 1, &ban));
        }
    }
    // Counted before the fixed stages go in, so their positions follow from it. With one mask,
    // top-k is at 1, top-p at 2, temperature at 3 and the draw at 4.
    const int masks = llama_sampler_chain_n(chain);
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(settings.topK));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(settings.topP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(settings.temperature));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(settings.seed.value_or(LLAMA_DEFAULT_SEED)));

    SamplerStages stages;
    for (int i = 0; i < masks; ++i) stages.masks.push_back(llama_sampler_chain_get(chain, i));
    stages.topP = llama_sampler_chain_get(chain, masks + 1);
    stages.temperature = llama_sampler_chain_get(chain, masks + 2);
    stages.distribution = llama_sampler_chain_get(chain, masks + 3);
    stages.topK = settings.topK;
    stages.p = settings.topP;
    stages.greedy = settings.temperature <= 0;
    sampler_ = chain;
    stages_ = std::move(stages);
    samplerSettings_ = settings;
    samplerTools_ = tools;
    samplerRequiresToolCall_ = requiresToolCall;
}

// Runs one candidate through the masks in an array of its own. Applying a mask does not accept the
// token, so testing candidates leaves the grammar where it was.
bool LlamaResources::allowedByMasks(Token token, float logit) {
    for (llama_sampler* mask : stages_->masks) {
        llama_token_data one{token, logit, 0.0f};
        llama_token_data_array array{&one, 1, -1, false};
        llama_sampler_apply(mask, &array);
        if (array.size == 0 || array.data[0].logit == minusInfinity) return false;
    }
    return true;
}

// Draws from the first count entries of valid_, which must be at least one and in descending
// order, as the array is flagged sorted. Top-p is skipped when the caller has already cut the list
// to the nucleus. The selected index refers to the array as the stages leave it.
Token LlamaResources::drawFrom(std::size_t count, bool applyTopP) {
    const GrammarShortlist::Candidate* valid = valid_.get();
    for (std::size_t i = 0; i < count; ++i) drawn_[i] = {valid[i].id, valid[i].logit, 0.0f};
    llama_token_data_array array{drawn_.get(), count, -1, true};
    if (applyTopP) llama_sampler_apply(stages_->topP, &array);
    llama_sampler_apply(stages_->temperature, &array);
    llama_sampler_apply(stages_->distribution, &array);
    return array.data[array.selected].id;
}

Token LlamaResources::sampleToken(std::int32_t index, DecodeProfile& counters) {
    const float* logits = llama_get_logits_ith(context_, index);
    if (logits == nullptr) throw AssistantError::decodeFailed(-1);
    return sampleLogits(logits, counters);
}

// Walks the highest logits downwards, keeps those the masks allow and stops once the chain's
// candidate set is certain. Otherwise the whole vocabulary goes through the chain. Either way the
// random draw is applied once and the token is accepted once.
Token LlamaResources::sampleLogits(const float* logits, DecodeProfile& counters) {
    const std::uint64_t started = monotonicNanoseconds();
    if (sampler_ == nullptr || !stages_)
        throw std::logic_error("LlamaResources::sampleLogits: no sampler chain");
    const SamplerStages& stages = *stages_;
    const std::size_t V = static_cast<std::size_t>(vocabularySize());
    const std::int64_t K = stages.topK;
    const double P = stages.p;

    const std::size_t n = GrammarShortlist::collectTopLogits(logits, V, shortlist_.get(), shortlistCapacity);
    bool rejected = false;
    std::size_t c = 0;
    Token token = -1;
    bool chosen = false;
    for (std::size_t i = 0; i < n && !chosen; ++i) {
        const GrammarShortlist::Candidate candidate = shortlist_[i];
        const bool allowed = allowedByMasks(candidate.id, candidate.logit);
        if (allowed)
            valid_[c++] = candidate;
        else
            rejected = true;
        // The K best allowed tokens are what top-k would have kept, so only top-p and the later
        // stages remain.
        if (allowed && static_cast<std::int64_t>(c) == K) {
            token = drawFrom(c, true);
            chosen = true;
        } else if (allowed && stages.greedy) {
            // Candidates come in descending order, so the first allowed one is the greedy choice.
            token = drawFrom(1, false);
            chosen = true;
        } else if (P < 1 && c >= 1) {
            // Nucleus test: when the first k+1 valid candidates reach the mass whatever the
            // unseen tokens hold, and the first k do not, the nucleus is decided.
            double bound;
            // No token still to be looked at can exceed this logit: it is the next shortlist
            // entry, or the last entry once the shortlist is used up. After the whole vocabulary
            // has been seen, nothing remains and the bound is minus infinity.
            if (i + 1 < n)
                bound = shortlist_[i + 1].logit;
            else
                bound = n >= V ? -std::numeric_limits<double>::infinity() : shortlist_[n - 1].logit;
            const double M = valid_[0].logit;
            double S = 0;
            // Weights are taken relative to the best allowed logit, so the largest is 1 and the
            // exponential cannot overflow.
            for (std::size_t j = 0; j < c; ++j) S += std::exp(static_cast<double>(valid_[j].logit) - M);
            // Without a top-k limit any unseen token may still enter.
            const std::int64_t room = std::max<std::int64_t>(
                (K > 0 ? K : static_cast<std::int64_t>(V)) - static_cast<std::int64_t>(c), 0);
            // The most weight the unseen tokens could add, if every free top-k place went to one
            // at the bound.
            const double R =
                std::isinf(bound) && bound < 0 ? 0.0 : std::exp(bound - M) * static_cast<double>(room);
            // Take P 0.9, K 40 and logits 10, 5, -2. After the first candidate R is about 0.26 and
            // upper about 1.14, so a sum of 1 decides nothing. After the second R is about 0.0002
            // and upper about 0.906, so the nucleus is the first candidate alone. The small
            // factors leave near ties undecided.
            const double lower = P * S * 0.9999;
            const double upper = P * (S + R) * 1.0001;
            double running = 0;
            for (std::size_t k = 0; k < c; ++k) {
                const double before = running;
                running += std::exp(static_cast<double>(valid_[k].logit) - M);
                if (running >= upper) {
                    // If the sum before this candidate might already have been enough, the cut is
                    // ambiguous, and the walk goes on to another candidate for a tighter bound.
                    if (before < lower) {
                        token = drawFrom(k + 1, false);
                        chosen = true;
                    }
                    break;
                }
            }
        }
    }
    // The shortlist covered the whole vocabulary without reaching K, so valid_ is the complete
    // allowed set.
    if (!chosen && n == V && c >= 1) {
        token = drawFrom(c, true);
        chosen = true;
    }
    if (rejected) ++counters.constrainedSamples;
    // Reached, for example, when no shortlisted token is allowed, or when P is 1 and K exceeds the
    // shortlist. Tokens are listed in id order, hence the unsorted flag.
    if (!chosen) {
        ++counters.fullVocabularySamples;
        if (vocabularyCandidates_.size() != V) vocabularyCandidates_.resize(V);
        for (std::size_t t = 0; t < V; ++t)
            vocabularyCandidates_[t] = {static_cast<Token>(t), logits[t], 0.0f};
        llama_token_data_array array{vocabularyCandidates_.data(), V, -1, false};
        llama_sampler_apply(sampler_, &array);
        if (array.selected < 0 || static_cast<std::size_t>(array.selected) >= array.size)
            throw AssistantError::decodeFailed(-1);
        token = array.data[array.selected].id;
    }
    // Advances the grammar by the chosen token on both paths. Tokens put into the reply without
    // sampling have to be accepted separately, as closeThinking does.
    llama_sampler_accept(sampler_, token);
    counters.sampleSeconds += static_cast<double>(monotonicNanoseconds() - started) / 1e9;
    ++counters.samples;
    return token;
}

std::vector<Token> LlamaResources::tokenize(std::string_view text) const {
    const bool addSpecial = weights_->format() != PromptFormat::gemma;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw AssistantError::modelLoadFailed();
    const auto length = static_cast<std::int32_t>(text.size());
    // A call without a buffer returns the needed count as a negative number, so -12 means 12
    // tokens. Zero or more therefore means there is nothing to tokenise and is refused. The
    // minimum integer is tested before the negation, which would overflow on it.
    const int measured = llama_tokenize(weights_->vocab(), text.data(), length, nullptr, 0, addSpecial, true);
    if (measured >= 0 || measured == std::numeric_limits<std::int32_t>::min() || -measured >= tokenLimit)
        throw AssistantError::modelLoadFailed();
    std::vector<Token> tokens(static_cast<std::size_t>(-measured), 0);
    const int got = llama_tokenize(weights_->vocab(), text.data(), length, tokens.data(),
                                   static_cast<std::int32_t>(tokens.size()), addSpecial, true);
    if (got < 1 || got > -measured) throw AssistantError::modelLoadFailed();
    tokens.resize(static_cast<std::size_t>(got));
    return tokens;
}

// Appends the token's text to out by way of the decoder, which holds back the bytes of an
// unfinished character. The decoder must therefore stay the same for the whole reply.
void LlamaResources::piece(Token token, UTF8StreamDecoder& decoder, std::string& out) {
    const llama_vocab* vocab = weights_->vocab();
    int n = llama_token_to_piece(vocab, token, pieceBuffer_.data(),
                                 static_cast<std::int32_t>(pieceBuffer_.size()), 0, false);
    if (n < 0) {
        if (-static_cast<std::int64_t>(n) >= tokenLimit)
            throw AssistantError::unavailable("The reply could not be read.");
        // A negative result gives the size needed. The enlarged buffer is kept for later pieces,
        // so the second call is seldom repeated.
        pieceBuffer_.assign(static_cast<std::size_t>(-n), '\0');
        n = llama_token_to_piece(vocab, token, pieceBuffer_.data(),
                                 static_cast<std::int32_t>(pieceBuffer_.size()), 0, false);
        if (n < 0) throw AssistantError::decodeFailed(n);
    }
    decoder.decode(std::string_view(pieceBuffer_.data(), static_cast<std::size_t>(n)), out);
}

// Tokenised on first use and then kept. An empty result is kept as well, and closeThinking then
// declines to close the reasoning.
const std::vector<Token>& LlamaResources::thinkingCloseTokens() {
    if (!thinkingCloseTokens_) thinkingCloseTokens_ = specialTokens(weights_->vocab(), "\n</think>\n\n", 16);
    return *thinkingCloseTokens_;
}

}  // namespace moravel::llm
