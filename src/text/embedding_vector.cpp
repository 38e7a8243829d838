/*
 * Stores float vectors as bytes, reads them back and does the arithmetic for comparing them. Bytes
 * are built and read with shifts, so the layout does not depend on the host's byte order, and
 * floats restores the exact bits that data wrote. The dot product of two normalized vectors is
 * their cosine similarity.
 */
#include "text/embedding_vector.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace moravel::text::EmbeddingVector {

std::vector<std::uint8_t> data(std::span<const float> vector) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (float value : vector) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Lowest byte first: 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

std::optional<std::vector<float>> floats(std::span<const std::uint8_t> bytes, std::size_t count) {
    // The division comes first because count * 4 could wrap for a huge count; the second test
    // rejects leftover bytes.
    if (count > bytes.size() / 4 || bytes.size() != count * 4) return std::nullopt;
    std::vector<float> vector(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        vector[i] = std::bit_cast<float>(bits);
    }
    return vector;
}

std::vector<float> normalized(std::span<const float> vector) {
    float sum = 0;
    for (float value : vector) sum += value * value;
    std::vector<float> out(vector.begin(), vector.end());
    // Avoids dividing by zero. For {3, 4} the sum is 25 and the scale 0.2, giving {0.6, 0.8}.
    if (sum > 0) {
        const float scale = 1.0f / std::sqrt(sum);
        for (float& value : out) value *= scale;
    }
    return out;
}

float dot(std::span<const float> lhs, std::span<const float> rhs) {
    if (lhs.size() != rhs.size())
        throw std::invalid_argument("EmbeddingVector::dot: the vectors differ in length");
    float sum = 0;
    for (std::size_t i = 0; i < lhs.size(); ++i) sum += lhs[i] * rhs[i];
    return sum;
}

}  // namespace moravel::text::EmbeddingVector
