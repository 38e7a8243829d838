/*
 * Locates the models and resources folders and turns the bundled manifest into HostModel entries.
 * The models folder comes from the settings, with a leading tilde expanded, or from the default
 * data location; resources are sought beside the executable and then, if the build defines one, in
 * a source folder. loadBundledHostModels joins the two but opens no weights, so readiness and
 * prompt format stay unset until refreshed is called.
 */
#include "models/host_models.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "models/gguf_probe.h"
#include "models/model_catalog.h"
#include "models/verification_cache.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "ModelManifest.json";

std::optional<std::string> homeOf(const std::string& user) {
    if (user.empty()) {
        // HOME is used only for the current user; if it is unset or empty, the password database
        // decides.
        if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fallback size.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                                : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A zero result with a null `found` means that there is no such user.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    // pw_dir points into the local buffer, so it is copied before that goes away.
    return std::string(found->pw_dir);
}

// "~" and "~/x" take the user's home folder, "~name/x" that user's; anything else is kept.
std::string expandingTilde(const std::string& path) {
    if (!path.starts_with("~")) return path;
    const auto slash = path.find('/');
    // For "~name/x" the slash is at 5, so four characters from position 1 give "name"; for "~/x"
    // the count is 0 and the empty name means the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = homeOf(user);
    // An unknown user leaves the text as written, tilde included.
    if (!home) return path;
    return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// Only the path: asking for the models root creates no folder, not even the data folder.
fs::path defaultModelsDirectory() {
    return platform::xdgDataHome() / "MoravelHost" / "Models";
}

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read the model manifest", file,
                                   std::error_code(errno, std::generic_category()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw fs::filesystem_error("cannot read the model manifest", file,
                                   std::make_error_code(std::errc::io_error));
    return text;
}

}  // namespace

fs::path modelsDirectory(const platform::Settings& settings) {
    try {
        const auto stored = settings.string(platform::settings_keys::modelsDirectory);
        if (stored && !stored->empty()) {
            std::error_code error;
            fs::path path = fs::absolute(expandingTilde(*stored), error);
            // A relative setting is resolved against the working directory; if that fails, the
            // expanded text is used as it is.
            return error ? fs::path(expandingTilde(*stored)) : path;
        }
    } catch (const std::exception&) {
        // An unreadable settings store reads as no setting.
    }
    return defaultModelsDirectory();
}

fs::path modelsDirectory() {
    return modelsDirectory(platform::Settings::standard());
}

fs::path hostResourcesDirectory() {
    std::error_code error;
    fs::path installed;
    if (const fs::path exe = fs::read_symlink("/proc/self/exe", error); !error) {
        // An executable at /opt/app/bin/host leads to /opt/app/share/moravel-host.
        installed = exe.parent_path().parent_path() / "share" / "moravel-host";
        if (fs::exists(installed / kManifestName, error)) return installed;
    }
#ifdef MORAVEL_SOURCE_RESOURCES_DIR
    const fs::path source = MORAVEL_SOURCE_RESOURCES_DIR;
    if (fs::exists(source / kManifestName, error)) return source;
#endif
    // With no manifest found this is the installed location, or empty if the executable link could
    // not be read; loadBundledHostModels throws for either while the manifest is missing.
    return installed;
}

std::vector<HostModel> loadBundledHostModels(const fs::path& resourcesDirectory, const fs::path& modelsRoot) {
    const fs::path manifest = resourcesDirectory / kManifestName;
    std::error_code error;
    // An empty folder is refused outright, since the manifest path would otherwise be relative and
    // could match a file in the working directory.
    if (resourcesDirectory.empty() || !fs::is_regular_file(manifest, error)) {
        throw ModelCatalogError::invalid("ModelManifest.json is missing from the host bundle");
    }
    const auto specs = ModelCatalog::decodeAndValidate(readWholeFile(manifest));
    std::vector<HostModel> models;
    models.reserve(specs.size());
    for (const auto& spec : specs)
        models.push_back(HostModel{spec, modelsRoot / spec.filename, false, std::nullopt});
    return models;
}

std::vector<HostModel> loadBundledHostModels() {
    return loadBundledHostModels(hostResourcesDirectory(), modelsDirectory());
}

PromptFormat promptFormatForArchitecture(const std::string& architecture) {
    // Every architecture but "gemma4" gets the qwen format, so a new family needs a case here.
    return architecture == "gemma4" ? PromptFormat::gemma : PromptFormat::qwen;
}

// Leaves this object unchanged and returns an updated copy. Readiness depends on size and digest,
// while the format comes from the file's own header and can be known even when the model is not
// ready.
HostModel HostModel::refreshed(VerificationCache& cache) const {
    HostModel copy = *this;
    copy.ready = cache.verifyModelFile(weights, spec.sha256, spec.bytes);
    const auto architecture = ggufArchitecture(weights);
    // An unreadable header gives no format instead of falling through to qwen.
    copy.format = architecture ? std::optional(promptFormatForArchitecture(*architecture)) : std::nullopt;
    return copy;
}

HostModel HostModel::refreshed() const {
    return refreshed(VerificationCache::shared());
}

}  // namespace moravel::models
