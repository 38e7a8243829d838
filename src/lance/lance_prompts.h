#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lance/qwen_tokenizer.h"

// The Lance engine's prompt sequences: the chat texts of drawings and edits as token ids, the
// rotary positions of text, latent and vision tokens, and the additive attention masks.
namespace moravel::lance::LancePrompts {

namespace mx = mlx::core;

// A half-open token range [first, second).
using Block = std::pair<int, int>;

// The text with every "<|" letters-digits-underscores "|>" marker removed (one pass, leftmost
// first), so a typed marker never stands in a chat text as written.
std::string cleanUserText(std::string_view text);

// The drawing chat text of the user text (the empty text for the unconditional list). The
// template's markers are special ids; the user text is encoded as plain text and spliced in, so
// nothing it holds becomes a special token.
std::vector<std::int32_t> drawingTokens(const QwenTokenizer& tokenizer, std::string_view userText);

// The three token runs of an edit: the head (shared by both prefixes, ends with the opening
// vision marker), the middle between visual tokens and source latents, and the tail of the
// instruction (the empty text for the unconditional prefix).
std::vector<std::int32_t> editHeadTokens(const QwenTokenizer& tokenizer);
std::vector<std::int32_t> editMiddleTokens(const QwenTokenizer& tokenizer);
std::vector<std::int32_t> editTailTokens(const QwenTokenizer& tokenizer, std::string_view instruction);

// int32 [3, L]: three equal rows 0 … L − 1.
mx::array textPositions(int length);
// int32 [gridH · gridW]: row · side + column in row-major order.
mx::array latentPositionIDs(int gridH, int gridW, int side);
// int32 [3, gridH · gridW]: (1000, base + row, base + column) in row-major order.
mx::array latentRopePositions(int gridH, int gridW, int base);

struct EditPositions {
    mx::array positions;  // int32 [3, L]
    int latentBase = 0;
};
// The positions of an edit prefix: head (nh tokens), the visual tokens over the merged grid
// with the two middle markers when present, the source latents, then the tail (u tokens).
EditPositions editPositions(int headCount, int mergedH, int mergedW, bool hasVision, int gridH, int gridW,
                            int tailCount);

// bfloat16 [L, L]: 0 where query i may see key j (j ≤ i, or both in one block), −1e9 elsewhere.
mx::array prefixMask(int length, const std::vector<Block>& blocks);

}  // namespace moravel::lance::LancePrompts
