#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moravel::models {

// The public model hub that serves the media models' files.
inline constexpr std::string_view modelHubHost = "huggingface.co";

// One downloadable media model: a hub repository pinned to a revision, its files with their
// sizes and digests, the licence text for the credits and the asset pack that carries it.
struct ImageModelAsset {
    // Another repository, revision and path that one file comes from.
    struct Origin {
        std::string repository;
        std::string revision;
        std::string path;
        friend bool operator==(const Origin&, const Origin&) = default;
    };

    struct File {
        std::string path;  // relative to the asset's folder
        std::int64_t bytes = 0;
        std::string sha256;
        std::optional<Origin> origin;
        bool importOnly = false;  // the hub does not serve it
        friend bool operator==(const File&, const File&) = default;
    };

    std::string id;
    std::string displayName;
    std::string repository;
    std::string revision;
    std::string license;
    std::vector<File> files;
    std::optional<std::string> assetPack;

    // "https://<hub>/<repository>/resolve/<revision>/<path>", the file's origin standing in
    // for the asset's repository and revision and the file's path; the path is
    // percent-encoded as a URL path requires.
    static std::string downloadURL(const ImageModelAsset& asset, const File& file);

    friend bool operator==(const ImageModelAsset&, const ImageModelAsset&) = default;
};

// The pinned records of the media models that the desktop packages offer. Each is built
// once, on first use, and never changes.
const ImageModelAsset& visionModelPinnedAsset();  // Qwen3-VL 4B, for photo understanding
const ImageModelAsset& sanaSprintPack();
const ImageModelAsset& bonsaiPack();
const ImageModelAsset& ltxVideo2BPack();
const ImageModelAsset& ltxVideo13BPack();
const ImageModelAsset& depthPack();
const ImageModelAsset& lanceAsset();
// The zero-shot picture classifier that checks result pictures (CLIP ViT-B/32); its weights
// come from the revision that carries them, the other files from the row's.
const ImageModelAsset& pictureCheckPack();

}  // namespace moravel::models
