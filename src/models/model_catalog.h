#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_spec.h"

namespace moravel::models {

// The one error of catalog loading.
class ModelCatalogError : public std::exception {
public:
    enum class Code { invalid };

    static ModelCatalogError invalid(std::string reason) { return ModelCatalogError(std::move(reason)); }

    Code code() const { return Code::invalid; }
    const std::string& reason() const { return reason_; }
    // "The model catalog is invalid: " followed by the reason.
    const std::string& errorDescription() const { return description_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ModelCatalogError& a, const ModelCatalogError& b) {
        return a.reason_ == b.reason_;
    }

private:
    explicit ModelCatalogError(std::string reason)
        : reason_(std::move(reason)), description_("The model catalog is invalid: " + reason_) {}
    std::string reason_;
    std::string description_;
};

// True for an id that may stand as one path component: [A-Za-z0-9._-]+, not "." or "..".
bool isSafeCatalogID(std::string_view id);

namespace ModelCatalog {

struct AssetPack {
    std::string name;
    int kind = 0;
    friend bool operator==(const AssetPack&, const AssetPack&) = default;
};

// Decodes the manifest bytes and checks every entry; the validated models in catalog order,
// replacements applied. Throws ModelCatalogError.
std::vector<ModelSpec> decodeAndValidate(std::string_view bytes);

// Checks one file under its label and adds its name to `names`. Throws ModelCatalogError.
void validateFile(const ModelFile& file, const std::string& label, std::set<std::string>& names);

// Resolves the `replaces` links. Throws ModelCatalogError.
std::vector<ModelSpec> applyReplacements(const std::vector<ModelSpec>& entries);

std::optional<AssetPack> knownAssetPack(std::string_view value);

}  // namespace ModelCatalog

}  // namespace moravel::models
