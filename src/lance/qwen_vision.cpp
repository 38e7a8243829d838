/*
 * Reads the vision configuration, works out how image patches are grouped, and runs them through a
 * transformer to one token per merged unit of patches. QwenVisionTower::encode checks the pixel
 * values against the grids, has QwenVisionLayout::make build the index tables, and hands both to
 * forward. forward embeds the patches, reorders them so that each attention window is one
 * consecutive run, sends them through the blocks, merges them and restores the original order. The
 * layout counts positions and bounds in patches but its two orders in merged units, and the two
 * must not be mixed.
 */
#include "lance/qwen_vision.h"

#include <mlx/fast.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "lance/lance_error.h"
#include "lance/lance_weights.h"
#include "nn/activation_kernels.h"
#include "nn/float32_product.h"

namespace moravel::lance {
namespace {

// A decoding failure of the configuration, with what was wrong.
struct DecodeFailure {
    std::string what;
};

int requiredInteger(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw DecodeFailure{std::string("key '") + key + "' not found"};
    const nlohmann::json& value = *found;
    if (!value.is_number_integer()) throw DecodeFailure{std::string("'") + key + "' is not an integer"};
    // An unsigned value above the signed 64-bit maximum is clamped before the cast. Without this
    // 18446744073709551615 would turn into -1 and pass the range test.
    const auto wide = value.is_number_unsigned()
                          ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                          : value.get<std::int64_t>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        throw DecodeFailure{std::string("'") + key + "' does not fit a 32-bit integer"};
    return static_cast<int>(wide);
}

std::optional<int> optionalInteger(const nlohmann::json& object, const char* key) {
    // Only an absent key counts as missing; a key that holds null fails as not an integer.
    if (!object.contains(key)) return std::nullopt;
    return requiredInteger(object, key);
}

// Sizes that would make no tower, or a layout that divides by zero, are refused at load.
void checkSizes(const QwenVisionConfig& c) {
    const auto positive = [](int value, const char* key) {
        if (value < 1) throw DecodeFailure{std::string("'") + key + "' must be positive"};
    };
    if (c.depth < 0) throw DecodeFailure{"'depth' must not be negative"};
    positive(c.hiddenSize, "hidden_size");
    positive(c.intermediateSize, "intermediate_size");
    positive(c.numHeads, "num_heads");
    positive(c.inChannels, "in_channels");
    positive(c.outHiddenSize, "out_hidden_size");
    positive(c.patchSize, "patch_size");
    positive(c.temporalPatchSize, "temporal_patch_size");
    positive(c.spatialMergeSize, "spatial_merge_size");
    // The head width is halved for the rotary pairs and again for row and column: 1280 / 16 = 80
    // gives 40 angles, 20 for each. numHeads was found positive above, so the divisions are
    // defined.
    if (c.hiddenSize % c.numHeads != 0 || (c.hiddenSize / c.numHeads) % 4 != 0)
        throw DecodeFailure{"'hidden_size' / 'num_heads' must be a multiple of 4"};
    // Products that must fit the array library's 32-bit sizes; a block count that no file holds.
    const auto fits = [](std::initializer_list<int> factors) {
        std::int64_t product = 1;
        for (const int f : factors)
            if (__builtin_mul_overflow(product, std::int64_t{f}, &product) ||
                product > std::numeric_limits<int>::max())
                return false;
        return true;
    };
    // The three products are the values of one patch, the merger's input width and the output
    // width of the joint query, key and value layer.
    if (c.depth > 4096 || !fits({c.inChannels, c.temporalPatchSize, c.patchSize, c.patchSize}) ||
        !fits({c.hiddenSize, c.spatialMergeSize, c.spatialMergeSize}) || !fits({c.hiddenSize, 3}))
        throw DecodeFailure{"the sizes are too large"};
}

std::string gridsText(const std::vector<QwenVisionGrid>& grids) {
    std::string text = "[";
    for (std::size_t i = 0; i < grids.size(); ++i)
        text += (i ? ", (" : "(") + std::to_string(grids[i].t) + ", " + std::to_string(grids[i].h) + ", " +
                std::to_string(grids[i].w) + ")";
    return text + "]";
}

// Output row i is input row order[i]. windowOrder and restoreOrder are both built for this
// direction.
mx::array takeRows(const mx::array& x, const std::vector<std::int32_t>& order) {
    return mx::take(x, mx::array(order.data(), {static_cast<int>(order.size())}, mx::int32), 0);
}

// Units of `unit` consecutive rows gathered by `order`.
mx::array takeUnits(const mx::array& x, const std::vector<std::int32_t>& order, int unit) {
    // The row count must be a multiple of unit. With unit 4 and order {1, 0}, rows 4 to 7 come
    // first, then 0 to 3.
    mx::Shape grouped{static_cast<int>(x.shape(0) / unit), unit};
    for (int axis = 1; axis < static_cast<int>(x.ndim()); ++axis) grouped.push_back(x.shape(axis));
    return mx::reshape(takeRows(mx::reshape(x, grouped), order), x.shape());
}

// Softmax(q·kᵀ·scale)·v over batches of [heads, length, d].
mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale) {
    return nn::productInFloat32(q.dtype(), {q, k, v}, [&](const std::vector<mx::array>& a) {
        if (mx::default_device().type == mx::Device::cpu && a[0].dtype() == mx::float32) {
            // mlx's CPU attention runs its softmax on one thread.
            const mx::array scores =
                mx::matmul(mx::multiply(a[0], mx::array(scale)), mx::swapaxes(a[1], -1, -2));
            return mx::matmul(nn::softmaxLastAxis(scores), a[2]);
        }
        // No mask is passed. The caller has already cut the tokens into pieces, so a token sees
        // the whole of its piece and nothing else.
        return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale);
    });
}

}  // namespace

QwenVisionConfig QwenVisionConfig::load(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw LanceError::missingFile(name);
    QwenVisionConfig c;
    std::optional<int> channels;
    try {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        // Streaming an empty file sets the fail bit, so that too ends here rather than in the
        // parser.
        if (!in || !(text << in.rdbuf())) throw DecodeFailure{"the file cannot be read"};
        nlohmann::json root;
        try {
            root = nlohmann::json::parse(text.str());
        } catch (const nlohmann::json::exception& e) {
            throw DecodeFailure{e.what()};
        }
        if (!root.is_object()) throw DecodeFailure{"the file does not hold an object"};
        const auto vision = root.find("vision_config");
        if (vision == root.end()) throw DecodeFailure{"key 'vision_config' not found"};
        if (!vision->is_object()) throw DecodeFailure{"'vision_config' is not an object"};
        const nlohmann::json& v = *vision;
        c.depth = requiredInteger(v, "depth");
        c.hiddenSize = requiredInteger(v, "hidden_size");
        c.intermediateSize = requiredInteger(v, "intermediate_size");
        c.numHeads = requiredInteger(v, "num_heads");
        channels = optionalInteger(v, "in_channels");
        // in_channels wins over in_chans. The second is read even when it is not needed, so a
        // malformed one still fails the load.
        if (const auto chans = optionalInteger(v, "in_chans"); !channels) channels = chans;
        c.outHiddenSize = requiredInteger(v, "out_hidden_size");
        c.patchSize = requiredInteger(v, "patch_size");
        c.temporalPatchSize = requiredInteger(v, "temporal_patch_size");
        c.spatialMergeSize = requiredInteger(v, "spatial_merge_size");
        c.windowSize = requiredInteger(v, "window_size");
        const auto blocks = v.find("fullatt_block_indexes");
        if (blocks == v.end()) throw DecodeFailure{"key 'fullatt_block_indexes' not found"};
        if (!blocks->is_array()) throw DecodeFailure{"'fullatt_block_indexes' is not a list"};
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            // Each element is wrapped in a one-key object so that requiredInteger can apply its
            // checks and messages to it. An index outside the tower is kept and simply matches no
            // block.
            const nlohmann::json element = nlohmann::json::object({{"fullatt_block_indexes", (*blocks)[i]}});
            c.fullAttentionBlocks.push_back(requiredInteger(element, "fullatt_block_indexes"));
        }
        if (channels) {
            c.inChannels = *channels;
            checkSizes(c);
        }
    } catch (const DecodeFailure& failure) {
        throw LanceError::badWeights(name + " vision_config: " + failure.what);
    }
    if (!channels) throw LanceError::badWeights(name + " vision_config has no in_channels");
    return c;
}

// The patch count of grids the layout takes, saturated at the largest 64-bit value; throws the
// layout's refusal otherwise.
static std::int64_t checkedPatches(const std::vector<QwenVisionGrid>& grids, const QwenVisionConfig& config) {
    const int m = config.spatialMergeSize;
    const auto refuse = [&] {
        return LanceError::unsupported("vision grid " + gridsText(grids) +
                                       " needs positive sizes divisible by " + std::to_string(m));
    };
    if (m < 1 || config.patchSize < 1) throw refuse();
    // The window side in merged units: 112 / 2 / 14 = 4. A window smaller than one unit gives 0
    // and is refused.
    const int v = config.windowSize / m / config.patchSize;
    if (v < 1 || grids.empty()) throw refuse();
    std::int64_t patches = 0;
    for (const QwenVisionGrid& g : grids) {
        if (g.t < 1 || g.h < 1 || g.w < 1 || g.h % m != 0 || g.w % m != 0) throw refuse();
        std::int64_t frame = 0, grid = 0;
        // Once saturated the sum stays so, because any further grid adds at least 1 and overflows
        // again. A saturated count matches no array, whose sizes are 32-bit.
        if (__builtin_mul_overflow(std::int64_t{g.h}, std::int64_t{g.w}, &frame) ||
            __builtin_mul_overflow(frame, std::int64_t{g.t}, &grid) ||
            __builtin_add_overflow(patches, grid, &patches))
            patches = std::numeric_limits<std::int64_t>::max();
    }
    return patches;
}

QwenVisionLayout QwenVisionLayout::make(const std::vector<QwenVisionGrid>& grids,
                                        const QwenVisionConfig& config) {
    checkedPatches(grids, config);
    const int m = config.spatialMergeSize;
    const int v = config.windowSize / m / config.patchSize;

    QwenVisionLayout layout;
    std::vector<std::int64_t> windowEnds, frameEnds;
    std::int64_t e = 0, g = 0;
    const std::int64_t unit = std::int64_t{m} * m;
    for (const QwenVisionGrid& grid : grids) {
        const int gh = grid.h / m, gw = grid.w / m;
        std::vector<std::int32_t> frame;
        frame.reserve(static_cast<std::size_t>(grid.h) * grid.w * 2);
        // The m * m patches of a unit come one after another. With m = 2 the rows and columns run
        // (0,0), (0,1), (1,0), (1,1), then (0,2) if there is a second unit, and the pixel rows
        // must come in this same order.
        for (int j = 0; j < gh; ++j)
            for (int k = 0; k < gw; ++k)
                for (int l = 0; l < m; ++l)
                    for (int q = 0; q < m; ++q) {
                        frame.push_back(m * j + l);
                        frame.push_back(m * k + q);
                    }
        for (int f = 0; f < grid.t; ++f) {
            // All frames of a grid get the same positions, so the rotary angles carry no time.
            layout.positions.insert(layout.positions.end(), frame.begin(), frame.end());
            std::int64_t units = 0;
            // Rounded up, so windows at the right and bottom edge may be smaller: 5 units with v =
            // 4 give one window of rows 0 to 3 and one of row 4.
            for (int R = 0; R < (gh + v - 1) / v; ++R)
                for (int C = 0; C < (gw + v - 1) / v; ++C) {
                    for (int r = R * v; r < std::min((R + 1) * v, gh); ++r)
                        for (int c = C * v; c < std::min((C + 1) * v, gw); ++c) {
                            // The unit's index in the original order. One frame of 2 by 3 units
                            // with v = 2 gives 0, 1, 3, 4 for the first window and 2, 5 for the
                            // second.
                            layout.windowOrder.push_back(
                                static_cast<std::int32_t>(g + (std::int64_t{f} * gh + r) * gw + c));
                            ++units;
                        }
                    // units starts again at 0 for each frame, so no window crosses frames. A first
                    // frame of 2 by 3 units, v = 2 and 4 patches to a unit, ends its windows at 16
                    // and 24.
                    windowEnds.push_back(e + units * unit);
                }
            frameEnds.push_back(e + std::int64_t{grid.h} * grid.w);
            e += std::int64_t{grid.h} * grid.w;
        }
        g += std::int64_t{grid.t} * gh * gw;
        layout.maxGridSide = std::max({layout.maxGridSide, grid.h, grid.w});
    }
    layout.patches = e;
    layout.restoreOrder.resize(layout.windowOrder.size());
    // Builds the inverse permutation: {0, 1, 3, 4, 2, 5} gives {0, 1, 4, 2, 3, 5}, and gathering
    // by one and then the other restores the start.
    for (std::size_t k = 0; k < layout.windowOrder.size(); ++k)
        layout.restoreOrder[layout.windowOrder[k]] = static_cast<std::int32_t>(k);
    // The last end equals the patch count, which the attention adds itself; keeping it would leave
    // a final piece of length 0. There is at least one end, since an empty list of grids was
    // refused.
    layout.windowBounds.assign(windowEnds.begin(), windowEnds.end() - 1);
    layout.frameBounds.assign(frameEnds.begin(), frameEnds.end() - 1);
    return layout;
}

QwenVisionPatchConv::QwenVisionPatchConv(int inChannels, int outChannels, int kernelFrames, int kernelSide)
    : weight_(addParameter("weight",
                           mx::zeros({outChannels, kernelFrames, kernelSide, kernelSide, inChannels}))) {}

mx::array QwenVisionPatchConv::operator()(const mx::array& x) const {
    const mx::array& w = *weight_;
    if (x.ndim() != 5 || x.shape(4) != w.shape(4))
        throw std::invalid_argument("QwenVisionPatchConv: input " + nn::shapeText(x.shape()) +
                                    " for the weight " + nn::shapeText(w.shape()));
    const int kt = w.shape(1), kh = w.shape(2), kw = w.shape(3), out = w.shape(0);
    // Whole kernels only: a remainder in time, height or width is cut off by the slice below.
    const int b = x.shape(0), t = x.shape(1) / kt, h = x.shape(2) / kh, wd = x.shape(3) / kw, c = x.shape(4);
    // Kernel equal to stride: every output cell is one product of a whole block with the kernel.
    mx::array blocks = mx::slice(x, {0, 0, 0, 0, 0}, {b, t * kt, h * kh, wd * kw, c});
    blocks = mx::reshape(blocks, {b, t, kt, h, kh, wd, kw, c});
    // Cell axes go first and block axes last, in the kernel's own order of frame, row, column,
    // channel. Otherwise the flattened block would be multiplied with the wrong weights.
    blocks = mx::transpose(blocks, {0, 1, 3, 5, 2, 4, 6, 7});
    blocks = mx::reshape(blocks, {b * t * h * wd, kt * kh * kw * c});
    const mx::array y = nn::productInFloat32(
        mx::promote_types(x.dtype(), w.dtype()), {blocks, mx::reshape(w, {out, -1})},
        [](const std::vector<mx::array>& a) { return mx::matmul(a[0], mx::transpose(a[1])); });
    return mx::reshape(y, {b, t, h, wd, out});
}

// The child names make up the dotted weight keys, as in patch_embed.proj.weight, so renaming one
// breaks the match with the file.
QwenVisionPatchEmbed::QwenVisionPatchEmbed(const QwenVisionConfig& config)
    : inChannels_(config.inChannels),
      temporalPatchSize_(config.temporalPatchSize),
      patchSize_(config.patchSize),
      hiddenSize_(config.hiddenSize),
      proj_(addChild("proj",
                     std::make_shared<QwenVisionPatchConv>(config.inChannels, config.hiddenSize,
                                                           config.temporalPatchSize, config.patchSize))) {}

mx::array QwenVisionPatchEmbed::operator()(const mx::array& pixels) const {
    mx::array x = mx::astype(pixels, proj_->weight().dtype());
    // A pixel row holds one patch with channels first. The next step moves them last for the
    // convolution, where each patch fills exactly one kernel and so gives one row.
    x = mx::reshape(x, {-1, inChannels_, temporalPatchSize_, patchSize_, patchSize_});
    x = mx::moveaxis(x, 1, 4);
    return mx::reshape((*proj_)(x), {-1, hiddenSize_});
}

QwenVisionAttention::QwenVisionAttention(int hiddenSize, int heads)
    : heads_(heads),
      scale_(std::pow(static_cast<float>(hiddenSize / heads), -0.5f)),
      qkv_(addChild("qkv", std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize))),
      proj_(addChild("proj", std::make_shared<nn::Linear>(hiddenSize, hiddenSize))) {}

// Turns components i and i + d/2 as a pair: (a, b) becomes (a cos - b sin, b cos + a sin). The
// cast undoes a promotion by the float32 angle tables.
mx::array QwenVisionAttention::applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int d = x.shape(-1);
    const mx::array first = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), x.shape(2), d / 2});
    const mx::array second = mx::slice(x, {0, 0, 0, d / 2}, {x.shape(0), x.shape(1), x.shape(2), d});
    const mx::array rotated = mx::concatenate({mx::negative(second), first}, -1);
    return mx::astype(mx::add(mx::multiply(x, cos), mx::multiply(rotated, sin)), x.dtype());
}

mx::array QwenVisionAttention::operator()(const mx::array& x, const std::vector<std::int64_t>& bounds,
                                          const mx::array& cos, const mx::array& sin) const {
    const int n = x.shape(0), hidden = x.shape(1), d = hidden / heads_;
    // After the transpose the leading axis picks query, key or value. part keeps it with length 1
    // so that cos and sin broadcast over the heads.
    const mx::array qkv = mx::transpose(mx::reshape(qkv_(x), {n, 3, heads_, d}), {1, 0, 2, 3});
    const auto part = [&](int i) { return mx::slice(qkv, {i, 0, 0, 0}, {i + 1, n, heads_, d}); };
    // Token-major [n, heads, d]: a run of equal pieces is one batch of attentions.
    const mx::array q = mx::reshape(applyRotary(part(0), cos, sin), {n, heads_, d});
    const mx::array k = mx::reshape(applyRotary(part(1), cos, sin), {n, heads_, d});
    const mx::array v = mx::reshape(part(2), {n, heads_, d});

    // bounds holds the inner cuts only, in rising order. With {16, 32, 40} and n = 48 the pieces
    // are 16, 16, 8 and 8 long.
    std::vector<std::int64_t> edges{0};
    edges.insert(edges.end(), bounds.begin(), bounds.end());
    edges.push_back(n);
    std::vector<mx::array> outputs;
    // Neighbouring pieces of equal length go through as one batch; lengths 16, 16, 8, 8 make two
    // batches of two. Only neighbours are joined, so the outputs can be appended in token order.
    for (std::size_t i = 0; i + 1 < edges.size();) {
        const std::int64_t length = edges[i + 1] - edges[i];
        std::size_t j = i + 1;
        while (j + 1 < edges.size() && edges[j + 1] - edges[j] == length) ++j;
        const int begin = static_cast<int>(edges[i]), end = static_cast<int>(edges[j]);
        const int pieces = static_cast<int>(j - i), len = static_cast<int>(length);
        const auto batch = [&](const mx::array& a) {
            return mx::transpose(
                mx::reshape(mx::slice(a, {begin, 0, 0}, {end, heads_, d}), {pieces, len, heads_, d}),
                {0, 2, 1, 3});
        };
        const mx::array o = attention(batch(q), batch(k), batch(v), scale_);
        outputs.push_back(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {end - begin, hidden}));
        i = j;
    }
    const mx::array joined = outputs.size() == 1 ? outputs.front() : mx::concatenate(outputs, 0);
    return proj_(mx::astype(joined, x.dtype()));
}

QwenVisionMLP::QwenVisionMLP(int hiddenSize, int intermediateSize)
    : gate_(addChild("gate_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize))),
      up_(addChild("up_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize))),
      down_(addChild("down_proj", std::make_shared<nn::Linear>(intermediateSize, hiddenSize))) {}

mx::array QwenVisionMLP::operator()(const mx::array& x) const {
    const mx::array gate = gate_(x);
    return down_(mx::multiply(nn::silu(gate), up_(x)));
}

QwenVisionBlock::QwenVisionBlock(const QwenVisionConfig& config)
    : norm1_(addChild("norm1", std::make_shared<nn::RMSNorm>(config.hiddenSize, 1e-6f))),
      norm2_(addChild("norm2", std::make_shared<nn::RMSNorm>(config.hiddenSize, 1e-6f))),
      attn_(addChild("attn", std::make_shared<QwenVisionAttention>(config.hiddenSize, config.numHeads))),
      mlp_(addChild("mlp", std::make_shared<QwenVisionMLP>(config.hiddenSize, config.intermediateSize))) {}

mx::array QwenVisionBlock::operator()(const mx::array& x, const std::vector<std::int64_t>& bounds,
                                      const mx::array& cos, const mx::array& sin) const {
    // Each half normalises its input but adds its result to the unnormalised one. The second half
    // works on the sum h, not on x.
    const mx::array h = mx::add(x, (*attn_)(norm1_(x), bounds, cos, sin));
    return mx::add(h, (*mlp_)(norm2_(h)));
}

mx::array QwenVisionGELU::operator()(const mx::array& x) const {
    // Computes x/2 * (1 + erf(x / sqrt(2))), the exact GELU. The constants take x's type so that
    // half precision is not widened.
    const mx::array half = mx::array(0.5f, x.dtype());
    const mx::array inner = mx::erf(mx::multiply(x, mx::array(static_cast<float>(M_SQRT1_2), x.dtype())));
    return mx::multiply(mx::multiply(x, half), mx::add(mx::array(1.0f, x.dtype()), inner));
}

// first_ and second_ read width_, and the three appends use mlp_, so both must be declared before
// them. The GELU has a place in the list too, which puts the second layer at position 2.
QwenVisionMerger::QwenVisionMerger(const QwenVisionConfig& config)
    : width_(config.hiddenSize * config.spatialMergeSize * config.spatialMergeSize),
      norm_(addChild("ln_q", std::make_shared<nn::RMSNorm>(config.hiddenSize, 1e-6f))),
      mlp_(addChild("mlp", std::make_shared<nn::ModuleList>())),
      first_(mlp_->append(std::make_shared<nn::Linear>(width_, width_))),
      gelu_(mlp_->append(std::make_shared<QwenVisionGELU>())),
      second_(mlp_->append(std::make_shared<nn::Linear>(width_, config.outHiddenSize))) {}

mx::array QwenVisionMerger::operator()(const mx::array& x) const {
    // Joins spatialMergeSize squared consecutive rows to one, so a unit's patches must still be
    // adjacent: with 1280 and 2, four rows become one of 5120.
    const mx::array grouped = mx::reshape(norm_(x), {-1, width_});
    return second_((*gelu_)(first_(grouped)));
}

// The children are built from config_ and not config, which has been moved from; config_ must
// therefore be declared first.
QwenVisionTower::QwenVisionTower(QwenVisionConfig config)
    : config_(std::move(config)),
      patchEmbed_(addChild("patch_embed", std::make_shared<QwenVisionPatchEmbed>(config_))),
      blocks_(addChild("blocks", std::make_shared<nn::ModuleList>())),
      merger_(addChild("merger", std::make_shared<QwenVisionMerger>(config_))) {
    for (int i = 0; i < config_.depth; ++i) blocks_->append(std::make_shared<QwenVisionBlock>(config_));
}

std::unique_ptr<QwenVisionTower> QwenVisionTower::load(const std::filesystem::path& file,
                                                       const QwenVisionConfig& config) {
    nn::WeightMap weights = LanceWeights::load(file);
    // A weight with channels in second place is brought to channels last, as [1280, 3, 2, 14, 14]
    // to [1280, 2, 14, 14, 3]. One whose last axis already equals the channel count stays as it
    // is.
    if (const auto found = weights.find("patch_embed.proj.weight");
        found != weights.end() && found->second.ndim() == 5 && found->second.shape(4) != config.inChannels)
        found->second = mx::transpose(found->second, {0, 2, 3, 4, 1});
    auto tower = std::make_unique<QwenVisionTower>(config);
    LanceWeights::apply(weights, *tower);
    tower->evalParameters();
    return tower;
}

mx::array QwenVisionTower::rotaryTable(const QwenVisionLayout& layout) const {
    // For a head width of 80, c is 40 and half is 20; the frequencies fall from 1 at i = 0 to
    // about 0.00016 at i = 19.
    const int c = config_.headDims() / 2, half = c / 2;
    std::vector<float> inverse(half);
    for (int i = 0; i < half; ++i)
        inverse[i] = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(c));
    std::vector<float> table(static_cast<std::size_t>(layout.maxGridSide) * half);
    for (int p = 0; p < layout.maxGridSide; ++p)
        for (int i = 0; i < half; ++i)
            table[static_cast<std::size_t>(p) * half + i] = static_cast<float>(p) * inverse[i];
    std::vector<float> angles(static_cast<std::size_t>(layout.patches) * c);
    for (std::int64_t n = 0; n < layout.patches; ++n) {
        // Row angles fill the first half and column angles the second. The patches are still in
        // their original order; forward reorders the table.
        const float* row = &table[static_cast<std::size_t>(layout.positions[2 * n]) * half];
        const float* column = &table[static_cast<std::size_t>(layout.positions[2 * n + 1]) * half];
        std::copy(row, row + half, &angles[n * c]);
        std::copy(column, column + half, &angles[n * c + half]);
    }
    return mx::array(angles.begin(), {static_cast<int>(layout.patches), c}, mx::float32);
}

mx::array QwenVisionTower::encode(const mx::array& pixelValues,
                                  const std::vector<QwenVisionGrid>& grids) const {
    // Checked before the layout is made, so that its tables are never built for pixel values that
    // cannot match.
    const std::int64_t patches = checkedPatches(grids, config_);
    const int values = config_.patchValues();
    if (pixelValues.ndim() != 2 || pixelValues.shape(0) != patches || pixelValues.shape(1) != values)
        throw LanceError::unsupported("pixel values " + nn::shapeText(pixelValues.shape()) + " for " +
                                      std::to_string(patches) + " patches of " + std::to_string(values) +
                                      " values");
    return forward(pixelValues, QwenVisionLayout::make(grids, config_));
}

mx::array QwenVisionTower::forward(const mx::array& pixelValues, const QwenVisionLayout& layout) const {
    const int unit = config_.spatialMergeSize * config_.spatialMergeSize;
    const int patches = static_cast<int>(layout.patches);
    // Patches and angles must be gathered by the same order, or tokens would be rotated by another
    // patch's position.
    mx::array x = takeUnits((*patchEmbed_)(pixelValues), layout.windowOrder, unit);
    const mx::array angles = takeUnits(rotaryTable(layout), layout.windowOrder, unit);
    const auto prepared = [&](const mx::array& a) {
        // Repeated along the last axis, since both halves of a head share their angles: [patches,
        // c] becomes [1, patches, 1, 2c], which broadcasts over the heads.
        return mx::reshape(mx::tile(mx::expand_dims(a, 1), {1, 1, 2}), {1, patches, 1, -1});
    };
    const mx::array cos = prepared(mx::cos(angles)), sin = prepared(mx::sin(angles));
    // mlx is lazy, so the inputs that all blocks share are computed here once, before the loop.
    mx::eval({x, cos, sin});
    const std::vector<int>& full = config_.fullAttentionBlocks;
    for (int i = 0; i < config_.depth; ++i) {
        // The cast holds because the constructor puts nothing but QwenVisionBlock into this list.
        const auto& block = static_cast<const QwenVisionBlock&>(*blocks_->children()[i].second);
        const bool whole = std::find(full.begin(), full.end(), i) != full.end();
        x = block(x, whole ? layout.frameBounds : layout.windowBounds, cos, sin);
        // Evaluating after each block keeps the pending graph, and the memory it holds, to one
        // block.
        mx::eval(x);
    }
    // Restored after merging, when one row is one unit; restoreOrder counts units and would pick
    // wrong rows from unmerged patches.
    mx::array tokens = takeRows((*merger_)(x), layout.restoreOrder);
    mx::eval(tokens);
    return tokens;
}

}  // namespace moravel::lance
