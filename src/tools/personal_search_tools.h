/*
 * Declares the personal and photo search definitions, the kinds of personal item, and the
 * arguments of one search. PersonalSearchArguments holds either a personal or a photo search,
 * never both.
 */
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tool.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& personalSearchToolDefinitions();

enum class PersonalSource { memory, text, mail, chat, chatNote };
template <>
struct EnumRawValues<PersonalSource> {
    // Must keep the enumerators' order. These singular texts are the JSON form, so renaming one
    // makes JSON written earlier with the old text unreadable.
    static constexpr std::array<std::string_view, 5> values{"memory", "text", "mail", "chat", "chatNote"};
};
// The plural word the model chooses in the search schema ("memories", "chat notes").
std::string_view label(PersonalSource source);

// Kept in the enum's namespace, where nlohmann::json finds the pair by argument-dependent lookup.
void to_json(nlohmann::json& json, PersonalSource source);
void from_json(const nlohmann::json& json, PersonalSource& source);

struct PersonalSearchArguments {
    struct Personal {
        std::string query;
        std::optional<PersonalSource> source;  // absent: every kind
        std::int64_t limit = 0;
        friend bool operator==(const Personal&, const Personal&) = default;
    };
    struct Photos {
        std::string query;
        std::int64_t limit = 0;
        friend bool operator==(const Photos&, const Photos&) = default;
    };
    // A default-made value is a Personal search with no source filter.
    std::variant<Personal, Photos> value;
    friend bool operator==(const PersonalSearchArguments&, const PersonalSearchArguments&) = default;
};

}  // namespace moravel::tools
