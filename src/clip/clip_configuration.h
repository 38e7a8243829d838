#pragma once

#include <nlohmann/json_fwd.hpp>

namespace moravel::clip {

// The shapes of a CLIP model as its "config.json" gives them. Members the file leaves out take
// the values the format's own defaults give (those of ViT-B/32).
struct ClipConfiguration {
    struct Tower {
        int width = 0;
        int layers = 0;
        int heads = 0;
        int mlp = 0;
        float eps = 1e-5f;
        friend bool operator==(const Tower&, const Tower&) = default;
    };
    Tower text{512, 12, 8, 2048, 1e-5f};
    Tower vision{768, 12, 12, 3072, 1e-5f};
    int vocabulary = 49408;
    int context = 77;
    int imageSize = 224;
    int patchSize = 32;
    int projection = 512;

    int patchesPerSide() const { return imageSize / patchSize; }

    // Throws ClipModelError for a member of the wrong type, a size that does not fit (heads
    // that do not divide the width, a patch that does not divide the image) or an activation
    // other than quick GELU.
    static ClipConfiguration decode(const nlohmann::json& json);
    friend bool operator==(const ClipConfiguration&, const ClipConfiguration&) = default;
};

}  // namespace moravel::clip
