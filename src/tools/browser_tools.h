/*
 * Defines the typed arguments of the browser tools and the element id that links reading a page to
 * acting on it. BrowserArguments holds one call at a time as a variant, and its click and fill
 * cases carry the id as two numbers rather than as text. The id can be compared and hashed, so it
 * can be a key in unordered containers.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tool.h"
#include "tools/raw_enum.h"
#include "tools/web_address.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& browserToolDefinitions();

enum class BrowserReadSection { text, elements };
template <>
struct EnumRawValues<BrowserReadSection> {
    static constexpr std::array<std::string_view, 2> values{"text", "elements"};
};

// A page element, named "g<generation>-e<index>" to the model.
struct BrowserElementID {
    // Part of the identity: g3-e12 and g4-e12 differ although the index is the same, so an id kept
    // from an earlier generation does not equal a later one.
    std::int64_t generation = 0;
    std::int64_t index = 0;

    std::string text() const;
    friend bool operator==(const BrowserElementID&, const BrowserElementID&) = default;
};

struct BrowserArguments {
    struct Open {
        URL url;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct ReadableText {
        BrowserReadSection section = BrowserReadSection::text;
        std::int64_t offset = 0;
        friend bool operator==(const ReadableText&, const ReadableText&) = default;
    };
    struct Find {
        std::string text;
        friend bool operator==(const Find&, const Find&) = default;
    };
    struct ClickKnownElement {
        BrowserElementID element;
        friend bool operator==(const ClickKnownElement&, const ClickKnownElement&) = default;
    };
    struct FillKnownField {
        BrowserElementID element;
        std::string value;
        friend bool operator==(const FillKnownField&, const FillKnownField&) = default;
    };
    // Back and Forward carry no data but must be separate types, since the type alone tells them
    // apart in the variant.
    struct Back {
        friend bool operator==(const Back&, const Back&) = default;
    };
    struct Forward {
        friend bool operator==(const Forward&, const Forward&) = default;
    };
    std::variant<Open, ReadableText, Find, ClickKnownElement, FillKnownField, Back, Forward> value;
    friend bool operator==(const BrowserArguments&, const BrowserArguments&) = default;
};

}  // namespace moravel::tools

// Must be visible before the first unordered container keyed by this id is used. It hashes the
// same two members that equality compares, so equal ids get equal hashes.
template <>
struct std::hash<moravel::tools::BrowserElementID> {
    std::size_t operator()(const moravel::tools::BrowserElementID& id) const noexcept {
        const std::size_t first = std::hash<std::int64_t>{}(id.generation);
        // Shifting the first hash makes the order of the members count. A plain XOR would give
        // g3-e4 and g4-e3 the same hash, and 0 for every id with two equal numbers.
        return first ^
               (std::hash<std::int64_t>{}(id.index) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};
