#pragma once

#include <mlx/mlx.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lance/picture_resampling.h"
#include "lance/qwen_vision.h"

// The vision tower's input from a source picture: an aspect bucket of about resolution²
// pixels, a centred crop to its ratio, a bicubic resize, a cut to multiples of 28 pixels and
// CLIP-normalised patches of 1176 values (3 channels × 2 equal frames × 14 × 14).
namespace moravel::lance::QwenVision {

inline constexpr int defaultResolution = 672;

struct Ratio {
    int width;
    int height;
};
// Width : height, in the order ties are settled.
inline constexpr std::array<Ratio, 6> buckets{{{21, 9}, {16, 9}, {4, 3}, {1, 1}, {3, 4}, {9, 16}}};

struct Bucket {
    int width = 0;
    int height = 0;
    // width / height.
    double ratio = 0;

    friend bool operator==(const Bucket&, const Bucket&) = default;
};

// The bucket nearest the picture's ratio, sized for resolution² pixels in multiples of 16.
Bucket bucket(int width, int height, int resolution);

struct Crop {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const Crop&, const Crop&) = default;
};

// The centred crop of a width × height picture to the ratio. Throws LanceError unsupported
// "a <w> x <h> picture is too thin for the <ratio> bucket" when a side would be below 1.
Crop crop(int width, int height, double ratio);

// Bicubic (a = −0.5) weights of a pass from n input to m output positions.
ResampleWeights bicubicWeights(int inputSize, int outputSize);

struct Patches {
    // rows · columns patches of 1176 values: channel · 392 + frame · 196 + row · 14 + column.
    std::vector<float> values;
    int rows = 0;
    int columns = 0;
};

// The patches of a picture cut, centred, to multiples of 28 pixels, in blocks of 2 × 2.
Patches patches(std::span<const std::uint8_t> rgb, int width, int height);

// The patches as float32 [rows · columns, 1176].
mx::array pixelValues(const Patches& patches);

struct Prepared {
    mx::array pixelValues;
    QwenVisionGrid grid;
};

// Pixel values and the grid (1, rows, columns) of the RGB picture at the resolution. Throws
// LanceError unsupported for bytes that are not width · height · 3 or a side below 1, a
// resolution below 28, and a picture too thin for its bucket.
Prepared prepare(std::span<const std::uint8_t> rgb, int width, int height, int resolution);

}  // namespace moravel::lance::QwenVision
