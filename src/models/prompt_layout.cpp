/*
 * Reads, writes and hashes the text form of a prompt layout. init and text are inverses over the
 * four accepted forms, so a layout that is written out reads back equal.
 */
#include "models/prompt_layout.h"

#include <functional>

#include "models/hash_combine.h"

namespace moravel::models {

std::string_view orderText(PromptLayout::Order order) {
    return order == PromptLayout::Order::stablePrefix ? "stablePrefix" : "legacy";
}

std::optional<PromptLayout> PromptLayout::init(std::string_view text) {
    // Without a "+", find gives npos and the first piece is the whole text. For "legacy+compact"
    // plus is 6, and the rest starts at 7.
    const auto plus = text.find('+');
    const std::string_view first = text.substr(0, plus);
    PromptLayout layout;
    if (first == "legacy") {
        layout.order = Order::legacy;
    } else if (first == "stablePrefix") {
        layout.order = Order::stablePrefix;
    } else {
        return std::nullopt;
    }
    if (plus == std::string_view::npos) return layout;
    // Exactly one more piece, and it must be "compact"; a further "+" makes a third piece.
    if (text.substr(plus + 1) != "compact") return std::nullopt;
    layout.compactToolSchemas = true;
    return layout;
}

std::string PromptLayout::text() const {
    std::string out(orderText(order));
    if (compactToolSchemas) out += "+compact";
    return out;
}

std::size_t PromptLayout::hashValue() const {
    std::size_t seed = 0;
    // Both fields that equality compares enter the seed, so equal layouts hash alike.
    hashCombine(seed, std::hash<std::string_view>{}(orderText(order)));
    hashCombine(seed, std::hash<bool>{}(compactToolSchemas));
    return seed;
}

}  // namespace moravel::models
