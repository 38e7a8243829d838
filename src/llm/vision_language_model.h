#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"
#include "llm/vision_model_asset.h"

struct llama_model;
struct llama_vocab;
struct llama_context;
struct mtmd_context;

namespace moravel::llm {

// The flag through which a caller stops a vision model's load or generation; llama.cpp's
// callbacks read it on the library's threads.
class PictureModelCancellation {
public:
    // `external` is a second source of cancellation; it must be safe to call from any thread.
    explicit PictureModelCancellation(std::function<bool()> external = {}) : external_(std::move(external)) {}

    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const;

    // Shapes of the library's callbacks; the user data is a PictureModelCancellation or null.
    static bool abortCallback(void* data);
    static bool progressCallback(float progress, void* data);

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::function<bool()> external_;
};

// A GGUF language model with its multimodal projector, loaded for a few answers about
// pictures and released afterwards.
class VisionLanguageModel {
public:
    struct Output {
        std::string text;  // as decoded, not trimmed
        std::int64_t promptTokens = 0;
        std::int64_t generatedTokens = 0;
        double loadSeconds = 0;
        double promptSeconds = 0;
        double generationSeconds = 0;
        bool endedAtTokenLimit = false;

        friend bool operator==(const Output&, const Output&) = default;
    };

    class Failure : public std::exception {
    public:
        enum class Kind {
            loadFailed,
            tokenize,
            evaluate,
            decode,
            projectorFailed,
            noVision,
            template_,
            contextOverflow
        };

        static Failure loadFailed(std::string fileName) {
            return Failure(Kind::loadFailed, 0, std::move(fileName));
        }
        static Failure tokenize(std::int32_t code) { return Failure(Kind::tokenize, code); }
        static Failure evaluate(std::int32_t code) { return Failure(Kind::evaluate, code); }
        static Failure decode(std::int32_t code) { return Failure(Kind::decode, code); }
        static Failure projectorFailed() { return Failure(Kind::projectorFailed); }
        static Failure noVision() { return Failure(Kind::noVision); }
        static Failure templateFailed() { return Failure(Kind::template_); }
        static Failure contextOverflow() { return Failure(Kind::contextOverflow); }

        Kind kind() const { return kind_; }
        std::int32_t code() const { return code_; }
        const std::string& fileName() const { return fileName_; }  // of loadFailed; not shown
        const char* what() const noexcept override { return description_.c_str(); }

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.kind_ == b.kind_ && a.code_ == b.code_ && a.fileName_ == b.fileName_;
        }

    private:
        Failure(Kind kind, std::int32_t code = 0, std::string fileName = {});

        Kind kind_;
        std::int32_t code_;
        std::string fileName_;
        std::string description_;
    };

    static constexpr std::int32_t batchSize = 512;

    // Loads model, context and projector. Throws runtime::CancellationError when cancelled
    // (the load is aborted through the library's progress callback), otherwise Failure.
    // Nothing stays loaded on failure.
    VisionLanguageModel(const std::filesystem::path& modelFile, const std::filesystem::path& projectorFile,
                        std::int64_t contextSize, std::int64_t imageTokenLimit,
                        std::shared_ptr<PictureModelCancellation> cancellation);
    ~VisionLanguageModel();
    VisionLanguageModel(const VisionLanguageModel&) = delete;
    VisionLanguageModel& operator=(const VisionLanguageModel&) = delete;

    // One answer to `prompt` about the RGB picture (width × height × 3 bytes), from an empty
    // KV memory, sampled with the asset's values; with `schema`, the answer is one JSON object
    // of it. Throws runtime::CancellationError, Failure, the grammar compiler's errors, or
    // UTF8StreamDecoder::StreamError.
    Output generate(std::string_view prompt, std::int64_t width, std::int64_t height,
                    std::span<const std::uint8_t> rgb, std::int64_t maximumOutputTokens,
                    const VisionModelAsset& sampling, const std::optional<assistant::JSONValue>& schema = {});

    // The content as one user message through the model's chat template, assistant turn opened.
    std::string templatedPrompt(std::string_view content) const;

    std::int64_t contextSize() const { return contextSize_; }
    double loadSeconds() const { return loadSeconds_; }

private:
    void release();

    llama_model* model_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    llama_context* context_ = nullptr;
    mtmd_context* projector_ = nullptr;
    std::shared_ptr<PictureModelCancellation> cancellation_;
    std::int64_t contextSize_ = 0;
    double loadSeconds_ = 0;
    std::vector<char> pieceBuffer_;
};

}  // namespace moravel::llm
