// The whole catalog with every family handed in: order, positions, names, and grammars.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "assistant/tool_call_grammar.h"
#include "assistant/tool_catalog.h"
#include "host/tool_catalog_wiring.h"

#if MORAVEL_HAVE_LLAMA
#include <llama.h>
#endif

namespace moravel::tools {
namespace {

using assistant::ToolDefinition;

// Wires the families before reading the list, because the catalog is only complete afterwards. The
// tests call this several times in one process, so repeated wiring must neither add definitions
// twice nor move the list.
const std::vector<ToolDefinition>& fullCatalog() {
    host::wireToolFamilies();
    return assistant::allToolDefinitions();
}

TEST(FamilyCatalog, HoldsEveryToolInCatalogOrder) {
    const std::vector<std::string> expected{
        "calendar.search", "calendar.create", "calendar.free_slots", "calendar.update", "reminders.search",
        "reminders.create", "contacts.search", "url.open", "message.compose", "shortcut.run",
        "location.current", "clipboard.copy",
        // phone actions
        "calendar.delete", "reminders.complete", "reminders.update", "contacts.get", "maps.openPlace",
        "maps.route", "phone.call", "facetime.start", "mail.compose", "app.openKnownDestination",
        // utilities
        "math.calculate", "units.convert", "date.resolve",
        // memory
        "memory.search", "memory.save", "memory.update", "memory.delete",
        // network
        "web.search", "web.fetch", "weather.current", "weather.forecast", "places.search", "stocks.quote",
        "package.track",
        // browser
        "browser.open", "browser.getReadableText", "browser.find", "browser.back", "browser.forward",
        "browser.clickKnownElement", "browser.fillKnownField",
        // home
        "home.listRooms", "home.listAccessories", "home.listScenes", "home.setLight", "home.setThermostat",
        "home.runScene",
        // music
        "music.search", "music.play", "music.pause", "music.skip", "music.current",
        // accessories
        "accessory.scan", "accessory.connect", "accessory.read", "accessory.write", "accessory.status",
        // automation
        "automation.list", "automation.create", "automation.update", "automation.delete",
        // mail
        "mail.accounts", "mail.search", "mail.read",
        // text messages
        "messages.recent", "messages.search",
        // pictures, stickers, videos
        "image.generate", "image.edit", "image.sticker", "video.animate", "video.generate", "video.edit",
        // personal search
        "personal.search", "photos.search"};
    // Checks the hand-written list first, so a name lost while editing it is reported as such and
    // not as a catalog fault.
    ASSERT_EQ(expected.size(), 76u);

    const auto& catalog = fullCatalog();
    std::vector<std::string> names;
    for (const auto& definition : catalog) names.push_back(definition.name);
    // Comparing whole vectors checks names and order together. A new tool therefore needs its
    // place in the list above, and one put in earlier shifts the positions checked below.
    EXPECT_EQ(names, expected);
    // A set drops duplicates, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    // Definitions 60 to 63, counted from 1, are the automation tools.
    for (std::size_t position = 60; position <= 63; ++position) {
        // rfind with start 0 can only match at the front, which makes this a prefix test. Position
        // 60 is index 59.
        EXPECT_EQ(catalog[position - 1].name.rfind("automation.", 0), 0u) << position;
    }
    // Asking again gives the very same list.
    EXPECT_EQ(&fullCatalog(), &catalog);
}

TEST(FamilyCatalog, EveryDefinitionCompilesInBothDialects) {
    // Compiling one tool at a time lets the trace name the definition whose schema fails.
    for (const auto& definition : fullCatalog()) {
        SCOPED_TRACE(definition.name);
        for (const bool gemma : {false, true}) {
            std::optional<std::string> grammar;
            // The assignment happens inside the assertion, so the grammar is kept for the checks
            // that follow.
            ASSERT_NO_THROW(grammar = assistant::toolCallGrammar({definition}, gemma)) << "gemma " << gemma;
            ASSERT_TRUE(grammar.has_value());
#if MORAVEL_HAVE_LLAMA
            // The sampler is created without a vocabulary, since the point is whether the grammar
            // text parses from its "root" rule. A null result means it was refused. The check is
            // not fatal, so the free call needs its own guard.
            llama_sampler* sampler = llama_sampler_init_grammar(nullptr, grammar->c_str(), "root");
            EXPECT_NE(sampler, nullptr) << "gemma " << gemma;
            if (sampler != nullptr) llama_sampler_free(sampler);
#endif
        }
    }
}

// A clash between rules of different tools can only appear when they share one grammar, which the
// test of single definitions cannot show.
TEST(FamilyCatalog, TheWholeCatalogCompilesInBothDialects) {
    for (const bool gemma : {false, true}) {
        const auto grammar = assistant::toolCallGrammar(fullCatalog(), gemma);
        // Stops here on an empty result, because the grammar is dereferenced next.
        ASSERT_TRUE(grammar.has_value());
#if MORAVEL_HAVE_LLAMA
        llama_sampler* sampler = llama_sampler_init_grammar(nullptr, grammar->c_str(), "root");
        EXPECT_NE(sampler, nullptr) << "gemma " << gemma;
        if (sampler != nullptr) llama_sampler_free(sampler);
#endif
    }
}

}  // namespace
}  // namespace moravel::tools
