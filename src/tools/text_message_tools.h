/*
 * Declares the text message definition list and the typed arguments of its calls, where the active
 * case of the variant tells which of the two tools was called.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "assistant/tool.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& textMessageToolDefinitions();

struct TextMessageArguments {
    struct Recent {
        std::optional<std::string> sender;
        // The 0 lies outside the schema's range of 1 to 20, so whoever fills this in must set it,
        // to 5 when the call gives no limit.
        std::int64_t limit = 0;
        friend bool operator==(const Recent&, const Recent&) = default;
    };
    struct Search {
        std::string query;
        std::optional<std::string> sender;
        std::optional<assistant::Date> since;
        friend bool operator==(const Search&, const Search&) = default;
    };
    std::variant<Recent, Search> value;
    friend bool operator==(const TextMessageArguments&, const TextMessageArguments&) = default;
};

}  // namespace moravel::tools
