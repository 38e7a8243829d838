// The Qwen vision tower: its configuration file, the window layout, strict loading of
// vit.safetensors, windowed attention against one masked attention, and the whole tower
// against transformers' Qwen2.5-VL vision model (fixture of tests/lance/reference).
#include "lance/qwen_vision.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../nn/nn_test_support.h"
#include "lance/lance_error.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

using ::moravel::testing::TempDir;
using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::randomArray;

// The shipped tower's window geometry at a tiny width.
QwenVisionConfig tinyConfig(int windowSize = 112) {
    // A merged unit is 14 · 2 = 28 pixels wide, so a window of 112 spans 4 × 4 units, or 64
    // patches. One patch holds 3 · 2 · 14 · 14 = 1176 values.
    QwenVisionConfig c;
    c.depth = 2;
    c.hiddenSize = 32;
    c.intermediateSize = 48;
    c.numHeads = 2;
    c.inChannels = 3;
    c.outHiddenSize = 24;
    c.patchSize = 14;
    c.temporalPatchSize = 2;
    c.spatialMergeSize = 2;
    c.windowSize = windowSize;
    // Of the two blocks, block 0 attends within windows and block 1 over whole frames, so a single
    // pass runs both kinds.
    c.fullAttentionBlocks = {1};
    return c;
}

// Returns the error so that a test can compare it whole or look at its parts. If nothing is
// thrown, the failure is recorded and the placeholder lets the test go on; an exception of another
// type passes through and fails the test.
template <class F>
LanceError lanceError(F&& f) {
    try {
        f();
    } catch (const LanceError& e) {
        return e;
    }
    ADD_FAILURE() << "no LanceError";
    return LanceError::unsupported("");
}

// The reference file keeps three groups of arrays apart by prefix, "weight.", "input." and
// "output.", and carries the model's vision configuration as JSON text in its metadata.
struct Fixture {
    nn::WeightMap arrays;
    std::unordered_map<std::string, std::string> metadata;

    Fixture() {
        auto [a, m] = mx::load_safetensors(std::string(MORAVEL_LANCE_FIXTURES) + "/qwen_vision.safetensors");
        arrays = std::move(a);
        metadata = std::move(m);
    }
    const mx::array& at(const std::string& key) const { return arrays.at(key); }
    // The weights under their file keys, as transformers stores them (patch embedding channels-first).
    nn::WeightMap weights(mx::Dtype dtype) const {
        nn::WeightMap out;
        // rfind from position 0 matches only at the start of the key. The seven characters of the
        // prefix are cut off, so "weight.patch_embed.proj.weight" becomes
        // "patch_embed.proj.weight".
        for (const auto& [key, value] : arrays)
            if (key.rfind("weight.", 0) == 0) out.emplace(key.substr(7), mx::astype(value, dtype));
        return out;
    }
    std::vector<QwenVisionGrid> grids(const std::string& name) const {
        const mx::array g = mx::astype(at("input." + name + ".grids"), mx::int32);
        // MLX computes lazily, so the cast has to be evaluated before its data is read below. The
        // cast to int32 is also what makes data<int>() the right view.
        mx::eval(g);
        std::vector<QwenVisionGrid> out;
        // Each row holds frames, height and width; grid 1 sits at elements 3, 4 and 5.
        for (int i = 0; i < g.shape(0); ++i)
            out.push_back({g.data<int>()[3 * i], g.data<int>()[3 * i + 1], g.data<int>()[3 * i + 2]});
        return out;
    }
};

void writeConfig(const std::filesystem::path& path, const nlohmann::json& vision) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // caller loads the file.
    std::ofstream(path) << nlohmann::json{{"model_type", "lance"}, {"vision_config", vision}}.dump();
}

nlohmann::json visionJson() {
    // A nested list becomes an object only if each element is a pair that starts with a string;
    // the block indexes hold bare numbers and so become an array. The last two keys match no field
    // checked below, and loading has to accept them.
    return {{"depth", 32},
            {"hidden_size", 1280},
            {"intermediate_size", 3420},
            {"num_heads", 16},
            {"in_chans", 3},
            {"out_hidden_size", 2048},
            {"patch_size", 14},
            {"temporal_patch_size", 2},
            {"spatial_merge_size", 2},
            {"window_size", 112},
            {"fullatt_block_indexes", {7, 15, 23, 31}},
            {"hidden_act", "silu"},
            {"tokens_per_second", 2}};
}

TEST(QwenVisionConfig, ReadsTheVisionObject) {
    TempDir dir;
    writeConfig(dir / "config.json", visionJson());
    const QwenVisionConfig c = QwenVisionConfig::load(dir / "config.json");
    EXPECT_EQ(c.depth, 32);
    EXPECT_EQ(c.hiddenSize, 1280);
    EXPECT_EQ(c.intermediateSize, 3420);
    EXPECT_EQ(c.numHeads, 16);
    EXPECT_EQ(c.inChannels, 3);
    EXPECT_EQ(c.outHiddenSize, 2048);
    EXPECT_EQ(c.patchSize, 14);
    EXPECT_EQ(c.temporalPatchSize, 2);
    EXPECT_EQ(c.spatialMergeSize, 2);
    EXPECT_EQ(c.windowSize, 112);
    EXPECT_EQ(c.fullAttentionBlocks, (std::vector<int>{7, 15, 23, 31}));

    // "in_channels" wins over "in_chans".
    auto both = visionJson();
    // Both keys are now present with different values, 4 and 3, so the result shows which one was
    // read.
    both["in_channels"] = 4;
    writeConfig(dir / "config.json", both);
    EXPECT_EQ(QwenVisionConfig::load(dir / "config.json").inChannels, 4);
}

TEST(QwenVisionConfig, Refusals) {
    TempDir dir;
    const auto path = dir / "config.json";
    // This has to run before the loop, which creates the file under the same path.
    EXPECT_EQ(lanceError([&] { QwenVisionConfig::load(path); }).description(),
              "Missing model file config.json.");

    struct Case {
        const char* name;
        std::string text;
        // The prefix form is for messages whose tail is not pinned here, such as the parser's own
        // words.
        std::string description;  // a prefix when it ends in ": "
    };
    auto without = [](const char* key) {
        auto v = visionJson();
        v.erase(key);
        return nlohmann::json{{"vision_config", v}}.dump();
    };
    // The braces {7, "15"} at the call turn into a JSON array, so a block list can be passed like
    // a plain number.
    auto with = [](const char* key, nlohmann::json value) {
        auto v = visionJson();
        v[key] = std::move(value);
        return nlohmann::json{{"vision_config", v}}.dump();
    };
    // Each text breaks one rule. A patch size of 30000 makes one patch 3 · 2 · 30000 · 30000 = 5.4
    // billion values, more than a 32-bit size can hold, and 3 heads do not divide a width of 1280.
    // A missing channel count has its own wording because either of two keys could supply it.
    const Case cases[] = {
        {"not JSON", "{\"vision_config\": ", "Unusable model weights: config.json vision_config: "},
        {"no vision object", "{\"depth\": 2}",
         "Unusable model weights: config.json vision_config: key 'vision_config' not found."},
        {"a key missing", without("window_size"),
         "Unusable model weights: config.json vision_config: key 'window_size' not found."},
        {"a fraction", with("depth", 2.5),
         "Unusable model weights: config.json vision_config: 'depth' is not an integer."},
        {"a text in the block list", with("fullatt_block_indexes", {7, "15"}),
         "Unusable model weights: config.json vision_config: 'fullatt_block_indexes' is not an integer."},
        {"no channel count", without("in_chans"),
         "Unusable model weights: config.json vision_config has no in_channels."},
        {"a zero patch", with("patch_size", 0),
         "Unusable model weights: config.json vision_config: 'patch_size' must be positive."},
        {"patches too large for an array", with("patch_size", 30000),
         "Unusable model weights: config.json vision_config: the sizes are too large."},
        {"heads that split the width unevenly", with("num_heads", 3),
         "Unusable model weights: config.json vision_config: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, and the stream closes here, before the load opens
        // it.
        std::ofstream(path, std::ios::trunc) << c.text;
        const LanceError e = lanceError([&] { QwenVisionConfig::load(path); });
        EXPECT_EQ(e.kind(), LanceError::Kind::badWeights);
        if (c.description.ends_with(": "))
            EXPECT_TRUE(e.description().starts_with(c.description)) << e.description();
        else
            EXPECT_EQ(e.description(), c.description);
    }
}

// 48 × 48 patches are 24 × 24 units, which windows of 4 × 4 units cut into 6 × 6.
TEST(QwenVisionLayout, A672PictureMakes36WindowsOf64Patches) {
    const QwenVisionLayout layout = QwenVisionLayout::make({{1, 48, 48}}, tinyConfig());
    EXPECT_EQ(layout.patches, 2304);
    EXPECT_EQ(layout.maxGridSide, 48);
    // Only the cuts between windows are listed, in patches: 64, 128 and so on to 2240. The end of
    // the sequence, 2304, is left out, hence 35 bounds for 36 windows. For the same reason a
    // single frame gives no frame bound.
    ASSERT_EQ(layout.windowBounds.size(), 35u);
    for (std::size_t i = 0; i < layout.windowBounds.size(); ++i)
        EXPECT_EQ(layout.windowBounds[i], 64 * (i + 1));
    EXPECT_TRUE(layout.frameBounds.empty());
    // The order is kept in units of four patches, not in patches: 2304 / 4 = 576.
    ASSERT_EQ(layout.windowOrder.size(), 576u);
    // The first window holds the 4 × 4 units of the top-left corner of the 24 × 24 unit grid,
    // the second the next four columns.
    EXPECT_EQ(std::vector<std::int32_t>(layout.windowOrder.begin(), layout.windowOrder.begin() + 6),
              (std::vector<std::int32_t>{0, 1, 2, 3, 24, 25}));
    EXPECT_EQ(layout.windowOrder[16], 4);
    // The two orders are inverses, so reordering by one and then by the other gives back the
    // original sequence. Unit 24 stands at place 4 of the window order, so entry 24 of the restore
    // order is 4.
    for (std::size_t k = 0; k < layout.windowOrder.size(); ++k)
        EXPECT_EQ(layout.restoreOrder[layout.windowOrder[k]], static_cast<std::int32_t>(k));
    // Patches in 2 × 2 blocks: the second patch is at row 0, column 1, the third at row 1, column 0.
    EXPECT_EQ(std::vector<std::int32_t>(layout.positions.begin(), layout.positions.begin() + 10),
              (std::vector<std::int32_t>{0, 0, 0, 1, 1, 0, 1, 1, 0, 2}));
}

TEST(QwenVisionLayout, UnitGridsThatAreNoMultipleOfTheWindowEndInSmallerWindows) {
    // 18 unit columns in one unit row band of 4: windows of 4, 4, 4, 4 and 2 columns.
    const QwenVisionLayout layout = QwenVisionLayout::make({{1, 8, 36}}, tinyConfig());
    // Four full windows take 256 of the 288 patches. The fifth has 2 × 4 units, which is 32
    // patches, and its end is not listed.
    EXPECT_EQ(layout.windowBounds, (std::vector<std::int64_t>{64, 128, 192, 256}));
    EXPECT_EQ(layout.patches, 288);
    // The last window: columns 16 and 17 of the four unit rows.
    EXPECT_EQ(std::vector<std::int32_t>(layout.windowOrder.end() - 8, layout.windowOrder.end()),
              (std::vector<std::int32_t>{16, 17, 34, 35, 52, 53, 70, 71}));
}

TEST(QwenVisionLayout, SeveralGridsAndFramesGoFrameByFrame) {
    // Window of 2 × 2 units. Grid 1: two frames of 2 × 3 units; grid 2: one frame of 1 × 1 unit.
    const QwenVisionLayout layout = QwenVisionLayout::make({{2, 4, 6}, {1, 2, 2}}, tinyConfig(56));
    EXPECT_EQ(layout.patches, 52);
    EXPECT_EQ(layout.maxGridSide, 6);
    // A frame of grid 1 has 6 units, or 24 patches, and the unit of grid 2 adds 4, which makes 52.
    // The cuts fall after each frame, also where the next grid starts.
    EXPECT_EQ(layout.frameBounds, (std::vector<std::int64_t>{24, 48}));
    // Within a frame the window of columns 0 and 1 comes first, then the narrower one with column
    // 2. The second frame repeats this with 6 added, and grid 2 is unit 12.
    EXPECT_EQ(layout.windowOrder, (std::vector<std::int32_t>{0, 1, 3, 4, 2, 5, 6, 7, 9, 10, 8, 11, 12}));
    // Every frame bound is a window bound too, so no window reaches across frames. Windows of 16
    // and 8 patches alternate, and the final 4 patches end at 52, which is not listed.
    EXPECT_EQ(layout.windowBounds, (std::vector<std::int64_t>{16, 24, 40, 48}));
    // The second frame repeats the first one's positions; the last grid starts over at (0, 0).
    EXPECT_TRUE(
        std::equal(layout.positions.begin(), layout.positions.begin() + 48, layout.positions.begin() + 48));
    EXPECT_EQ(std::vector<std::int32_t>(layout.positions.begin() + 96, layout.positions.end()),
              (std::vector<std::int32_t>{0, 0, 0, 1, 1, 0, 1, 1}));
}

// Heights and widths must be even to form 2 × 2 units, and no size may be zero. The message lists
// every grid, even if just one is at fault. A window of 27 pixels holds 27 / 28 = 0 whole units
// and gets the same message.
TEST(QwenVisionLayout, RefusesGridsItCannotMerge) {
    struct Case {
        std::vector<QwenVisionGrid> grids;
        int windowSize;
        const char* text;
    };
    const Case cases[] = {
        {{{1, 48, 63}}, 112, "vision grid [(1, 48, 63)] needs positive sizes divisible by 2"},
        {{{1, 47, 64}}, 112, "vision grid [(1, 47, 64)] needs positive sizes divisible by 2"},
        {{{1, 4, 4}, {0, 4, 4}},
         112,
         "vision grid [(1, 4, 4), (0, 4, 4)] needs positive sizes divisible by 2"},
        {{{1, 0, 4}}, 112, "vision grid [(1, 0, 4)] needs positive sizes divisible by 2"},
        {{}, 112, "vision grid [] needs positive sizes divisible by 2"},
        // A window narrower than one merged unit.
        {{{1, 4, 4}}, 27, "vision grid [(1, 4, 4)] needs positive sizes divisible by 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lanceError([&] { QwenVisionLayout::make(c.grids, tinyConfig(c.windowSize)); }),
                  LanceError::unsupported(c.text));
    }
}

// Attention cut into pieces has to equal one attention over all 40 tokens whose mask forbids every
// pair from different pieces. The expected value is built by hand from the module's own
// parameters.
TEST(QwenVisionAttention, WindowsEqualOneBlockDiagonalMaskedAttention) {
    const int n = 40, hidden = 32, heads = 2, d = 16;
    QwenVisionAttention attention(hidden, heads);
    attention.update({{"qkv.weight", randomArray({3 * hidden, hidden}, mx::float32, 1, 0.3f)},
                      {"qkv.bias", randomArray({3 * hidden}, mx::float32, 2, 0.1f)},
                      {"proj.weight", randomArray({hidden, hidden}, mx::float32, 3, 0.2f)},
                      {"proj.bias", randomArray({hidden}, mx::float32, 4, 0.1f)}});
    const mx::array x = randomArray({n, hidden}, mx::float32, 5);
    // There is one angle for each half of a head's 16 values, so 8 per token. The axis of size 1
    // lets all heads share them.
    const mx::array angles = mx::multiply(randomArray({1, n, 1, d / 2}, mx::float32, 6), mx::array(3.0f));
    // Repeating the 8 values gives both halves of a head the same angles and brings the last axis
    // to 16.
    const mx::array cos = mx::tile(mx::cos(angles), {1, 1, 1, 2}),
                    sin = mx::tile(mx::sin(angles), {1, 1, 1, 2});

    // Pieces of 8, 8, 8, 4, 4 and 8 tokens; and the whole sequence as one piece.
    for (const std::vector<std::int64_t>& bounds :
         {std::vector<std::int64_t>{8, 16, 24, 28, 32}, std::vector<std::int64_t>{}}) {
        // The last piece is as long as the first three but stands behind the two short ones, so
        // pieces of equal length are not all neighbours and a result put back in the wrong order
        // would show.
        SCOPED_TRACE(bounds.size());
        std::vector<int> piece(n);
        for (int i = 0, p = 0; i < n; ++i) {
            while (p < static_cast<int>(bounds.size()) && i >= bounds[p]) ++p;
            // A bound is the first token of the next piece: token 7 is in piece 0, token 8 in
            // piece 1. Without bounds every token stays in piece 0.
            piece[i] = p;
        }
        std::vector<float> mask(n * n);
        // The mask is added to the scores before the softmax: 0 leaves a pair as it is, minus
        // infinity brings its weight to zero.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) mask[i * n + j] = piece[i] == piece[j] ? 0.0f : -INFINITY;

        const auto& params = attention.parameters();
        // A key that is not found throws, so a renamed parameter stops the test instead of
        // yielding a wrong expectation.
        auto param = [&](const std::string& key) {
            for (const auto& [k, v] : params)
                if (k == key) return v;
            throw std::logic_error(key);
        };
        // Weights are stored as outputs by inputs, so they are transposed to multiply tokens held
        // as rows. The 96 outputs then split into 3 parts of 2 heads with 16 values.
        mx::array projected = mx::add(mx::matmul(x, mx::transpose(param("qkv.weight"))), param("qkv.bias"));
        projected = mx::reshape(projected, {1, n, 3, heads, d});
        // Parts 0, 1 and 2 are queries, keys and values. A slice keeps its axis with size 1, and
        // squeezing it out leaves batch, tokens, heads, values, the layout the cosines broadcast
        // against.
        auto part = [&](int i) {
            return mx::squeeze(mx::slice(projected, {0, 0, i, 0, 0}, {1, n, i + 1, heads, d}), 2);
        };
        const auto headsFirst = [](const mx::array& a) { return mx::transpose(a, {0, 2, 1, 3}); };
        // The rotation comes before the transpose because the angles follow the token axis at
        // position 1. Values are not rotated; positions act through queries and keys alone.
        const mx::array q = headsFirst(QwenVisionAttention::applyRotary(part(0), cos, sin));
        const mx::array k = headsFirst(QwenVisionAttention::applyRotary(part(1), cos, sin));
        const mx::array v = headsFirst(part(2));
        mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, attention.scale(), "array",
                                                             mx::array(mask.begin(), {n, n}, mx::float32));
        // Tokens have to come ahead of heads again before the two heads of 16 are joined to 32;
        // reshaping directly would mix values of different tokens.
        o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {n, hidden});
        const mx::array expected =
            mx::add(mx::matmul(o, mx::transpose(param("proj.weight"))), param("proj.bias"));

        // The sums are formed in different groupings, so the results agree within rounding and
        // need not be equal bit for bit.
        EXPECT_TRUE(closeTo(doubles(attention(x, bounds, cos, sin)), doubles(expected), {1e-5, 1e-5}));
    }
}

// A vit.safetensors of the fixture's weights, the patch embedding channels-first or -last.
std::filesystem::path writeWeights(const TempDir& dir, nn::WeightMap weights, bool channelsLast) {
    // The map was passed by value, so the change below does not reach the caller's weights.
    if (channelsLast) {
        mx::array& w = weights.at("patch_embed.proj.weight");
        // Moves axis 1, the input channels, behind the time, height and width axes.
        w = mx::transpose(w, {0, 2, 3, 4, 1});
    }
    const auto path = dir / "vit.safetensors";
    mx::save_safetensors(path.string(), weights);
    return path;
}

QwenVisionConfig fixtureConfig(const Fixture& fixture) {
    TempDir dir;
    // The metadata holds just the inner object, so it is wrapped under its key and goes through
    // the same loader as a real configuration file.
    std::ofstream(dir / "config.json")
        << "{\"vision_config\": " << fixture.metadata.at("vision_config") << "}";
    return QwenVisionConfig::load(dir / "config.json");
}

// The parameter is the type the weights are stored in; the whole comparison runs once for each.
class QwenVisionReference : public ::testing::TestWithParam<mx::Dtype> {};

TEST_P(QwenVisionReference, MatchesTransformers) {
    const mx::Dtype dtype = GetParam();
    const Fixture fixture;
    const QwenVisionConfig config = fixtureConfig(fixture);
    // bfloat16 keeps only 8 significant bits, and its rounding adds up over the blocks, hence the
    // much wider limits.
    const nn::testing::Tolerance tolerance =
        dtype == mx::float32 ? nn::testing::Tolerance{1e-4, 1e-4} : nn::testing::Tolerance{6e-2, 5e-2};
    // Both layouts of the patch embedding have to load and give the same tokens; the caller does
    // not say which one the file has.
    for (const bool channelsLast : {false, true}) {
        // Declared before the tower and so destroyed after it. MLX reads arrays from a file only
        // when they are evaluated, so the file has to stay until then.
        TempDir dir;
        const auto tower =
            QwenVisionTower::load(writeWeights(dir, fixture.weights(dtype), channelsLast), config);
        for (const std::string name : {"single", "several"}) {
            SCOPED_TRACE(name + (channelsLast ? ", channels-last" : ", channels-first"));
            const mx::array tokens =
                tower->encode(fixture.at("input." + name + ".pixels"), fixture.grids(name));
            const mx::array& expected = fixture.at("output." + name + ".tokens");
            EXPECT_EQ(tokens.shape(), expected.shape());
            // The result takes the type of the weights, whatever type the pixels have.
            EXPECT_EQ(tokens.dtype(), dtype);
            EXPECT_TRUE(closeTo(doubles(tokens), doubles(expected), tolerance));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, QwenVisionReference, ::testing::Values(mx::float32, mx::bfloat16),
                         [](const auto& info) { return nn::testing::dtypeName(info.param); });

// No weights are loaded, so only the shape means anything: 2304 patches merge four to one into 576
// tokens of width 24.
TEST(QwenVisionTower, A672PictureGives576Tokens) {
    QwenVisionTower tower(tinyConfig());
    const mx::array tokens = tower.encode(mx::zeros({2304, 1176}), {{1, 48, 48}});
    EXPECT_EQ(tokens.shape(), (mx::Shape{576, 24}));
}

TEST(QwenVisionTower, RefusesPixelValuesOfAnotherShape) {
    QwenVisionTower tower(tinyConfig());
    struct Case {
        mx::Shape shape;
        const char* text;
    };
    // One shape has a value too many per patch, one a patch too many. The third has the right
    // number of values, 2304 · 1176 = 2709504, but in one dimension, so counting elements would
    // not be enough.
    const Case cases[] = {
        {{2304, 1177}, "pixel values [2304, 1177] for 2304 patches of 1176 values"},
        {{2305, 1176}, "pixel values [2305, 1176] for 2304 patches of 1176 values"},
        {{2304 * 1176}, "pixel values [2709504] for 2304 patches of 1176 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lanceError([&] {
                      tower.encode(mx::zeros(c.shape), {{1, 48, 48}});
                  }),
                  LanceError::unsupported(c.text));
    }
    // A grid far larger than the pixel values is refused before its layout is made.
    EXPECT_EQ(lanceError([&] {
                  // 100000 · 100000 patches do not fit in 32 bits, so the count in the message
                  // also shows that it was formed in a wider type.
                  tower.encode(mx::zeros({4, 1176}), {{1, 100000, 100000}});
              }),
              LanceError::unsupported("pixel values [4, 1176] for 10000000000 patches of 1176 values"));
    // The grid is checked first.
    EXPECT_EQ(lanceError([&] {
                  // Both arguments are wrong here, an odd width and 1177 values per patch, so the
                  // message reveals which check ran first.
                  tower.encode(mx::zeros({2304, 1177}), {{1, 48, 47}});
              }).text(),
              "vision grid [(1, 48, 47)] needs positive sizes divisible by 2");
}

TEST(QwenVisionTower, LoadingIsStrict) {
    const Fixture fixture;
    const QwenVisionConfig config = fixtureConfig(fixture);
    TempDir dir;
    // Runs while the directory is still empty; the cases below write this very file.
    EXPECT_EQ(lanceError([&] { QwenVisionTower::load(dir / "vit.safetensors", config); }),
              LanceError::missingFile("vit.safetensors"));

    struct Case {
        const char* name;
        std::function<void(nn::WeightMap&)> damage;
        std::string key;
    };
    // One key too few, one of the wrong shape and one too many. The wrong shape needs
    // insert_or_assign, because emplace would leave the existing array in place.
    const Case cases[] = {
        {"a missing key", [](nn::WeightMap& w) { w.erase("blocks.3.mlp.down_proj.bias"); },
         "blocks.3.mlp.down_proj.bias"},
        {"a wrong shape",
         [](nn::WeightMap& w) {
             w.insert_or_assign("merger.mlp.2.weight", mx::zeros({24, 127}));
         },
         "merger.mlp.2.weight"},
        {"an extra key", [](nn::WeightMap& w) { w.emplace("blocks.4.norm1.weight", mx::ones({32})); },
         "blocks.4.norm1.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case, so the damage of one does not carry over to the next.
        nn::WeightMap weights = fixture.weights(mx::float32);
        c.damage(weights);
        const auto path = writeWeights(dir, weights, false);
        try {
            QwenVisionTower::load(path, config);
            ADD_FAILURE() << "loaded";
        } catch (const nn::UpdateError& e) {
            // Damaged weights raise the module's own error type, not LanceError, so the helper
            // above does not serve here. The key must be available by itself and also appear in
            // the message.
            EXPECT_EQ(e.key(), c.key);
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace moravel::lance
