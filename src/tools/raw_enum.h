#pragma once

// Closed sets with text raw values: each enumeration lists its raw values in case order in
// a specialisation of EnumRawValues, and gets raw value, exact reading and case list here.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moravel::tools {

template <class E>
struct EnumRawValues;  // static constexpr std::array<std::string_view, N> values;

template <class E>
concept RawValueEnum = requires {
    EnumRawValues<E>::values;
};

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    return EnumRawValues<E>::values[static_cast<std::size_t>(value)];
}

// The case whose raw value is exactly `raw` (letter case included).
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    const auto& values = EnumRawValues<E>::values;
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (values[index] == raw) return static_cast<E>(index);
    }
    return std::nullopt;
}

template <RawValueEnum E>
constexpr auto allCases() {
    constexpr std::size_t count = EnumRawValues<E>::values.size();
    std::array<E, count> cases{};
    for (std::size_t index = 0; index < count; ++index) cases[index] = static_cast<E>(index);
    return cases;
}

template <RawValueEnum E>
std::vector<std::string> rawValues() {
    const auto& values = EnumRawValues<E>::values;
    return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace moravel::tools
