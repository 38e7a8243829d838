/*
 * Runs the LTX-Video diffusion transformer on MLX, from checkpoint to predicted output. The
 * constructor moves weights out of a safetensors file through WeightSource and evaluates them
 * block by block, with optional quantization. Callers then prepare the caption, the timestep
 * modulation and the rotary tables, and hand them to evaluate, which embeds the tokens, runs the
 * blocks in order and applies the output head. Attention goes through ltxAttend, which cuts large
 * products into pieces on the CPU. The batch size is fixed at one throughout.
 */
#include "video/ltx_video_transformer.h"

#include <mlx/fast.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "nn/activation_kernels.h"
#include "nn/float32_product.h"
#include "nn/linear.h"
#include "nn/quantized.h"
#include "runtime/cancellation.h"
#include "video/ltx_gelu.h"

namespace moravel::video {
namespace {

// WeightSource adds this prefix itself, so its callers pass short keys, and the missing-weight
// error names the short key too.
const std::string kPrefix = "model.diffusion_model.";
// Used both for weights already packed in the checkpoint and for those packed while loading, so
// stored weights must have been grouped by 64 as well.
constexpr int kGroupSize = 64;
// The constructor rejects an inner width that 32 does not divide, since each head takes an equal
// share.
constexpr int kHeads = 32;

mx::array silu(const mx::array& x) {
    return mx::multiply(x, mx::sigmoid(x));
}

// The constant takes the type of x, because a float32 one would promote half-precision activations
// to float32.
mx::array onePlus(const mx::array& x) {
    return mx::add(mx::array(1.0f, x.dtype()), x);
}

// Consecutive channel pairs (x0, x1) → x·cos + (−x1, x0)·sin.
mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    // The last axis must be even, and cos and sin must hold each angle twice in a row, as
    // rotaryFrequencies lays them out. The pair (3, 4) with cos 0 and sin 1 turns into (-4, 3).
    mx::Shape pairs = x.shape();
    pairs.back() /= 2;
    pairs.push_back(2);
    const mx::array p = mx::reshape(x, pairs);
    const auto halves = mx::split(p, 2, -1);
    const mx::array rotated =
        mx::reshape(mx::concatenate({mx::negative(halves[1]), halves[0]}, -1), x.shape());
    return mx::add(mx::multiply(x, cos), mx::multiply(rotated, sin));
}

// The checkpoint's arrays, taken out one by one.
class WeightSource {
public:
    // Stored bits describe weights that are already packed, load bits ask for packing now. When
    // both are given, projection follows the stored ones.
    WeightSource(std::unordered_map<std::string, mx::array> arrays, mx::Dtype dtype,
                 std::optional<int> storedBits, std::optional<int> loadBits)
        : arrays_(std::move(arrays)), dtype_(dtype), storedBits_(storedBits), loadBits_(loadBits) {}

    // The array under "model.diffusion_model." + key, removed from the dictionary.
    mx::array take(const std::string& key) {
        // The entry is erased once it is taken, so the map does not keep the source array alive
        // after conversion. Asking twice for the same key therefore throws as if the weight were
        // missing.
        const auto found = arrays_.find(kPrefix + key);
        if (found == arrays_.end()) throw LTXVideoError::missingWeight(key);
        mx::array a = std::move(found->second);
        arrays_.erase(found);
        return a;
    }
    // The cast is lazy; the work happens when the constructor or materialize evaluates the layer.
    mx::array converted(const std::string& key) { return mx::astype(take(key), dtype_); }

    LTXLinear linear(const std::string& prefix) {
        mx::array weight = converted(prefix + ".weight");
        return ltxLinear(std::move(weight), converted(prefix + ".bias"));
    }

    // One of the eight projections of a block, under the quantization rule.
    LTXLinear projection(const std::string& prefix) {
        if (storedBits_) {
            // Weight, scales and offsets keep their stored types. The weight holds packed
            // integers, and casting it to a float type would destroy them; the bias is an ordinary
            // array and is converted.
            mx::array weight = take(prefix + ".weight");
            mx::array bias = converted(prefix + ".bias");
            mx::array scales = take(prefix + ".scales");
            mx::array offsets = take(prefix + ".biases");
            return std::make_shared<nn::QuantizedLinear>(
                nn::PackedWeights{std::move(weight), std::move(scales), std::move(offsets)}, std::move(bias),
                kGroupSize, *storedBits_);
        }
        LTXLinear plain = linear(prefix);
        if (!loadBits_) return plain;
        // The downcast relies on ltxLinear, which builds a plain nn::Linear.
        return nn::QuantizedLinear::fromLinear(static_cast<const nn::Linear&>(*plain), kGroupSize,
                                               *loadBits_);
    }

    // The four projections may be quantized, while the two norm weights are just converted.
    LTXAttention attention(const std::string& prefix) {
        LTXLinear q = projection(prefix + ".to_q");
        LTXLinear k = projection(prefix + ".to_k");
        LTXLinear v = projection(prefix + ".to_v");
        LTXLinear o = projection(prefix + ".to_out.0");
        mx::array queryNorm = converted(prefix + ".q_norm.weight");
        mx::array keyNorm = converted(prefix + ".k_norm.weight");
        return LTXAttention(std::move(q), std::move(k), std::move(v), std::move(o), std::move(queryNorm),
                            std::move(keyNorm), kHeads);
    }

    // Frees checkpoint arrays that no layer has asked for.
    void release() { arrays_.clear(); }

private:
    std::unordered_map<std::string, mx::array> arrays_;
    mx::Dtype dtype_;
    std::optional<int> storedBits_;
    std::optional<int> loadBits_;
};

void appendParameters(const LTXLinear& layer, std::vector<mx::array>& out) {
    for (auto& [name, a] : layer->parameters()) out.push_back(a);
}

bool endsWith(const std::string& s, const std::string& end) {
    // The length test comes first because the unsigned subtraction would wrap around for a shorter
    // string.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Expects [1, heads, tokens, width] arrays. Heads do not depend on each other, nor do query rows,
// so the work can be cut along both without changing the mathematics. scoreBudget limits how many
// attention scores one piece holds, except that a piece has at least one query row.
mx::array ltxAttend(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    std::int64_t scoreBudget) {
    return nn::productInFloat32(q.dtype(), {q, k, v}, [&](const std::vector<mx::array>& a) {
        // Away from the CPU, or in a type other than float32, MLX's own attention kernel does the
        // whole job and the budget plays no part.
        if (mx::default_device().type != mx::Device::cpu || a[0].dtype() != mx::float32)
            return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale);
        const int heads = a[0].shape(1), queries = a[0].shape(2), keys = a[1].shape(2), width = a[0].shape(3);
        // Computes attention for a range of heads and query rows. Keys and values stay whole,
        // because the softmax has to normalise over all keys.
        auto part = [&](int h0, int h1, int q0, int q1) {
            const mx::array q = mx::slice(a[0], {0, h0, q0, 0}, {1, h1, q1, width});
            const mx::array k = mx::slice(a[1], {0, h0, 0, 0}, {1, h1, keys, width});
            const mx::array v = mx::slice(a[2], {0, h0, 0, 0}, {1, h1, keys, width});
            const mx::array scores =
                mx::matmul(mx::multiply(q, mx::array(scale)), mx::transpose(k, {0, 1, 3, 2}));
            return mx::matmul(nn::softmaxLastAxis(scores), v);
        };
        // The product needs 64 bits: 50,000 queries by 50,000 keys are 2.5 billion scores, more
        // than an int holds.
        const std::int64_t perHead = static_cast<std::int64_t>(queries) * keys;
        if (perHead * heads <= scoreBudget) return part(0, heads, 0, queries);
        // Whole heads where one fits (long query rows keep the products efficient), else query
        // rows of one head; each piece evaluated before the next.
        std::vector<mx::array> groups;
        // With 600 queries, 600 keys and a budget of 1,000,000, a head needs 360,000 scores and
        // two heads go together. A head larger than the budget gives 0, which is raised to 1 so
        // that the loop advances.
        const int group = static_cast<int>(std::max<std::int64_t>(1, scoreBudget / perHead));
        for (int h = 0; h < heads; h += group) {
            const int h1 = std::min(heads, h + group);
            if (perHead <= scoreBudget) {
                groups.push_back(part(h, h1, 0, queries));
                mx::eval(groups.back());
                continue;
            }
            // A single head is too large here, so its query rows are cut. For 2,000 queries and
            // keys and a budget of 1,000,000, that means 4 pieces of 500 rows.
            const int rows = static_cast<int>(std::max<std::int64_t>(1, scoreBudget / keys));
            std::vector<mx::array> pieces;
            for (int s = 0; s < queries; s += rows) {
                pieces.push_back(part(h, h1, s, std::min(queries, s + rows)));
                // Without this evaluation the pieces would stay in one lazy graph, and their score
                // matrices could be in memory together.
                mx::eval(pieces.back());
            }
            // Axis 2 holds the query rows of one head; the heads themselves are put back together
            // along axis 1 at the end.
            groups.push_back(mx::concatenate(pieces, 2));
        }
        return groups.size() == 1 ? groups.front() : mx::concatenate(groups, 1);
    });
}

LTXLinear ltxLinear(mx::array weight, std::optional<mx::array> bias) {
    if (weight.ndim() != 2) throw std::invalid_argument("ltxLinear: the weight must be [out, in]");
    // The weight is [out, in], so the input size is its second dimension. The sizes are read
    // before the weight is moved into the map.
    auto layer = std::make_shared<nn::Linear>(weight.shape(1), weight.shape(0), bias.has_value());
    nn::WeightMap weights{{"weight", std::move(weight)}};
    if (bias) weights.emplace("bias", std::move(*bias));
    layer->update(weights);
    return layer;
}

// Returns 256 values, 128 cosines followed by 128 sines, with frequencies falling from 1 to about
// 0.0001. A time of 0 gives 128 ones and then 128 zeros.
mx::array ltxTimestepFeatures(float t) {
    const mx::array frequencies =
        mx::exp(mx::multiply(mx::arange(0, 128, mx::float32), mx::array(-0.071955785f)));
    const mx::array angles = mx::multiply(mx::array(t), frequencies);
    return mx::concatenate({mx::cos(angles), mx::sin(angles)}, 0);
}

LTXAttention::LTXAttention(LTXLinear query, LTXLinear key, LTXLinear value, LTXLinear output,
                           mx::array queryNorm, mx::array keyNorm, int heads)
    : query(std::move(query)),
      key(std::move(key)),
      value(std::move(value)),
      output(std::move(output)),
      queryNorm(std::move(queryNorm)),
      keyNorm(std::move(keyNorm)),
      heads(heads) {}

// Keys and values come from the context when there is one (cross-attention), otherwise from x
// (self-attention). Rotary tables are applied to queries and keys alike, so they suit the case
// where both have the same number of tokens.
mx::array LTXAttention::operator()(const mx::array& x, const std::optional<mx::array>& context,
                                   const std::optional<std::pair<mx::array, mx::array>>& rotary) const {
    const mx::array& s = context ? *context : x;
    // Queries and keys are normalised, and below also rotated, over the full width before the
    // heads are split, so the norm weights and rotary tables span all heads.
    mx::array q = mx::fast::rms_norm((*query)(x), queryNorm, 1e-5f);
    mx::array k = mx::fast::rms_norm((*key)(s), keyNorm, 1e-5f);
    mx::array v = (*value)(s);
    if (rotary) {
        q = applyRotary(q, rotary->first, rotary->second);
        k = applyRotary(k, rotary->first, rotary->second);
    }
    const int width = q.shape(-1), headWidth = width / heads;
    // Turns [1, tokens, width] into [1, heads, tokens, headWidth]. A width of 2048 with 32 heads
    // gives 64 per head and a scale of 1/8.
    auto split = [&](const mx::array& a) {
        return mx::transpose(mx::reshape(a, {1, a.shape(1), heads, headWidth}), {0, 2, 1, 3});
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    mx::array o = ltxAttend(split(q), split(k), split(v), scale);
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, x.shape(1), width});
    // Attention may be computed in float32, so the result is brought back to the type of the
    // queries before the output projection.
    if (o.dtype() != q.dtype()) o = mx::astype(o, q.dtype());
    return (*output)(o);
}

// Lists every weight of the layer so that materialize can evaluate them in a single call.
std::vector<mx::array> LTXAttention::arrays() const {
    std::vector<mx::array> out{queryNorm, keyNorm};
    for (const LTXLinear& l : {query, key, value, output}) appendParameters(l, out);
    return out;
}

// Each block adds its own learned table to the shared timestep modulation and gets six rows:
// shift, scale and gate for self-attention (0 to 2) and for the feed-forward part (3 to 5).
// Cross-attention uses none of them. The modulation may have one position, which broadcasts over
// the tokens, or one per token.
mx::array LTXTransformerBlock::operator()(const mx::array& hidden, const mx::array& caption,
                                          const mx::array& modulation, const mx::array& cos,
                                          const mx::array& sin) const {
    const int width = scaleShift.shape(1);
    const int positions = modulation.shape(1);
    const mx::array m = mx::add(scaleShift, mx::reshape(modulation, {1, positions, 6, width}));
    auto row = [&](int r) {
        return mx::reshape(mx::slice(m, {0, 0, r, 0}, {1, positions, r + 1, width}), {1, positions, width});
    };
    mx::array x = hidden;
    // unitWeight is all ones, so this normalises without a learned scale; the scale and shift come
    // from the modulation rows.
    mx::array h = mx::add(mx::multiply(mx::fast::rms_norm(x, unitWeight, 1e-6f), onePlus(row(1))), row(0));
    // The gate row scales what self-attention adds to the residual, so a gate of zero would leave
    // x as it was.
    x = mx::add(x, mx::multiply(selfAttention(h, std::nullopt, std::pair{cos, sin}), row(2)));
    x = mx::add(x, crossAttention(x, caption, std::nullopt));
    h = mx::add(mx::multiply(mx::fast::rms_norm(x, unitWeight, 1e-6f), onePlus(row(4))), row(3));
    return mx::add(x, mx::multiply((*feedForwardOut)(ltxGeluTanh((*feedForwardIn)(h))), row(5)));
}

// Forces reading, conversion and quantization to happen now. Left lazy, that work would fall into
// the first denoising step, and the source arrays would stay referenced until then.
void LTXTransformerBlock::materialize() const {
    std::vector<mx::array> all = selfAttention.arrays();
    for (mx::array& a : crossAttention.arrays()) all.push_back(std::move(a));
    appendParameters(feedForwardIn, all);
    appendParameters(feedForwardOut, all);
    all.push_back(scaleShift);
    mx::eval(all);
}

std::optional<int> LTXVideoTransformer::readQuantizationBits(
    const std::unordered_map<std::string, std::string>& metadata) {
    // An absent or malformed value returns nothing, and the constructor then treats the checkpoint
    // as unquantized.
    const auto found = metadata.find("moravel.quantization.bits");
    if (found == metadata.end()) return std::nullopt;
    std::string_view text = found->second;
    bool negative = false;
    // The sign is handled by hand because from_chars does not accept a leading plus. "+4" gives 4,
    // while "4 " and "+-4" fail the digit test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for int, such as 99999999999, is reported through the error code and
    // counts as absent.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

bool LTXVideoTransformer::readCausalPositioning(
    const std::unordered_map<std::string, std::string>& metadata) {
    const auto found = metadata.find("config");
    if (found == metadata.end()) return false;
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
    // so ends in false like the other missing cases.
    const nlohmann::json config = nlohmann::json::parse(found->second, nullptr, false);
    if (!config.is_object()) return false;
    const auto transformer = config.find("transformer");
    if (transformer == config.end() || !transformer->is_object()) return false;
    const auto flag = transformer->find("causal_temporal_positioning");
    return flag != transformer->end() && flag->is_boolean() && flag->get<bool>();
}

LTXVideoTransformer::LTXVideoTransformer(const std::string& path, mx::Dtype dtype, std::optional<int> bits,
                                         const std::function<bool()>& isCancelled)
    : dtype(dtype) {
    // The arrays are loaded lazily, so tensor data is read when a layer is evaluated and not here.
    auto [arrays, metadata] = mx::load_safetensors(path);
    const std::optional<int> storedBits = readQuantizationBits(metadata);

    const std::string firstBlock = kPrefix + "transformer_blocks.";
    // Each block has one such bias, in packed and plain checkpoints alike, so counting the keys
    // gives the number of blocks.
    for (const auto& [key, a] : arrays)
        if (key.rfind(firstBlock, 0) == 0 && endsWith(key, ".attn1.to_q.bias")) ++layerCount;
    const auto bias = arrays.find(kPrefix + "patchify_proj.bias");
    // The end test must come first, since the later conditions look into the entry.
    if (bias == arrays.end() || bias->second.ndim() < 1 || layerCount < 1 ||
        bias->second.shape(0) % 32 != 0 || bias->second.shape(0) == 0)
        throw LTXVideoError::missingWeight("patchify_proj.bias");
    // The bias length is the model's inner width. It has to be read before the map is moved into
    // WeightSource below.
    innerDim = bias->second.shape(0);
    causalTemporalPositions = readCausalPositioning(metadata);

    // Bits found in the file win over the requested ones, because weights that are already packed
    // are not packed again.
    WeightSource source(std::move(arrays), dtype, storedBits, storedBits ? std::nullopt : bits);
    // The layers outside the blocks are loaded with linear and stay unquantized whatever the bits
    // say.
    patchifyProjection = source.linear("patchify_proj");
    timestepLinear1 = source.linear("adaln_single.emb.timestep_embedder.linear_1");
    timestepLinear2 = source.linear("adaln_single.emb.timestep_embedder.linear_2");
    adaLinear = source.linear("adaln_single.linear");
    captionLinear1 = source.linear("caption_projection.linear_1");
    captionLinear2 = source.linear("caption_projection.linear_2");
    outputProjection = source.linear("proj_out");
    outputScaleShift = source.converted("scale_shift_table");
    unitWeight = mx::ones({innerDim}, dtype);
    {
        std::vector<mx::array> top{*outputScaleShift, *unitWeight};
        for (const LTXLinear& l : {patchifyProjection, timestepLinear1, timestepLinear2, adaLinear,
                                   captionLinear1, captionLinear2, outputProjection})
            appendParameters(l, top);
        mx::eval(top);
    }

    blocks.reserve(layerCount);
    for (int n = 0; n < layerCount; ++n) {
        // Loading can be stopped between blocks. A throw from the constructor destroys the parts
        // already built, so no half-loaded model remains.
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        const std::string p = "transformer_blocks." + std::to_string(n);
        LTXAttention selfAttention = source.attention(p + ".attn1");
        LTXAttention crossAttention = source.attention(p + ".attn2");
        LTXLinear feedForwardIn = source.projection(p + ".ff.net.0.proj");
        LTXLinear feedForwardOut = source.projection(p + ".ff.net.2");
        mx::array scaleShift = source.converted(p + ".scale_shift_table");
        blocks.push_back(LTXTransformerBlock{std::move(selfAttention), std::move(crossAttention),
                                             std::move(feedForwardIn), std::move(feedForwardOut),
                                             std::move(scaleShift), *unitWeight});
        // Evaluating each block before the next is taken keeps the unconverted weights of just one
        // block in memory at a time.
        blocks.back().materialize();
    }
    source.release();
}

// The result does not depend on the timestep, so one projection can serve all denoising steps.
// evaluate expects the caption in this projected form.
mx::array LTXVideoTransformer::projectCaption(const mx::array& text) const {
    return (*captionLinear2)(ltxGeluTanh((*captionLinear1)(mx::astype(text, dtype))));
}

// The first array feeds the blocks and must hold six inner widths, which they reshape into rows.
// The second is the embedding before the last activation, and outputHead needs it.
std::pair<mx::array, mx::array> LTXVideoTransformer::timestepModulation(float t) const {
    const mx::array e = mx::astype(mx::reshape(ltxTimestepFeatures(t), {1, 1, 256}), dtype);
    mx::array embedded = (*timestepLinear2)(silu((*timestepLinear1)(e)));
    mx::array modulation = (*adaLinear)(silu(embedded));
    return {std::move(modulation), std::move(embedded)};
}

// Builds cos and sin tables of shape [tokens, innerDim], ordered by frame, then row, then column;
// the token sequence must follow the same order. A leading position puts one more frame of tokens
// at the front.
std::pair<mx::array, mx::array> LTXVideoTransformer::rotaryFrequencies(int latentFrames, int rows,
                                                                       int columns, int innerDim, bool causal,
                                                                       mx::Dtype dtype,
                                                                       std::optional<int> leadingPosition,
                                                                       float frameRate) {
    if (latentFrames < 0 || rows < 1 || columns < 1 || innerDim < 6)
        throw std::invalid_argument("LTXVideoTransformer::rotaryFrequencies: bad sizes");
    // Per frame of tokens: its temporal coordinate.
    std::vector<float> times;
    if (leadingPosition) times.push_back(static_cast<float>(*leadingPosition) / frameRate / 20.0f);
    for (int k = 0; k < latentFrames; ++k) {
        // A latent frame covers 8 picture frames. Causal positions run 0, 1, 9, 17, because the
        // first latent frame stands for a single picture; the others run 0, 8, 16. Position 9 at
        // 12 frames per second gives 9 / 12 / 20 = 0.0375.
        const int t = causal ? std::max(8 * k - 7, 0) : 8 * k;
        times.push_back(static_cast<float>(t) / frameRate / 20.0f);
    }
    const int frames = static_cast<int>(times.size());
    const int tokens = frames * rows * columns;
    std::vector<float> coordinates;
    coordinates.reserve(static_cast<std::size_t>(tokens) * 3);
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < rows; ++j)
            for (int c = 0; c < columns; ++c) {
                coordinates.push_back(times[f]);
                // Rows and columns advance by 32 pixels and are divided by 2048, so row 16 lies at
                // 0.25.
                coordinates.push_back(static_cast<float>(j * 32) / 2048.0f);
                coordinates.push_back(static_cast<float>(c * 32) / 2048.0f);
            }
    // Three axes with a pair of channels per angle use six channels per frequency. An inner width
    // of 2048 gives 341 frequencies and leaves 2 channels over.
    const int n = innerDim / 6;
    // The frequencies rise geometrically from about 1.57 for the first to about 15,708 for the
    // last.
    std::vector<float> omega(n);
    for (int m = 0; m < n; ++m)
        omega[m] = static_cast<float>(std::pow(10000.0, static_cast<double>(m) / (n - 1))) * 1.5707963f;

    // Broadcasting combines each coordinate with each frequency. A coordinate is first mapped from
    // 0..1 to -1..1, so 0.25 becomes -0.5 before it is multiplied.
    const mx::array grid(coordinates.data(), {tokens, 3, 1}, mx::float32);
    const mx::array w(omega.data(), {1, 1, n}, mx::float32);
    // [tokens, 3, n] → m outer, axis inner.
    const mx::array angles = mx::reshape(
        mx::transpose(mx::multiply(mx::subtract(mx::multiply(grid, mx::array(2.0f)), mx::array(1.0f)), w),
                      {0, 2, 1}),
        {tokens, 3 * n, 1});
    // Repeats each angle in two neighbouring channels, which is the pairing that applyRotary
    // rotates.
    auto twice = [&](const mx::array& a) {
        return mx::reshape(mx::broadcast_to(a, {tokens, 3 * n, 2}), {tokens, 6 * n});
    };
    mx::array cos = twice(mx::cos(angles));
    mx::array sin = twice(mx::sin(angles));
    // Left-over channels go to the front with cos 1 and sin 0, so rotation leaves them unchanged.
    if (const int pad = innerDim % 6; pad != 0) {
        cos = mx::concatenate({mx::ones({tokens, pad}, mx::float32), cos}, 1);
        sin = mx::concatenate({mx::zeros({tokens, pad}, mx::float32), sin}, 1);
    }
    // The cast comes last: float16 values near 15,000 are 8 apart, so angles computed in that type
    // would be useless.
    cos = mx::astype(cos, dtype);
    sin = mx::astype(sin, dtype);
    mx::eval(cos, sin);
    return {std::move(cos), std::move(sin)};
}

mx::array LTXVideoTransformer::patchify(const mx::array& tokens) const {
    return (*patchifyProjection)(mx::astype(tokens, dtype));
}

// Row 0 of the table is the shift and row 1 the scale, each added to the timestep embedding. The
// layer norm has no weights of its own, so these two are the sole adjustment before the
// projection.
mx::array LTXVideoTransformer::outputHead(const mx::array& hidden, const mx::array& embedded) const {
    const mx::array shift = mx::add(mx::slice(*outputScaleShift, {0, 0}, {1, innerDim}), embedded);
    const mx::array scale = mx::add(mx::slice(*outputScaleShift, {1, 0}, {2, innerDim}), embedded);
    const mx::array normed = mx::fast::layer_norm(hidden, std::nullopt, std::nullopt, 1e-6f);
    return (*outputProjection)(mx::add(mx::multiply(normed, onePlus(scale)), shift));
}

// The modulation and the embedding must come from the same timestepModulation call, and the rotary
// tables need one row per token.
mx::array LTXVideoTransformer::evaluate(const mx::array& tokens, const mx::array& caption,
                                        const mx::array& modulation, const mx::array& embedded,
                                        const mx::array& cos, const mx::array& sin,
                                        const std::function<bool()>& isCancelled) const {
    mx::array hidden = patchify(tokens);
    for (const LTXTransformerBlock& block : blocks) {
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        hidden = block(hidden, caption, modulation, cos, sin);
        // MLX is lazy, so without this the loop would just build a graph, and the cancellation
        // check would have passed before any block had run. It also frees each block's
        // intermediates early.
        mx::eval(hidden);
    }
    // The head is still unevaluated when it is returned; its work runs when the caller evaluates
    // the result.
    return outputHead(hidden, embedded);
}

}  // namespace moravel::video
