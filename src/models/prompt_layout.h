#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace moravel::models {

// How the engine lays out a prompt: the order of its pieces and whether tool schemas are
// written in their compact form. Its text form is "legacy" or "stablePrefix", optionally
// followed by "+compact".
struct PromptLayout {
    enum class Order { legacy, stablePrefix };

    Order order = Order::legacy;
    bool compactToolSchemas = false;

    // The layout for one of the four text forms, or nothing for any other text.
    static std::optional<PromptLayout> init(std::string_view text);

    std::string text() const;
    std::size_t hashValue() const;

    friend bool operator==(const PromptLayout&, const PromptLayout&) = default;
};

std::string_view orderText(PromptLayout::Order order);

}  // namespace moravel::models

template <>
struct std::hash<moravel::models::PromptLayout> {
    std::size_t operator()(const moravel::models::PromptLayout& layout) const { return layout.hashValue(); }
};
