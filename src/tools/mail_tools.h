/*
 * Declares the mail tool list and the typed form of a mail call's arguments, where one variant
 * holds the arguments of a single tool, so code that runs a call can branch on the type it finds.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "assistant/tool.h"
#include "link/uuid.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& mailToolDefinitions();

struct EmailSearchQuery {
    std::optional<std::string> sender;
    std::optional<std::string> text;
    std::optional<assistant::Date> after;   // inclusive
    std::optional<assistant::Date> before;  // exclusive
    bool unreadOnly = false;
    // Starts at 0, below the schema's minimum of 1, so whoever fills the query has to set it.
    std::int64_t limit = 0;
    bool includeSpamTrash = false;
    friend bool operator==(const EmailSearchQuery&, const EmailSearchQuery&) = default;
};

struct EmailArguments {
    struct Search {
        std::optional<link::UUID> accountID;  // absent: every connected account
        EmailSearchQuery query;
        friend bool operator==(const Search&, const Search&) = default;
    };
    struct Read {
        std::vector<std::string> messageRefs;
        std::int64_t offset = 0;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Accounts {
        friend bool operator==(const Accounts&, const Accounts&) = default;
    };
    // A default-constructed value holds an empty Search, the first alternative. Two values are
    // equal only when they hold the same alternative with equal contents.
    std::variant<Search, Read, Accounts> value;
    friend bool operator==(const EmailArguments&, const EmailArguments&) = default;
};

}  // namespace moravel::tools
