/*
 * Reads named arrays from disk, narrows or renames them by key prefix and hands them to a module.
 * Because the module's update is strict, a map holding more than that module's entries must be
 * narrowed before it is applied.
 */
#include "lance/lance_weights.h"

#include "lance/lance_error.h"

namespace moravel::lance::LanceWeights {

nn::WeightMap load(const std::filesystem::path& file) {
    std::error_code error;
    // The error-code overload does not throw, so a path that cannot be queried is also reported as
    // missing.
    if (!std::filesystem::exists(file, error)) throw LanceError::missingFile(file.filename().string());
    return mlx::core::load_safetensors(file.string()).first;
}

nn::WeightMap filter(const nn::WeightMap& weights, const std::vector<std::string>& prefixes) {
    nn::WeightMap out;
    for (const auto& [key, value] : weights)
        for (const auto& prefix : prefixes)
            if (key.compare(0, prefix.size(), prefix) == 0) {
                out.emplace(key, value);
                break;
            }
    return out;
}

nn::WeightMap select(const nn::WeightMap& weights, const std::vector<std::string>& prefixes) {
    return filter(weights, prefixes);
}

nn::WeightMap strip(const nn::WeightMap& weights, const std::string& prefix) {
    nn::WeightMap out;
    // The prefix must include its separator: "a." turns "a.b" into "b", while "a" would leave
    // ".b".
    for (const auto& [key, value] : weights)
        if (key.compare(0, prefix.size(), prefix) == 0) out.emplace(key.substr(prefix.size()), value);
    return out;
}

void apply(const nn::WeightMap& weights, nn::Module& module) {
    module.update(weights);
}

}  // namespace moravel::lance::LanceWeights
