#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <string>
#include <unordered_map>

#include "../nn/nn_test_support.h"
#include "nn/module.h"

namespace moravel::video::testing {

namespace mx = mlx::core;
using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::Tolerance;

// A checkpoint's arrays and metadata, to read a reference fixture (tests/video/reference) or to
// write a changed copy of one.
struct Checkpoint {
    nn::WeightMap arrays;
    std::unordered_map<std::string, std::string> metadata;

    static Checkpoint fixture(const std::string& name) {
        return read(std::string(MORAVEL_LTX_FIXTURES) + "/" + name);
    }
    static Checkpoint read(const std::string& path) {
        auto [a, m] = mx::load_safetensors(path);
        return {std::move(a), std::move(m)};
    }
    void write(const std::filesystem::path& path) const {
        mx::save_safetensors(path.string(), arrays, metadata);
    }

    const mx::array& at(const std::string& key) const { return arrays.at(key); }
    std::vector<double> values(const std::string& key) const { return doubles(arrays.at(key)); }
};

}  // namespace moravel::video::testing
