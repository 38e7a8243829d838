#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/prompt_layout.h"

namespace moravel::models {

// A URL as written in the catalog. The complete text is kept: equality compares it, and the
// scheme and last path component are read from it.
class CatalogURL {
public:
    // Nothing when the text does not parse as a URL (empty, white space, bad escapes, …).
    static std::optional<CatalogURL> parse(std::string_view text);

    const std::string& text() const { return text_; }
    // The scheme before ":", or nothing for a relative reference.
    std::optional<std::string> scheme() const;
    // The percent-decoded last segment of the path, without query and fragment.
    std::string lastPathComponent() const;

    friend bool operator==(const CatalogURL&, const CatalogURL&) = default;

private:
    explicit CatalogURL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

enum class ModelTier { quality, speed, experimental };

std::string_view tierText(ModelTier tier);
std::optional<ModelTier> tierFromText(std::string_view text);

// One file of a model that the host may download, verify or remove.
struct ModelFile {
    std::string filename;
    std::int64_t bytes = 0;
    std::string sha256;
    std::optional<CatalogURL> url;
    std::optional<std::string> assetPack;

    std::size_t hashValue() const;
    friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// The vision projector file that accompanies a chat model's weights.
struct ModelProjector {
    std::string filename;
    std::int64_t bytes = 0;
    std::string sha256;
    std::optional<CatalogURL> url;
    std::optional<std::string> assetPack;

    ModelFile file() const { return {filename, bytes, sha256, url, assetPack}; }
    std::size_t hashValue() const;
    friend bool operator==(const ModelProjector&, const ModelProjector&) = default;
};

// One chat model of the catalog. Equality covers all fields as stored: an absent optional
// differs from every present value.
struct ModelSpec {
    std::string id;
    std::string displayName;
    ModelTier tier = ModelTier::speed;
    std::string summary;
    std::string baseModel;
    std::string filename;
    std::string revision;
    std::optional<CatalogURL> url;
    std::int64_t bytes = 0;
    std::string sha256;
    std::int64_t minimumAvailableBytes = 0;
    std::optional<std::string> warning;
    std::optional<std::string> license;
    std::optional<std::string> publisher;
    std::optional<CatalogURL> sourceURL;
    std::optional<PromptLayout> promptLayout;
    std::optional<bool> hidden;
    std::optional<ModelProjector> projector;
    std::optional<std::string> replaces;
    std::optional<std::int64_t> contextSize;
    std::optional<std::int64_t> kvBytesPerToken;
    std::optional<std::string> assetPack;

    // The weights file first, then the projector's file when there is one.
    std::vector<ModelFile> files() const;
    // A copy under another id, without `replaces`.
    ModelSpec withID(std::string newID) const;
    bool isHidden() const { return hidden.value_or(false); }

    std::size_t hashValue() const;
    friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// What a language-model engine is asked to load.
struct ModelLoadTarget {
    std::filesystem::path modelURL;
    PromptLayout promptLayout;

    std::size_t hashValue() const;
    // The location compares by its complete text, as the hash reads it: path equality would
    // call "/m//x.gguf" and "/m/x.gguf" equal while their hashes differ.
    friend bool operator==(const ModelLoadTarget& a, const ModelLoadTarget& b) {
        return a.modelURL.native() == b.modelURL.native() && a.promptLayout == b.promptLayout;
    }
};

namespace ModelCatalog {

// The top-level object of "ModelManifest.json".
struct Document {
    std::vector<ModelSpec> models;
    friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace ModelCatalog

// Why the manifest bytes did not decode, as a sentence.
class ManifestDecodingError : public std::exception {
public:
    explicit ManifestDecodingError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// JSON form. Decoding throws ManifestDecodingError; encoding leaves absent optionals out.
ModelCatalog::Document decodeManifest(std::string_view bytes);
nlohmann::json encodeJSON(const ModelCatalog::Document& document);
nlohmann::json encodeJSON(const ModelSpec& spec);
nlohmann::json encodeJSON(const ModelProjector& projector);

}  // namespace moravel::models

template <>
struct std::hash<moravel::models::CatalogURL> {
    std::size_t operator()(const moravel::models::CatalogURL& url) const {
        return std::hash<std::string>{}(url.text());
    }
};
template <>
struct std::hash<moravel::models::ModelFile> {
    std::size_t operator()(const moravel::models::ModelFile& v) const { return v.hashValue(); }
};
template <>
struct std::hash<moravel::models::ModelProjector> {
    std::size_t operator()(const moravel::models::ModelProjector& v) const { return v.hashValue(); }
};
template <>
struct std::hash<moravel::models::ModelSpec> {
    std::size_t operator()(const moravel::models::ModelSpec& v) const { return v.hashValue(); }
};
template <>
struct std::hash<moravel::models::ModelLoadTarget> {
    std::size_t operator()(const moravel::models::ModelLoadTarget& v) const { return v.hashValue(); }
};
