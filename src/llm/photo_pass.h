#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "llm/vision_language_model.h"
#include "llm/vision_model_asset.h"

namespace moravel::llm {

class LlamaResources;
struct PromptDialects;

// What the engine run around a photo pass provides.
struct PhotoPassControl {
    // The engine's pause gate is closed; the pass waits in 100 ms sleeps while it is.
    std::function<bool()> paused;
    // The calling task was cancelled (besides the engine's own cancellation flag).
    std::function<bool()> taskCancelled;
    // (0, true) after each prompt chunk, (count, false) every 8 generated tokens.
    std::function<void(std::int64_t, bool)> progress;
};

// One look at an RGB picture (width × height × 3 bytes) with the chat model that `resources`
// holds and its projector file: the question in one user message, evaluated from position 0
// on sequence 0 without touching the cached tokens; the caller clears the KV memory before
// and after. Throws runtime::CancellationError, assistant::AssistantError, or the errors of
// turning a token into text.
VisionLanguageModel::Output describePhoto(std::span<const std::uint8_t> pixels, std::int64_t width,
                                          std::int64_t height, std::string_view question,
                                          const std::filesystem::path& projectorFile,
                                          const VisionModelAsset& asset, LlamaResources& resources,
                                          const PromptDialects& dialects,
                                          const PhotoPassControl& control = {});

}  // namespace moravel::llm
