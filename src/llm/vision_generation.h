#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/utf8_stream_decoder.h"

struct llama_context;
struct llama_vocab;
struct mtmd_context;

namespace moravel::llm {

struct VisionModelAsset;

// One answer about one picture on a loaded projector and context: tokenize the rendered
// prompt with the picture, evaluate the chunks from position 0, then sample token by token.
// Shared by the vision-language model and the photo pass of a chat model, which differ in
// their errors, their pause gate and how a token becomes text.
struct VisionRun {
    // Where a run failed; each caller maps it to its own error.
    struct StepFailure {
        enum class Step { bitmap, chunkList, tokenize, contextOverflow, evaluate, sampler, decode };
        Step step;
        std::int32_t code = 0;
    };

    struct Answer {
        std::string text;
        std::int64_t promptTokens = 0;
        std::int64_t generatedTokens = 0;
        bool endedAtTokenLimit = false;
        std::chrono::steady_clock::time_point promptDone;
    };

    mtmd_context* projector = nullptr;
    llama_context* context = nullptr;
    const llama_vocab* vocab = nullptr;
    std::int64_t contextSize = 0;
    std::int32_t batchSize = 512;
    bool addSpecial = true;
    // Polled before and after every library step; true ends the run with CancellationError.
    std::function<bool()> cancelled;
    // Called before each chunk and each sampled token; may block while paused, may throw.
    std::function<void()> beforeStep;
    // After each chunk (0, true) and every 8 generated tokens (count, false).
    std::function<void(std::int64_t, bool)> progress;
    // Appends the characters a token's bytes complete.
    std::function<void(std::int32_t, UTF8StreamDecoder&, std::string&)> piece;

    // Throws StepFailure, runtime::CancellationError, or what `piece` and `beforeStep` throw.
    // Every library object it makes is freed on every path.
    Answer generate(std::string_view rendered, std::int64_t width, std::int64_t height,
                    std::span<const std::uint8_t> rgb, std::int64_t maximumOutputTokens,
                    const VisionModelAsset& sampling, const std::string* grammar) const;
};

}  // namespace moravel::llm
