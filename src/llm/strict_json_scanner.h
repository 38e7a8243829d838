#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace moravel::llm {

// True when `bytes` hold exactly one JSON value with only space, tab, line feed or carriage
// return around it. Stricter than RFC 8259: at most 32 levels of nesting, no key repeated in
// one object (canonically equivalent keys count as the same), numbers must be finite doubles.
// Never throws; linear in the input.
bool isSingleJSONValue(std::string_view bytes);

// A JSON number (RFC 8259 syntax) that starts at `position`: where it ends and its value.
// Nothing when the syntax does not fit or the value is not a finite double (an underflow
// reads as the nearest representable value). Shared by the tool-call readers.
struct ScannedNumber {
    std::size_t end = 0;
    double value = 0;
};
std::optional<ScannedNumber> scanJSONNumber(std::string_view bytes, std::size_t position);

}  // namespace moravel::llm
