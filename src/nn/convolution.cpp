/*
 * Builds a 2-D convolution layer and applies it to channels-last input. The constructor checks the
 * sizes before drawing the weight, then registers the weight and optional bias with the module, so
 * that loading and dtype changes reach them. A call takes one of two paths: a 1×1 kernel that only
 * mixes channels becomes a matrix product over the pixels, and the rest goes to mlx's convolution.
 */
#include "nn/convolution.h"

#include <cmath>

#include "nn/float32_product.h"

namespace moravel::nn {

Conv2d::Conv2d(int inputChannels, int outputChannels, std::pair<int, int> kernel, Options options)
    : options_(options), weight_([&] {
          const auto [kh, kw] = kernel;
          // Checked first, as the remainders below would divide by zero groups.
          if (inputChannels <= 0 || outputChannels <= 0 || kh <= 0 || kw <= 0 || options.groups <= 0)
              throw std::invalid_argument("Conv2d: sizes must be positive");
          if (inputChannels % options.groups != 0 || outputChannels % options.groups != 0)
              throw std::invalid_argument("Conv2d: " + std::to_string(options.groups) +
                                          " groups do not divide the channels");
          if (options.stride.first <= 0 || options.stride.second <= 0 || options.dilation.first <= 0 ||
              options.dilation.second <= 0 || options.padding.first < 0 || options.padding.second < 0)
              throw std::invalid_argument("Conv2d: bad stride, padding or dilation");
          const int perGroup = inputChannels / options.groups;
          // The bound is 1/sqrt(fan-in): 64 channels in one group under a 3×3 kernel give
          // sqrt(1/576), about 0.042.
          const float scale = std::sqrt(1.0f / static_cast<float>(perGroup * kh * kw));
          return addParameter("weight",
                              mx::random::uniform(-scale, scale, {outputChannels, kh, kw, perGroup}));
      }()) {
    if (options.bias) bias_ = addParameter("bias", mx::zeros({outputChannels}));
}

mx::array Conv2d::operator()(const mx::array& x) const {
    const mx::array& w = *weight_;
    // Dilation is not tested, since a single tap has no spacing to stretch.
    if (w.shape(1) == 1 && w.shape(2) == 1 && options_.stride == std::pair{1, 1} &&
        options_.padding == std::pair{0, 0} && options_.groups == 1 && x.ndim() == 4) {
        // One pixel at a time: the multi-threaded kernel, else a plain matrix product on BLAS;
        // mlx's convolution copies the input first.
        std::vector<mx::array> operands{x, w};
        if (bias_) operands.push_back(**bias_);
        mx::Dtype type = mx::promote_types(x.dtype(), w.dtype());
        if (bias_) type = mx::promote_types(type, (**bias_).dtype());
        return productInFloat32(type, operands, [&](const std::vector<mx::array>& a) {
            const auto bias = a.size() > 2 ? std::optional(a[2]) : std::nullopt;
            // Tried on the widened operands, as the kernel takes float32 alone.
            if (auto y = convKernel(a[0], a[1], bias, false)) return *y;
            const int outputs = a[1].shape(0), inputs = a[1].shape(3);
            // Input [2, 8, 8, 64] with 32 outputs gives rows [128, 64] times taps [64, 32]; the
            // [128, 32] result folds back to [2, 8, 8, 32].
            const mx::array rows = mx::reshape(a[0], {-1, inputs});
            const mx::array taps = mx::transpose(mx::reshape(a[1], {outputs, inputs}));
            const mx::array y = a.size() > 2 ? mx::addmm(a[2], rows, taps) : mx::matmul(rows, taps);
            return mx::reshape(y, {x.shape(0), x.shape(1), x.shape(2), outputs});
        });
    }
    mx::array y =
        mx::conv2d(x, *weight_, options_.stride, options_.padding, options_.dilation, options_.groups);
    // The bias [out] broadcasts along the last axis, the channels.
    if (bias_) y = mx::add(y, **bias_);
    return y;
}

}  // namespace moravel::nn
