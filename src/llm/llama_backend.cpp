/*
 * Loads model weights through llama.cpp, builds an inference context on them and evaluates tokens
 * in it. LlamaModel::load starts the backend, checks the file and reads the traits that later
 * choose the prompt format and the cache strategy; LlamaResources shares those weights and owns
 * the context, batch and evaluation thread. Decoding goes through decodeThen, which takes
 * positions from the length of cachedTokens_, so that list and the memory of sequence 0 must agree
 * before and after each call. One cancellation object is polled by llama.cpp during loading and
 * evaluation, and a cancelled call surfaces as CancellationError instead of a load or decode
 * failure.
 */
#include "llm/llama_backend.h"

#include <ggml.h>
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <system_error>

#include "app/host_log.h"
#include "assistant/assistant_error.h"
#include "llm/checkpoint_key.h"
#include "llm/llama_build.h"
#include "llm/model_file_check.h"
#include "models/gguf_probe.h"
#include "runtime/cancellation.h"

namespace moravel::llm {

using assistant::AssistantError;

// The version string below is built from the pinned constants, so a different installed commit
// would be recorded under the wrong name. Only the first seven characters are compared.
static_assert(std::string_view(MORAVEL_LLAMA_BUILD_COMMIT).substr(0, 7) == llamaBuildCommit,
              "the installed llama.cpp is not the pinned release: update llama_build.h");

namespace {

struct BackendLifetime {
    BackendLifetime() { llama_backend_init(); }
    // Never destroyed: the backend stays up until the process ends.
};

// The scan stops at capacity, so a buffer without a terminator is still read within bounds.
std::string textUpToZero(const char* buffer, std::size_t capacity) {
    const std::size_t n = strnlen(buffer, capacity);
    return models::utf8Repaired({reinterpret_cast<const std::uint8_t*>(buffer), n});
}

// Accepts a number only if it uses up the whole text: "+42" gives 42, while "4096x", an empty text
// or a value beyond 64 bits gives nothing. The plus is stripped here because from_chars does not
// take one.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void ensureBackend() {
    // Initialization of a local static runs once even when several threads arrive together; the
    // others wait for it.
    static BackendLifetime* const lifetime = new BackendLifetime();
    (void)lifetime;
}

const std::string& checkpointEngineVersion() {
    // A new build number, commit or sequence-state version changes this text, which tells apart
    // states written by different engines.
    static const std::string version =
        "llama.cpp-" + std::string(llamaBuildNumber) + "-" + std::string(llamaBuildCommit) +
        ";seqstate=" + std::to_string(LLAMA_STATE_SEQ_VERSION) + ";moravel-kv=1";
    return version;
}

// Leaves two processors free and stays within 1 to 4: 8 processors give 4 threads, 4 give 2, and a
// failed sysconf (-1) gives 1.
int inferenceThreadCount(long processors) {
    return static_cast<int>(std::min<long>(std::max<long>(processors - 2, 1), 4));
}

// The detailed problem goes to the log with the bare file name; the thrown error does not carry
// it.
void refuseDamagedFile(const std::filesystem::path& file) {
    if (const auto problem = modelFileProblem(file)) {
        app::hostLog("refused " + file.filename().string() + ": " + *problem);
        throw AssistantError::modelLoadFailed();
    }
}

// True tells llama.cpp to stop. Null data means there is nothing to cancel.
bool InferenceCancellation::abortCallback(void* data) {
    return data != nullptr && static_cast<const InferenceCancellation*>(data)->cancelled();
}

// The sense is the reverse of abortCallback: true lets the load go on, false ends it.
bool InferenceCancellation::progressCallback(float, void* data) {
    return data == nullptr || !static_cast<const InferenceCancellation*>(data)->cancelled();
}

// --- Weights ---

std::shared_ptr<const LlamaModel> LlamaModel::load(
    const std::filesystem::path& file, const std::shared_ptr<InferenceCancellation>& cancellation) {
    ensureBackend();
    refuseDamagedFile(file);
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 99;
    params.progress_callback = &InferenceCancellation::progressCallback;
    params.progress_callback_user_data = cancellation.get();

    // Owned from the start, so an exception in a later step frees the model through the
    // destructor.
    std::shared_ptr<LlamaModel> weights(new LlamaModel());
    weights->url_ = file;
    weights->model_ = llama_model_load_from_file(file.c_str(), params);
    if (weights->model_ == nullptr) {
        // A load stopped by the progress callback also returns null, so cancellation is tested
        // before reporting a bad model.
        if (cancellation && cancellation->cancelled()) throw runtime::CancellationError();
        throw AssistantError::modelLoadFailed();
    }
    weights->vocab_ = llama_model_get_vocab(weights->model_);
    if (const char* t = llama_model_chat_template(weights->model_, nullptr)) weights->template_ = t;
    weights->architecture_ = weights->metadataString("general.architecture", 64).value_or("");
    weights->format_ = weights->architecture_ == "gemma4" ? PromptFormat::gemma : PromptFormat::qwen;
    weights->slidingWindow_ = std::max<std::int64_t>(llama_model_n_swa(weights->model_), 0);
    // Hybrid models count as recurrent too, because part of their state cannot simply be cut back
    // to an earlier token; they need the snapshots.
    weights->recurrent_ = llama_model_is_recurrent(weights->model_) || llama_model_is_hybrid(weights->model_);

    char description[128] = {};
    llama_model_desc(weights->model_, description, sizeof description);
    // The key covers the file fingerprint, description and size, not the folder. Without a
    // fingerprint the file name stands in, so a renamed file then gets another key.
    const std::string filePart = modelFileFingerprint(file).value_or(file.filename().string());
    weights->modelKey_ = sha256Hex(filePart + "|" + textUpToZero(description, sizeof description) + "|" +
                                   std::to_string(llama_model_size(weights->model_)));
    return weights;
}

LlamaModel::~LlamaModel() {
    if (model_ != nullptr) llama_model_free(model_);
}

std::optional<std::string> LlamaModel::metadataString(const std::string& key, std::size_t capacity) const {
    if (capacity == 0) return std::nullopt;
    std::vector<char> buffer(capacity, '\0');
    const int n = llama_model_meta_val_str(model_, key.c_str(), buffer.data(), buffer.size());
    // The call returns the full length of the value, so n >= capacity means it was cut short. With
    // 64 bytes, 63 characters fit and 64 are refused rather than returned in part.
    if (n <= 0 || static_cast<std::size_t>(n) >= capacity) return std::nullopt;
    return textUpToZero(buffer.data(), buffer.size());
}

std::optional<std::int64_t> LlamaModel::metadataInteger(const std::string& key) const {
    // 64 bytes hold any 64-bit decimal; an array value or other text fails in parseDecimal and
    // counts as absent.
    const auto text = metadataString(key, 64);
    return text ? parseDecimal(*text) : std::nullopt;
}

// --- Context ---

LlamaResources::LlamaResources(std::shared_ptr<const LlamaModel> weights, const InferenceProfile& profile,
                               std::shared_ptr<InferenceCancellation> cancellation)
    : weights_(std::move(weights)),
      profile_(profile),
      cancellation_(std::move(cancellation)),
      shortlist_(new GrammarShortlist::Candidate[shortlistCapacity]),
      valid_(new GrammarShortlist::Candidate[shortlistCapacity]),
      drawn_(new llama_token_data[shortlistCapacity]),
      pieceBuffer_(256, '\0') {
    // The profile's values are 64-bit and would wrap when narrowed below. Zero is refused as well,
    // since llama.cpp takes a zero n_ctx to mean the model's own context length.
    const auto fitsU32 = [](std::int64_t v) { return v > 0 && v <= static_cast<std::int64_t>(UINT32_MAX); };
    const auto refuse = [] {
        return AssistantError::unavailable(
            "Moravel could not start with these settings. Close other apps or reset the calibration in "
            "Settings \u203a Performance.");
    };
    if (!fitsU32(profile_.contextSize) || !fitsU32(profile_.batchSize) || !fitsU32(profile_.microBatchSize))
        throw refuse();

    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(profile_.contextSize);
    params.n_batch = static_cast<std::uint32_t>(profile_.batchSize);
    params.n_ubatch = static_cast<std::uint32_t>(profile_.microBatchSize);
    params.n_seq_max = 1;
    params.n_threads = params.n_threads_batch = inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN));
    params.flash_attn_type =
        profile_.flashAttention ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    params.type_k = params.type_v = static_cast<ggml_type>(ggmlType(profile_.kvCache));
    params.abort_callback = &InferenceCancellation::abortCallback;
    // A raw pointer: the cancellation_ member keeps its target alive for as long as the context
    // can poll it.
    params.abort_callback_data = cancellation_.get();
    context_ = llama_init_from_model(weights_->model(), params);
    if (context_ == nullptr) {
        if (cancellation_ && cancellation_->cancelled()) throw runtime::CancellationError();
        throw refuse();
    }
    // The most tokens one decodeThen call accepts: a micro-batch of 512 gives 512, one of 4 gives
    // 9.
    batchCapacity_ = std::max<std::int64_t>(profile_.microBatchSize, 9);
    batch_ = llama_batch_ext_init(context_);
    if (batch_ == nullptr) {
        // The destructor does not run when a constructor throws, so each failure from here on
        // releases by hand what was already made.
        llama_free(context_);
        throw refuse();
    }
    cachedTokens_.reserve(static_cast<std::size_t>(profile_.contextSize));
    try {
        evaluation_ = std::make_unique<EvaluationThread>();
    } catch (const std::system_error&) {
        llama_batch_ext_free(batch_);
        llama_free(context_);
        throw refuse();
    }
}

LlamaResources::~LlamaResources() {
    // The evaluation thread goes first because its work uses the context and batch. The weights
    // are released after this body, once the context built on them is gone.
    evaluation_.reset();
    freeSampler();
    if (batch_ != nullptr) llama_batch_ext_free(batch_);
    if (context_ != nullptr) llama_free(context_);
}

int LlamaResources::vocabularySize() const {
    return llama_vocab_n_tokens(weights_->vocab());
}

void LlamaResources::decode(std::span<const Token> tokens, bool allLogits, bool lastLogits) {
    const auto nothing = [] {};
    decodeThen(tokens, allLogits, lastLogits, nothing, nothing);
}

// Evaluates one token and samples its successor as part of the evaluation work, while the caller's
// callback runs on this thread. A sampling error is held back until decodeThen has returned, so
// the evaluated token is already in cachedTokens_ when it is rethrown.
Token LlamaResources::decodeAndSampleErased(Token token, DecodeProfile& counters, void* meanwhile,
                                            void (*call)(void*)) {
    Token next = -1;
    std::exception_ptr failure;
    decodeThen(
        std::span(&token, 1), false, true,
        [&] {
            try {
                next = sampleToken(-1, counters);
            } catch (...) {
                failure = std::current_exception();
            }
        },
        [&] { call(meanwhile); });
    if (failure) std::rethrow_exception(failure);
    return next;
}

// Evaluates tokens after the cached ones, running then after a successful evaluation and meanwhile
// alongside it. On failure the memory is cut back to where it started, or the whole cache is
// cleared if that is refused.
template <typename Then, typename Meanwhile>
void LlamaResources::decodeThen(std::span<const Token> tokens, bool allLogits, bool lastLogits, Then&& then,
                                Meanwhile&& meanwhile) {
    if (static_cast<std::int64_t>(tokens.size()) > batchCapacity_)
        throw std::invalid_argument("LlamaResources::decode: more tokens than the batch holds");
    // With 100 tokens cached, three new ones get positions 100, 101 and 102.
    const llama_pos start = static_cast<llama_pos>(cachedTokens_.size());
    llama_batch_ext_clear(batch_);
    std::int32_t status = 0;
    for (std::size_t i = 0; i < tokens.size() && status == 0; ++i) {
        const std::int32_t slot = llama_batch_ext_add_token(batch_, 0, tokens[i]);
        if (slot < 0) {
            status = slot;
            break;
        }
        const llama_pos position = start + static_cast<llama_pos>(i);
        llama_batch_ext_set_pos(batch_, slot, &position);
        if (allLogits || (lastLogits && i + 1 == tokens.size()))
            llama_batch_ext_set_output_logits(batch_, slot, true);
    }
    std::exception_ptr interrupted;
    if (status == 0) {
        auto evaluate = [&] {
            status = llama_process(context_, LLAMA_PROCESS_TYPE_DECODE, batch_);
            if (status == 0) then();
        };
        auto pending = evaluation_->start(evaluate);
        try {
            meanwhile();
        } catch (...) {
            interrupted = std::current_exception();
        }
        // Needed even when meanwhile threw: the pending work refers to locals of this frame, and
        // status may be read only once it has finished.
        pending.wait();
    }
    if (status != 0) {
        // An aborted or failed call may leave evaluated micro-batches behind.
        if (!llama_memory_seq_rm(llama_get_memory(context_), 0, start, -1)) clearCache();
        // An exception from meanwhile takes precedence over cancellation, and cancellation over
        // the decode status.
        if (interrupted) std::rethrow_exception(interrupted);
        if (cancellation_ && cancellation_->cancelled()) throw runtime::CancellationError();
        throw AssistantError::decodeFailed(status);
    }
    // The evaluated tokens are kept whatever `meanwhile` threw, so the memory and the list agree.
    cachedTokens_.insert(cachedTokens_.end(), tokens.begin(), tokens.end());
    if (interrupted) std::rethrow_exception(interrupted);
}

// Estimates the cache size from the model's metadata without allocating anything. Nothing is
// returned when a needed value is missing or implausible, or the result exceeds 64 bits.
std::optional<std::uint64_t> LlamaResources::estimateKVBytes() const {
    const LlamaModel& w = *weights_;
    const std::string& a = w.architecture();
    if (a.empty()) return std::nullopt;
    const auto B = w.metadataInteger(a + ".block_count");
    const auto H = w.metadataInteger(a + ".attention.head_count_kv");
    const auto K = w.metadataInteger(a + ".attention.key_length");
    const auto V = w.metadataInteger(a + ".attention.value_length");
    // Values no real model has would only make the arithmetic (and the pattern buffer) absurd.
    constexpr std::int64_t limit = 1 << 20;
    const auto sane = [](const std::optional<std::int64_t>& v) { return v && *v >= 0 && *v <= limit; };
    if (!sane(B) || !sane(H) || !sane(K) || !sane(V)) return std::nullopt;
    const auto type = static_cast<ggml_type>(ggmlType(profile_.kvCache));
    using Wide = unsigned __int128;
    const Wide C = static_cast<Wide>(profile_.contextSize);
    // Bytes of one key row plus one value row for a single head and cell, in the profile's cache
    // type.
    const Wide R = static_cast<Wide>(ggml_row_size(type, *K)) + ggml_row_size(type, *V);
    const auto result = [](Wide value) -> std::optional<std::uint64_t> {
        if (value > UINT64_MAX) return std::nullopt;
        return static_cast<std::uint64_t>(value);
    };

    if (w.recurrent()) {
        const auto I = w.metadataInteger(a + ".full_attention_interval");
        if (I && *I > 0) {
            const auto S = w.metadataInteger(a + ".ssm.state_size");
            const auto N = w.metadataInteger(a + ".ssm.inner_size");
            const auto G = w.metadataInteger(a + ".ssm.group_count");
            const auto D = w.metadataInteger(a + ".ssm.conv_kernel");
            if (S && N && G && D) {
                if (*S < 0 || *N < 0 || *G < 0) return std::nullopt;
                // Prediction layers are left out of both groups. With 32 blocks, none of them for
                // prediction, and an interval of 4, F is 8 and the other 24 are recurrent.
                const std::int64_t X = std::clamp<std::int64_t>(
                    w.metadataInteger(a + ".nextn_predict_layers").value_or(0), 0, *B);
                const std::int64_t F = (*B - X) / *I;
                // State values per recurrent layer, independent of the context size. N = 2048, S =
                // 16, G = 32 and D = 4 give 32768 + 3 * (2048 + 1024) = 41984, counted at four
                // bytes each.
                const Wide M =
                    static_cast<Wide>(*N) * *S + static_cast<Wide>(std::max<std::int64_t>(*D - 1, 0)) *
                                                     (static_cast<Wide>(*N) + 2 * static_cast<Wide>(*G) * *S);
                return result(C * F * *H * R + static_cast<Wide>(*B - X - F) * M * 4);
            }
        }
    }
    if (w.slidingWindow() >= 1) {
        // The pattern is read as text and its "true" entries counted as windowed layers. If it is
        // absent or too long for the buffer, the full-context formula below applies, which is
        // never smaller.
        if (const auto pattern = w.metadataString(a + ".attention.sliding_window_pattern",
                                                  static_cast<std::size_t>(16 * *B + 16))) {
            std::int64_t W = 0;
            for (std::size_t at = pattern->find("true"); at != std::string::npos;
                 at = pattern->find("true", at + 4))
                ++W;
            W = std::min(W, *B);
            // Window plus micro-batch, rounded up to a multiple of 256: 1000 + 512 becomes 1536.
            // The context size caps it in the sum below.
            const Wide Z = (static_cast<Wide>(w.slidingWindow()) + profile_.microBatchSize + 255) / 256 * 256;
            return result(static_cast<Wide>(*H) * R *
                          (static_cast<Wide>(*B - W) * C + static_cast<Wide>(W) * std::min(Z, C)));
        }
    }
    // Every block holds the full context: 32 blocks, 4096 cells, 8 heads and 512 bytes per head
    // give 536870912 bytes.
    return result(static_cast<Wide>(*B) * C * *H * R);
}

}  // namespace moravel::llm
