#include "nn/linear.h"

#include <cmath>

namespace moravel::nn {

Linear::Linear(int inputDims, int outputDims, bool bias)
    : weight_([&] {
          if (inputDims <= 0 || outputDims <= 0)
              throw std::invalid_argument("Linear: dimensions must be positive");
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
    if (bias_) return mx::addmm(**bias_, x, mx::transpose(*weight_));
    return mx::matmul(x, mx::transpose(*weight_));
}

}  // namespace moravel::nn
