#pragma once

#include <cstdint>
#include <string>

#include "models/image_model_asset.h"

namespace moravel::llm {

// The one vision-language model the host downloads and runs: its pinned files, which of them
// is the language model and which the projector, and the settings every run uses.
struct VisionModelAsset {
    models::ImageModelAsset pinned;
    std::string modelPath;
    std::string projectorPath;
    int maximumImageEdge = 0;
    int imageMaxTokens = 0;
    std::int64_t workingBytes = 0;
    int contextSize = 0;
    int maximumOutputTokens = 0;
    float temperature = 0;
    std::int32_t topK = 0;
    float topP = 0;
    float minP = 0;
    float repeatPenalty = 0;

    // Qwen3-VL 4B with greedy sampling; built once, on first use, from any thread.
    static const VisionModelAsset& standard();

    // The entries of `pinned.files` named by modelPath and projectorPath; null when absent.
    const models::ImageModelAsset::File* modelFile() const;
    const models::ImageModelAsset::File* projectorFile() const;

    friend bool operator==(const VisionModelAsset&, const VisionModelAsset&) = default;
};

}  // namespace moravel::llm
