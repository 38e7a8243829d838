/*
 * Turns timesteps, guidance values and position ids into the arrays that condition the
 * transformer. A timestep goes through the sinusoidal projection and a two-layer MLP, and the
 * guidance value, when used, takes the same route through its own MLP and is added. Position ids
 * become one cosine and sine table per id axis, joined along the last axis. applyRotaryEmbedding
 * then rotates adjacent pairs of features by those tables, so the table builder and the rotation
 * must agree on the pair layout.
 */
#include "image/flux2_embeddings.h"

#include <cmath>
#include <stdexcept>

#include "nn/linear.h"

namespace moravel::image {
namespace {

// [a, b, ...] → [a, a, b, b, ...] along the last axis.
mx::array repeatPairs(const mx::array& x) {
    // Stacking on a new last axis gives [..., n, 2], and the reshape flattens it to 2n with the
    // copies side by side. A plain concatenation would give [a, b, a, b], which does not match the
    // adjacent pairs that applyRotaryEmbedding rotates.
    mx::Shape shape = x.shape();
    shape.back() *= 2;
    return mx::reshape(mx::stack({x, x}, -1), shape);
}

}  // namespace

mx::array silu(const mx::array& x) {
    return mx::multiply(x, mx::sigmoid(x));
}

std::shared_ptr<nn::UnaryLayer> makePlaceholderLinear(int inputDims, int outputDims, bool bias) {
    return std::make_shared<nn::Linear>(inputDims, outputDims, bias);
}

Flux2Timesteps::Flux2Timesteps(int numChannels, bool flipSinToCos, float downscaleFreqShift, float scale,
                               float maxPeriod)
    : numChannels_(numChannels),
      flipSinToCos_(flipSinToCos),
      downscaleFreqShift_(downscaleFreqShift),
      scale_(scale),
      maxPeriod_(maxPeriod) {
    if (numChannels < 1) throw std::invalid_argument("Flux2Timesteps: the channel count must be positive");
}

mx::array Flux2Timesteps::operator()(const mx::array& t) const {
    if (t.ndim() != 1) throw std::invalid_argument("Flux2Timesteps: timesteps must have one axis");
    // An odd channel count rounds down here and is made up by the padding below: 5 channels give
    // half = 2, four computed columns and one column of zeros.
    const int half = numChannels_ / 2;
    const mx::array k = mx::arange(0, half, mx::float32);
    // Frequencies fall geometrically from 1. With 256 channels, no shift and a period of 10000,
    // half is 128 and k = 64 gives exp(-4.605), about 0.01.
    const float exponent = -std::log(maxPeriod_) / (static_cast<float>(half) - downscaleFreqShift_);
    const mx::array freqs = mx::exp(mx::multiply(k, mx::array(exponent)));
    // A column [n, 1] times a row [1, half] broadcasts to one row of angles per timestep.
    mx::array args =
        mx::multiply(mx::reshape(mx::astype(t, mx::float32), {-1, 1}), mx::reshape(freqs, {1, half}));
    if (scale_ != 1.0f) args = mx::multiply(args, mx::array(scale_));
    mx::array result = flipSinToCos_ ? mx::concatenate({mx::cos(args), mx::sin(args)}, -1)
                                     : mx::concatenate({mx::sin(args), mx::cos(args)}, -1);
    if (numChannels_ % 2 == 1) result = mx::pad(result, {{0, 0}, {0, 1}});
    return result;
}

Flux2TimestepEmbedding::Flux2TimestepEmbedding(int inChannels, int dim, bool bias)
    : linear1_(addChild<nn::UnaryLayer>("linear_1", makePlaceholderLinear(inChannels, dim, bias))),
      linear2_(addChild<nn::UnaryLayer>("linear_2", makePlaceholderLinear(dim, dim, bias))) {}

mx::array Flux2TimestepEmbedding::operator()(const mx::array& x) const {
    return linear2_(silu(linear1_(x)));
}

// Without guidanceEmbeds the guidance_embedder child is not registered, so the module has no key
// path for such weights.
Flux2TimestepGuidanceEmbeddings::Flux2TimestepGuidanceEmbeddings(int channels, int dim, bool guidanceEmbeds)
    : timeProj_(channels, true, 0.0f, 1.0f, 10000.0f),
      timestepEmbedder_(
          addChild("timestep_embedder", std::make_shared<Flux2TimestepEmbedding>(channels, dim, false))) {
    if (guidanceEmbeds)
        guidanceEmbedder_ =
            addChild("guidance_embedder", std::make_shared<Flux2TimestepEmbedding>(channels, dim, false));
}

mx::array Flux2TimestepGuidanceEmbeddings::operator()(const mx::array& timestep,
                                                      const std::optional<mx::array>& guidance) const {
    // The projection is float32; the embedders run in the weights' type.
    auto embed = [](const Flux2TimestepEmbedding& e, const mx::array& projected, mx::Dtype dtype) {
        return e(mx::astype(projected, dtype));
    };
    // The embedder's input takes the type of timestep, so timestep must be floating point: an
    // integer type would truncate the sines and cosines to -1, 0 or 1.
    mx::array e = embed(*timestepEmbedder_, timeProj_(timestep), timestep.dtype());
    // Guidance is cast to the type of timestep, not its own, so both summands match.
    if (guidance && guidanceEmbedder_)
        e = mx::add(e, embed(**guidanceEmbedder_, timeProj_(*guidance), timestep.dtype()));
    return mx::astype(e, timestep.dtype());
}

RotaryTable rotaryFrequencies1D(int dim, const mx::array& positions, float theta) {
    if (dim <= 0 || dim % 2 != 0) throw std::invalid_argument("rotaryFrequencies1D: dim must be even");
    if (positions.ndim() != 1 && positions.ndim() != 2)
        throw std::invalid_argument("rotaryFrequencies1D: positions must have one or two axes");
    const mx::array k = mx::arange(0, dim / 2, mx::float32);
    // omega[k] = theta^(-2k/dim): for dim 4 and theta 10000 the two frequencies are 1 and 0.01.
    const mx::array omega = mx::reciprocal(
        mx::power(mx::array(theta), mx::multiply(k, mx::array(2.0f / static_cast<float>(dim)))));
    // Gives [1, dim/2] for positions [S] and [1, 1, dim/2] for [B, S], so omega broadcasts against
    // the positions' added last axis.
    mx::Shape omegaShape(positions.ndim() + 1, 1);
    omegaShape.back() = dim / 2;
    const mx::array angles =
        mx::multiply(mx::expand_dims(mx::astype(positions, mx::float32), -1), mx::reshape(omega, omegaShape));
    return {repeatPairs(mx::cos(angles)), repeatPairs(mx::sin(angles))};
}

Flux2PosEmbed::Flux2PosEmbed(float theta, std::vector<int> axesDims)
    : theta_(theta), axesDims_(std::move(axesDims)) {
    if (axesDims_.empty()) throw std::invalid_argument("Flux2PosEmbed: no rotary axes");
    // Checked here as well as in rotaryFrequencies1D, so a bad size fails at construction and not
    // on the first call.
    for (int d : axesDims_)
        if (d <= 0 || d % 2 != 0)
            throw std::invalid_argument("Flux2PosEmbed: rotary axis size " + std::to_string(d) +
                                        " is not even");
}

RotaryTable Flux2PosEmbed::operator()(const mx::array& ids) const {
    if (ids.ndim() != 3 || ids.shape(2) != static_cast<int>(axesDims_.size()))
        throw std::invalid_argument("Flux2PosEmbed: ids " + nn::shapeText(ids.shape()) + " do not have " +
                                    std::to_string(axesDims_.size()) + " axes per token");
    const mx::array positions = mx::astype(ids, mx::float32);
    std::vector<mx::array> cos, sin;
    for (std::size_t i = 0; i < axesDims_.size(); ++i) {
        const int axis = static_cast<int>(i);
        // The slice keeps the id axis with size 1; squeezing it leaves the [B, S] form that
        // rotaryFrequencies1D accepts.
        const mx::array column =
            mx::squeeze(mx::slice(positions, {0, 0, axis}, {ids.shape(0), ids.shape(1), axis + 1}), 2);
        RotaryTable t = rotaryFrequencies1D(axesDims_[i], column, theta_);
        cos.push_back(t.cos);
        sin.push_back(t.sin);
    }
    if (cos.size() == 1) return {cos[0], sin[0]};
    // The joined width must equal the head size of the queries and keys to be rotated: four axes
    // of 32 serve heads of 128.
    return {mx::concatenate(cos, -1), mx::concatenate(sin, -1)};
}

mx::array applyRotaryEmbedding(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    // Inserts a heads axis of size 1, so one table serves every head. This needs x in token-major
    // order, before heads and tokens are swapped.
    auto tokenMajor = [](const mx::array& table) {
        if (table.ndim() == 2) return mx::reshape(table, {1, table.shape(0), 1, table.shape(1)});
        if (table.ndim() == 3) return mx::expand_dims(table, 2);
        throw std::invalid_argument("applyRotaryEmbedding: the table must have two or three axes");
    };
    if (x.ndim() == 0 || x.shape(-1) % 2 != 0)
        throw std::invalid_argument("applyRotaryEmbedding: the last size must be even");
    mx::Shape pairs = x.shape();
    pairs.back() /= 2;
    pairs.push_back(2);
    const mx::array split = mx::reshape(x, pairs);
    const int last = static_cast<int>(pairs.size()) - 1;
    const mx::array x0 = mx::take(split, 0, last);
    const mx::array x1 = mx::take(split, 1, last);
    // Each pair (x0, x1) becomes (-x1, x0), so the sum below is (x0·cos - x1·sin, x1·cos +
    // x0·sin). With cos = 0 and sin = 1, (3, 4) turns into (-4, 3).
    const mx::array rotated = mx::reshape(mx::stack({mx::negative(x1), x0}, -1), x.shape());
    const mx::array out = mx::add(mx::multiply(mx::astype(x, mx::float32), tokenMajor(cos)),
                                  mx::multiply(mx::astype(rotated, mx::float32), tokenMajor(sin)));
    return mx::astype(out, x.dtype());
}

}  // namespace moravel::image
