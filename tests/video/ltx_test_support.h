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

// The tiny transformer and autoencoder in one checkpoint, as the segment pipeline reads them,
// the caption projection widened to the T5 encoder's 4096 values a token.
inline void writeTinyVideoCheckpoint(const std::filesystem::path& file) {
    const auto transformer = Checkpoint::fixture("ltx_transformer.safetensors");
    const auto autoencoder = Checkpoint::fixture("ltx_autoencoder.safetensors");
    Checkpoint merged;
    for (const auto& [key, a] : transformer.arrays)
        if (key.rfind("model.diffusion_model.", 0) == 0) merged.arrays.insert_or_assign(key, a);
    for (const auto& [key, a] : autoencoder.arrays)
        if (key.rfind("vae.", 0) == 0) merged.arrays.insert_or_assign(key, a);
    const std::string captionIn = "model.diffusion_model.caption_projection.linear_1.weight";
    const int width = merged.arrays.at(captionIn).shape(0);
    merged.arrays.insert_or_assign(
        captionIn,
        mx::astype(mx::random::normal({width, 4096}, mx::float32, 0.0f, 1.0f / 64, mx::random::key(5)), mx::float16));
    merged.metadata = transformer.metadata;
    merged.write(file);
}

}  // namespace moravel::video::testing
