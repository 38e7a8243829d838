#include "nn/quantized.h"

namespace moravel::nn {
namespace {

void checkMode(int groupSize, int bits, const std::string& layer) {
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
        throw std::invalid_argument(layer + ": group size " + std::to_string(groupSize) +
                                    " is not 32, 64 or 128");
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
        throw std::invalid_argument(layer + ": " + std::to_string(bits) + " bits are not supported");
}

// mlx's CPU kernels for half-precision inputs accumulate in that precision (errors of a few per
// cent over a few hundred inputs) and run several times slower than in float32; the product is
// taken in float32 and given back in the input's type.
mx::array packedProduct(const mx::array& x, const mx::array& weight, const mx::array& scales,
                        const mx::array& offsets, int groupSize, int bits) {
    const mx::Dtype result = mx::promote_types(x.dtype(), scales.dtype());
    if (x.dtype() == mx::float32 && scales.dtype() == mx::float32 && offsets.dtype() == mx::float32)
        return mx::quantized_matmul(x, weight, scales, offsets, true, groupSize, bits, "affine");
    const mx::array y =
        mx::quantized_matmul(mx::astype(x, mx::float32), weight, mx::astype(scales, mx::float32),
                             mx::astype(offsets, mx::float32), true, groupSize, bits, "affine");
    return mx::astype(y, result);
}

PackedWeights quantizeFloat(const mx::array& weight, int groupSize, int bits, const std::string& layer) {
    checkMode(groupSize, bits, layer);
    if (weight.shape(1) % groupSize != 0)
        throw std::invalid_argument(layer + ": " + std::to_string(weight.shape(1)) +
                                    " input values do not split into groups of " + std::to_string(groupSize));
    auto parts = mx::quantize(weight, groupSize, bits, "affine");
    return {parts.at(0), parts.at(1), parts.at(2)};
}

}  // namespace

void checkPackedWeights(const PackedWeights& packed, int groupSize, int bits, const std::string& layer) {
    checkMode(groupSize, bits, layer);
    const mx::array& w = packed.weight;
    const mx::array& s = packed.scales;
    if (w.dtype() != mx::uint32 || w.ndim() != 2)
        throw std::invalid_argument(layer + ": the packed weight must be a 2-D uint32 array, not " +
                                    dtypeText(w.dtype()) + " " + shapeText(w.shape()));
    if (!mx::issubdtype(s.dtype(), mx::floating) || s.ndim() != 2)
        throw std::invalid_argument(layer + ": the scales must be a 2-D float array");
    const std::int64_t inputs = static_cast<std::int64_t>(w.shape(1)) * 32 / bits;
    if (s.shape(0) != w.shape(0) || static_cast<std::int64_t>(s.shape(1)) * groupSize != inputs)
        throw std::invalid_argument(layer + ": scales " + shapeText(s.shape()) +
                                    " do not fit the packed weight " + shapeText(w.shape()) + " at " +
                                    std::to_string(bits) + " bits, groups of " + std::to_string(groupSize));
    if (packed.offsets && packed.offsets->shape() != s.shape())
        throw std::invalid_argument(layer + ": offsets " + shapeText(packed.offsets->shape()) +
                                    " differ from the scales " + shapeText(s.shape()));
    if (packed.offsets && !mx::issubdtype(packed.offsets->dtype(), mx::floating))
        throw std::invalid_argument(layer + ": the offsets must be a float array");
}

QuantizedLinear::QuantizedLinear(PackedWeights packed, std::optional<mx::array> bias, int groupSize, int bits)
    : PackedLayer(std::move(packed), groupSize, bits, "QuantizedLinear") {
    if (bias) {
        if (bias->ndim() != 1 || bias->shape(0) != outputDims())
            throw std::invalid_argument("QuantizedLinear: bias " + shapeText(bias->shape()) +
                                        " does not fit " + std::to_string(outputDims()) + " outputs");
        bias_ = addParameter("bias", std::move(*bias));
    }
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::fromLinear(const Linear& linear, int groupSize, int bits) {
    return std::make_shared<QuantizedLinear>(
        quantizeFloat(linear.weight(), groupSize, bits, "QuantizedLinear"), linear.bias(), groupSize, bits);
}

mx::array QuantizedLinear::operator()(const mx::array& x) const {
    mx::array y = packedProduct(x, *weight_, *scales_, offsetsOrZero(), groupSize_, bits_);
    if (bias_) y = mx::add(y, **bias_);
    return y;
}

QuantizedEmbedding::QuantizedEmbedding(PackedWeights packed, int groupSize, int bits)
    : PackedLayer(std::move(packed), groupSize, bits, "QuantizedEmbedding") {}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::fromEmbedding(const Embedding& embedding,
                                                                      int groupSize, int bits) {
    return std::make_shared<QuantizedEmbedding>(
        quantizeFloat(embedding.weight(), groupSize, bits, "QuantizedEmbedding"), groupSize, bits);
}

mx::array QuantizedEmbedding::operator()(const mx::array& ids) const {
    const mx::array flat = mx::flatten(ids);
    mx::array rows = mx::dequantize(mx::take(*weight_, flat, 0), mx::take(*scales_, flat, 0),
                                    mx::take(offsetsOrZero(), flat, 0), groupSize_, bits_, "affine");
    mx::Shape shape = ids.shape();
    shape.push_back(dims());
    return mx::reshape(rows, shape);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) const {
    return packedProduct(x, *weight_, *scales_, offsetsOrZero(), groupSize_, bits_);
}

}  // namespace moravel::nn
