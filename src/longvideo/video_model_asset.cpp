#include "longvideo/video_model_asset.h"

namespace moravel::longvideo {

// The records are the catalogue's own, so a download, a check and a load all see one list.
const models::ImageModelAsset& VideoModelAsset::pinned() {
    return models::ltxVideo2BPack();
}

const models::ImageModelAsset& VideoModelAsset::pinned13B() {
    return models::ltxVideo13BPack();
}

std::string VideoModelAsset::checkpointFileName(const models::ImageModelAsset& asset) {
    if (asset == pinned()) return "ltxv-2b-0.9.8-distilled-q8.safetensors";
    if (asset == pinned13B()) return "ltxv-13b-0.9.8-distilled-q6.safetensors";
    return "ltxv-2b-0.9.8-distilled.safetensors";
}

}  // namespace moravel::longvideo
