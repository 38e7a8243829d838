/*
 * Builds a dense layer whose weight and optional bias register with the module, and applies it as
 * one matrix product in the operands' promoted type.
 */
#include "nn/linear.h"

#include <cmath>

#include "nn/float32_product.h"

namespace moravel::nn {

Linear::Linear(int inputDims, int outputDims, bool bias)
    : weight_([&] {
          if (inputDims <= 0 || outputDims <= 0)
              throw std::invalid_argument("Linear: dimensions must be positive");
          // 256 inputs bound the weight, and the bias below, by 1/16.
          const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
          return addParameter("weight", mx::random::uniform(-scale, scale, {outputDims, inputDims}));
      }()) {
    if (bias) {
        const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
        bias_ = addParameter("bias", mx::random::uniform(-scale, scale, {outputDims}));
    }
}

std::optional<mx::array> Linear::bias() const {
    if (!bias_) return std::nullopt;
    return **bias_;
}

mx::array Linear::operator()(const mx::array& x) const {
    // The bias joins the promotion, so a float32 bias on float16 operands makes the result
    // float32; addmm adds it in the same operation as the product.
    if (bias_)
        return productInFloat32(
            mx::promote_types(mx::promote_types(x.dtype(), weight_->dtype()), (*bias_)->dtype()),
            {**bias_, x, *weight_},
            [](const std::vector<mx::array>& a) { return mx::addmm(a[0], a[1], mx::transpose(a[2])); });
    return productInFloat32(
        mx::promote_types(x.dtype(), weight_->dtype()), {x, *weight_},
        [](const std::vector<mx::array>& a) { return mx::matmul(a[0], mx::transpose(a[1])); });
}

}  // namespace moravel::nn
