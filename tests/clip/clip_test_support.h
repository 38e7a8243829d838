/*
 * Gives the clip tests their fixture paths, reference arrays and numeric comparison. Tests that
 * change model files work on a copy from copyTinyFolder, which leaves the shared fixture as it
 * was.
 */
#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "nn/module.h"
#include "support/temp_dir.h"

namespace moravel::clip::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

inline fs::path fixtures() {
    return MORAVEL_CLIP_FIXTURES;
}
inline fs::path tinyFolder() {
    return fixtures() / "tiny-clip";
}

inline nn::WeightMap reference() {
    return mx::load_safetensors((fixtures() / "clip_reference.safetensors").string()).first;
}

inline std::vector<double> doubles(const mx::array& a) {
    // data() reads the raw buffer, so a strided or transposed array must first be laid out in row
    // order, and the lazy array evaluated.
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return std::vector<double>(f.data<float>(), f.data<float>() + f.size());
}

// The largest |a − b| over the values, after a check of their count.
inline double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    // A count mismatch has only been recorded as a failure, so the loop stays within the shorter
    // vector.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A copy of the tiny model folder to change.
inline void copyTinyFolder(const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(tinyFolder()))
        fs::copy_file(entry.path(), to / entry.path().filename());
}

}  // namespace moravel::clip::testing
