#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/model_spec.h"

namespace moravel::models::DesktopModelCatalog {

// One file of a package, at `path` below the models folder ("/" separators).
struct File {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> sourceURL;  // where the model hub serves it, if it does
    friend bool operator==(const File&, const File&) = default;
};

// An installable package: a visible chat model or one of the media models.
struct Package {
    std::string id;
    std::string title;
    std::string summary;
    std::string hardware;
    std::vector<std::string> dependencies;  // ids installed with this one, in order
    std::vector<File> files;
    friend bool operator==(const Package&, const Package&) = default;
};

// The chat packages of the visible specs in catalog order, then the eight media packages.
std::vector<Package> packages(const std::vector<ModelSpec>& specs);

// Appends `id` and everything it depends on to `result`, dependencies first, each package
// once (depth-first post-order). Unknown ids add nothing.
void dependencyClosure(const std::string& id, std::set<std::string>& visited,
                       const std::vector<Package>& packages, std::vector<Package>& result);

// The JSON form: the field names as members, "sourceURL" left out when absent.
nlohmann::json encodeJSON(const File& file);
nlohmann::json encodeJSON(const Package& package);
// Throws nlohmann::json::exception when a required member is missing or of the wrong type.
File decodeFile(const nlohmann::json& json);
Package decodePackage(const nlohmann::json& json);

}  // namespace moravel::models::DesktopModelCatalog
