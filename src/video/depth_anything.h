#pragma once

// Depth Anything V2 (a DINOv2 encoder with a DPT head) on the layer library: relative inverse
// depth, larger values nearer, for one RGB picture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace moravel::video {

// A one-channel float map, rows top to bottom.
struct DepthMap {
    int width = 0;
    int height = 0;
    std::vector<float> values;  // width × height
};

// Packed 8-bit RGB, rows top to bottom, no padding.
struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 3
};

// A model folder that cannot be used: an unreadable or inconsistent "config.json", an
// unreadable weights file. Weights that do not fill the model are nn::UpdateError.
class DepthModelError : public std::runtime_error {
public:
    explicit DepthModelError(const std::string& what) : std::runtime_error(what) {}
};

// The model in `folder` ("config.json", "model.safetensors"), loaded strictly; its depth for a
// picture whose sides are multiples of 14. Throws the loader's errors.
std::function<DepthMap(const RGBImage&)> depthAnything(const std::filesystem::path& folder);

}  // namespace moravel::video
