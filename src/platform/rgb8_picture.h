#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace moravel::platform {

// A finished picture as the engines hand it on: 8-bit sRGB, no alpha, rows top to bottom,
// 3 bytes a pixel.
class RGB8Picture {
public:
    // Throws std::invalid_argument unless both sides are positive and bytes holds exactly
    // width × height × 3 values.
    RGB8Picture(int width, int height, std::vector<std::uint8_t> bytes);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // The picture as a PNG file (8-bit RGB, marked sRGB). Throws std::runtime_error when libpng
    // fails.
    std::vector<std::uint8_t> encodePNG() const;

    bool operator==(const RGB8Picture&) const = default;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace moravel::platform
