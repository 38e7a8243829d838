#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The Unicode knowledge of the Qwen2 tokenizer, carried in tables of its own: the character kinds
// by which the pre-tokenizer cuts text (Unicode 16.0 categories) and Normalization Form C with the
// combining classes and decompositions of Unicode 9.0.
namespace moravel::lance::QwenUnicode {

enum class Kind : std::uint8_t { letter, number, space, other };

Kind kind(char32_t scalar);

// Normalization Form C of a list of scalar values.
std::u32string nfc(std::u32string_view scalars);

// Appends the full canonical decomposition of one scalar.
void decompose(char32_t scalar, std::u32string& out);

// The end of the piece that the Qwen2 pre-tokenizer pattern matches at start (start < end); runs
// never reach past end.
std::size_t pieceEnd(std::u32string_view scalars, std::size_t start, std::size_t end);

// The generated tables, as built in.
namespace tables {

struct UnicodeRange {
    std::uint32_t first, last;
};
// code point, with bit 31 set for a primary composite; first scalar; second scalar or 0.
struct DecompositionRecord {
    std::uint32_t code, first, second;
};
inline constexpr std::uint32_t primaryComposite = 0x80000000u;

std::span<const UnicodeRange> letterRanges();
std::span<const UnicodeRange> numberRanges();
// code point << 8 | class, for the code points whose class is not 0.
std::span<const std::uint32_t> combiningClasses();
std::span<const DecompositionRecord> decompositions();

}  // namespace tables

// The canonical combining class (Unicode 9.0) of a scalar.
std::uint8_t combiningClass(char32_t scalar);

}  // namespace moravel::lance::QwenUnicode
