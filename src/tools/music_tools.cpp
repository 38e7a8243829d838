/*
 * Describes the music tools to the model, with no playback code of its own. Playing depends on
 * searching: music.play takes the id, kind, source and title of one music.search result and
 * replaces the queue with that item. Pause, skip and current then act on this app's own queue and
 * need nothing from a search.
 */
#include "tools/music_tools.h"

#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::enumPropertySchema;
using assistant::JSONValue;
using assistant::stringPropertySchema;
using assistant::ToolRisk;
using detail::makeDefinition;

namespace {

std::vector<assistant::ToolDefinition> buildMusicTools() {
    // Both lists are shared by music.search and music.play, so a kind or source used in a search
    // is also accepted when its result is played.
    const auto kinds = rawValues<MusicItemKind>();
    const auto sources = rawValues<MusicSource>();
    std::vector<assistant::ToolDefinition> tools;
    // The limit of 10 is written separately in the text and in the schema, so change both. The
    // limit's type is plain integer without null, so to get the default of 5 the model leaves it
    // out.
    tools.push_back(makeDefinition(
        "music.search",
        "Search Apple Music for songs, albums or playlists. source catalog queries Apple's servers (subject "
        "to the "
        "network policy); source library searches only the user's own library on this device. Returns id, "
        "title, "
        "artist and source for at most " +
            std::to_string(10) + " items.",
        ToolRisk::readOnly, {"query", "kind", "source"},
        {{"query", stringPropertySchema("Search text, single line.", 100, false)},
         {"kind", enumPropertySchema("Item kind.", kinds)},
         {"source", enumPropertySchema("catalog or library.", sources)},
         {"limit", detail::boundedSchema("integer", "Maximum results. Defaults to 5.", 1, 10)}}));
    // All four fields are required because the id is to be read together with its kind and source.
    // The title may have 200 characters, twice the bound of a search query, as it is copied from a
    // result.
    tools.push_back(makeDefinition(
        "music.play",
        "Replace this app's music queue with one item and start playback. id, kind, source and title must be "
        "copied "
        "from a music.search result in this conversation. Catalog items need an Apple Music subscription.",
        ToolRisk::reversibleWrite, {"id", "kind", "source", "title"},
        {{"id", stringPropertySchema("id from music.search.", 128, false)},
         {"kind", enumPropertySchema("kind from music.search.", kinds)},
         {"source", enumPropertySchema("source from music.search.", sources)},
         {"title", stringPropertySchema("title exactly as returned by music.search.", 200, false)}}));
    // Takes no arguments like music.current, but is marked as a write because it changes playback,
    // while music.current only reports.
    tools.push_back(makeDefinition("music.pause",
                                   "Pause this app's music playback. Takes no arguments; pass {}.",
                                   ToolRisk::reversibleWrite, {}, {}));
    // The allowed directions come from the enum's raw values, but the description names them by
    // hand, so a new direction needs the text changed too.
    tools.push_back(makeDefinition(
        "music.skip", "Skip this app's music queue to the next or previous entry.", ToolRisk::reversibleWrite,
        {"direction"},
        {{"direction", enumPropertySchema("next or previous.", rawValues<MusicSkipDirection>())}}));
    tools.push_back(makeDefinition("music.current",
                                   "Report this app's playback status and current queue entry (title, "
                                   "artist, position). Takes no arguments; "
                                   "pass {}.",
                                   ToolRisk::readOnly, {}, {}));
    return tools;
}

}  // namespace

const std::vector<assistant::ToolDefinition>& musicToolDefinitions() {
    // The first call builds the list; later calls return the same one.
    static const std::vector<assistant::ToolDefinition> tools = buildMusicTools();
    return tools;
}

}  // namespace moravel::tools
