/*
 * Multiplies one input by several linear layers in a single CPU matrix product. Each layer is
 * first checked and described as a part; then the rows of all parts are widened or dequantized to
 * float32 into one stacked matrix, and one matmul plus one bias addition gives the layers' outputs
 * side by side, in the order the layers were passed. Every refusal happens before any weight is
 * expanded, so a caller that gets nothing has lost little time. The product is float32 whatever
 * the input type; the type the layer itself would give is worked out separately.
 */
#include "lance/lance_products.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nn/linear.h"
#include "nn/quantized.h"
#include "nn/row_threads.h"

namespace moravel::lance {
namespace {

// Below this many rows mlx's own products are the cheaper ones.
constexpr std::int64_t kJointProductRows = 16;

// Row-contiguous, evaluated arrays of a float type that this file can read.
bool lanceReadableFloat(const mx::array& a) {
    // lanceReadFloats steps through the buffer with a flat element index, which only matches the
    // logical order when the array is row-contiguous.
    return (a.dtype() == mx::float32 || a.dtype() == mx::bfloat16 || a.dtype() == mx::float16) &&
           a.flags().row_contiguous;
}

// n values of a float array from element `at` into out.
void lanceReadFloats(const mx::array& a, std::int64_t at, std::int64_t n, float* out) {
    if (a.dtype() == mx::float32) {
        std::memcpy(out, a.data<float>() + at, static_cast<std::size_t>(n) * sizeof(float));
    } else if (a.dtype() == mx::bfloat16) {
        const auto* p = reinterpret_cast<const std::uint16_t*>(a.data<mx::bfloat16_t>()) + at;
        for (std::int64_t i = 0; i < n; ++i) {
            // bfloat16 is the upper half of a float32, so the shift widens it exactly: 0x3F80
            // becomes 0x3F800000, which is 1.0.
            const std::uint32_t bits = static_cast<std::uint32_t>(p[i]) << 16;
            std::memcpy(out + i, &bits, sizeof(float));
        }
    } else {
        const mx::float16_t* p = a.data<mx::float16_t>() + at;
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
    }
}

// One layer's part of the joint weight: its rows, its input width and how to expand a row.
struct LanceJointPart {
    // A part that lanceJointPart returns has exactly one of plain and packed set. Both are
    // borrowed, so the layers must outlive the part.
    const nn::Linear* plain = nullptr;
    const nn::QuantizedLinear* packed = nullptr;
    int outputs = 0;
    int inputs = 0;
    std::optional<mx::array> bias;
};

std::optional<LanceJointPart> lanceJointPart(const nn::UnaryLayer* layer) {
    // Read in place below: evaluated first (a no-op for loaded layers).
    std::vector<mx::array> arrays;
    for (const auto& [name, value] : layer->parameters()) arrays.push_back(value);
    mx::eval(arrays);
    LanceJointPart part;
    if (const auto* p = dynamic_cast<const nn::Linear*>(layer)) {
        if (!lanceReadableFloat(p->weight())) return std::nullopt;
        part.plain = p;
        part.outputs = p->outputDims();
        part.inputs = p->inputDims();
    } else if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(layer)) {
        const nn::PackedWeights w = q->packed();
        // At 2, 4 or 8 bits an element never crosses a byte, which the unpacking in lanceExpandRow
        // relies on; other widths are refused.
        if ((q->bits() != 2 && q->bits() != 4 && q->bits() != 8) || !w.weight.flags().row_contiguous ||
            !lanceReadableFloat(w.scales) || (w.offsets && !lanceReadableFloat(*w.offsets)))
            return std::nullopt;
        part.packed = q;
        part.outputs = q->outputDims();
        part.inputs = q->inputDims();
    } else {
        return std::nullopt;
    }
    if (const mx::array* b = layer->parameter("bias")) {
        if (!lanceReadableFloat(*b)) return std::nullopt;
        part.bias = *b;
    }
    return part;
}

// Row r of a part into out[0, inputs).
void lanceExpandRow(const LanceJointPart& part, int r, float* out) {
    if (part.plain != nullptr) {
        lanceReadFloats(part.plain->weight(), static_cast<std::int64_t>(r) * part.inputs, part.inputs, out);
        return;
    }
    const nn::QuantizedLinear& q = *part.packed;
    const nn::PackedWeights w = q.packed();
    const int bits = q.bits(), group = q.groupSize(), groups = part.inputs / group;
    const int perWord = 32 / bits;
    const std::uint32_t mask = (1u << bits) - 1u;
    // A packed row takes inputs / perWord words: at 4 bits with 64 inputs that is 64 / 8 = 8, so
    // row 3 starts at word 24.
    const std::uint32_t* words = w.weight.data<std::uint32_t>() + static_cast<std::int64_t>(r) * (part.inputs / perWord);
    float scales[512], offsets[512];
    // Scales and offsets are widened in slices that fit the stack buffers, so a row needs no heap
    // allocation: 1200 groups go as 512, 512 and 176.
    for (int g0 = 0; g0 < groups; g0 += 512) {
        const int n = std::min(512, groups - g0);
        lanceReadFloats(w.scales, static_cast<std::int64_t>(r) * groups + g0, n, scales);
        if (w.offsets)
            lanceReadFloats(*w.offsets, static_cast<std::int64_t>(r) * groups + g0, n, offsets);
        else
            std::fill(offsets, offsets + n, 0.0f);
        // The words are little-endian: element k of a row is in byte k·bits/8.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
        for (int g = 0; g < n; ++g) {
            const float s = scales[g], o = offsets[g];
            // Counted from the start of the row, not of the slice: with g0 = 512, g = 3 and groups
            // of 64 it is 515 · 64 = 32960.
            const int first = (g0 + g) * group;
            float* row = out + first;
            if (bits == 8) {
                const std::uint8_t* b = bytes + first;
                for (int i = 0; i < group; ++i) row[i] = s * static_cast<float>(b[i]) + o;
            } else if (bits == 4) {
                const std::uint8_t* b = bytes + first / 2;
                // The low half of a byte holds the earlier element: 0xB3 gives 3, then 11.
                for (int i = 0; i < group / 2; ++i) {
                    row[2 * i] = s * static_cast<float>(b[i] & 0x0F) + o;
                    row[2 * i + 1] = s * static_cast<float>(b[i] >> 4) + o;
                }
            } else {
                // The 2-bit case takes 16 elements from each word, lowest bits first, so the group
                // size must be a multiple of 16. A word ending in binary 1110 gives 2, then 3.
                for (int i = 0; i < group; i += perWord) {
                    std::uint32_t word = words[(first + i) / perWord];
                    for (int j = 0; j < perWord; ++j, word >>= bits)
                        row[i + j] = s * static_cast<float>(word & mask) + o;
                }
            }
        }
    }
}

}  // namespace

mx::Dtype lanceProductType(mx::Dtype input, const nn::UnaryLayer& layer) {
    mx::Dtype type = input;
    // The packed weight holds integer words, so the scales stand for the layer's type: a bfloat16
    // input with float32 scales gives float32.
    if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(&layer))
        return mx::promote_types(type, q->packed().scales.dtype());
    if (const mx::array* w = layer.parameter("weight")) type = mx::promote_types(type, w->dtype());
    if (const mx::array* b = layer.parameter("bias")) type = mx::promote_types(type, b->dtype());
    return type;
}

std::optional<mx::array> lanceJointProduct(const mx::array& x, const std::vector<const nn::UnaryLayer*>& layers) {
    if (mx::default_device().type != mx::Device::cpu || x.ndim() < 2 || layers.empty()) return std::nullopt;
    // All axes but the last count as rows: [2, 10, 64] has 20 and passes the threshold. The max
    // avoids a division by zero when the last axis is empty.
    const std::int64_t rows = static_cast<std::int64_t>(x.size()) / std::max(1, x.shape(-1));
    if (rows < kJointProductRows) return std::nullopt;
    std::vector<LanceJointPart> parts;
    int outputs = 0;
    bool anyBias = false;
    for (const nn::UnaryLayer* layer : layers) {
        auto part = lanceJointPart(layer);
        // One unsuitable layer refuses the whole group; there is no partial product.
        if (!part || part->inputs != x.shape(-1)) return std::nullopt;
        outputs += part->outputs;
        anyBias = anyBias || part->bias.has_value();
        parts.push_back(std::move(*part));
    }
    const int inputs = x.shape(-1);

    // The expanded weight [outputs, inputs], filled by all threads.
    // From mlx's allocator, whose buffer cache gives the same pages back at the next call.
    mx::array weight(mx::allocator::malloc(static_cast<std::size_t>(outputs) * inputs * sizeof(float)),
                     {outputs, inputs}, mx::float32);
    std::vector<std::pair<int, int>> rowParts;  // (part, row within it) of each output row
    rowParts.reserve(static_cast<std::size_t>(outputs));
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (int r = 0; r < parts[p].outputs; ++r) rowParts.emplace_back(static_cast<int>(p), r);
    float* target = weight.data<float>();
    nn::splitRows(outputs, nn::threadBudget(), [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t o = begin; o < end; ++o) {
            // With layers of 3 and 2 outputs, output row 4 is row 1 of part 1. Each o writes only
            // its own stretch of inputs floats, and the shared vectors are only read, so the
            // threads need no lock.
            const auto [p, r] = rowParts[static_cast<std::size_t>(o)];
            lanceExpandRow(parts[static_cast<std::size_t>(p)], r, target + o * inputs);
        }
    });

    const mx::array xf = mx::astype(x, mx::float32);
    mx::array y = mx::matmul(xf, mx::transpose(weight));
    if (anyBias) {
        std::vector<mx::array> biases;
        // A layer without a bias contributes zeros, so that the biases of the layers after it
        // still line up with their own output columns.
        for (const LanceJointPart& part : parts)
            biases.push_back(part.bias ? mx::astype(*part.bias, mx::float32) : mx::zeros({part.outputs}, mx::float32));
        y = mx::add(y, biases.size() == 1 ? biases.front() : mx::concatenate(biases, 0));
    }
    mx::eval(y);
    return y;
}

}  // namespace moravel::lance
