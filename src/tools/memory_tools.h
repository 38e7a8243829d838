/*
 * Declares the memory kinds, the schemas and tool list built on them, and the typed arguments of a
 * memory call. Each kind has a fixed text name, used in JSON and in the schemas alike. A call's
 * arguments are held as one variant with an alternative per tool, and the draft and changes types
 * separate a complete new memory from a partial edit.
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

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "link/uuid.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

// The enumerators and the names below stand in the same order: person is 2 and values[2] is
// "person". A new kind needs an entry at the same position in both lists, and the array size
// raised to match.
enum class MemoryKind { profile, preference, person, decision, summary, document, fact, action };
template <>
struct EnumRawValues<MemoryKind> {
    static constexpr std::array<std::string_view, 8> values{"profile", "preference", "person", "decision",
                                                            "summary", "document",   "fact",   "action"};
};

// Coded as its raw value; an unknown raw value fails the decoding.
void to_json(nlohmann::json& json, MemoryKind kind);
void from_json(const nlohmann::json& json, MemoryKind& kind);

// The shared "id" and "expected_version" schemas of memory.update and memory.delete.
const assistant::JSONValue& memoryIDPropertySchema();
const assistant::JSONValue& memoryVersionPropertySchema();
// {"description", "enum"}: every kind's raw value, then JSON null when nullable. No type.
assistant::JSONValue memoryKindPropertySchema(std::string_view description, bool nullable);

const std::vector<assistant::ToolDefinition>& memoryToolDefinitions();

struct MemoryDraft {
    MemoryKind kind = MemoryKind::profile;
    std::string title;
    std::string content;
    friend bool operator==(const MemoryDraft&, const MemoryDraft&) = default;
};

// An absent field keeps the stored value. An empty string counts as present, so it is not the same
// as leaving the field out.
struct MemoryChanges {
    std::optional<MemoryKind> kind;
    std::optional<std::string> title;
    std::optional<std::string> content;
    friend bool operator==(const MemoryChanges&, const MemoryChanges&) = default;
};

struct MemoryArguments {
    struct Search {
        std::string query;
        std::optional<MemoryKind> kind;
        // Starts at 0, outside the schema's range of 1 to 5, so it has to be set when the
        // arguments are read.
        std::int64_t limit = 0;
        friend bool operator==(const Search&, const Search&) = default;
    };
    struct Save {
        MemoryDraft draft;
        friend bool operator==(const Save&, const Save&) = default;
    };
    struct Update {
        link::UUID id;
        // The version the caller last saw. The initial 0 lies below the schema's minimum of 1, so
        // it cannot be mistaken for a version the model sent.
        std::int64_t expectedVersion = 0;
        MemoryChanges changes;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Delete {
        link::UUID id;
        std::int64_t expectedVersion = 0;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    // Search comes first, so a default-constructed value is a Search with an empty query.
    std::variant<Search, Save, Update, Delete> value;
    friend bool operator==(const MemoryArguments&, const MemoryArguments&) = default;
};

}  // namespace moravel::tools
