#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/host_media_job.h"
#include "models/host_models.h"
#include "models/image_model_asset.h"

namespace moravel::models {
class VerificationCache;
}

namespace moravel::platform {
class Settings;
}

namespace moravel::media {

using models::ImageModelAsset;

// The three paths the video pipeline loads from an LTX-Video pack.
struct LTXVideoFiles {
    std::filesystem::path checkpoint;
    std::filesystem::path textEncoder;
    std::filesystem::path interpolator;  // the RIFE folder
    friend bool operator==(const LTXVideoFiles&, const LTXVideoFiles&) = default;
};

// The media model packs: where they live, which files they hold, which are ready. Keeps no
// state of its own: readiness is read from the disk (through the verification cache) at each
// call, so a pack that a download completes or removes is seen at once. Any thread.
class HostMediaModels {
public:
    // What the catalogue reads outside itself; tests replace the parts they need.
    struct Sources {
        models::VerificationCache* verifier = nullptr;  // the shared cache when null
        platform::Settings* settings = nullptr;         // the standard settings when null
        // The application's chat models in catalog order; throws when the catalog cannot
        // be loaded. loadBundledHostModels when empty.
        std::function<std::vector<models::HostModel>()> chatModels;
    };

    static constexpr const char* lanceFolder = "lance-3b-bf16";
    static constexpr const char* unavailableText =
        "The downloads needed for this request are not available on this Mac.";

    // The media root is `explicitRoot`, else "media" in the models folder of the moment.
    explicit HostMediaModels(std::optional<std::filesystem::path> explicitRoot = std::nullopt);
    HostMediaModels(std::optional<std::filesystem::path> explicitRoot, Sources sources);

    std::filesystem::path mediaRoot() const;

    // True when every file is present with its size and SHA-256; true for an empty list.
    // Blocks while hashing a file the cache has not seen.
    bool filesPresent(const std::filesystem::path& folder,
                      const std::vector<ImageModelAsset::File>& files) const;
    std::optional<std::filesystem::path> packDirectory(const ImageModelAsset& row) const;
    std::optional<std::filesystem::path> lanceDirectory() const;
    LTXVideoFiles videoFiles(const ImageModelAsset& row) const;
    // The depth model as the living-photo renderer loads it: the depth pack's folder, whose
    // safetensors release needs no compiling. Makes no readiness test.
    std::filesystem::path compiledDepthModel() const;
    // A chat model that is not hidden has weights that verify.
    bool hasReadyChatModel() const;
    // A chat model of the catalog that has a projector, with weights and projector that
    // verify (hidden ones count).
    bool hasChatModelWithProjector() const;
    // The verified projector file of the catalog model `modelId`, if it has one.
    std::optional<std::filesystem::path> projectorFile(const std::string& modelId) const;
    // The "PictureEngine" setting reads "lance" (white space trimmed, any case).
    bool prefersLance() const;
    // Throws wire::HostError "model_missing" for the job when a pack it needs is not ready.
    void checkAvailable(const HostMediaJob& job) const;

    bool verifies(const std::filesystem::path& file, const std::string& sha256, std::int64_t bytes) const;

private:
    std::vector<models::HostModel> loadChatModels() const;  // empty when the catalog fails

    std::optional<std::filesystem::path> explicitRoot_;
    Sources sources_;
};

// The rows of the catalogue, shared with the download side.
const ImageModelAsset& visionPack();
const std::vector<ImageModelAsset::File>& lanceFiles();

}  // namespace moravel::media
