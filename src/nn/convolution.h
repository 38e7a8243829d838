#pragma once

#include <utility>

#include "nn/module.h"

namespace moravel::nn {

// A 2-D convolution over channels-last input [batch, rows, columns, in]; the weight is
// [out, kernel rows, kernel columns, in / groups] and the optional bias [out].
class Conv2d : public UnaryLayer {
public:
    struct Options {
        std::pair<int, int> stride{1, 1};
        std::pair<int, int> padding{0, 0};
        std::pair<int, int> dilation{1, 1};
        int groups = 1;
        bool bias = true;
    };

    Conv2d(int inputChannels, int outputChannels, std::pair<int, int> kernel, Options options);
    Conv2d(int inputChannels, int outputChannels, int kernel, Options options)
        : Conv2d(inputChannels, outputChannels, {kernel, kernel}, options) {}
    Conv2d(int inputChannels, int outputChannels, int kernel)
        : Conv2d(inputChannels, outputChannels, kernel, Options{}) {}

    std::string typeName() const override { return "Conv2d"; }
    mx::array operator()(const mx::array& x) const override;

    const mx::array& weight() const { return *weight_; }
    const Options& options() const { return options_; }

private:
    Options options_;
    Param weight_;
    std::optional<Param> bias_;
};

// A 3×3 (or 1×1) convolution with stride 1 and one pixel (no) zero padding of float32
// [B, H, W, C] by a float32 weight [out, k, k, C] and bias [out], of the input doubled (nearest)
// first when `upsample`, plus `residual` [B, H', W', out] when given, as one multi-threaded CPU
// operation; nothing where the CPU lacks both AVX-512 and AVX2 with FMA, or for other types, sizes
// or devices.
std::optional<mx::array> convKernel(const mx::array& x, const mx::array& weight,
                                    const std::optional<mx::array>& bias, bool upsample,
                                    const std::optional<mx::array>& residual = std::nullopt);

}  // namespace moravel::nn
