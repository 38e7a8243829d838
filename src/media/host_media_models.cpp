/*
 * Finds the media model packs on disk and decides whether a job has the ones it needs. Paths start
 * at mediaRoot, and a file counts as present once the verifier accepts its digest and size.
 * checkAvailable combines these answers for each kind of job and throws when they fall short.
 * Settings, verifier and chat model list come from sources_ where given, else from the shared
 * defaults; no answer is stored here, so each question goes back to the verifier.
 */
#include "media/host_media_models.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "models/verification_cache.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "wire/host_error.h"
#include "wire/host_file.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;

// Turns " Lance\n" into "lance". The characters are taken as unsigned because std::tolower is
// undefined for negative values other than EOF.
std::string trimmedLower(std::string text) {
    const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    text.erase(0, start);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Null when params is not an object or lacks the key. The pointer leads into params, so use it
// while params lives unchanged.
const assistant::JSONValue* member(const assistant::JSONValue& params, const std::string& key) {
    const auto* object = params.objectValue();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

}  // namespace

const ImageModelAsset& visionPack() {
    return models::visionModelPinnedAsset();
}

const std::vector<ImageModelAsset::File>& lanceFiles() {
    return models::lanceAsset().files;
}

HostMediaModels::HostMediaModels(std::optional<fs::path> explicitRoot)
    : explicitRoot_(std::move(explicitRoot)) {}

HostMediaModels::HostMediaModels(std::optional<fs::path> explicitRoot, Sources sources)
    : explicitRoot_(std::move(explicitRoot)), sources_(std::move(sources)) {}

// An explicit root is used as it is, without the "media" part, and the settings are then not
// consulted.
fs::path HostMediaModels::mediaRoot() const {
    if (explicitRoot_) return *explicitRoot_;
    const auto& settings = sources_.settings != nullptr ? *sources_.settings : platform::Settings::standard();
    return models::modelsDirectory(settings) / "media";
}

bool HostMediaModels::verifies(const fs::path& file, const std::string& sha256, std::int64_t bytes) const {
    auto& cache = sources_.verifier != nullptr ? *sources_.verifier : models::VerificationCache::shared();
    return cache.verifyModelFile(file, sha256, bytes);
}

// Stops at the first file that fails. An empty list counts as present.
bool HostMediaModels::filesPresent(const fs::path& folder,
                                   const std::vector<ImageModelAsset::File>& files) const {
    return std::all_of(files.begin(), files.end(), [&](const ImageModelAsset::File& file) {
        return verifies(folder / file.path, file.sha256, file.bytes);
    });
}

// Serves both as the path and as a yes or no: one missing or wrong file makes the whole pack
// absent.
std::optional<fs::path> HostMediaModels::packDirectory(const ImageModelAsset& row) const {
    auto folder = mediaRoot() / row.id;
    if (!filesPresent(folder, row.files)) return std::nullopt;
    return folder;
}

std::optional<fs::path> HostMediaModels::lanceDirectory() const {
    auto folder = mediaRoot() / lanceFolder;
    if (!filesPresent(folder, lanceFiles())) return std::nullopt;
    return folder;
}

// Builds paths without checking them, so ask packDirectory for the same row first. Any row other
// than the 13B pack gets the 2B checkpoint's name; the other two names are the same for both.
LTXVideoFiles HostMediaModels::videoFiles(const ImageModelAsset& row) const {
    const auto folder = mediaRoot() / row.id;
    const char* checkpoint = row.id == models::ltxVideo13BPack().id
                                 ? "ltxv-13b-0.9.8-distilled-q6.safetensors"
                                 : "ltxv-2b-0.9.8-distilled-q8.safetensors";
    return {folder / checkpoint, folder / "t5-v1_1-xxl-encoder-Q4_K_M.gguf", folder / "rife"};
}

// Gives the pack's folder, not a file in it, and does not check that it is there.
fs::path HostMediaModels::compiledDepthModel() const {
    // The layer library reads the release's weights as they are: nothing is compiled.
    return mediaRoot() / models::depthPack().id;
}

// A list that fails to load counts as no models, so checkAvailable reports a missing model instead
// of the loader's error.
std::vector<models::HostModel> HostMediaModels::loadChatModels() const {
    try {
        return sources_.chatModels ? sources_.chatModels() : models::loadBundledHostModels();
    } catch (...) {
        return {};
    }
}

// One verified model is enough. Hidden ones do not count here, though hasChatModelWithProjector
// does accept them.
bool HostMediaModels::hasReadyChatModel() const {
    for (const auto& model : loadChatModels()) {
        if (model.spec.isHidden()) continue;
        if (verifies(model.weights, model.spec.sha256, model.spec.bytes)) return true;
    }
    return false;
}

// Both files must belong to the same model: weights of one and a projector of another do not add
// up. The projector is looked for beside the weights.
bool HostMediaModels::hasChatModelWithProjector() const {
    for (const auto& model : loadChatModels()) {
        if (!model.spec.projector) continue;
        const auto& projector = *model.spec.projector;
        if (verifies(model.weights, model.spec.sha256, model.spec.bytes) &&
            verifies(model.weights.parent_path() / projector.filename, projector.sha256, projector.bytes))
            return true;
    }
    return false;
}

// Verifies the projector alone; the model's weights may still be missing. None for an unknown id
// or a model without a projector.
std::optional<fs::path> HostMediaModels::projectorFile(const std::string& modelId) const {
    const auto all = loadChatModels();
    const auto model =
        std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.spec.id == modelId; });
    if (model == all.end() || !model->spec.projector) return std::nullopt;
    const auto& projector = *model->spec.projector;
    auto file = model->weights.parent_path() / projector.filename;
    if (!verifies(file, projector.sha256, projector.bytes)) return std::nullopt;
    return file;
}

// An unset setting means no. Case and surrounding spaces do not matter.
bool HostMediaModels::prefersLance() const {
    const auto& settings = sources_.settings != nullptr ? *sources_.settings : platform::Settings::standard();
    const auto value = settings.string(platform::settings_keys::pictureEngine);
    return value && trimmedLower(*value) == "lance";
}

void HostMediaModels::checkAvailable(const HostMediaJob& job) const {
    // Either pack will do. It is a lambda so that the files are verified just for the kinds of job
    // that ask.
    const auto drawing = [&] {
        return packDirectory(models::sanaSprintPack()) || packDirectory(models::bonsaiPack());
    };
    bool ready = false;
    switch (job.kind) {
        case HostJobKind::imageGenerate:
            // Lance alone is enough here only if the settings choose it, whereas an edit accepts
            // it whatever they say.
            ready = drawing() || (lanceDirectory() && prefersLance());
            break;
        case HostJobKind::imageEdit:
            ready = lanceDirectory() || packDirectory(models::bonsaiPack());
            break;
        case HostJobKind::videoGenerate: {
            const auto* picture = member(job.params, "picture");
            const auto* seconds = member(job.params, "seconds");
            // A picture that is null or not a string counts as not given, so a drawing pack is
            // then needed to make the first one.
            const bool startsFromPicture = picture != nullptr && picture->stringValue() != nullptr;
            // Four seconds is still short, five is long. A missing or non-numeric length counts as
            // short unless there is a storyboard.
            const bool isLong = job.storyboard.has_value() ||
                                (seconds != nullptr && seconds->numberValue() && *seconds->numberValue() > 4);
            // A 3-second video from a picture needs just one of the video packs. At 10 seconds it
            // also needs the Bonsai and vision packs and a ready chat model; without a picture,
            // that same Bonsai pack satisfies drawing() too.
            ready = (packDirectory(models::ltxVideo13BPack()) || packDirectory(models::ltxVideo2BPack())) &&
                    (startsFromPicture || drawing()) &&
                    (!isLong || (packDirectory(models::bonsaiPack()) &&
                                 filesPresent(mediaRoot() / visionPack().id, visionPack().files) &&
                                 hasReadyChatModel()));
            break;
        }
        case HostJobKind::videoAnimate:
            ready = packDirectory(models::depthPack()).has_value();
            break;
    }
    // ready starts false, so a kind that no case handles is refused as well.
    if (!ready) throw wire::HostError(wire::HostErrorCode::modelMissing, unavailableText, job.requestId);
}

}  // namespace moravel::media
