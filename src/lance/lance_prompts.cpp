/*
 * Builds what the model reads before and while it makes a picture: prompt token ids, three-axis
 * positions and the attention mask. Template text goes through the tokenizer's encode, while user
 * text has its markers cut out and goes through encodePlain. An edit prompt comes in separate runs
 * because picture tokens stand between them, and editPositions lays out its positions in that same
 * order, so a change to the runs must be made in both places.
 */
#include "lance/lance_prompts.h"

#include <algorithm>
#include <stdexcept>

namespace moravel::lance::LancePrompts {

namespace {

constexpr std::string_view kDrawingSystem =
    "Describe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships "
    "of "
    "the objects and background:";
constexpr std::string_view kEditSystem =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then "
    "explain how the user's text instruction should alter or modify the image. Generate a new image that "
    "meets "
    "the user's requirements while maintaining consistency with the original input where appropriate.";
// Ends with the opening vision marker, so that the token after the prompt is the first of the new
// picture.
constexpr std::string_view kAssistantOpening = "<|im_end|>\n<|im_start|>assistant\n<|vision_start|>";

bool isMarkerCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void append(std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& more) {
    ids.insert(ids.end(), more.begin(), more.end());
}

// before and after hold the template's markers and end or begin with one, so encoding them apart
// gives the ids that encoding the whole chat text would; the run between them is plain text.
std::vector<std::int32_t> spliced(const QwenTokenizer& tokenizer, const std::string& before,
                                  const std::string& plainRun, std::string_view after) {
    std::vector<std::int32_t> ids = tokenizer.encode(before);
    append(ids, tokenizer.encodePlain(plainRun));
    append(ids, tokenizer.encode(after));
    return ids;
}

}  // namespace

// Cuts out each <|name|> whose name has at least one letter, digit or underscore: "a<|im_end|>b"
// becomes "ab". Anything else is copied byte by byte, so "<||>" and an unclosed "<|abc" stay as
// they are.
std::string cleanUserText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "<|") == 0) {
            std::size_t j = i + 2;
            while (j < text.size() && isMarkerCharacter(text[j])) ++j;
            // j may equal text.size() here; compare accepts that position and sees an empty rest,
            // which does not match.
            if (j > i + 2 && text.compare(j, 2, "|>") == 0) {
                i = j + 2;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::vector<std::int32_t> drawingTokens(const QwenTokenizer& tokenizer, std::string_view userText) {
    const std::string before =
        "<|im_start|>system\n" + std::string(kDrawingSystem) + "<|im_end|>\n<|im_start|>";
    // "user\n" belongs to the plain run so that a text starting with a newline is tokenized
    // together with the one before it, as in the whole chat text.
    return spliced(tokenizer, before, "user\n" + cleanUserText(userText), kAssistantOpening);
}

std::vector<std::int32_t> editHeadTokens(const QwenTokenizer& tokenizer) {
    return tokenizer.encode("<|im_start|>system\n" + std::string(kEditSystem) +
                            "<|im_end|>\n<|im_start|>user\n<|vision_start|>");
}

std::vector<std::int32_t> editMiddleTokens(const QwenTokenizer& tokenizer) {
    return tokenizer.encode("<|vision_end|><|vision_start|>");
}

std::vector<std::int32_t> editTailTokens(const QwenTokenizer& tokenizer, std::string_view instruction) {
    return spliced(tokenizer, "<|vision_end|>", cleanUserText(instruction), kAssistantOpening);
}

mx::array textPositions(int length) {
    const mx::array row = mx::arange(length, mx::int32);
    return mx::tile(mx::reshape(row, {1, length}), {3, 1});
}

// Numbers the cells of a grid laid in the top left corner of a table side cells wide: with side
// 64, a 2 × 3 grid gives 0, 1, 2, 64, 65, 66. gridW must not exceed side, or rows would share ids.
mx::array latentPositionIDs(int gridH, int gridW, int side) {
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(gridH) * gridW);
    for (int r = 0; r < gridH; ++r)
        for (int c = 0; c < gridW; ++c) ids.push_back(r * side + c);
    return mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
}

namespace {

// Token-by-token position triples, joined at the end into [3, L].
struct PositionRows {
    std::vector<std::int32_t> rows[3];

    void add(std::int32_t t, std::int32_t h, std::int32_t w) {
        rows[0].push_back(t);
        rows[1].push_back(h);
        rows[2].push_back(w);
    }
    void add(std::int32_t p) { add(p, p, p); }
    void addLatents(int gridH, int gridW, int base) {
        for (int r = 0; r < gridH; ++r)
            for (int c = 0; c < gridW; ++c) add(1000, base + r, base + c);
    }
    mx::array array() const {
        std::vector<std::int32_t> all;
        for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
        return mx::array(all.data(), {3, static_cast<int>(rows[0].size())}, mx::int32);
    }
};

}  // namespace

mx::array latentRopePositions(int gridH, int gridW, int base) {
    PositionRows rows;
    rows.addLatents(gridH, gridW, base);
    return rows.array();
}

// With 5 head tokens, a 2 × 3 input picture, a 2 × 2 grid and 2 tail tokens, the head gets 0 to 3
// and then 1000, the picture starts at 1001, the two markers after it get 1004 and 9, the latents
// start at base 10 and the tail gets 12 and 13.
EditPositions editPositions(int headCount, int mergedH, int mergedW, bool hasVision, int gridH, int gridW,
                            int tailCount) {
    PositionRows rows;
    int base = headCount;
    if (hasVision) {
        // The last head token opens the picture and takes 1000 instead of its running number, so
        // headCount must be at least 1 here.
        for (int i = 0; i + 1 < headCount; ++i) rows.add(i);
        rows.add(1000);
        for (int r = 0; r < mergedH; ++r)
            for (int c = 0; c < mergedW; ++c) rows.add(1001, 1001 + r, 1001 + c);
        const int m = std::max(mergedH, mergedW);
        rows.add(1001 + m);
        // Returns to the low numbering of the text. The picture advances it by its longer side,
        // not by its token count.
        rows.add(headCount + m + 1);
        base = headCount + m + 2;
    } else {
        for (int i = 0; i < headCount; ++i) rows.add(i);
    }
    rows.addLatents(gridH, gridW, base);
    const int g = std::max(gridH, gridW);
    for (int i = 0; i < tailCount; ++i) rows.add(base + g + i);
    // base is returned so that latentRopePositions can give the same latent positions on their
    // own.
    return {rows.array(), base};
}

// Rows are queries and columns are keys; 0 lets a token look and −1e9, added to the score, shuts
// it out. With length 4 and a block [1, 3), token 0 sees itself, token 1 sees 0 to 2, and token 3
// sees all four.
mx::array prefixMask(int length, const std::vector<Block>& blocks) {
    // Each token's block (−1 for none); two tokens of one block see each other both ways.
    std::vector<std::int32_t> blockOf(static_cast<std::size_t>(length), -1);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // last is exclusive, so an empty block passes. Where blocks overlap, the later one takes
        // the tokens.
        const auto [first, last] = blocks[b];
        if (first < 0 || last > length || first > last)
            throw std::invalid_argument("prefixMask: block out of range");
        for (int t = first; t < last; ++t)
            blockOf[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(b);
    }
    const mx::array index = mx::arange(length, mx::int32);
    const mx::array query = mx::reshape(index, {length, 1});
    const mx::array key = mx::reshape(index, {1, length});
    mx::array allowed = mx::less_equal(key, query);
    if (!blocks.empty()) {
        const mx::array block = mx::array(blockOf.data(), {length}, mx::int32);
        const mx::array bq = mx::reshape(block, {length, 1});
        const mx::array bk = mx::reshape(block, {1, length});
        // Without the test for 0 or more, all tokens outside a block would match each other on −1
        // and plain text could see later text.
        allowed = mx::logical_or(
            allowed, mx::logical_and(mx::equal(bq, bk), mx::greater_equal(bq, mx::array(0, mx::int32))));
    }
    const mx::array mask = mx::where(allowed, mx::array(0.0f), mx::array(-1e9f));
    // bfloat16 keeps the exponent range of float32, so −1e9 stays finite; float16 could not hold
    // it.
    return mx::astype(mask, mx::bfloat16);
}

}  // namespace moravel::lance::LancePrompts
