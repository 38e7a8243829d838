/*
 * Turns the manifest's bytes into the list of chat models the program may offer, or throws one
 * ModelCatalogError with the reason. Decoding comes first, then a pass over ids, sizes and weights
 * files, then one over the projectors, and the replacements last. The order matters: projectors
 * are compared with the weights names of the whole catalog, and an entry is checked even if a
 * replacement later drops it.
 */
#include "models/model_catalog.h"

#include <algorithm>
#include <array>
#include <map>

namespace moravel::models {
namespace {

struct AssetPackRow {
    std::string_view name;
    int kind;
};

// The count is part of the type and must follow the rows. Set too high, it leaves a row with an
// empty name, which would accept a bare "-" and twelve hex digits.
constexpr std::array<AssetPackRow, 12> kAssetPacks{{
    {"moravel-speed", 0},
    {"moravel-quality", 1},
    {"moravel-search", 1},
    {"moravel-search-best", 2},
    {"moravel-seeing", 2},
    {"moravel-drawing", 2},
    {"moravel-drawing-sana", 2},
    {"moravel-video", 2},
    {"moravel-depth", 2},
    {"moravel-voice", 1},
    {"moravel-styles", 2},
    {"moravel-memory", 1},
}};

// Empty text passes, so callers test the length as well.
bool isLowerHex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

[[noreturn]] void fail(std::string reason) {
    throw ModelCatalogError::invalid(std::move(reason));
}

// No size at all is valid. 8192 and 16384 also need kvBytesPerToken of at least 1; 4096 passes
// without it.
bool contextSizeIsValid(const ModelSpec& spec) {
    if (!spec.contextSize) return true;
    const auto size = *spec.contextSize;
    switch (size) {
        case 4096:
            return true;
        case 8192:
        case 16384:
            return spec.kvBytesPerToken && *spec.kvBytesPerToken >= 1;
        default:
            return false;  // 512 and 2048 are profile sizes, but below what a chat model needs
    }
}

}  // namespace

bool isSafeCatalogID(std::string_view id) {
    // The two dot names would pass the character test below, yet they mean the current and the
    // parent folder.
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace ModelCatalog {

std::optional<AssetPack> knownAssetPack(std::string_view value) {
    for (const auto& row : kAssetPacks) {
        // Exact length keeps names with a common start apart: "moravel-search" needs 27
        // characters, "moravel-search-best" 32. It also keeps the index on the next line in range.
        if (value.size() != row.name.size() + 1 + 12) continue;
        if (!value.starts_with(row.name) || value[row.name.size()] != '-') continue;
        if (!isLowerHex(value.substr(row.name.size() + 1))) continue;
        return AssetPack{std::string(row.name), row.kind};
    }
    return std::nullopt;
}

void validateFile(const ModelFile& file, const std::string& label, std::set<std::string>& names) {
    const std::string& name = file.filename;
    // A NUL would cut the name short in every system call, so it is refused with the separators.
    if (!name.ends_with(".gguf") || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.starts_with(".") || names.contains(name)) {
        fail(label + " has an invalid or duplicate filename");
    }
    names.insert(name);
    if (file.bytes < 1) fail(label + " has an invalid size");
    if (file.sha256.size() != 64 || !isLowerHex(file.sha256)) fail(label + " has an invalid SHA-256");
    if (file.url) {
        // The scheme must be lowercase as written. The name is compared after decoding, so
        // "a%20b.gguf" in the URL matches "a b.gguf".
        const auto scheme = file.url->scheme();
        if (!scheme || *scheme != "https" || file.url->lastPathComponent() != name) {
            fail(label + " has an invalid download URL");
        }
    }
    if (file.assetPack && !knownAssetPack(*file.assetPack)) fail(label + " names an unknown asset pack");
}

// A replacement takes over its target's id and position: A, B, C with C replacing A becomes C
// under the id A, then B. Ids must already be unique.
std::vector<ModelSpec> applyReplacements(const std::vector<ModelSpec>& entries) {
    std::vector<ModelSpec> working = entries;
    std::set<std::string> replacedIDs;
    const auto findIn = [](auto& list, const std::string& id) {
        return std::find_if(list.begin(), list.end(), [&](const ModelSpec& s) { return s.id == id; });
    };
    for (const auto& entry : entries) {
        if (!entry.replaces) continue;
        const std::string& target = *entry.replaces;
        // Looked up in the untouched input, so the verdict does not depend on earlier swaps.
        // Chains, self-references, a change of tier and a second claim on one target are refused.
        const auto original = findIn(entries, target);
        const bool ok = original != entries.end() && target != entry.id && !original->replaces &&
                        original->tier == entry.tier && !replacedIDs.contains(target);
        if (!ok) fail(entry.id + " replaces an invalid entry");
        replacedIDs.insert(target);
        // A hidden replacement still claims its target, but both entries stay as they are.
        if (entry.isHidden()) continue;

        // Erasing moves later elements, so the target is searched for afterwards. Both searches
        // succeed, because a target never has a replaces link and only entries with one are
        // erased.
        working.erase(findIn(working, entry.id));
        *findIn(working, target) = entry.withID(target);
    }
    return working;
}

std::vector<ModelSpec> decodeAndValidate(std::string_view bytes) {
    Document document;
    try {
        document = decodeManifest(bytes);
    } catch (const ManifestDecodingError& error) {
        fail(error.description());
    }
    const auto& models = document.models;
    if (models.empty()) fail("no models");

    std::set<std::string> seenIDs;
    std::set<std::string> weightsNames;
    for (const auto& spec : models) {
        // Ids name folders on disk (checkpoints), so they must be one safe path component.
        if (!isSafeCatalogID(spec.id) || seenIDs.contains(spec.id)) {
            fail("duplicate or empty id '" + spec.id + "'");
        }
        seenIDs.insert(spec.id);
        if (spec.displayName.empty()) fail(spec.id + " has no display name");
        if (spec.minimumAvailableBytes < 0) fail(spec.id + " has an invalid size");
        if (!contextSizeIsValid(spec)) fail(spec.id + " has an invalid context size");
        // files() puts the weights first, so front() is never the projector.
        validateFile(spec.files().front(), spec.id, weightsNames);
    }

    std::map<std::string, ModelProjector> projectors;
    for (const auto& spec : models) {
        if (!spec.projector) continue;
        const auto& projector = *spec.projector;
        // Models may share a projector file if their pins are equal; the second one is then not
        // validated again.
        if (const auto it = projectors.find(projector.filename); it != projectors.end()) {
            if (!(it->second == projector)) fail(spec.id + " projector conflicts with another pin");
            continue;
        }
        // A copy, so the projector is tested against all weights names without being added to
        // them.
        auto names = weightsNames;
        validateFile(projector.file(), spec.id + " projector", names);
        projectors.emplace(projector.filename, projector);
    }

    return applyReplacements(models);
}

}  // namespace ModelCatalog
}  // namespace moravel::models
