/*
 * Wraps a matrix product so that half-precision work on the CPU runs in float32 and is narrowed
 * once at the end.
 */
#include "nn/float32_product.h"

namespace moravel::nn {
namespace {

bool halfPrecision(mx::Dtype type) {
    return type == mx::float16 || type == mx::bfloat16;
}

}  // namespace

mx::array productInFloat32(mx::Dtype result, const std::vector<mx::array>& operands,
                           const std::function<mx::array(const std::vector<mx::array>&)>& product) {
    // The promoted type decides, not the operands': float16 x with a float32 weight passes through
    // unwidened.
    if (!halfPrecision(result) || mx::default_device().type != mx::Device::cpu) return product(operands);
    std::vector<mx::array> wide;
    wide.reserve(operands.size());
    for (const mx::array& a : operands)
        wide.push_back(halfPrecision(a.dtype()) ? mx::astype(a, mx::float32) : a);
    return mx::astype(product(wide), result);
}

}  // namespace moravel::nn
