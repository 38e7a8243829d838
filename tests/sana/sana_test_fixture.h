#pragma once

#include <mlx/mlx.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nn/module.h"

// A reference fixture of tests/sana/reference: weights under "weight.", inputs and outputs, and
// the module's configuration in the metadata.
namespace moravel::sana::testing {

struct ReferenceFixture {
    nn::WeightMap arrays;
    nlohmann::json config;
    explicit ReferenceFixture(const std::string& name) {
        auto [a, m] = mlx::core::load_safetensors(std::string(MORAVEL_SANA_FIXTURES) + "/" + name);
        arrays = std::move(a);
        config = nlohmann::json::parse(m.at("config"));
    }
    nn::WeightMap weights(mlx::core::Dtype dtype) const {
        nn::WeightMap out;
        for (const auto& [key, value] : arrays)
            if (key.starts_with("weight.")) out.emplace(key.substr(7), mlx::core::astype(value, dtype));
        return out;
    }
    mlx::core::array input(const std::string& name, mlx::core::Dtype dtype) const {
        return mlx::core::astype(arrays.at("input." + name), dtype);
    }
};

}  // namespace moravel::sana::testing
