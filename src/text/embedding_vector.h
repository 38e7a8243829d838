#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace moravel::text {

enum class EmbeddingRole { query, passage };

// Text-embedding vectors: their stored form (little-endian 32-bit floats, no header) and the
// arithmetic on them, all in single precision.
namespace EmbeddingVector {

std::vector<std::uint8_t> data(std::span<const float> vector);

// Nothing unless `bytes` hold exactly `count` floats.
std::optional<std::vector<float>> floats(std::span<const std::uint8_t> bytes, std::size_t count);

// Scaled to unit length; an all-zero or empty vector is returned unchanged.
std::vector<float> normalized(std::span<const float> vector);

// The vectors must have equal lengths.
float dot(std::span<const float> lhs, std::span<const float> rhs);

}  // namespace EmbeddingVector

}  // namespace moravel::text
