/*
 * Loads a language model, a context and a picture projector, and answers prompts about pictures
 * with them. The constructor acquires the three in that order because the later two are built on
 * the model, and release() undoes it in reverse. generate() wraps the prompt in the model's chat
 * template, hands the token loop to VisionRun and turns its step failures into Failure. One
 * cancellation flag serves both the library callbacks and the checks between steps. An object can
 * run one generate() at a time, since the context and the piece buffer are reused.
 */
#include "llm/vision_language_model.h"

#include <llama.h>
#include <mtmd.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "assistant/assistant_error.h"
#include "assistant/tool_call_grammar.h"
#include "llm/llama_backend.h"
#include "llm/model_file_check.h"
#include "llm/prompt_rendering.h"
#include "llm/vision_generation.h"
#include "runtime/cancellation.h"

namespace moravel::llm {

namespace {

constexpr std::string_view loadText =
    "The files for seeing photos could not be loaded. Close other apps and try again, or delete them in "
    "Settings \u203a Seeing photos and download them again.";
constexpr std::string_view mismatchText =
    "The files for seeing photos don't match this version of Moravel. Delete them in Settings \u203a Seeing "
    "photos and download them again.";

double secondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

// --- Cancellation ---

bool PictureModelCancellation::isCancelled() const {
    {
        // The lock is dropped before external_ runs, so that function may itself call cancel()
        // without deadlocking on this non-recursive mutex.
        std::lock_guard guard(lock_);
        if (cancelled_) return true;
    }
    return external_ && external_();
}

// True asks the library to stop here, whereas progressCallback returns true to continue; the two
// must stay opposite. Null data means no cancellation in both.
bool PictureModelCancellation::abortCallback(void* data) {
    return data != nullptr && static_cast<const PictureModelCancellation*>(data)->isCancelled();
}

bool PictureModelCancellation::progressCallback(float, void* data) {
    return data == nullptr || !static_cast<const PictureModelCancellation*>(data)->isCancelled();
}

// --- Failures ---

VisionLanguageModel::Failure::Failure(Kind kind, std::int32_t code, std::string fileName)
    : kind_(kind), code_(code), fileName_(std::move(fileName)) {
    const std::string number = std::to_string(code);
    switch (kind) {
        case Kind::loadFailed:
        case Kind::projectorFailed:
            description_ = loadText;
            break;
        case Kind::noVision:
        case Kind::template_:
            description_ = mismatchText;
            break;
        case Kind::tokenize:
            description_ = "The photo could not be prepared (" + number + ").";
            break;
        case Kind::evaluate:
            description_ = "The photo could not be taken in (" + number + ").";
            break;
        case Kind::decode:
            description_ = "Looking stopped unexpectedly (" + number + ").";
            break;
        case Kind::contextOverflow:
            description_ = "The photo has more detail than can be taken in at once.";
            break;
    }
}

// --- Loading ---

VisionLanguageModel::VisionLanguageModel(const std::filesystem::path& modelFile,
                                         const std::filesystem::path& projectorFile, std::int64_t contextSize,
                                         std::int64_t imageTokenLimit,
                                         std::shared_ptr<PictureModelCancellation> cancellation)
    : cancellation_(cancellation ? std::move(cancellation) : std::make_shared<PictureModelCancellation>()),
      contextSize_(contextSize),
      pieceBuffer_(256, '\0') {
    // The library keeps this raw pointer for its callbacks. cancellation_ holds the flag alive
    // past release(), which the destructor runs before the members are destroyed.
    PictureModelCancellation* const flag = cancellation_.get();
    // A constructor that throws does not get its destructor run, so a throw after a load has to
    // call release() first or the loaded parts would leak.
    const auto cancelledNow = [&] {
        if (flag->isCancelled()) {
            release();
            throw runtime::CancellationError();
        }
    };
    const auto failWith = [&](const Failure& failure) {
        // A cancelled load also comes back as a null handle, so the flag decides whether the
        // caller sees a cancellation or a failure.
        const bool cancelled = flag->isCancelled();
        release();
        if (cancelled) throw runtime::CancellationError();
        throw failure;
    };
    const Failure loadFailure = Failure::loadFailed(modelFile.filename().string());

    cancelledNow();
    ensureBackend();
    const auto start = std::chrono::steady_clock::now();

    llama_model_params modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = 99;
    modelParams.progress_callback = &PictureModelCancellation::progressCallback;
    modelParams.progress_callback_user_data = flag;
    if (modelFileProblem(modelFile)) failWith(loadFailure);
    model_ = llama_model_load_from_file(modelFile.c_str(), modelParams);
    if (model_ == nullptr) failWith(loadFailure);
    cancelledNow();

    // Tested before the narrowing cast below: 4294967296 would wrap to 0, which llama.cpp takes as
    // a request for the model's own context length.
    if (contextSize <= 0 || contextSize > static_cast<std::int64_t>(UINT32_MAX)) failWith(loadFailure);
    const int threads = inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN));
    llama_context_params contextParams = llama_context_default_params();
    contextParams.n_ctx = static_cast<std::uint32_t>(contextSize);
    // generate() passes the same 512 to VisionRun, so an evaluation step does not submit more than
    // the context accepts; a text chunk of 1200 tokens goes in as 512, 512 and 176.
    contextParams.n_batch = contextParams.n_ubatch = batchSize;
    contextParams.n_seq_max = 1;
    contextParams.n_threads = contextParams.n_threads_batch = threads;
    contextParams.abort_callback = &PictureModelCancellation::abortCallback;
    contextParams.abort_callback_data = flag;
    context_ = llama_init_from_model(model_, contextParams);
    if (context_ == nullptr) failWith(loadFailure);
    cancelledNow();

    mtmd_context_params projectorParams = mtmd_context_params_default();
    projectorParams.use_gpu = true;
    projectorParams.print_timings = false;
    projectorParams.warmup = false;
    projectorParams.n_threads = threads;
    if (imageTokenLimit >= 1 && imageTokenLimit <= INT32_MAX)
        projectorParams.image_max_tokens = static_cast<int>(imageTokenLimit);
    projector_ = mtmd_init_from_file(projectorFile.c_str(), model_, projectorParams);
    if (projector_ == nullptr) failWith(Failure::projectorFailed());
    if (!mtmd_support_vision(projector_)) {
        release();
        throw Failure::noVision();
    }
    cancelledNow();

    // The vocabulary belongs to the model, so release() does not free it and it must not be used
    // afterwards.
    vocab_ = llama_model_get_vocab(model_);
    loadSeconds_ = secondsSince(start, std::chrono::steady_clock::now());
}

VisionLanguageModel::~VisionLanguageModel() {
    release();
}

// Frees the dependants before the model they refer to. The null tests let it run after a load that
// got only part of the way, and resetting the pointers makes a repeated call harmless.
void VisionLanguageModel::release() {
    if (projector_ != nullptr) mtmd_free(projector_);
    if (context_ != nullptr) llama_free(context_);
    if (model_ != nullptr) llama_model_free(model_);
    projector_ = nullptr;
    context_ = nullptr;
    model_ = nullptr;
}

// --- Prompt ---

std::string VisionLanguageModel::templatedPrompt(std::string_view content) const {
    const char* chatTemplate = llama_model_chat_template(model_, nullptr);
    if (chatTemplate == nullptr) throw Failure::templateFailed();
    // Role and content are packed as null-terminated strings and located by offset, because
    // appending may move the buffer. "user" takes 4 bytes plus its null, so the content starts at
    // 5.
    std::string buffer = "user";
    buffer.push_back('\0');
    buffer.append(content).push_back('\0');
    const std::pair<std::size_t, std::size_t> offsets[] = {{0, 5}};
    try {
        return applyChatTemplateChecked(buffer, offsets, chatTemplate, true);
    } catch (const assistant::AssistantError&) {
        throw Failure::templateFailed();
    }
}

// --- Generation ---

VisionLanguageModel::Output VisionLanguageModel::generate(std::string_view prompt, std::int64_t width,
                                                          std::int64_t height,
                                                          std::span<const std::uint8_t> rgb,
                                                          std::int64_t maximumOutputTokens,
                                                          const VisionModelAsset& sampling,
                                                          const std::optional<assistant::JSONValue>& schema) {
    if (cancellation_->isCancelled()) throw runtime::CancellationError();
    std::optional<std::string> grammar;
    if (schema) grammar = assistant::structuredObservationGrammar(*schema);

    // VisionRun counts positions from 0, so entries left by a previous answer have to go first.
    llama_memory_clear(llama_get_memory(context_), true);
    const auto t0 = std::chrono::steady_clock::now();
    // The marker is where mtmd puts the picture. The text needs one marker per bitmap, and
    // VisionRun passes a single bitmap.
    std::string content = mtmd_default_marker();
    content.push_back('\n');
    content.append(prompt);
    const std::string rendered = templatedPrompt(content);

    VisionRun run;
    run.projector = projector_;
    run.context = context_;
    run.vocab = vocab_;
    run.contextSize = contextSize_;
    run.batchSize = batchSize;
    run.addSpecial = true;
    run.cancelled = [this] { return cancellation_->isCancelled(); };
    run.piece = [this](std::int32_t token, UTF8StreamDecoder& decoder, std::string& out) {
        int n = llama_token_to_piece(vocab_, token, pieceBuffer_.data(),
                                     static_cast<std::int32_t>(pieceBuffer_.size()), 0, false);
        // A negative result is the size needed, negated: -300 gives a buffer of 300 bytes and the
        // second call fills it. The larger buffer stays for later tokens. Widening to 64 bits
        // first keeps the negation from overflowing.
        if (n < 0) {
            pieceBuffer_.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
            n = llama_token_to_piece(vocab_, token, pieceBuffer_.data(),
                                     static_cast<std::int32_t>(pieceBuffer_.size()), 0, false);
        }
        if (n >= 1) decoder.decode(std::string_view(pieceBuffer_.data(), static_cast<std::size_t>(n)), out);
    };

    VisionRun::Answer answer;
    try {
        answer = run.generate(rendered, width, height, rgb, maximumOutputTokens, sampling,
                              grammar ? &*grammar : nullptr);
    } catch (const VisionRun::StepFailure& f) {
        using Step = VisionRun::StepFailure::Step;
        // Setup steps are folded into the nearest kind: an RGB buffer of the wrong size arrives as
        // bitmap with -1 and becomes "The photo could not be prepared (-1)." Cancellation and
        // decoder errors are not caught here and reach the caller unchanged.
        switch (f.step) {
            case Step::bitmap:
            case Step::chunkList:
            case Step::tokenize:
                throw Failure::tokenize(f.code);
            case Step::contextOverflow:
                throw Failure::contextOverflow();
            case Step::evaluate:
                throw Failure::evaluate(f.code);
            case Step::sampler:
            case Step::decode:
                throw Failure::decode(f.code);
        }
        throw;
    }
    const auto t2 = std::chrono::steady_clock::now();
    // The order must match Output's fields; the three neighbouring doubles could be swapped
    // without a compile error. Prompt time starts after the grammar is built and includes
    // templating and tokenizing.
    return {std::move(answer.text),
            answer.promptTokens,
            answer.generatedTokens,
            loadSeconds_,
            secondsSince(t0, answer.promptDone),
            secondsSince(answer.promptDone, t2),
            answer.endedAtTokenLimit};
}

}  // namespace moravel::llm
