#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace moravel::wire {

// Standard Base64 (RFC 4648 alphabet), padded, without line breaks.
std::string base64Encode(std::string_view bytes);
// The bytes of padded standard Base64 text, or nothing for any other text (wrong length,
// characters outside the alphabet, white space, misplaced padding).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace moravel::wire
