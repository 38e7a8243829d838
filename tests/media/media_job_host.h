#pragma once

#include <cstdint>
#include <string>

#include "wire/uuid.h"

// What the durability test and its host program agree on.
namespace moravel::media::durability {

inline constexpr std::int64_t chunkBytes = 256 * 1024;

// The byte at `offset` of result `name` of job `id`: every result has content of its own, so
// a file left half-written or taken from another job shows.
inline std::uint8_t resultByte(const wire::UUID& id, const std::string& name, std::int64_t offset) {
    std::uint32_t seed = static_cast<std::uint32_t>(name.size()) * 2654435761u;
    for (auto b : id.bytes()) seed = seed * 31 + b;
    for (char c : name) seed = seed * 131 + static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>((seed >> 8) + static_cast<std::uint32_t>(offset) * 7 +
                                     static_cast<std::uint32_t>(offset >> 11));
}

}  // namespace moravel::media::durability
