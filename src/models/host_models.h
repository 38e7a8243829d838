#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/model_spec.h"
#include "models/prompt_format.h"

namespace moravel::platform {
class Settings;
}

namespace moravel::models {

class VerificationCache;

// One chat model of the catalog as found in the models folder.
struct HostModel {
    ModelSpec spec;
    std::filesystem::path weights;  // models folder + the catalog entry's filename
    bool ready = false;             // the weights passed verification at the last refresh
    std::optional<PromptFormat> format;

    // A copy with `ready` and `format` read again from the disk. Slow on a cache miss (it may
    // hash the whole weights file): call it off the main thread.
    HostModel refreshed() const;
    HostModel refreshed(VerificationCache& cache) const;

    friend bool operator==(const HostModel&, const HostModel&) = default;
};

// The models root: the "ModelsDirectory" setting with "~" expanded, or the data folder's
// "Models" when the setting is absent or empty. Never fails and creates nothing.
std::filesystem::path modelsDirectory();
std::filesystem::path modelsDirectory(const platform::Settings& settings);

// The folder of the program's installed resources: <exe>/../share/moravel-host when it holds
// the manifest, else the source tree's resources/ for a run from the build tree.
std::filesystem::path hostResourcesDirectory();

// The catalog models in catalog order, not yet refreshed. Throws ModelCatalogError (also
// when "ModelManifest.json" is missing) or the read error of the manifest.
std::vector<HostModel> loadBundledHostModels();
std::vector<HostModel> loadBundledHostModels(const std::filesystem::path& resourcesDirectory,
                                             const std::filesystem::path& modelsRoot);

// "gemma4" speaks the gemma dialect; every other architecture the qwen one.
PromptFormat promptFormatForArchitecture(const std::string& architecture);

}  // namespace moravel::models
