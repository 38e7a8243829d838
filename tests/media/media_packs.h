#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/host_media_models.h"
#include "models/verification_cache.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel::media::testing {

// A media root and a models folder whose pack files are sparse files of the catalogued sizes;
// the verifier's digest comes from a table, so a pack of gigabytes costs nothing to install.
class MediaShelf {
public:
    MediaShelf()
        : settings(dir / "settings.json"),
          cache(dir / "verified.json", {[](std::string) {},
                                        [this](const std::filesystem::path& file) {
                                            std::lock_guard lock(mutex_);
                                            const auto found = digests_.find(file.string());
                                            return found == digests_.end() ? std::string("00")
                                                                           : found->second;
                                        }}) {}

    std::filesystem::path root() const { return dir / "media"; }
    std::filesystem::path modelsFolder() const { return dir / "models"; }

    // Writes one file of `bytes` bytes whose digest reads `sha256`.
    void place(const std::filesystem::path& file, std::int64_t bytes, const std::string& sha256) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::remove(file);
        { std::ofstream(file, std::ios::binary); }
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>(bytes));
        std::lock_guard lock(mutex_);
        digests_[std::filesystem::weakly_canonical(file).string()] = sha256;
    }

    void install(const std::string& folder, const std::vector<ImageModelAsset::File>& files) {
        for (const auto& file : files) place(root() / folder / file.path, file.bytes, file.sha256);
    }
    void install(const ImageModelAsset& row) { install(row.id, row.files); }
    void installLance() { install(HostMediaModels::lanceFolder, lanceFiles()); }

    // Flags for tables of cases: which packs a shelf holds.
    enum Pack { sana = 1, bonsai = 2, lance = 4, ltx2 = 8, ltx13 = 16, depth = 32, vision = 64, chat = 128, seeing = 256 };

    // Installs the packs named by `packs`; `chat` adds a chat model, `seeing` one with a projector.
    void installPacks(int packs) {
        if (packs & sana) install(models::sanaSprintPack());
        if (packs & bonsai) install(models::bonsaiPack());
        if (packs & lance) installLance();
        if (packs & ltx2) install(models::ltxVideo2BPack());
        if (packs & ltx13) install(models::ltxVideo13BPack());
        if (packs & depth) install(models::depthPack());
        if (packs & vision) install(visionPack());
        if (packs & chat) chatModels.push_back(chatModel("chat", false, true));
        if (packs & seeing) chatModels.push_back(chatModel("seeing", true, true, "mmproj.gguf"));
    }

    // A chat model of the test catalog; its files are placed when `present`.
    models::HostModel chatModel(const std::string& id, bool hidden, bool present,
                                std::optional<std::string> projector = std::nullopt,
                                bool projectorPresent = true) {
        models::HostModel model;
        model.spec.id = id;
        model.spec.filename = id + ".gguf";
        model.spec.bytes = 64;
        model.spec.sha256 = std::string(64, 'a');
        if (hidden) model.spec.hidden = true;
        model.weights = modelsFolder() / model.spec.filename;
        if (present) place(model.weights, model.spec.bytes, model.spec.sha256);
        if (projector) {
            models::ModelProjector p;
            p.filename = *projector;
            p.bytes = 32;
            p.sha256 = std::string(64, 'b');
            model.spec.projector = p;
            if (projectorPresent) place(modelsFolder() / p.filename, p.bytes, p.sha256);
        }
        return model;
    }

    HostMediaModels::Sources sources() {
        HostMediaModels::Sources s;
        s.verifier = &cache;
        s.settings = &settings;
        s.chatModels = [this] { return chatModels; };
        return s;
    }
    HostMediaModels catalogue() { return HostMediaModels(root(), sources()); }

    moravel::testing::TempDir dir{"shelf"};
    platform::Settings settings;
    models::VerificationCache cache;
    std::vector<models::HostModel> chatModels;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> digests_;
};

}  // namespace moravel::media::testing
