#include "nn/embedding.h"

#include <cmath>

namespace moravel::nn {

Embedding::Embedding(int count, int dims)
    : weight_([&] {
          if (count <= 0 || dims <= 0) throw std::invalid_argument("Embedding: sizes must be positive");
          const float scale = std::sqrt(1.0f / static_cast<float>(dims));
          return addParameter("weight", mx::random::normal({count, dims}, mx::float32, 0.0f, scale));
      }()) {}

mx::array Embedding::operator()(const mx::array& ids) const {
    return mx::take(*weight_, ids, 0);
}

mx::array Embedding::asLinear(const mx::array& x) const {
    return mx::matmul(x, mx::transpose(*weight_));
}

}  // namespace moravel::nn
