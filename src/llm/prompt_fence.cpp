/*
 * Rewrites bracket runs that would read as fence markers, and joins texts with spaces; both
 * functions return new strings.
 */
#include "llm/prompt_fence.h"

namespace moravel::llm {

namespace {

std::string replacedRuns(std::string_view source, std::string_view run, std::string_view replacement) {
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    for (std::size_t found; (found = source.find(run, position)) != std::string_view::npos;) {
        out.append(source, position, found - position);
        out += replacement;
        // Searching resumes behind the whole run, so "<<<<" becomes three marks and one plain "<",
        // and replaced text is not searched again.
        position = found + run.size();
    }
    out.append(source, position);
    return out;
}

}  // namespace

std::string cleanedOfMarkers(std::string_view text) {
    return replacedRuns(replacedRuns(text, "<<<", "\u2039\u2039\u2039"), ">>>", "\u203A\u203A\u203A");
}

std::string joinedBySpaces(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ' ';
        out += texts[i];
    }
    return out;
}

}  // namespace moravel::llm
