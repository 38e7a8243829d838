/*
 * Answers one prompt about one picture with mtmd and llama.cpp, on a projector and context the
 * caller owns. The RGB bytes become a bitmap, bitmap and text become chunks, the chunks are
 * evaluated in order, and then single tokens are sampled and fed back until an end token or the
 * token budget. The running position links the two loops. It starts at 0, so the caller must empty
 * the context's memory first.
 */
#include "llm/vision_generation.h"

#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <cstdint>
#include <memory>

#include "llm/vision_model_asset.h"
#include "runtime/cancellation.h"

namespace moravel::llm {

namespace {

using Step = VisionRun::StepFailure::Step;

struct Free {
    void operator()(mtmd_bitmap* p) const { mtmd_bitmap_free(p); }
    void operator()(mtmd_input_chunks* p) const { mtmd_input_chunks_free(p); }
    void operator()(llama_sampler* p) const { llama_sampler_free(p); }
    void operator()(llama_batch_ext* p) const { llama_batch_ext_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(Step step, std::int32_t code) {
    throw VisionRun::StepFailure{step, code};
}

bool fitsU32(std::int64_t v) {
    return v > 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
}

// Stage order matters. The grammar comes first so that the cuts after it choose among tokens it
// permits; with top-k 1 placed before it, the sole survivor could be one the grammar forbids. The
// chain takes ownership of the stages added to it, so freeing the chain frees them.
Owned<llama_sampler> samplerChain(const llama_vocab* vocab, const VisionModelAsset& s,
                                  const std::string* grammar) {
    Owned<llama_sampler> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!chain) fail(Step::sampler, -1);
    if (grammar != nullptr) {
        llama_sampler* g = llama_sampler_init_grammar(vocab, grammar->c_str(), "root");
        if (g == nullptr) fail(Step::sampler, -1);
        llama_sampler_chain_add(chain.get(), g);
    }
    llama_sampler_chain_add(
        chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 64, s.repeatPenalty, 0, 0));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(s.topK));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(s.topP, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(s.minP, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(s.temperature));
    // The last stage picks the token; its fixed seed makes the draws repeatable.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(1234));
    return chain;
}

}  // namespace

VisionRun::Answer VisionRun::generate(std::string_view rendered, std::int64_t width, std::int64_t height,
                                      std::span<const std::uint8_t> rgb, std::int64_t maximumOutputTokens,
                                      const VisionModelAsset& sampling, const std::string* grammar) const {
    const auto checkCancelled = [&] {
        if (cancelled && cancelled()) throw runtime::CancellationError();
    };
    // mtmd reads width × height × 3 bytes: a shorter buffer must never reach it.
    if (!fitsU32(width) || !fitsU32(height) ||
        static_cast<unsigned __int128>(width) * static_cast<std::uint64_t>(height) * 3 != rgb.size())
        fail(Step::bitmap, -1);
    Owned<mtmd_bitmap> bitmap(
        mtmd_bitmap_init(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgb.data()));
    if (!bitmap) fail(Step::bitmap, -1);
    Owned<mtmd_input_chunks> chunks(mtmd_input_chunks_init());
    if (!chunks) fail(Step::chunkList, -1);

    const std::string text(rendered);
    const mtmd_input_text input{text.c_str(), text.size(), addSpecial, true};
    const mtmd_bitmap* bitmaps[] = {bitmap.get()};
    if (const std::int32_t r = mtmd_tokenize(projector, chunks.get(), &input, bitmaps, 1); r != 0)
        fail(Step::tokenize, r);

    Answer answer;
    answer.promptTokens = static_cast<std::int64_t>(mtmd_helper_get_n_tokens(chunks.get()));
    const std::int64_t budget = std::max<std::int64_t>(maximumOutputTokens, 0);
    // Checked before the costly evaluation. With a context of 2048 and 384 output tokens, a prompt
    // of 1656 tokens just fits (1656 + 384 + 8 = 2048) and 1657 fails.
    if (answer.promptTokens + maximumOutputTokens + 8 > contextSize) fail(Step::contextOverflow, 0);

    llama_pos position = 0;
    const std::size_t count = mtmd_input_chunks_size(chunks.get());
    for (std::size_t i = 0; i < count; ++i) {
        if (beforeStep) beforeStep();
        checkCancelled();
        llama_pos next = position;
        // Logits are requested for the last chunk only, where the first sampling reads them. The
        // position comes back through next, since a picture chunk can advance it by a different
        // amount than its token count.
        const std::int32_t r =
            mtmd_helper_eval_chunk_single(projector, context, mtmd_input_chunks_get(chunks.get(), i),
                                          position, 0, batchSize, i + 1 == count, &next);
        checkCancelled();  // an aborted evaluation is a cancellation, not a failure
        if (r != 0) fail(Step::evaluate, r);
        position = next;
        if (progress) progress(0, true);
    }
    answer.promptDone = std::chrono::steady_clock::now();

    Owned<llama_sampler> chain = samplerChain(vocab, sampling, grammar);
    Owned<llama_batch_ext> batch(llama_batch_ext_init(context));
    if (!batch) fail(Step::decode, -1);
    UTF8StreamDecoder decoder;
    std::int64_t rounds = 0;
    for (; rounds < budget; ++rounds) {
        if (beforeStep) beforeStep();
        checkCancelled();
        // Sampling also tells the chain which token was taken, which advances the grammar and the
        // penalty window.
        const llama_token token = llama_sampler_sample(chain.get(), context, -1);
        if (llama_vocab_is_eog(vocab, token)) break;
        piece(token, decoder, answer.text);

        llama_batch_ext_clear(batch.get());
        // On success r is the token's index in the batch, needed by the next two calls; a negative
        // r skips them and reaches the failure check below.
        std::int32_t r = llama_batch_ext_add_token(batch.get(), 0, token);
        if (r >= 0) {
            llama_batch_ext_set_pos(batch.get(), r, &position);
            llama_batch_ext_set_output_logits(batch.get(), r, true);
            r = llama_process(context, LLAMA_PROCESS_TYPE_DECODE, batch.get());
        }
        checkCancelled();
        if (r != 0) fail(Step::decode, r);
        ++position;
        ++answer.generatedTokens;
        if (progress && answer.generatedTokens % 8 == 0) progress(answer.generatedTokens, false);
    }
    // The break on an end token skips the check inside the loop, so a cancellation during that
    // round is caught here.
    checkCancelled();
    // With a budget of 384, an end token after 383 tokens leaves rounds at 383 and gives false;
    // 384 tokens without one give true.
    answer.endedAtTokenLimit = rounds >= maximumOutputTokens;
    return answer;
}

}  // namespace moravel::llm
