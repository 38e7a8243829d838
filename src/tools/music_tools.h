/*
 * Describes what the music tools can be asked to do. A search or play request pairs an item kind
 * with a source, and MusicArguments holds exactly one of its five requests at a time. The three
 * enums each come with a table of texts whose order must follow the enumerators.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tool.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

const std::vector<assistant::ToolDefinition>& musicToolDefinitions();

enum class MusicItemKind { song, album, playlist };
template <>
struct EnumRawValues<MusicItemKind> {
    // The texts stand in the order of the enumerators, so album is enumerator 1 and "album" is
    // text 1. A kind added or moved in the enum needs the same change here.
    static constexpr std::array<std::string_view, 3> values{"song", "album", "playlist"};
};

enum class MusicSource { catalog, library };
template <>
struct EnumRawValues<MusicSource> {
    static constexpr std::array<std::string_view, 2> values{"catalog", "library"};
};

enum class MusicSkipDirection { next, previous };
template <>
struct EnumRawValues<MusicSkipDirection> {
    static constexpr std::array<std::string_view, 2> values{"next", "previous"};
};

struct MusicSearchRequest {
    std::string query;
    MusicItemKind kind = MusicItemKind::song;
    MusicSource source = MusicSource::catalog;
    // A default-made request holds 0, and this type checks no range, so the code that fills it
    // must set a usable limit.
    std::int64_t limit = 0;
    friend bool operator==(const MusicSearchRequest&, const MusicSearchRequest&) = default;
};

struct MusicPlayRequest {
    std::string itemID;  // "id"
    MusicItemKind kind = MusicItemKind::song;
    MusicSource source = MusicSource::catalog;
    std::string expectedTitle;  // "title"
    friend bool operator==(const MusicPlayRequest&, const MusicPlayRequest&) = default;
};

struct MusicArguments {
    struct Search {
        MusicSearchRequest request;
        friend bool operator==(const Search&, const Search&) = default;
    };
    struct Play {
        MusicPlayRequest request;
        friend bool operator==(const Play&, const Play&) = default;
    };
    struct Skip {
        MusicSkipDirection direction = MusicSkipDirection::next;
        friend bool operator==(const Skip&, const Skip&) = default;
    };
    struct Pause {
        friend bool operator==(const Pause&, const Pause&) = default;
    };
    struct Current {
        friend bool operator==(const Current&, const Current&) = default;
    };
    // Search comes first, so a default-made value is a catalog song search with an empty query.
    // Two values are equal only if they hold the same alternative with equal fields.
    std::variant<Search, Play, Skip, Pause, Current> value;
    friend bool operator==(const MusicArguments&, const MusicArguments&) = default;
};

}  // namespace moravel::tools
