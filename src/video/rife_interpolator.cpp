/*
 * Turns a clip of F frames into 2F − 1 by running every neighbouring pair through a flow network
 * and placing its result between the two. A pair is scaled to [0, 1], zero-padded to sides
 * divisible by 64, passed through five blocks, cropped and rounded back to uint8. Each block adds
 * a correction to one running flow at a finer scale than the block before, and the frames are
 * warped again with the new sum before the next block sees them. The modules register children and
 * parameters by name, and the constructor fills them from the weight file by those names, so
 * renaming one breaks loading.
 */
#include "video/rife_interpolator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"

namespace moravel::video {

namespace rife {
namespace {

// For x ≥ 0 the first operand wins, for x < 0 the second: 3 stays 3, −1 becomes −0.2.
mx::array leaky(const mx::array& x) {
    return mx::maximum(x, mx::multiply(x, mx::array(0.2f)));
}

// Channels [from, to) of item `item` of [N, H, W, C].
mx::array channels(const mx::array& x, int item, int from, int to) {
    // The item axis stays, with length 1, so slices of both frames can be concatenated along the
    // channels.
    return mx::slice(x, {item, 0, 0, from}, {item + 1, x.shape(1), x.shape(2), to});
}

// With the 3 × 3 kernels used here, padding 1 keeps the size at stride 1 and halves an even size
// at stride 2 (64 → 32).
nn::Conv2d::Options convOptions(int stride) {
    nn::Conv2d::Options o;
    o.stride = {stride, stride};
    o.padding = {1, 1};
    return o;
}

}  // namespace

mx::array pixelShuffle(const mx::array& x) {
    const int n = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    if (c % 4 != 0) throw std::invalid_argument("pixelShuffle: the channels are not a multiple of 4");
    const mx::array split = mx::reshape(x, {n, h, w, c / 4, 2, 2});
    // The axes go from (n, h, w, k, i, j) to (n, h, i, w, j, k), so merging neighbours puts i next
    // to the rows and j next to the columns. Of 8 channels, channel 6 = 4·1 + 2·1 + 0 lands in
    // output channel 1 at row offset 1, column offset 0.
    return mx::reshape(mx::transpose(split, {0, 1, 4, 2, 5, 3}), {n, 2 * h, 2 * w, c / 4});
}

mx::array linearResize(const mx::array& x, int axis, int n) {
    const int a = x.shape(axis);
    if (n == a) return x;
    if (n <= 0 || a <= 0) throw std::invalid_argument("linearResize: empty axis");
    std::vector<std::int32_t> first(n), second(n);
    std::vector<float> weight(n), rest(n);
    const float ratio = static_cast<float>(a) / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        // From 2 samples to 4 the ratio is 0.5: i = 1 gives p = 0.25, so 0.75 of sample 0 plus
        // 0.25 of sample 1. i = 0 gives p = −0.25, where both indices clamp to 0 and the edge
        // value comes out. Shrinking by 16 gives p = 7.5 for i = 0 and reads just samples 7 and 8,
        // without averaging the rest.
        const float p = ratio * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float k = std::floor(p);
        const float w = p - k;
        const int k0 = static_cast<int>(k);
        first[i] = std::clamp(k0, 0, a - 1);
        second[i] = std::clamp(k0 + 1, 0, a - 1);
        weight[i] = w;
        rest[i] = 1.0f - w;
    }
    // Length n on the resized axis and 1 elsewhere, so the weights broadcast over the other axes.
    mx::Shape along(x.ndim(), 1);
    along[axis] = n;
    const mx::array i0(first.begin(), {n}, mx::int32), i1(second.begin(), {n}, mx::int32);
    const mx::array w1(weight.begin(), along, mx::float32), w0(rest.begin(), along, mx::float32);
    return mx::add(mx::multiply(mx::take(x, i0, axis), w0), mx::multiply(mx::take(x, i1, axis), w1));
}

mx::array resizeBilinear(const mx::array& x, double factor) {
    const int h = static_cast<int>(std::round(factor * x.shape(1)));
    const int w = static_cast<int>(std::round(factor * x.shape(2)));
    return linearResize(linearResize(x, 1, h), 2, w);
}

int paddedSide(int side) {
    // 64 stays 64, 65 becomes 128, 720 becomes 768.
    return (side + 63) / 64 * 64;
}

}  // namespace rife

namespace mx = mlx::core;

RIFETransposedConv::RIFETransposedConv(int inputs, int outputs)
    : weight_(addParameter("weight", mx::zeros({outputs, 4, 4, inputs}))),
      bias_(addParameter("bias", mx::zeros({outputs}))) {}

mx::array RIFETransposedConv::operator()(const mx::array& x) const {
    // The size becomes (n − 1) · 2 − 2 + 4 = 2n. The bias broadcasts over the last axis, the
    // channels.
    return mx::add(mx::conv_transpose2d(x, *weight_, {2, 2}, {1, 1}, {1, 1}, {0, 0}, 1), *bias_);
}

RIFEConv::RIFEConv(int inputs, int outputs, int stride)
    : conv_(addChild("conv", std::make_shared<nn::Conv2d>(inputs, outputs, 3, rife::convOptions(stride)))) {}

mx::array RIFEConv::operator()(const mx::array& x) const {
    return rife::leaky(conv_(x));
}

RIFEResConv::RIFEResConv(int channels)
    : conv_(addChild("conv", std::make_shared<nn::Conv2d>(channels, channels, 3, rife::convOptions(1)))),
      beta_(addParameter("beta", mx::ones({1, 1, 1, channels}))) {}

mx::array RIFEResConv::operator()(const mx::array& x) const {
    return rife::leaky(mx::add(mx::multiply(conv_(x), *beta_), x));
}

RIFEBlock::RIFEBlock(int inputs, int channels)
    : lastconv_([&] {
          // This runs inside the initializer of lastconv_, and fills conv0_ and convblock_. Both
          // must stay declared before lastconv_ in the class, or they would not be constructed
          // yet.
          auto first = std::make_shared<nn::ModuleList>();
          conv0_[0] = std::make_shared<RIFEConv>(inputs, channels / 2, 2);
          conv0_[1] = std::make_shared<RIFEConv>(channels / 2, channels, 2);
          for (const auto& c : conv0_) first->append(c);
          addChild("conv0", first);
          auto residual = std::make_shared<nn::ModuleList>();
          for (auto& r : convblock_) residual->append(r = std::make_shared<RIFEResConv>(channels));
          addChild("convblock", residual);
          // 52 channels are 4 · 13: the pixel shuffle leaves 4 of flow, 1 of mask and 8 of
          // features.
          return addChild("lastconv", std::make_shared<RIFETransposedConv>(channels, 52));
      }()) {}

std::tuple<mx::array, mx::array, mx::array> RIFEBlock::operator()(const mx::array& input,
                                                                  const std::optional<mx::array>& flow,
                                                                  double scale) const {
    // At scale 16 a side of 64 shrinks to 4, the two strided convolutions take it to 1, the
    // transposed convolution and the shuffle bring it back to 4, and the last resize to 64. Hence
    // the sides must be multiples of 64.
    mx::array v = rife::resizeBilinear(input, 1.0 / scale);
    // Flow is measured in pixels, so its values shrink with the image: 32 pixels at scale 16
    // become 2. The delta is multiplied back by the scale below; mask and features are no
    // distances and stay unscaled.
    if (flow)
        v = mx::concatenate({v, mx::multiply(rife::resizeBilinear(*flow, 1.0 / scale),
                                             mx::array(static_cast<float>(1.0 / scale)))},
                            3);
    v = (*conv0_[1])((*conv0_[0])(v));
    for (const auto& r : convblock_) v = (*r)(v);
    v = rife::resizeBilinear(rife::pixelShuffle(lastconv_(v)), scale);
    const int n = v.shape(0), h = v.shape(1), w = v.shape(2);
    const mx::array delta =
        mx::multiply(mx::slice(v, {0, 0, 0, 0}, {n, h, w, 4}), mx::array(static_cast<float>(scale)));
    return {delta, mx::slice(v, {0, 0, 0, 4}, {n, h, w, 5}), mx::slice(v, {0, 0, 0, 5}, {n, h, w, 13})};
}

RIFEHead::RIFEHead()
    : cnn0_(addChild("cnn0", std::make_shared<nn::Conv2d>(3, 16, 3, rife::convOptions(2)))),
      cnn1_(addChild("cnn1", std::make_shared<nn::Conv2d>(16, 16, 3, rife::convOptions(1)))),
      cnn2_(addChild("cnn2", std::make_shared<nn::Conv2d>(16, 16, 3, rife::convOptions(1)))),
      cnn3_(addChild("cnn3", std::make_shared<RIFETransposedConv>(16, 4))) {}

mx::array RIFEHead::operator()(const mx::array& x) const {
    return cnn3_(rife::leaky(cnn2_(rife::leaky(cnn1_(rife::leaky(cnn0_(x)))))));
}

RIFEFlowNetwork::RIFEFlowNetwork(const Widths& widths)
    : encode_([&] {
          for (int i = 0; i < 5; ++i) {
              if (widths[i] <= 0 || widths[i] % 2 != 0)
                  throw std::invalid_argument("RIFEFlowNetwork: a width is not a positive even number");
              // The first block gets two images (6), two encodings (8) and the time (1). Later
              // ones add mask (1), features (8) and, inside the block, flow (4), which makes 28.
              blocks_[i] = std::make_shared<RIFEBlock>(i == 0 ? 15 : 28, widths[i]);
              addChild("block" + std::to_string(i), blocks_[i]);
          }
          return addChild("encode", std::make_shared<RIFEHead>());
      }()) {}

mx::array RIFEFlowNetwork::operator()(const mx::array& x) const {
    static constexpr double kScales[5] = {16, 8, 4, 2, 1};
    const int h = x.shape(1), w = x.shape(2);
    const mx::array t = mx::full({1, h, w, 1}, 0.5f);
    const mx::array base = mx::concatenate({x, encode_(x)}, 3);
    // Nothing has moved yet, so the first block sees the unwarped frames and encodings.
    mx::array d = base;
    std::optional<mx::array> flow, mask, feat;
    for (int i = 0; i < 5; ++i) {
        std::vector<mx::array> parts{rife::channels(d, 0, 0, 3), rife::channels(d, 1, 0, 3),
                                     rife::channels(d, 0, 3, 7), rife::channels(d, 1, 3, 7), t};
        if (mask) parts.insert(parts.end(), {*mask, *feat});
        auto [delta, m, f] = (*blocks_[i])(mx::concatenate(parts, 3), flow, kScales[i]);
        // The flow accumulates over the blocks, whereas mask and features are replaced by each
        // one.
        flow = flow ? mx::add(*flow, delta) : delta;
        mask = m;
        feat = f;
        // The warp starts from the unwarped source with the whole flow, so resampling blur does
        // not build up. After the last block just the images are needed for the blend, so the
        // encodings are left out.
        d = rife::backwardWarp(i == 4 ? x : base, *flow);
        mx::eval({d, *flow, *mask, *feat});
    }
    // A mask of 0 weighs both warped frames by 0.5; larger values favour the earlier one.
    const mx::array weight = mx::sigmoid(*mask);
    return mx::add(mx::multiply(rife::channels(d, 0, 0, 3), weight),
                   mx::multiply(rife::channels(d, 1, 0, 3), mx::subtract(mx::array(1.0f), weight)));
}

const char* RIFEInterpolator::InterpolatorError::what() const noexcept {
    return case_ == Case::missingWeights ? "RIFE interpolator: missing weights"
                                         : "RIFE interpolator: invalid frames";
}

RIFEInterpolator::RIFEInterpolator(const std::filesystem::path& directory)
    : RIFEInterpolator(directory, RIFEFlowNetwork::kWidths) {}

RIFEInterpolator::RIFEInterpolator(const std::filesystem::path& directory,
                                   const RIFEFlowNetwork::Widths& widths) {
    const auto file = directory / "model.safetensors";
    std::error_code error;
    // With the error code, a failed query does not throw but counts as a missing file.
    if (!std::filesystem::exists(file, error))
        throw InterpolatorError(InterpolatorError::Case::missingWeights);
    nn::WeightMap weights = mx::load_safetensors(file.string(), mx::Device::cpu).first;
    for (auto& [key, value] : weights)
        if (value.dtype() != mx::float32) value = mx::astype(value, mx::float32);
    auto network = std::make_shared<RIFEFlowNetwork>(widths);
    network->update(weights);
    network->eval();
    network->evalParameters();
    network_ = std::move(network);
}

mx::array RIFEInterpolator::interpolate(const mx::array& frames,
                                        const std::function<bool()>& isCancelled) const {
    if (frames.ndim() != 4 || frames.shape(3) != 3 || frames.dtype() != mx::uint8)
        throw InterpolatorError(InterpolatorError::Case::invalidFrames);
    const int count = frames.shape(0);
    // Without a pair there is nothing to insert; this also keeps the size below from wrapping
    // around at zero frames.
    if (count < 2) return frames;
    const auto frame = [&](int i) {
        return mx::squeeze(mx::slice(frames, {i, 0, 0, 0}, {i + 1, frames.shape(1), frames.shape(2), 3}), 0);
    };
    std::vector<mx::array> out;
    out.reserve(2 * static_cast<std::size_t>(count) - 1);
    for (int i = 0; i + 1 < count; ++i) {
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        mx::array middle = middleFrame(frame(i), frame(i + 1));
        // Evaluating here does the work of one pair at a time; otherwise the graph of the whole
        // clip would pile up and the cancellation check would come before any work was done.
        mx::eval(middle);
        out.push_back(frame(i));
        out.push_back(std::move(middle));
    }
    // The loop appends the left frame of each pair, so the last frame is still due.
    out.push_back(frame(count - 1));
    mx::array result = mx::stack(out, 0);
    mx::eval(result);
    return result;
}

mx::array RIFEInterpolator::middleFrame(const mx::array& previous, const mx::array& next) const {
    const int h = previous.shape(0), w = previous.shape(1);
    mx::array x = mx::divide(mx::astype(mx::stack({previous, next}, 0), mx::float32), mx::array(255.0f));
    const int hp = rife::paddedSide(h), wp = rife::paddedSide(w);
    // Padding goes to the bottom and right, so the crop below can start at 0.
    if (hp != h || wp != w) x = mx::pad(x, {{0, 0}, {0, hp - h}, {0, wp - w}, {0, 0}}, mx::array(0.0f));
    const mx::array y = mx::slice((*network_)(x), {0, 0, 0, 0}, {1, h, w, 3});
    const mx::array scaled = mx::multiply(mx::clip(y, mx::array(0.0f), mx::array(1.0f)), mx::array(255.0f));
    // The cast to uint8 drops fractions, so rounding comes first: 127.6 gives 128.
    return mx::astype(mx::squeeze(mx::round(scaled), 0), mx::uint8);
}

}  // namespace moravel::video
