#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pieces shared by prompts that fence data between "<<<…>>>" marker lines.
namespace moravel::llm {

// `text` with every run of three less-than signs turned into three U+2039 marks, then every
// run of three greater-than signs into three U+203A marks (left to right, no overlaps), so
// data inside a fence can neither close it nor open another.
std::string cleanedOfMarkers(std::string_view text);

// The texts joined by single spaces.
std::string joinedBySpaces(const std::vector<std::string>& texts);

}  // namespace moravel::llm
