/*
 * Checks that property names are ordered by their lower-case form, with the exact spelling
 * breaking ties.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/gemma_property_order.h"

namespace moravel::assistant {
namespace {

TEST(GrammarGemmaPropertyOrder, LowercasedThenExactName) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> order;
    };
    // "b" and "B" are equal in lower case, so the exact names decide, and B (66) comes before b
    // (98). Digits compare as characters, not as numbers, which puts item10 before Item2.
    const Case cases[] = {
        {{}, {}},
        {{"b", "B", "a"}, {"a", "B", "b"}},
        {{"zeta", "Alpha", "beta"}, {"Alpha", "beta", "zeta"}},
        // Lowercasing is Unicode-wide, and the comparison is by scalar value: É sorts after z.
        {{"\u00c9clair", "zeta", "eclair"}, {"eclair", "zeta", "\u00c9clair"}},
        {{"\u00e9t\u00e9", "\u00c9T\u00c9"}, {"\u00c9T\u00c9", "\u00e9t\u00e9"}},
        {{"item10", "Item2", "item1"}, {"item1", "item10", "Item2"}},
    };
    for (const Case& c : cases) {
        JSONValue::Object properties;
        for (const std::string& name : c.names) properties.emplace(name, JSONValue::object());
        SCOPED_TRACE(::testing::PrintToString(c.names));
        EXPECT_EQ(gemmaPropertyOrder(properties), c.order);
    }
}

}  // namespace
}  // namespace moravel::assistant
