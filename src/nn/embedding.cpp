/*
 * Draws a count × dims table and uses it both ways: ids pick rows, and asLinear multiplies by its
 * transpose to score x against the rows.
 */
#include "nn/embedding.h"

#include <cmath>

#include "nn/float32_product.h"

namespace moravel::nn {

Embedding::Embedding(int count, int dims)
    : weight_([&] {
          if (count <= 0 || dims <= 0) throw std::invalid_argument("Embedding: sizes must be positive");
          // 256 dims give a standard deviation of 1/16, so a row's expected squared length is 1.
          const float scale = std::sqrt(1.0f / static_cast<float>(dims));
          return addParameter("weight", mx::random::normal({count, dims}, mx::float32, 0.0f, scale));
      }()) {}

mx::array Embedding::operator()(const mx::array& ids) const {
    return mx::take(*weight_, ids, 0);
}

mx::array Embedding::asLinear(const mx::array& x) const {
    return productInFloat32(
        mx::promote_types(x.dtype(), weight_->dtype()), {x, *weight_},
        [](const std::vector<mx::array>& a) { return mx::matmul(a[0], mx::transpose(a[1])); });
}

}  // namespace moravel::nn
