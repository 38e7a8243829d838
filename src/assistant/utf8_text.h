#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers over UTF-8 shared by the prompt builders and the share inbox.
namespace moravel::assistant {

// Cuts `text` into pieces of at most `limit` UTF-8 bytes (a limit below 4 counts as 4)
// between grapheme clusters, each piece as long as it can be; a single cluster longer than
// the limit is cut between its scalars. The pieces joined give the text back; an empty
// text gives no piece.
std::vector<std::string> splitByUTF8Limit(std::string_view text, std::int64_t limit);

// The longest prefix of whole grapheme clusters within `limit` bytes: the first piece of
// splitByUTF8Limit, without making the others.
std::string_view firstUTF8Piece(std::string_view text, std::int64_t limit);

// The first `count` grapheme clusters of `text` when it has more than that, else nothing.
std::optional<std::string_view> prefixWhenLongerThan(std::string_view text, std::size_t count);

// `text` without white space and line breaks (Unicode White_Space) at either end.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace moravel::assistant
