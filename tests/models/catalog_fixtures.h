#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace moravel::models::testing {

inline std::string hexDigest(char c) {
    return std::string(64, c);
}

// A valid catalog entry; tests change one field at a time.
inline nlohmann::json specJSON(const std::string& id, const std::string& filename = "") {
    return {
        {"id", id},
        {"displayName", "Model " + id},
        {"tier", "speed"},
        {"summary", "A test model."},
        {"baseModel", "base/" + id},
        {"filename", filename.empty() ? id + ".gguf" : filename},
        {"revision", "r1"},
        {"bytes", 10},
        {"sha256", hexDigest('a')},
        {"minimumAvailableBytes", 0},
    };
}

inline nlohmann::json projectorJSON(const std::string& filename = "proj.gguf") {
    return {{"filename", filename}, {"bytes", 5}, {"sha256", hexDigest('b')}};
}

// `models` must be an array; a braced list of entries always makes one (a single braced
// object would otherwise be taken as the object itself).
inline std::string manifest(const nlohmann::json& models) {
    nlohmann::json document = nlohmann::json::object();
    document["models"] = models;
    return document.dump();
}
inline std::string manifest(std::initializer_list<nlohmann::json> models) {
    return manifest(nlohmann::json(std::vector<nlohmann::json>(models)));
}

}  // namespace moravel::models::testing
