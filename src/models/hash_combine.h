/*
 * Folds the hashes of a value's fields one by one into a running seed, for types with several
 * fields; the order of the calls affects the result, so it must stay fixed.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace moravel::models {

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void hashField(std::size_t& seed, const T& value) {
    hashCombine(seed, std::hash<T>{}(value));
}

// An absent value hashes apart from every present one.
template <typename T>
void hashField(std::size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value.has_value() ? 1 : 0);
    if (value) hashCombine(seed, std::hash<T>{}(*value));
}

}  // namespace moravel::models
