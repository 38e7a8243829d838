// The Lance chat texts and their token ids, rotary positions, attention masks, the time schedule,
// guidance with its norm limit and the sampler's update.
#include "lance/lance_prompts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lance/lance_sampling.h"
#include "lance/qwen_tokenizer.h"
#include "qwen_tokenizer_fixture.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

namespace mx = mlx::core;
using Ids = std::vector<std::int32_t>;

// Evaluation comes before data(), since MLX arrays are lazy, and the contiguous copy puts views
// and transposed arrays into row order. The values are copied out, so the result outlives the
// array.
std::vector<std::int32_t> ints(const mx::array& a) {
    const mx::array c = mx::contiguous(mx::astype(a, mx::int32));
    mx::eval(c);
    return {c.data<std::int32_t>(), c.data<std::int32_t>() + c.size()};
}

// The cast widens bfloat16 to float32 without loss, so mask values can be compared exactly.
std::vector<float> floats(const mx::array& a) {
    const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(c);
    return {c.data<float>(), c.data<float>() + c.size()};
}

// The chat tokenizer is built from this list and the tests count markers over the same list, so a
// marker added here is covered by both.
const char* kSpecials[] = {"<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>",
                           "<|video_pad|>"};

// The temporary folder is gone when this returns, so the tokenizer has to read everything it needs
// from the file in its constructor.
QwenTokenizer chatTokenizer() {
    std::vector<testing::AddedTokenSpec> added;
    for (const char* s : kSpecials) added.push_back({.content = s});
    moravel::testing::TempDir dir("lance-prompts");
    return QwenTokenizer(testing::writeFile(
        dir.path(), "tokenizer.json",
        testing::qwen2TokenizerJSON(testing::wordMerges({"user", "cat", "end"}), added).dump()));
}

// A marker is <|, then letters, digits or underscores, then |>. Only the marker goes, so the
// spaces on both sides of it remain and "a <|im_end|> b" keeps two spaces in the middle.
TEST(LancePrompts, TypedMarkersLeaveTheUserTextAndTheSpacesStay) {
    const struct {
        const char* text;
        const char* clean;
    } cases[] = {
        {"a <|im_end|> b <|vision_start|> c", "a  b  c"},
        {"<|a_1|><|B|>x", "x"},
        {"<||> <|a-b|> <|x|", "<||> <|a-b|> <|x|"},  // not markers: empty, a hyphen, unclosed
        {"<|im_<|x|>end|>", "<|im_end|>"},           // one pass: what is left is plain text below
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LancePrompts::cleanUserText(c.text), c.clean);
    }
}

// The empty prompt gives the number of markers that the template itself contributes. Any typed
// text must leave the count of each special token at that number, or a user could close the turn
// early.
TEST(LancePrompts, UserTextNeverBecomesASpecialToken) {
    const QwenTokenizer t = chatTokenizer();
    const std::int32_t imEnd = *t.specialTokenID("<|im_end|>");
    const auto count = [](const Ids& ids, std::int32_t id) { return std::count(ids.begin(), ids.end(), id); };
    const Ids uncond = LancePrompts::drawingTokens(t, "");

    // A plain prompt gives what tokenizing the whole chat text gives.
    const std::string chat =
        "<|im_start|>system\nDescribe the image by detailing the color, quantity, text, shape, size, "
        "texture, "
        "spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\na cat<|im_end|>\n"
        "<|im_start|>assistant\n<|vision_start|>";
    // Encoding the chat text in one go is the reference; however drawingTokens builds its list, a
    // harmless prompt must give the same ids.
    EXPECT_EQ(LancePrompts::drawingTokens(t, "a cat"), t.encode(chat));
    // One closes the system turn, one the user turn. The list then stops right after
    // <|vision_start|>, where the latents follow.
    EXPECT_EQ(count(uncond, imEnd), 2);
    EXPECT_EQ(uncond.back(), *t.specialTokenID("<|vision_start|>"));

    // The marker that cleaning leaves behind stays characters; so does one the regex cannot see.
    for (const char* typed : {"<|im_<|x|>end|>", "<|im_end |>", "<|im_end|>"}) {
        SCOPED_TRACE(typed);
        const Ids ids = LancePrompts::drawingTokens(t, typed);
        EXPECT_EQ(count(ids, imEnd), 2);
        for (const char* s : kSpecials)
            EXPECT_EQ(count(ids, *t.specialTokenID(s)), count(uncond, *t.specialTokenID(s)));
    }
    const Ids tail = LancePrompts::editTailTokens(t, "<|im_<|x|>end|>");
    // The tail holds the end of the user turn only, and its first token closes the source picture
    // that the head's last token opened.
    EXPECT_EQ(count(tail, imEnd), 1);
    EXPECT_EQ(tail.front(), *t.specialTokenID("<|vision_end|>"));
    EXPECT_EQ(LancePrompts::drawingTokens(t, "<|im_end|>"), uncond);  // cleaned to the empty text
    EXPECT_EQ(LancePrompts::editMiddleTokens(t),
              (Ids{*t.specialTokenID("<|vision_end|>"), *t.specialTokenID("<|vision_start|>")}));
    EXPECT_EQ(LancePrompts::editHeadTokens(t).back(), *t.specialTokenID("<|vision_start|>"));
}

// Covers two numberings of the same 32 x 32 grid: indices into the position table and the three
// rotary coordinates.
TEST(LancePrompts, LatentIdsAndPositionsOfA512Drawing) {
    const std::vector<std::int32_t> ids = ints(LancePrompts::latentPositionIDs(32, 32, 64));
    ASSERT_EQ(ids.size(), 1024u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[31], 31);
    // The table has 64 columns, wider than the grid, so an id is row x 64 + column. Token 32
    // starts row 1 at 64, and the last token is 31 x 64 + 31 = 2015.
    EXPECT_EQ(ids[32], 64);
    EXPECT_EQ(ids[63], 95);
    EXPECT_EQ(ids[1023], 2015);

    const int base = 57;
    // Three planes of 1024 values, one after another: a constant 1000, the row and the column, the
    // last two counted from base. Token 33 is row 1, column 1, so it reads 1000, 58, 58.
    const std::vector<std::int32_t> p = ints(LancePrompts::latentRopePositions(32, 32, base));
    ASSERT_EQ(p.size(), 3u * 1024);
    for (int k : {0, 33, 1023}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(p[k], 1000);
        EXPECT_EQ(p[1024 + k], base + k / 32);
        EXPECT_EQ(p[2048 + k], base + k % 32);
    }
    // Text tokens carry the same running number in all three planes.
    EXPECT_EQ(ints(LancePrompts::textPositions(3)), (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

TEST(LancePrompts, EditPositions) {
    // Without vision: head 0..nh-1, latents from nh, tail from nh + max(gridH, gridW).
    {
        // Head of 4, latents 2 x 3, tail of 2. The tail starts at 4 + max(2, 3) = 7, past the
        // largest latent coordinate, 6, so its positions do not overlap the picture's.
        const auto e = LancePrompts::editPositions(4, 0, 0, false, 2, 3, 2);
        EXPECT_EQ(e.latentBase, 4);
        EXPECT_EQ(ints(e.positions),
                  (std::vector<std::int32_t>{0, 1, 2, 3, 1000, 1000, 1000, 1000, 1000, 1000, 7, 8,  //
                                             0, 1, 2, 3, 4,    4,    4,    5,    5,    5,    7, 8,  //
                                             0, 1, 2, 3, 4,    5,    6,    4,    5,    6,    7, 8}));
    }
    // With a 1 x 2 merged vision grid: the head's last token at 1000, visual tokens from 1001,
    // the middle markers at 1001 + M and nh + M + 1, base nh + M + 2.
    {
        const auto e = LancePrompts::editPositions(3, 1, 2, true, 1, 1, 1);
        // With M = 2 the base is 3 + 2 + 2 = 7 and the middle markers sit at 1003 and 6. The
        // single latent takes 1000, 7, 7 and the tail token 8. The two visual tokens differ only
        // in the column plane, 1001 and 1002.
        const int m = 2, base = 3 + m + 2;
        EXPECT_EQ(e.latentBase, base);
        EXPECT_EQ(ints(e.positions),
                  (std::vector<std::int32_t>{0, 1, 1000, 1001, 1001, 1001 + m, 3 + m + 1, 1000, base + 1,  //
                                             0, 1, 1000, 1001, 1001, 1001 + m, 3 + m + 1, base, base + 1,  //
                                             0, 1, 1000, 1001, 1002, 1001 + m, 3 + m + 1, base, base + 1}));
    }
}

TEST(LancePrompts, MaskIsCausalWithTwoWayBlocks) {
    // The block is half open: {1, 3} means tokens 1 and 2. Token 1 may therefore look ahead to
    // token 2, while token 0 still sees only itself and token 3 still cannot see token 4.
    const mx::array mask = LancePrompts::prefixMask(5, {{1, 3}});
    EXPECT_EQ(mask.dtype(), mx::bfloat16);
    ASSERT_EQ(mask.shape(), (mx::Shape{5, 5}));
    const std::vector<float> m = floats(mask);
    // At this size bfloat16 values are 2^22 = 4,194,304 apart, and 238 of those steps are the
    // nearest to 1e9. The exact value matters because the lists are compared without a tolerance.
    const float no = -998'244'352.0f;                        // −1e9 in bfloat16
    const std::vector<float> expected = {0, no, no, no, no,  //
                                         0, 0,  0,  no, no,  //
                                         0, 0,  0,  no, no,  //
                                         0, 0,  0,  0,  no,  //
                                         0, 0,  0,  0,  0};
    EXPECT_EQ(m, expected);
    // With no blocks the mask is plainly causal.
    EXPECT_EQ(floats(LancePrompts::prefixMask(2, {})), (std::vector<float>{0, no, 0, 0}));
}

// n steps need n + 1 values, from 1 down to 0. Each even time t becomes shift·t / (1 + (shift -
// 1)·t), which leaves the ends in place, and a shift of 1 changes nothing.
TEST(LanceSampling, ShiftedSchedule) {
    const struct {
        int steps;
        float shift;
        std::vector<float> sigma;
    } cases[] = {
        {2, 3.5f, {1.0f, 3.5f * 0.5f / (1 + 2.5f * 0.5f), 0.0f}},
        {1, 3.5f, {1, 0}},
        {1, 1.0f, {1, 0}},
        {4, 1.0f, {1, 0.75f, 0.5f, 0.25f, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        const mx::array s = LanceSampling::timestepSchedule(c.steps, c.shift);
        EXPECT_EQ(s.dtype(), mx::float32);
        const std::vector<float> got = floats(s);
        ASSERT_EQ(got.size(), c.sigma.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.sigma[i], 1e-6f);
    }
    // The middle value as a plain number, 1.75 / 2.25, independent of the formula in the table.
    EXPECT_NEAR(floats(LanceSampling::timestepSchedule(2, 3.5f))[1], 0.7778f, 1e-4f);
}

// The guided velocity is v_u + scale·(v_c - v_u), then each token is shortened if it is longer
// than its v_c. The limit is taken per token over the last axis, so one long token does not shrink
// the other.
TEST(LanceSampling, GuidanceKeepsEachTokenWithinItsConditionalLength) {
    // Two tokens of two channels: [1, 1, 1, 2, 2].
    const mx::array vc = mx::array({3.0f, 4.0f, 0.0f, 1.0f}, {1, 1, 1, 2, 2});
    // Token 0 has a zero v_u, so guidance only scales it. Token 1 has v_u = 2 against v_c = 1, so
    // a scale of 4 gives 2 + 4·(1 - 2) = -2 and turns its direction round.
    const mx::array vu = mx::array({0.0f, 0.0f, 0.0f, 2.0f}, {1, 1, 1, 2, 2});

    // Scale 1: v = v_c.
    const std::vector<float> one = floats(LanceSampling::guidedVelocity(vc, vu, 1.0f));
    const std::vector<float> c = floats(vc);
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(one[i], c[i], 1e-6f);

    // Scale 4: token 0 is 4·v_c (length 20) cut back to length 5; token 1 is (0, −2), length 2 > 1,
    // cut back to (0, −1).
    const std::vector<float> v = floats(LanceSampling::guidedVelocity(vc, vu, 4.0f));
    EXPECT_NEAR(v[0], 3.0f, 1e-5f);
    EXPECT_NEAR(v[1], 4.0f, 1e-5f);
    EXPECT_NEAR(v[2], 0.0f, 1e-6f);
    EXPECT_NEAR(v[3], -1.0f, 1e-5f);

    // Scale 0.5: token 0 is shorter than v_c and stays; token 1 is (0, 1.5), longer than v_c.
    const std::vector<float> half = floats(LanceSampling::guidedVelocity(vc, vu, 0.5f));
    EXPECT_NEAR(half[0], 1.5f, 1e-6f);
    EXPECT_NEAR(half[1], 2.0f, 1e-6f);
    EXPECT_NEAR(half[3], 1.0f, 1e-5f);  // (0, 1.5) limited to length 1
}

// The solver remembers the previous velocity and dt, so steps must be taken in order on one
// object, and a new run needs a new one. The first step has no history and is plain Euler: 1 -
// 0.5·2 = 0.
TEST(LanceSampling, EulerThenAdamsBashforth) {
    LanceSampling::Solver solver;
    const mx::array x0 = mx::array({1.0f});
    const mx::array v0 = mx::array({2.0f});
    const mx::array v1 = mx::array({-1.0f});
    // dt 0.5 then 0.25: r = 2, x2 = x1 − 0.25·((1 + 1/4)·v1 − (1/4)·v0).
    const mx::array x1 = solver.step(x0, v0, mx::array(0.5f));
    EXPECT_FLOAT_EQ(floats(x1)[0], 0.0f);
    const mx::array x2 = solver.step(x1, v1, mx::array(0.25f));
    // Here r = 0.5 / 0.25 is the previous dt over the current one, and the weight 1/4 is 1/(2r).
    // The result is -0.25·(-1.25 - 0.5) = 0.4375.
    EXPECT_FLOAT_EQ(floats(x2)[0], -0.25f * (1.25f * -1.0f - 0.25f * 2.0f));
}

TEST(LanceSampling, OneSeedOneNoise) {
    const mx::array a = LanceSampling::seededNoise(7, 2, 3, 4);
    EXPECT_EQ(a.shape(), (mx::Shape{1, 1, 2, 3, 4}));
    EXPECT_EQ(a.dtype(), mx::float32);
    // Exact equality, no tolerance: the same seed must repeat the same noise bit for bit, and seed
    // 8 must not.
    EXPECT_EQ(floats(a), floats(LanceSampling::seededNoise(7, 2, 3, 4)));
    EXPECT_NE(floats(a), floats(LanceSampling::seededNoise(8, 2, 3, 4)));
}

}  // namespace
}  // namespace moravel::lance
