#pragma once

// The LTX-Video model assets and the transformer checkpoint file of each.

#include <string>

#include "models/image_model_asset.h"

namespace moravel::longvideo {

struct VideoModelAsset {
    // The 2B model quantised to 8 bits, the default ("ltx" to the media job service).
    static const models::ImageModelAsset& pinned();
    // The 13B model quantised to 6 bits ("ltx-13b"); it has no frame interpolator file.
    static const models::ImageModelAsset& pinned13B();
    // The transformer checkpoint inside the asset's folder. An asset that differs in any field
    // from both pinned ones gets the unquantised 2B name.
    static std::string checkpointFileName(const models::ImageModelAsset& asset);
};

}  // namespace moravel::longvideo
