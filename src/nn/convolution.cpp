#include "nn/convolution.h"

#include <cmath>

namespace moravel::nn {

Conv2d::Conv2d(int inputChannels, int outputChannels, std::pair<int, int> kernel, Options options)
    : options_(options), weight_([&] {
          const auto [kh, kw] = kernel;
          if (inputChannels <= 0 || outputChannels <= 0 || kh <= 0 || kw <= 0 || options.groups <= 0)
              throw std::invalid_argument("Conv2d: sizes must be positive");
          if (inputChannels % options.groups != 0 || outputChannels % options.groups != 0)
              throw std::invalid_argument("Conv2d: " + std::to_string(options.groups) +
                                          " groups do not divide the channels");
          if (options.stride.first <= 0 || options.stride.second <= 0 || options.dilation.first <= 0 ||
              options.dilation.second <= 0 || options.padding.first < 0 || options.padding.second < 0)
              throw std::invalid_argument("Conv2d: bad stride, padding or dilation");
          const int perGroup = inputChannels / options.groups;
          const float scale = std::sqrt(1.0f / static_cast<float>(perGroup * kh * kw));
          return addParameter("weight",
                              mx::random::uniform(-scale, scale, {outputChannels, kh, kw, perGroup}));
      }()) {
    if (options.bias) bias_ = addParameter("bias", mx::zeros({outputChannels}));
}

mx::array Conv2d::operator()(const mx::array& x) const {
    mx::array y =
        mx::conv2d(x, *weight_, options_.stride, options_.padding, options_.dilation, options_.groups);
    if (bias_) y = mx::add(y, **bias_);
    return y;
}

}  // namespace moravel::nn
