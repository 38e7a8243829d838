/*
 * Builds a convolution and attention decoder from a JSON configuration and runs latents through it
 * to three-channel pictures. The configuration is validated before the DCAEDecoder constructor
 * sizes anything from it, and the divisions in the blocks rely on those checks. Levels are stored
 * finest first and run in reverse, so data enters at the coarsest level and doubles in size at
 * each DCUpBlock. decodeTiled calls decode on overlapping windows and blends the results by
 * weight. Feature maps are laid out [batch, height, width, channels].
 */
#include "sana/dcae_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "image/flux2_autoencoder.h"
#include "nn/activation_kernels.h"
#include "nn/convolution.h"
#include "nn/linear.h"
#include "sana/config_json.h"
#include "sana/norm_kernels.h"
#include "sana/sana_pack_error.h"

namespace moravel::sana {
namespace {

using nlohmann::json;

using config_json::integerValue;
using config_json::wrongType;

const json& list(const json& object, const char* key) {
    const json& value = object.at(key);
    if (!value.is_array()) wrongType(key, "a list", value);
    return value;
}

void require(bool condition, const std::string& what) {
    if (!condition) throw SanaPackError::unexpected("decoder configuration: " + what);
}

// Half the kernel as padding keeps height and width for the odd sizes used here: 5 gives 2, 3
// gives 1 and 1 gives 0.
std::shared_ptr<nn::UnaryLayer> conv(int inputs, int outputs, int kernel, bool bias, int groups = 1) {
    return std::make_shared<nn::Conv2d>(
        inputs, outputs, kernel,
        nn::Conv2d::Options{.padding = {kernel / 2, kernel / 2}, .groups = groups, .bias = bias});
}

// mlx's CPU convolution copies its input nine times over before one product; the row-chunked
// one never unfolds the picture, and folds the doubling and the shortcut into the same pass.
mx::array conv3x3(const nn::UnaryLayer& layer, const mx::array& x, bool upsample = false,
                  const std::optional<mx::array>& residual = std::nullopt) {
    if (const auto* c = dynamic_cast<const nn::Conv2d*>(&layer))
        return image::rowChunkedConv2d(*c, x, upsample, residual);
    const mx::array y = layer(upsample ? image::upsampleNearest2x(x) : x);
    return residual ? mx::add(*residual, y) : y;
}

}  // namespace

DCAEConfiguration DCAEConfiguration::decode(const json& json) {
    if (!json.is_object()) wrongType("config.json", "an object", json);
    DCAEConfiguration c;
    c.latentChannels = integerValue(json.at("latent_channels"), "latent_channels");
    c.attentionHeadDim = integerValue(json.at("attention_head_dim"), "attention_head_dim");
    for (const auto& v : list(json, "decoder_block_out_channels"))
        c.decoderBlockOutChannels.push_back(integerValue(v, "decoder_block_out_channels"));
    for (const auto& v : list(json, "decoder_block_types")) {
        if (!v.is_string()) wrongType("decoder_block_types", "a list of texts", v);
        c.decoderBlockTypes.push_back(v.get<std::string>());
    }
    for (const auto& v : list(json, "decoder_layers_per_block"))
        c.decoderLayersPerBlock.push_back(integerValue(v, "decoder_layers_per_block"));
    const nlohmann::json& scaling = json.at("scaling_factor");
    if (!scaling.is_number()) wrongType("scaling_factor", "a number", scaling);
    c.scalingFactor = scaling.get<float>();
    c.validate();
    return c;
}

// Uses the same keys that decode reads, so a valid configuration survives the round trip.
json DCAEConfiguration::encode() const {
    return {{"latent_channels", latentChannels},
            {"attention_head_dim", attentionHeadDim},
            {"decoder_block_out_channels", decoderBlockOutChannels},
            {"decoder_block_types", decoderBlockTypes},
            {"decoder_layers_per_block", decoderLayersPerBlock},
            {"scaling_factor", scalingFactor}};
}

void DCAEConfiguration::validate() const {
    const std::size_t k = decoderBlockOutChannels.size();
    require(k >= 1, "decoder_block_out_channels must not be empty");
    // 2^11 pixels per cell is far past any decoder; the bound keeps pixel sizes in range.
    require(k <= 12, "too many levels");
    require(decoderBlockTypes.size() == k && decoderLayersPerBlock.size() == k,
            "the three level lists must have the same length");
    require(latentChannels > 0, "latent_channels must be positive");
    require(attentionHeadDim > 0, "attention_head_dim must be positive");
    require(std::isfinite(scalingFactor) && scalingFactor != 0, "scaling_factor must be finite and not 0");
    // The counts are checked before the loop below divides by them. The margin of 8 keeps int
    // products such as 4 * c and the attention's 6 * c from overflowing.
    for (const int channels : decoderBlockOutChannels)
        require(channels > 0 && channels <= std::numeric_limits<int>::max() / 8,
                "channel counts must be positive and fit");
    for (std::size_t i = 0; i < k; ++i) {
        const int channels = decoderBlockOutChannels[i];
        require(decoderLayersPerBlock[i] >= 0, "decoder_layers_per_block must not be negative");
        // Any type other than "ResBlock" is built as an attention block, whose head count is
        // channels / attentionHeadDim. A level without layers builds none, so it is exempt.
        if (decoderBlockTypes[i] != "ResBlock" && decoderLayersPerBlock[i] > 0)
            require(channels % attentionHeadDim == 0,
                    "attention levels need channels divisible by the head size");
        // DCUpBlock repeats its input 4 * output / input times. Going from 256 to 128 channels
        // gives 512 / 256 = 2; a remainder would leave the shortcut with the wrong channel count.
        if (i + 1 < k)
            require((4 * static_cast<std::int64_t>(channels)) % decoderBlockOutChannels[i + 1] == 0,
                    "an up block's shortcut needs 4 × its output channels divisible by its input channels");
    }
    // decode widens the latents by whole repeats to add them to convIn_'s output, for instance
    // 1024 / 32 = 32 copies of each channel.
    require(decoderBlockOutChannels.back() % latentChannels == 0,
            "the coarsest channel count must be a multiple of latent_channels");
}

DCResBlock::DCResBlock(int c)
    : conv1_(addChild<nn::UnaryLayer>("conv1", conv(c, c, 3, true))),
      conv2_(addChild<nn::UnaryLayer>("conv2", conv(c, c, 3, false))),
      norm_(addChild("norm", std::make_shared<AffineRMSNorm>(c, true, 1e-5f))) {}

// The input is passed to the norm as its residual, so the skip connection is added inside apply.
mx::array DCResBlock::operator()(const mx::array& x) const {
    return norm_->apply(conv3x3(*conv2_, nn::silu(conv3x3(*conv1_, x))), x, false);
}

DCUpBlock::DCUpBlock(int inputChannels, int outputChannels)
    : conv_(addChild<nn::UnaryLayer>("conv", conv(inputChannels, outputChannels, 3, true))),
      repeats_(outputChannels * 4 / inputChannels) {}

// The shortcut trades channels for area. For 256 channels in and 128 out, `wide` has 512 channels,
// viewed as [b, h, w, 128, 2, 2]. The transpose moves one 2 next to h and the other next to w, and
// the last reshape merges them into [b, 2h, 2w, 128]. Within each 2×2 square, output channel n
// takes its top row from input channel 2n and its bottom row from 2n + 1.
mx::array DCUpBlock::operator()(const mx::array& x) const {
    const int b = x.shape(0), h = x.shape(1), w = x.shape(2);
    const mx::array wide = repeats_ >= 2 ? mx::repeat(x, repeats_, 3) : x;
    const int channels = wide.shape(3);
    const mx::array shortcut =
        mx::reshape(mx::transpose(mx::reshape(wide, {b, h, w, channels / 4, 2, 2}), {0, 1, 4, 2, 5, 3}),
                    {b, 2 * h, 2 * w, channels / 4});
    return conv3x3(*conv_, x, true, shortcut);
}

// The first convolution is depthwise and mixes neighbouring cells within a channel. The second is
// 1×1 and mixes channels within a group; with 3 * c channels and c / headDim heads, each group
// holds headDim of them.
MultiscaleProjection::MultiscaleProjection(int channels, int heads, int kernel)
    : projIn_(addChild<nn::UnaryLayer>("proj_in", conv(channels, channels, kernel, false, channels))),
      projOut_(addChild<nn::UnaryLayer>("proj_out", conv(channels, channels, 1, false, 3 * heads))) {}

mx::array MultiscaleProjection::operator()(const mx::array& x) const {
    return groupedConv(*projOut_, groupedConv(*projIn_, x));
}

// multiscaleList_ must be declared before multiscale_, which is appended to it during
// initialisation. toOut_ takes 2 * c channels because the plain and the projected features both
// pass through attention.
MultiscaleLinearAttention::MultiscaleLinearAttention(int c, int headDim)
    : toQ_(addChild<nn::UnaryLayer>("to_q", std::make_shared<nn::Linear>(c, c, false))),
      toK_(addChild<nn::UnaryLayer>("to_k", std::make_shared<nn::Linear>(c, c, false))),
      toV_(addChild<nn::UnaryLayer>("to_v", std::make_shared<nn::Linear>(c, c, false))),
      multiscaleList_(addChild("to_qkv_multiscale", std::make_shared<nn::ModuleList>())),
      multiscale_(multiscaleList_->append(std::make_shared<MultiscaleProjection>(3 * c, c / headDim, 5))),
      toOut_(addChild<nn::UnaryLayer>("to_out", std::make_shared<nn::Linear>(2 * c, c, false))),
      normOut_(addChild("norm_out", std::make_shared<AffineRMSNorm>(c, true, 1e-5f))),
      headDim_(headDim) {}

// With c = 512 and headDim = 32, qkv has 1536 channels and `all` has 3072, cut into 32 groups of
// 96 adjacent channels. Each group is split into three 32-wide parts for the attention. The cut
// follows the concatenated order, so the first group lies wholly inside toQ_'s output; another
// order would pair different channels.
mx::array MultiscaleLinearAttention::operator()(const mx::array& x) const {
    const int b = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    const mx::array qkv = mx::concatenate({toQ_(x), toK_(x), toV_(x)}, 3);
    // The attention runs in float32 whatever type x has; the result is cast back before toOut_.
    const mx::array all = mx::astype(mx::concatenate({qkv, (*multiscale_)(qkv)}, 3), mx::float32);
    const int groups = 2 * c / headDim_;
    // Maps of at most headDim cells take the same linear form: the ReLU-kernel weights
    // normalised over the keys are the same whichever product is formed first.
    const mx::array grouped = mx::transpose(mx::reshape(all, {b, h * w, groups, 3 * headDim_}), {0, 2, 1, 3});
    const auto parts = mx::split(grouped, 3, 3);
    const mx::array out = reluLinearAttention(parts[0], parts[1], parts[2]);
    const mx::array merged =
        mx::astype(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, h, w, groups * headDim_}), x.dtype());
    return normOut_->apply(toOut_(merged), x, false);
}

EfficientViTBlock::EfficientViTBlock(int c, int headDim)
    : attn_(addChild("attn", std::make_shared<MultiscaleLinearAttention>(c, headDim))),
      convOut_(addChild("conv_out", std::make_shared<GLUMBConv>(c, 4 * c, true, true))) {}

mx::array EfficientViTBlock::operator()(const mx::array& x) const {
    return (*convOut_)((*attn_)(x));
}

DCAELevel::DCAELevel() : layers_(addChild("layers", std::make_shared<nn::ModuleList>())) {}

// layers_ gives the layer its place in the module tree, while slots_ keeps the returned handles
// for decode to run. Both grow together, so their order is the same.
void DCAELevel::append(std::shared_ptr<nn::UnaryLayer> layer) {
    slots_.push_back(layers_->append<nn::UnaryLayer>(std::move(layer)));
}

// Expects ascending starts, as decoderTileStarts returns them. With starts {0, 24}, tile 32 and
// scale 1, m is 8: tile 1 rises from 1/9 to 8/9 while tile 0 falls from 8/9 to 1/9, so each shared
// pixel sums to 1. Dividing by m + 1 keeps the weights above zero, which decodeTiled's final
// division needs.
std::vector<float> decoderTileRamp(const std::vector<int>& starts, std::size_t index, int tile, int scale) {
    const int start = starts[index];
    std::vector<float> weights(static_cast<std::size_t>(tile) * scale, 1.0f);
    if (index > 0) {
        const int m = scale * (starts[index - 1] + tile - start);
        for (int k = 0; k < m; ++k) weights[k] = static_cast<float>(k + 1) / static_cast<float>(m + 1);
    }
    if (index + 1 < starts.size()) {
        const int next = starts[index + 1];
        const int m = scale * (start + tile - next);
        const int offset = scale * (next - start);
        // An overlap above half the tile can make both ramps cover the same pixels; the smaller
        // weight wins.
        for (int k = 0; k < m; ++k)
            weights[offset + k] =
                std::min(weights[offset + k], static_cast<float>(m - k) / static_cast<float>(m + 1));
    }
    return weights;
}

// For n = 70, tile = 32 and overlap = 8 the stride is 24 and e takes 0, 24 and 48. The last start
// is clamped to 70 - 32 = 38, so that tile ends on the edge and overlaps its neighbour by 18 cells
// instead of 8.
std::vector<int> decoderTileStarts(int n, int tile, int overlap) {
    if (tile >= n) return {0};
    if (tile <= overlap || overlap < 0)
        throw std::invalid_argument("decoder tiles must be larger than their overlap");
    const int stride = tile - overlap;
    std::vector<int> starts;
    for (int e = 0;; e += stride) {
        starts.push_back(std::min(e, n - tile));
        if (e + tile >= n) break;
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

// The comma runs validate before the first member is built; back() and [0] below need a non-empty
// list.
DCAEDecoder::DCAEDecoder(const DCAEConfiguration& c)
    : configuration_((c.validate(), c)),
      convIn_(addChild<nn::UnaryLayer>("conv_in",
                                       conv(c.latentChannels, c.decoderBlockOutChannels.back(), 3, true))),
      upBlocks_(addChild("up_blocks", std::make_shared<nn::ModuleList>())),
      normOut_(
          addChild("norm_out", std::make_shared<AffineRMSNorm>(c.decoderBlockOutChannels[0], true, 1e-5f))),
      convOut_(addChild<nn::UnaryLayer>("conv_out", conv(c.decoderBlockOutChannels[0], 3, 3, true))) {
    const int k = c.levels();
    for (int i = 0; i < k; ++i) {
        auto level = std::make_shared<DCAELevel>();
        const int channels = c.decoderBlockOutChannels[i];
        // The up block goes in first because layers run in the order they are appended. The
        // coarsest level has none, which leaves k - 1 doublings, as upscale() computes.
        if (i < k - 1) level->append(std::make_shared<DCUpBlock>(c.decoderBlockOutChannels[i + 1], channels));
        for (int j = 0; j < c.decoderLayersPerBlock[i]; ++j) {
            if (c.decoderBlockTypes[i] == "ResBlock")
                level->append(std::make_shared<DCResBlock>(channels));
            else
                level->append(std::make_shared<EfficientViTBlock>(channels, c.attentionHeadDim));
        }
        levels_.push_back(upBlocks_->append(std::move(level)));
    }
}

mx::array DCAEDecoder::decode(const mx::array& latents, const std::function<bool()>& isCancelled) const {
    const int repeats = configuration_.decoderBlockOutChannels.back() / configuration_.latentChannels;
    mx::array x = conv3x3(*convIn_, latents, false, repeats >= 2 ? mx::repeat(latents, repeats, 3) : latents);
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
        pollCancellation(isCancelled);
        for (const auto& layer : (*level)->layers()) {
            x = layer(x);
            // MLX is lazy: evaluating after each layer makes the work happen between the polls and
            // lets earlier intermediates go.
            mx::eval(x);
        }
    }
    return conv3x3(*convOut_, normOut_->apply(x, std::nullopt, true));
}

mx::array DCAEDecoder::decodeTiled(const mx::array& latents, int tile, int overlap,
                                   const std::function<bool()>& isCancelled) const {
    const int h = latents.shape(1);
    const int w = latents.shape(2);
    const std::vector<int> rowStarts = decoderTileStarts(h, tile, overlap);
    const std::vector<int> columnStarts = decoderTileStarts(w, tile, overlap);
    if (rowStarts.size() == 1 && columnStarts.size() == 1) return decode(latents, isCancelled);

    const int s = configuration_.upscale();
    // A side shorter than the tile is taken whole, and its ramp is all ones.
    const int tileRows = std::min(h, tile);
    const int tileColumns = std::min(w, tile);
    const int channels = latents.shape(3);
    mx::array pixels = mx::zeros({s * h, s * w, 3}, mx::float32);
    mx::array weights = mx::zeros({s * h, s * w, 1}, mx::float32);
    for (std::size_t ri = 0; ri < rowStarts.size(); ++ri) {
        const std::vector<float> rowRamp = decoderTileRamp(rowStarts, ri, tileRows, s);
        for (std::size_t ci = 0; ci < columnStarts.size(); ++ci) {
            pollCancellation(isCancelled);
            const int r = rowStarts[ri];
            const int c = columnStarts[ci];
            const mx::array part =
                mx::slice(latents, {0, r, c, 0}, {1, r + tileRows, c + tileColumns, channels});
            const mx::array decoded = mx::astype(mx::squeeze(decode(part, isCancelled), 0), mx::float32);
            const std::vector<float> columnRamp = decoderTileRamp(columnStarts, ci, tileColumns, s);
            // Row weights shaped as a column times column weights shaped as a row broadcast to
            // [rows, columns, 1], which then applies to all three output channels.
            const mx::array weight = mx::multiply(
                mx::array(rowRamp.data(), {static_cast<int>(rowRamp.size()), 1, 1}, mx::float32),
                mx::array(columnRamp.data(), {1, static_cast<int>(columnRamp.size()), 1}, mx::float32));
            const mx::Shape start{s * r, s * c, 0};
            const mx::Shape pixelStop{s * (r + tileRows), s * (c + tileColumns), 3};
            const mx::Shape weightStop{s * (r + tileRows), s * (c + tileColumns), 1};
            pixels = mx::slice_update(
                pixels, mx::add(mx::slice(pixels, start, pixelStop), mx::multiply(decoded, weight)), start,
                pixelStop);
            weights = mx::slice_update(weights, mx::add(mx::slice(weights, start, weightStop), weight), start,
                                       weightStop);
            // Folds this tile into the sums now; otherwise the lazy graph would keep data of every
            // tile until the end.
            mx::eval(pixels, weights);
        }
    }
    // Where several tiles meet, the weights need not sum to 1, so the division turns the sum into
    // an average. expand_dims restores the batch axis that squeeze removed.
    return mx::expand_dims(mx::divide(pixels, weights), 0);
}

}  // namespace moravel::sana
