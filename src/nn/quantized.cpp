#include "nn/quantized.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "nn/row_threads.h"

namespace moravel::nn {
namespace {

void checkMode(int groupSize, int bits, const std::string& layer) {
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
        throw std::invalid_argument(layer + ": group size " + std::to_string(groupSize) +
                                    " is not 32, 64 or 128");
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
        throw std::invalid_argument(layer + ": " + std::to_string(bits) + " bits are not supported");
}

// Below this many input rows mlx's quantized product is the faster one: it unpacks the weight
// for every row, which for a few dozen rows and more costs a hundred times a float32 product.
constexpr std::int64_t kUnpackOnceRows = 16;

// The least float32 bytes unpacked for one product.
constexpr std::int64_t kUnpackSliceBytes = std::int64_t{4} << 20;

// One group of `groupSize` values from words of `bits`-bit values, lowest bits first.
void unpackGroup(const std::uint32_t* words, float scale, float offset, int groupSize, int bits, float* out) {
    const int per = 32 / bits;
    const std::uint32_t mask = (1u << bits) - 1;
    for (int i = 0; i < groupSize; i += per) {
        const std::uint32_t word = words[i / per];
        for (int j = 0; j < per; ++j) out[i + j] = scale * static_cast<float>((word >> (j * bits)) & mask) + offset;
    }
}

// The same eight values at a time: a word (4 bits), two words (8 bits) or half a word (2 bits)
// spread over the lanes by variable shifts.
__attribute__((target("avx2,fma"))) void unpackGroupAvx2(const std::uint32_t* words, float scale, float offset,
                                                         int groupSize, int bits, float* out) {
    const __m256 s = _mm256_set1_ps(scale), o = _mm256_set1_ps(offset);
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
    const int per = 32 / bits;
    for (int i = 0; i < groupSize; i += 8) {
        __m256i lanes, shifts;
        if (bits == 4) {
            lanes = _mm256_set1_epi32(static_cast<int>(words[i / 8]));
            shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        } else if (bits == 8) {
            lanes = _mm256_setr_epi32(static_cast<int>(words[i / 4]), static_cast<int>(words[i / 4]),
                                      static_cast<int>(words[i / 4]), static_cast<int>(words[i / 4]),
                                      static_cast<int>(words[i / 4 + 1]), static_cast<int>(words[i / 4 + 1]),
                                      static_cast<int>(words[i / 4 + 1]), static_cast<int>(words[i / 4 + 1]));
            shifts = _mm256_setr_epi32(0, 8, 16, 24, 0, 8, 16, 24);
        } else {
            const int first = (i % per) * 2;
            lanes = _mm256_set1_epi32(static_cast<int>(words[i / per]));
            shifts = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14));
        }
        const __m256 q = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(lanes, shifts), mask));
        _mm256_storeu_ps(out + i, _mm256_fmadd_ps(s, q, o));
    }
}

// Unpacks rows of 2-, 4- or 8-bit words (which never straddle a word) with float32 scales and
// offsets into float32 on the thread budget; mlx's CPU dequantization runs on one thread.
class UnpackRowsOp : public mx::UnaryPrimitive {
public:
    UnpackRowsOp(mx::Stream stream, int groupSize, int bits)
        : mx::UnaryPrimitive(stream), groupSize_(groupSize), bits_(bits) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        for (const auto& in : inputs) encoder.set_input_array(in);
        encoder.set_output_array(out);
        encoder.dispatch([w = mx::array::unsafe_weak_copy(inputs[0]), s = mx::array::unsafe_weak_copy(inputs[1]),
                          o = mx::array::unsafe_weak_copy(inputs[2]), y = mx::array::unsafe_weak_copy(out),
                          groupSize = groupSize_, bits = bits_]() mutable {
            const int rows = y.shape(0), inputs = y.shape(1), words = w.shape(1), groups = s.shape(1);
            const int per = 32 / bits;
            const std::uint32_t* packed = w.data<std::uint32_t>();
            const float* scales = s.data<float>();
            const float* offsets = o.data<float>();
            float* values = y.data<float>();
            const auto group = hasAvx2Fma() ? unpackGroupAvx2 : unpackGroup;
            // A thread for every quarter million values or so: fewer cost more to start than they save.
            const int parts = static_cast<int>(std::min<std::int64_t>(
                threadBudget(), 1 + static_cast<std::int64_t>(rows) * inputs / (1 << 18)));
            splitRows(rows, parts, [&](int, std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                    const std::uint32_t* row = packed + r * words;
                    float* dst = values + r * inputs;
                    for (int g = 0; g < groups; ++g)
                        group(row + g * groupSize / per, scales[r * groups + g], offsets[r * groups + g], groupSize,
                              bits, dst + g * groupSize);
                }
            });
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("unpack has no GPU evaluation");
    }
    const char* name() const override { return "moravel_unpack_rows"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto& o = static_cast<const UnpackRowsOp&>(other);
        return o.groupSize_ == groupSize_ && o.bits_ == bits_;
    }

private:
    int groupSize_, bits_;
};

// Packed rows with float32 scales and offsets → float32 rows.
mx::array unpackRows(const mx::array& weight, const mx::array& scales, const mx::array& offsets, int groupSize,
                     int bits) {
    if (bits != 2 && bits != 4 && bits != 8)
        return mx::dequantize(weight, scales, offsets, groupSize, bits, "affine");
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    const mx::Shape shape{weight.shape(0), weight.shape(1) * 32 / bits};
    return mx::array(shape, mx::float32, std::make_shared<UnpackRowsOp>(stream, groupSize, bits),
                     {mx::contiguous(weight, false, stream), mx::contiguous(scales, false, stream),
                      mx::contiguous(offsets, false, stream)});
}

// mlx's CPU kernels for half-precision inputs accumulate in that precision (errors of a few per
// cent over a few hundred inputs) and run several times slower than in float32; the product is
// taken in float32 and given back in the input's type. Many rows on the CPU: the weight is
// unpacked once into float32 (on the thread budget) and multiplied on BLAS, a slice of output rows
// at a time, each slice an eighth of the packed weight's size but at least kUnpackSliceBytes or
// the packed size, whichever is smaller, so memory stays near the packed layer's while each
// product stays large enough for BLAS: slices of a few dozen rows spent more time starting BLAS
// threads and evaluations than multiplying.
mx::array packedProduct(const mx::array& x, const mx::array& weight, const mx::array& scales,
                        const mx::array& offsets, int groupSize, int bits) {
    const mx::Dtype result = mx::promote_types(x.dtype(), scales.dtype());
    const mx::array xf = mx::astype(x, mx::float32);
    const mx::array sf = mx::astype(scales, mx::float32);
    const mx::array of = mx::astype(offsets, mx::float32);
    const std::int64_t rows =
        x.ndim() == 0 || x.shape(-1) == 0 ? 0 : static_cast<std::int64_t>(x.size()) / x.shape(-1);
    mx::array y = [&] {
        if (rows < kUnpackOnceRows || mx::default_device().type != mx::Device::cpu)
            return mx::quantized_matmul(xf, weight, sf, of, true, groupSize, bits, "affine");
        const int outputs = weight.shape(0);
        const std::int64_t rowBytes = static_cast<std::int64_t>(scales.shape(1)) * groupSize * 4;
        const std::int64_t packedBytes =
            static_cast<std::int64_t>(weight.nbytes() + scales.nbytes() + offsets.nbytes());
        const std::int64_t sliceBytes = std::max(packedBytes / 8, std::min(kUnpackSliceBytes, packedBytes));
        const int slice = static_cast<int>(std::clamp<std::int64_t>(sliceBytes / rowBytes, 1, outputs));
        std::vector<mx::array> parts;
        for (int o = 0; o < outputs; o += slice) {
            const int end = std::min(o + slice, outputs);
            auto rowsOf = [&](const mx::array& a) { return mx::slice(a, {o, 0}, {end, a.shape(1)}); };
            const mx::array w = unpackRows(rowsOf(weight), rowsOf(sf), rowsOf(of), groupSize, bits);
            parts.push_back(mx::matmul(xf, mx::transpose(w)));
            // Evaluated one by one: a lazy graph would unpack every slice before the first product.
            mx::eval(parts.back());
        }
        return parts.size() == 1 ? parts.front() : mx::concatenate(parts, -1);
    }();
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
