/*
 * Turns a video prompt into one row of T5 encoder output per token. encode checks and loads the
 * model, has the prompt tokenised to fit the fixed budget, runs a single encoder pass on the CPU
 * and copies the rows out before freeing everything. A prompt in parts goes through tokenizeParts
 * and fitProtected, which favour the protected text over the action; a plain prompt goes through
 * tokenizeWhole, which simply cuts it. The model is needed before tokenising, because the
 * vocabulary lives in it.
 */
#include "video/ltx_prompt_encoder.h"

#include <ggml-backend.h>
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "app/host_log.h"
#include "llm/evaluation_thread.h"
#include "llm/llama_backend.h"
#include "llm/model_file_check.h"

namespace moravel::video {

// The message is built once here, so what() can return a pointer into description_ without
// allocating. The meaning of first and second depends on the code, and both are 0 for the two
// model errors.
PromptEncoderError::PromptEncoderError(Code code, std::int64_t first, std::int64_t second)
    : code_(code), first_(first), second_(second) {
    switch (code) {
        case Code::encodingFailed:
            description_ = "The video's prompt could not be encoded (" + std::to_string(first) + ").";
            break;
        case Code::protectedPromptTooLong:
            description_ =
                "The video's identity, observed state and correction need " + std::to_string(first) +
                " tokens, leaving fewer than " + std::to_string(second) +
                " action tokens in the 127-token prompt budget. Shorten the storyboard's protected "
                "fields.";
            break;
        case Code::unreadableModel:
            description_ = "The video's text encoder could not be loaded.";
            break;
        case Code::unexpectedModel:
            description_ = "The video's text encoder is not the expected T5 model.";
            break;
    }
}

namespace LTXPromptEncoder {
namespace {

constexpr std::size_t textBudget = tokenBudget - 1;  // the end token takes the last place
constexpr std::int32_t mostTokens = 1'048'575;

struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct BatchFree {
    void operator()(llama_batch_ext* b) const { llama_batch_ext_free(b); }
};

// Loading progress is not reported; a callback keeps the library from printing its dots.
bool ignoreProgress(float, void*) {
    // Returning false would cancel the load.
    return true;
}

// The longest prefix of `text` that ends at a word's end and, closed with ".", takes at most
// `room` tokens; nothing when not even its first word fits. Token counts need not grow with
// the text, so every word end is tried from the longest down.
std::optional<std::vector<Token>> shortened(const std::string& text, std::size_t room,
                                            const llama_model* model) {
    // The full text itself is not tried, so callers use this only once it is known to be too long.
    // For "a b  c." the first cut falls after a space and is skipped, and the next gives "a b",
    // which is closed as "a b." and counted.
    for (std::size_t end = text.size(); end > 0;) {
        end = text.rfind(' ', end - 1);
        if (end == std::string::npos || end == 0) break;
        if (text[end - 1] == ' ') continue;
        std::string prefix = text.substr(0, end);
        // A prefix that already ends a sentence does not get a second full stop.
        if (prefix.back() != '.') prefix += '.';
        std::vector<Token> tokens = tokenize(prefix, model, false);
        if (tokens.size() <= room) return tokens;
    }
    return std::nullopt;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, const llama_model* model, bool addSpecial) {
    if (text.empty()) text = " ";
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw PromptEncoderError::encodingFailed(-1);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto length = static_cast<std::int32_t>(text.size());
    // With no buffer the library answers with the negated number of tokens needed, so -9 means
    // nine. The last argument keeps text that looks like a special token as ordinary text.
    const std::int32_t counted = llama_tokenize(vocab, text.data(), length, nullptr, 0, addSpecial, false);
    // Zero or a positive answer is a failure here. The lower bound limits the allocation and also
    // keeps the negation below from overflowing.
    if (counted > -1 || counted < -mostTokens) throw PromptEncoderError::encodingFailed(counted);
    std::vector<Token> tokens(static_cast<std::size_t>(-counted));
    const std::int32_t written =
        llama_tokenize(vocab, text.data(), length, tokens.data(), -counted, addSpecial, false);
    // The second pass may write fewer tokens than were counted, but not none and not more than the
    // buffer holds.
    if (written <= 0 || written > -counted) throw PromptEncoderError::encodingFailed(written);
    tokens.resize(static_cast<std::size_t>(written));
    return tokens;
}

std::vector<Token> fitProtected(std::span<const Token> protectedTokens, std::span<const Token> action,
                                Token endToken) {
    const std::size_t p = protectedTokens.size();
    const std::size_t reserve = std::min(action.size(), actionReserveLimit);
    // With 100 protected and 40 action tokens the reserve is 24, and 124 fits within 127. With 104
    // protected tokens the sum is 128 and this throws.
    if (p + reserve > textBudget)
        throw PromptEncoderError::protectedPromptTooLong(static_cast<std::int64_t>(p),
                                                         static_cast<std::int64_t>(reserve));
    std::vector<Token> result;
    result.reserve(tokenBudget);
    result.insert(result.end(), protectedTokens.begin(), protectedTokens.end());
    // The check above guarantees p is at most 127, so the subtraction cannot wrap. In the example
    // of 100 protected tokens the action gets 27, and the end token makes 128.
    result.insert(result.end(), action.begin(), action.begin() + std::min(action.size(), textBudget - p));
    result.push_back(endToken);
    return result;
}

std::vector<Token> tokenizeParts(const longvideo::VideoPromptParts& parts,
                                 const std::optional<std::string>& correction, const llama_model* model) {
    parts.validate();
    const std::string protectedText = parts.continuity + ". " + parts.state + ".";
    // The parts are tokenised without special tokens, so that the single end token is the one
    // fitProtected appends.
    std::vector<Token> protectedTokens = tokenize(protectedText, model, false);
    std::vector<Token> correctionTokens;
    if (correction && !correction->empty())
        correctionTokens = tokenize("Correction: " + *correction + ".", model, false);
    const std::vector<Token> action = tokenize(parts.action, model, false);
    const Token endToken = llama_vocab_eos(llama_model_get_vocab(model));
    // A negative id means the vocabulary has no end token.
    if (endToken < 0) throw PromptEncoderError::unexpectedModel();

    // The record limits allow more text than the budget holds: rather than fail the segment,
    // the continuity and state give up words at their end, down to the room the correction and
    // the action's reserve leave.
    const std::size_t reserve = std::min(action.size(), actionReserveLimit);
    // With 110 protected, 10 correction and 24 reserved tokens the total is 144, so the protected
    // text is shortened to at most 93. The second condition keeps that room above zero, since
    // these are unsigned values. When it fails, or nothing fits, the tokens stay as they are and
    // fitProtected throws with the full count.
    if (protectedTokens.size() + correctionTokens.size() + reserve > textBudget &&
        correctionTokens.size() + reserve < textBudget) {
        if (auto fitted = shortened(protectedText, textBudget - reserve - correctionTokens.size(), model))
            protectedTokens = std::move(*fitted);
    }
    // The correction is joined after the shortening, so it is never cut.
    protectedTokens.insert(protectedTokens.end(), correctionTokens.begin(), correctionTokens.end());
    return fitProtected(protectedTokens, action, endToken);
}

std::vector<Token> tokenizeWhole(std::string_view text, const llama_model* model) {
    std::vector<Token> tokens = tokenize(text, model, true);
    if (tokens.size() > tokenBudget) {
        // Of 200 tokens, the first 127 stay and the last, token 199, moves to index 127. The move
        // has to precede the resize, which would discard it.
        tokens[textBudget] = tokens.back();
        tokens.resize(tokenBudget);
    }
    return tokens;
}

Output encode(const std::string& prompt, const std::optional<longvideo::VideoPromptParts>& parts,
              const std::optional<std::string>& correction, const std::filesystem::path& modelFile,
              int threads, bool automaticThreads) {
    llm::ensureBackend();
    // A file that would make the library's loader abort the process is refused before it opens it.
    if (const auto problem = llm::modelFileProblem(modelFile)) {
        // Only the file's name is logged, not its folder; the caller gets the general
        // unreadableModel error.
        app::hostLog("refused " + modelFile.filename().string() + ": " + *problem);
        throw PromptEncoderError::unreadableModel();
    }

    // The device list ends with a null entry. Naming only the CPU, together with zero GPU layers,
    // keeps the weights off any GPU.
    ggml_backend_dev_t devices[] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    llama_model_params modelParams = llama_model_default_params();
    modelParams.devices = devices;
    modelParams.n_gpu_layers = 0;
    modelParams.progress_callback = &ignoreProgress;
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(modelFile.c_str(), modelParams));
    if (!model) throw PromptEncoderError::unreadableModel();
    // An encoder-only model is required, and its width must equal textWidth, because the copy
    // below reads that many floats from each row.
    if (!llama_model_has_encoder(model.get()) || llama_model_has_decoder(model.get()) ||
        llama_model_n_embd(model.get()) != textWidth)
        throw PromptEncoderError::unexpectedModel();

    std::vector<Token> tokens;
    if (parts) {
        tokens = tokenizeParts(*parts, correction, model.get());
    } else {
        // The correction goes in front, so a cut for length falls on the prompt first.
        tokens = tokenizeWhole(correction && !correction->empty() ? *correction + ". " + prompt : prompt,
                               model.get());
    }

    llama_context_params contextParams = llama_context_default_params();
    // The encoder attends over the whole prompt at once, so a full budget of 128 tokens must fit
    // in one physical batch.
    contextParams.n_ctx = contextParams.n_batch = contextParams.n_ubatch = tokenBudget;
    contextParams.n_seq_max = 1;
    // A fixed thread count outside 1 to 4 is clamped, not refused.
    contextParams.n_threads = contextParams.n_threads_batch =
        automaticThreads ? llm::inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN))
                         : std::clamp(threads, 1, 4);
    contextParams.embeddings = true;
    // Without pooling the context keeps a separate row for each token instead of one vector for
    // the prompt.
    contextParams.pooling_type = LLAMA_POOLING_TYPE_NONE;
    contextParams.op_offload = false;
    contextParams.no_perf = true;
    std::unique_ptr<llama_context, ContextFree> context(llama_init_from_model(model.get(), contextParams));
    if (!context) throw PromptEncoderError::unreadableModel();

    std::unique_ptr<llama_batch_ext, BatchFree> batch(llama_batch_ext_init(context.get()));
    if (!batch) throw PromptEncoderError::encodingFailed(-1);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::int32_t slot = llama_batch_ext_add_token(batch.get(), 0, tokens[i]);
        if (slot < 0) throw PromptEncoderError::encodingFailed(slot);
        const llama_pos position = static_cast<llama_pos>(i);
        llama_batch_ext_set_pos(batch.get(), slot, &position);
        // Every token is marked as an output; an unmarked one would have no row to fetch after the
        // encode.
        llama_batch_ext_set_output_embd(batch.get(), slot, true);
    }

    // The encode runs on a thread of its own, so that the library's OpenMP team ends with the
    // call instead of staying behind, idle, on the caller's pool thread.
    std::int32_t status = 0;
    {
        llm::EvaluationThread evaluation;
        // The lambda works on this function's locals by reference, so they must outlive the
        // evaluation thread. The enclosing block ends that thread's object before status is read.
        auto run = [&] { status = llama_process(context.get(), LLAMA_PROCESS_TYPE_ENCODE, batch.get()); };
        evaluation.run(run);
    }
    if (status != 0) throw PromptEncoderError::encodingFailed(status);

    Output output;
    output.tokens = static_cast<std::int64_t>(tokens.size());
    // A full budget takes 128 × 4096 = 524,288 floats, or 2 MiB.
    output.values.resize(tokens.size() * textWidth);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const float* row = llama_get_embeddings_ith(context.get(), static_cast<std::int32_t>(i));
        if (row == nullptr) throw PromptEncoderError::encodingFailed(-1);
        // The rows belong to the context, so they are copied out before it is released.
        std::memcpy(output.values.data() + i * textWidth, row, sizeof(float) * textWidth);
    }
    // Released in reverse order of creation: the context uses the model, so the model goes last.
    batch.reset();
    context.reset();
    model.reset();
    return output;
}

}  // namespace LTXPromptEncoder
}  // namespace moravel::video
