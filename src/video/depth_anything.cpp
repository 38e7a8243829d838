#include "video/depth_anything.h"

#include <stdexcept>

namespace moravel::video {

std::function<DepthMap(const RGBImage&)> depthAnything(const std::filesystem::path&) {
    throw std::runtime_error("no depth model");
}

}  // namespace moravel::video
