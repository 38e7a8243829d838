/*
 * Holds the built-in vision model's fixed settings and finds its two files by path in the pinned
 * file list.
 */
#include "llm/vision_model_asset.h"

#include <algorithm>

namespace moravel::llm {

namespace {

// Returns the first match as a pointer into the asset's own list, so it is valid only while that
// list is unchanged; null when no path matches.
const models::ImageModelAsset::File* fileAt(const models::ImageModelAsset& asset, const std::string& path) {
    const auto it = std::find_if(asset.files.begin(), asset.files.end(),
                                 [&](const models::ImageModelAsset::File& f) { return f.path == path; });
    return it == asset.files.end() ? nullptr : &*it;
}

}  // namespace

const VisionModelAsset& VisionModelAsset::standard() {
    // Built once, on the first call. With top-k 1 and temperature 0, sampling takes the likeliest
    // token after the repeat penalty.
    static const VisionModelAsset asset{
        .pinned = models::visionModelPinnedAsset(),
        .modelPath = "Qwen3VL-4B-Instruct-Q4_K_M.gguf",
        .projectorPath = "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf",
        .maximumImageEdge = 1024,
        .imageMaxTokens = 1024,
        .workingBytes = 734'003'200,
        .contextSize = 2048,
        .maximumOutputTokens = 384,
        .temperature = 0.0f,
        .topK = 1,
        .topP = 1.0f,
        .minP = 0.0f,
        .repeatPenalty = 1.05f,
    };
    return asset;
}

const models::ImageModelAsset::File* VisionModelAsset::modelFile() const {
    return fileAt(pinned, modelPath);
}

const models::ImageModelAsset::File* VisionModelAsset::projectorFile() const {
    return fileAt(pinned, projectorPath);
}

}  // namespace moravel::llm
