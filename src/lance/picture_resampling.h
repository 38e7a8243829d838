#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Separable resampling of 8-bit RGB in 22-bit fixed point, shared by the Lanczos-3 resize of
// source pictures and the bicubic resize of the vision input.
namespace moravel::lance {

// The weights of one pass from n input to m output positions.
struct ResampleWeights {
    // Weight slots per output position: 2·⌈support⌉ + 1.
    int slots = 0;
    std::vector<int> first;
    std::vector<int> taps;
    // `slots` weights per output position, weight · 2²², rounded half away from zero.
    std::vector<std::int32_t> weights;

    friend bool operator==(const ResampleWeights&, const ResampleWeights&) = default;
};

namespace detail {

// Weights for a filter of the given support (in input pixels at scale 1) and kernel.
ResampleWeights resampleWeights(int inputSize, int outputSize, double support,
                                const std::function<double(double)>& kernel);

// The two passes in the order the caller chooses: horizontal first (reading only the rows the
// vertical pass needs), or, when `verticalFirst`, vertical over all columns and then horizontal.
// A pass whose size does not change is skipped; equal sizes give the input back.
std::vector<std::uint8_t> resampleRGB(std::span<const std::uint8_t> rgb, int width, int height,
                                      int targetWidth, int targetHeight, bool verticalFirst,
                                      const std::function<ResampleWeights(int, int)>& weights);

}  // namespace detail
}  // namespace moravel::lance
