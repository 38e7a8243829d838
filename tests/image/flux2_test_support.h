#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "../nn/nn_test_support.h"
#include "nn/module.h"

namespace moravel::image::testing {

namespace mx = mlx::core;
using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::randomArray;
using nn::testing::Tolerance;

// A reference fixture written by tests/image/reference/make_flux2_fixtures.py.
struct Fixture {
    nn::WeightMap arrays;
    std::unordered_map<std::string, std::string> metadata;

    explicit Fixture(const std::string& name) {
        auto [a, m] = mx::load_safetensors(std::string(MORAVEL_FLUX2_FIXTURES) + "/" + name);
        arrays = std::move(a);
        metadata = std::move(m);
    }
    const mx::array& at(const std::string& key) const { return arrays.at(key); }
    nlohmann::json config() const { return nlohmann::json::parse(metadata.at("config")); }
    // Entries under "weight." without the prefix, cast to a float type (packed words stay).
    nn::WeightMap weights(mx::Dtype dtype) const {
        nn::WeightMap out;
        for (const auto& [key, value] : arrays)
            if (key.rfind("weight.", 0) == 0)
                out.emplace(key.substr(7),
                            mx::issubdtype(value.dtype(), mx::floating) ? mx::astype(value, dtype) : value);
        return out;
    }
};

// Errors a computation in the dtype leaves against a float32 reference, relative to the
// values' spread.
inline Tolerance modelTolerance(mx::Dtype dtype) {
    if (dtype == mx::float16) return {1e-2, 1e-2};
    if (dtype == mx::bfloat16) return {6e-2, 5e-2};
    return {2e-4, 2e-4};
}

}  // namespace moravel::image::testing
