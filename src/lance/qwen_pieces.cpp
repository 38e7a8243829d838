// The Qwen2 pre-tokenizer pattern carried out by hand, its alternatives tried in order:
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)
//   [^\r\n\p{L}\p{N}]?\p{L}+
//   \p{N}
//   " ?[^\s\p{L}\p{N}]+[\r\n]*"
//   \s*[\r\n]+
//   \s+(?!\S)
//   \s+
#include "lance/qwen_unicode.h"

namespace moravel::lance::QwenUnicode {

namespace {

std::size_t runOf(std::u32string_view s, std::size_t from, std::size_t end, Kind k) {
    while (from < end && kind(s[from]) == k) ++from;
    return from;
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r';
}

}  // namespace

std::size_t pieceEnd(std::u32string_view s, std::size_t start, std::size_t end) {
    const char32_t c = s[start];
    const Kind k = kind(c);

    // Contractions, matched without regard to case (U+017F folds to s).
    if (c == U'\'' && start + 1 < end) {
        const char32_t d = s[start + 1];
        const char32_t after = start + 2 < end ? s[start + 2] : 0;
        switch (d) {
            case U's':
            case U'S':
            case U't':
            case U'T':
            case U'd':
            case U'D':
            case U'm':
            case U'M':
            case 0x17F:
                return start + 2;
            case U'r':
            case U'R':
            case U'v':
            case U'V':
                if (after == U'e' || after == U'E') return start + 3;
                break;
            case U'l':
            case U'L':
                if (after == U'l' || after == U'L') return start + 3;
                break;
            default:
                break;
        }
    }
    // An optional non-letter, non-number, non-line-break scalar, then letters.
    if ((k == Kind::space || k == Kind::other) && !isLineBreak(c) && start + 1 < end &&
        kind(s[start + 1]) == Kind::letter)
        return runOf(s, start + 1, end, Kind::letter);
    if (k == Kind::letter) return runOf(s, start, end, Kind::letter);
    if (k == Kind::number) return start + 1;
    // An optional space, then other scalars, then line breaks.
    std::size_t j = start;
    if (c == U' ' && start + 1 < end && kind(s[start + 1]) == Kind::other) j = start + 1;
    if (kind(s[j]) == Kind::other) {
        std::size_t e = runOf(s, j, end, Kind::other);
        while (e < end && isLineBreak(s[e])) ++e;
        return e;
    }
    // White space: up to the last line break of the run; else all but a last space that begins
    // the next piece; else the whole run.
    const std::size_t w = runOf(s, start, end, Kind::space);
    for (std::size_t i = w; i > start; --i)
        if (isLineBreak(s[i - 1])) return i;
    if (w < end && w - start > 1) return w - 1;
    return w;
}

}  // namespace moravel::lance::QwenUnicode
