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

}  // namespace moravel::nn
