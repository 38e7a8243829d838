#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "lance/picture_resampling.h"
#include "platform/picture_codec.h"

// Source pictures of the Lance engine as 8-bit RGB bytes (rows top to bottom, three bytes a
// pixel, no padding), and the float array the Wan autoencoder's encoder takes.
namespace moravel::lance::SourceImage {

namespace mx = mlx::core;

struct RGBPixels {
    std::vector<std::uint8_t> bytes;
    int width = 0;
    int height = 0;

    friend bool operator==(const RGBPixels&, const RGBPixels&) = default;
};

// The picture's red, green and blue bytes; a picture with alpha is drawn over black, as into a
// cleared bitmap without alpha. Throws LanceError unsupported "cannot draw a <w>x<h> picture"
// when its pixels do not make a picture of its size.
RGBPixels rgbPixels(const platform::Picture& picture);

// The picture file decoded upright, its longer side at most 2048 pixels. Throws LanceError
// missingFile with the file's name when it does not exist, unsupported "cannot decode the
// picture <name>" when it cannot be read or decoded, then those of rgbPixels.
RGBPixels loadFile(const std::filesystem::path& file);

// Lanczos-3 weights of a pass from n input to m output positions.
ResampleWeights lanczosWeights(int inputSize, int outputSize);

// The bytes resized with the antialiased Lanczos-3 filter; equal sizes give the bytes back.
// The bytes must number width · height · 3 and every size be positive (std::invalid_argument).
std::vector<std::uint8_t> resize(std::span<const std::uint8_t> rgb, int width, int height, int targetWidth,
                                 int targetHeight);

// float32 [1, 1, height, width, 3] of byte / 127.5 − 1. Bytes of another count are a caller's
// fault (std::invalid_argument).
mx::array pixelArray(std::span<const std::uint8_t> rgb, int width, int height);

}  // namespace moravel::lance::SourceImage
