/*
 * Builds the list of installable packages from the chat specs and the fixed media assets, puts
 * dependencies in install order and converts packages to and from JSON. packages creates the
 * entries, with chat files directly in the models folder and media files below a folder of their
 * own. Its dependency ids are plain strings that dependencyClosure looks up in the same list. The
 * functions keep no state: the closure's progress lives in the set and vector its caller passes
 * in.
 */
#include "models/desktop_model_catalog.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "models/image_model_asset.h"

namespace moravel::models::DesktopModelCatalog {
namespace {

constexpr const char* kChatHardware =
    "16 GB unified memory recommended for chat; other apps and conversation length affect usage.";
// Must equal the id of a visible chat spec; otherwise the closure finds no such package and the
// video packages install without it.
constexpr const char* kSpeedChatID = "moravel-speed";

// The bare file name is the path, matching loadBundledHostModels, which looks for the weights at
// the models root plus spec.filename.
File chatFile(const std::string& filename, std::int64_t bytes, const std::string& sha256,
              const std::optional<CatalogURL>& url) {
    return {filename, bytes, sha256, url ? std::optional<std::string>(url->text()) : std::nullopt};
}

// Each file goes to "media/", the asset id and its own path: id "abc" with "weights/a.bin" gives
// "media/abc/weights/a.bin", so equal file names in two assets cannot collide. A file marked
// importOnly gets no source URL.
Package mediaPackage(const ImageModelAsset& asset, std::string title, std::string summary,
                     std::string hardware, std::vector<std::string> dependencies) {
    Package package{
        asset.id, std::move(title), std::move(summary), std::move(hardware), std::move(dependencies), {}};
    for (const auto& file : asset.files) {
        package.files.push_back(
            {"media/" + asset.id + "/" + file.path, file.bytes, file.sha256,
             file.importOnly ? std::nullopt
                             : std::optional<std::string>(ImageModelAsset::downloadURL(asset, file))});
    }
    return package;
}

}  // namespace

std::vector<Package> packages(const std::vector<ModelSpec>& specs) {
    std::vector<Package> list;
    for (const auto& spec : specs) {
        // A hidden spec yields no package, so a dependency on its id would add nothing.
        if (spec.isHidden()) continue;
        Package package{spec.id, spec.displayName, spec.summary, kChatHardware, {}, {}};
        package.files.push_back(chatFile(spec.filename, spec.bytes, spec.sha256, spec.url));
        // The projector belongs to the same package as the weights, so the two are installed and
        // removed together.
        if (spec.projector) {
            const auto& projector = *spec.projector;
            package.files.push_back(
                chatFile(projector.filename, projector.bytes, projector.sha256, projector.url));
        }
        list.push_back(std::move(package));
    }

    const std::string& vision = visionModelPinnedAsset().id;
    // Both video packages share this list. dependencyClosure visits it from left to right, so the
    // order here is the order in which the packages are placed ahead of the video package.
    const std::vector<std::string> videoDependencies{sanaSprintPack().id, bonsaiPack().id, vision,
                                                     kSpeedChatID};
    list.push_back(
        mediaPackage(visionModelPinnedAsset(), "Seeing photos",
                     "Photo understanding, including the fallback for chat choices without their own "
                     "photo support.",
                     "16 GB unified memory recommended.", {}));
    list.push_back(mediaPackage(sanaSprintPack(), "Drawing", "Create pictures from descriptions.",
                                "16 GB unified memory recommended; large pictures need more memory.", {}));
    list.push_back(
        mediaPackage(bonsaiPack(), "Photo styles and storyboards",
                     "Photo styles, drawing fallback, and consistent guide pictures for video stories.",
                     "16 GB unified memory recommended.", {}));
    list.push_back(mediaPackage(
        ltxVideo2BPack(), "Video (compact)", "Create and animate video with the smaller download.",
        "24–32 GB unified memory recommended for video; duration and size affect time and "
        "memory.",
        videoDependencies));
    list.push_back(
        mediaPackage(ltxVideo13BPack(), "Video (higher detail)",
                     "Desktop's larger video option. Used automatically instead of compact video when "
                     "installed.",
                     "32 GB unified memory recommended. A measured five-second part alone peaks near 14 GB.",
                     videoDependencies));
    list.push_back(mediaPackage(depthPack(), "Living photos", "Depth-guided camera motion for a still photo.",
                                "16 GB unified memory recommended.", {}));
    list.push_back(
        mediaPackage(lanceAsset(), "Photo editing", "Desktop photo editing from your instructions.",
                     "32 GB or more unified memory recommended; processing can use one part at a time on "
                     "smaller Macs.",
                     {}));
    list.push_back(mediaPackage(pictureCheckPack(), "Picture check",
                                "Checks the pictures this Mac draws or changes before they are sent.",
                                "About 1 GB of memory while a picture is checked.", {}));
    return list;
}

void dependencyClosure(const std::string& id, std::set<std::string>& visited,
                       const std::vector<Package>& packages, std::vector<Package>& result) {
    // Marking the id before descending makes a cycle end: with A needing B and B needing A, the
    // second visit to A returns at once. The mark stays for later calls with the same set, so
    // several closures can be merged without repeats.
    if (!visited.insert(id).second) return;
    const auto found =
        std::find_if(packages.begin(), packages.end(), [&](const Package& p) { return p.id == id; });
    if (found == packages.end()) return;
    for (const auto& dependency : found->dependencies)
        dependencyClosure(dependency, visited, packages, result);
    // Added only after its dependencies. If A needs B and C, and B needs C, the result is C, B, A.
    result.push_back(*found);
}

nlohmann::json encodeJSON(const File& file) {
    nlohmann::json json{{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}};
    // Left out rather than written as null, because decodeFile reads a member that is present as a
    // string and would throw on null.
    if (file.sourceURL) json["sourceURL"] = *file.sourceURL;
    return json;
}

nlohmann::json encodeJSON(const Package& package) {
    // Starting from an explicit array makes a package without files encode as [] instead of null.
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : package.files) files.push_back(encodeJSON(file));
    return {{"id", package.id},
            {"title", package.title},
            {"summary", package.summary},
            {"hardware", package.hardware},
            {"dependencies", package.dependencies},
            {"files", std::move(files)}};
}

File decodeFile(const nlohmann::json& json) {
    // at() throws on a missing member and get() on a wrong type, so no half-filled file is
    // returned.
    File file{json.at("path").get<std::string>(), json.at("bytes").get<std::int64_t>(),
              json.at("sha256").get<std::string>(), std::nullopt};
    if (json.contains("sourceURL")) file.sourceURL = json.at("sourceURL").get<std::string>();
    return file;
}

// The inverse of encodeJSON: a package encoded and decoded again compares equal to the first. A
// bad file entry throws and loses the whole package.
Package decodePackage(const nlohmann::json& json) {
    Package package{json.at("id").get<std::string>(),
                    json.at("title").get<std::string>(),
                    json.at("summary").get<std::string>(),
                    json.at("hardware").get<std::string>(),
                    json.at("dependencies").get<std::vector<std::string>>(),
                    {}};
    for (const auto& file : json.at("files")) package.files.push_back(decodeFile(file));
    return package;
}

}  // namespace moravel::models::DesktopModelCatalog
