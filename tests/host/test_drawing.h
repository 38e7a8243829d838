#pragma once

#include <cstdint>
#include <vector>

#include "platform/rgb8_picture.h"

// What the test host's drawing engine draws, so that the test knows the picture it must receive.
namespace moravel::testing {

inline platform::RGB8Picture testDrawing(int width, int height, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* pixel = &bytes[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
            pixel[2] = static_cast<std::uint8_t>((seed * 37 + static_cast<std::uint64_t>(x ^ y)) & 0xff);
        }
    return platform::RGB8Picture(width, height, std::move(bytes));
}

}  // namespace moravel::testing
