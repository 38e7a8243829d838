#include "assistant/gemma_property_order.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

namespace moravel::assistant {
namespace {

// Full Unicode lowercasing without locale tailoring (no Turkish dotless i and the like),
// so the order is the same on every machine.
std::string lowercased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

}  // namespace

std::vector<std::string> gemmaPropertyOrder(const JSONValue::Object& properties) {
    // UTF-8 byte order equals Unicode scalar order, so plain string comparison serves.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(properties.size());
    for (const auto& [name, schema] : properties) keyed.emplace_back(lowercased(name), name);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
    return names;
}

}  // namespace moravel::assistant
