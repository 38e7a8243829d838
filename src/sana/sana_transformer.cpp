/*
 * Predicts the denoising direction for one latent picture, given a caption, a time and a guidance
 * value. encodeCaption runs once per picture and its result goes into every forward call. forward
 * flattens the latent grid to tokens, derives shifts, scales and gates from time and guidance,
 * sends the tokens through the blocks in order and restores the grid. Each block applies linear
 * self-attention, cross-attention to the caption and a convolutional feed-forward, each added to
 * its input. The configuration is validated before layers are built, since its numbers become
 * array dimensions.
 */
#include "sana/sana_transformer.h"

#include <mlx/fast.h>

#include <cmath>
#include <limits>

#include "nn/float32_product.h"
#include "nn/linear.h"
#include "sana/gemma2_text_encoder.h"
#include "sana/config_json.h"
#include "sana/sana_pack_error.h"

namespace moravel::sana {
namespace {

using nlohmann::json;

using config_json::integer;
using config_json::number;
using config_json::wrongType;

void require(bool condition, const std::string& what) {
    if (!condition) throw SanaPackError::unexpected("transformer configuration: " + what);
}

std::shared_ptr<nn::UnaryLayer> linear(int inputs, int outputs, bool bias) {
    return std::make_shared<nn::Linear>(inputs, outputs, bias);
}

mx::array silu(const mx::array& x) {
    return mx::multiply(x, mx::sigmoid(x));
}

// LayerNorm without weight or bias, then × (1 + scale) + shift.
mx::array modulate(const mx::array& x, float eps, const mx::array& shift, const mx::array& scale) {
    const mx::array y = mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps);
    // The 1 is made in scale's type, so float16 input is not widened to float32 by the constant.
    return mx::add(mx::multiply(y, mx::add(mx::array(1.0f, scale.dtype()), scale)), shift);
}

constexpr int kIntMax = std::numeric_limits<int>::max();

}  // namespace

SanaTransformerConfiguration SanaTransformerConfiguration::decode(const json& json) {
    if (!json.is_object()) wrongType("config.json", "an object", json);
    SanaTransformerConfiguration c;
    c.inChannels = integer(json, "in_channels");
    c.outChannels = integer(json, "out_channels");
    c.numAttentionHeads = integer(json, "num_attention_heads");
    c.attentionHeadDim = integer(json, "attention_head_dim");
    c.numLayers = integer(json, "num_layers");
    c.numCrossAttentionHeads = integer(json, "num_cross_attention_heads");
    c.crossAttentionHeadDim = integer(json, "cross_attention_head_dim");
    c.captionChannels = integer(json, "caption_channels");
    c.mlpRatio = number(json, "mlp_ratio");
    c.normEps = number(json, "norm_eps");
    c.guidanceEmbedsScale = number(json, "guidance_embeds_scale");
    c.validate();
    return c;
}

json SanaTransformerConfiguration::encode() const {
    return {{"in_channels", inChannels},
            {"out_channels", outChannels},
            {"num_attention_heads", numAttentionHeads},
            {"attention_head_dim", attentionHeadDim},
            {"num_layers", numLayers},
            {"num_cross_attention_heads", numCrossAttentionHeads},
            {"cross_attention_head_dim", crossAttentionHeadDim},
            {"caption_channels", captionChannels},
            {"mlp_ratio", mlpRatio},
            {"norm_eps", normEps},
            {"guidance_embeds_scale", guidanceEmbedsScale}};
}

// The cast drops the fraction: a width of 1001 at ratio 2.5 gives 2502. validate keeps the product
// within int, outside which the cast would be undefined.
int SanaTransformerConfiguration::feedForwardWidth() const {
    return static_cast<int>(mlpRatio * static_cast<float>(width()));
}

// Throws at the first rule broken. The order matters: the signs are checked before the products,
// and the products are compared in 64 bits before the plain int multiplication further down. Zero
// layers are allowed; forward then goes from the patch embedding straight to the output
// projection.
void SanaTransformerConfiguration::validate() const {
    require(inChannels > 0 && outChannels > 0 && captionChannels > 0, "channel counts must be positive");
    require(numAttentionHeads > 0 && attentionHeadDim > 0 && numCrossAttentionHeads > 0 &&
                crossAttentionHeadDim > 0,
            "attention heads and head sizes must be positive");
    require(numLayers >= 0, "num_layers must not be negative");
    // Sizes are array dimensions, which mlx holds as int; 6D is the widest.
    require(static_cast<std::int64_t>(numAttentionHeads) * attentionHeadDim * 6 <= kIntMax,
            "the model width overflows");
    require(static_cast<std::int64_t>(numCrossAttentionHeads) * crossAttentionHeadDim <= kIntMax,
            "the cross-attention width overflows");
    const float hidden = mlpRatio * static_cast<float>(numAttentionHeads * attentionHeadDim);
    // The bound is the largest float below 2^31; kIntMax itself would round up to 2^31 as a float
    // and let through a value that int cannot hold. At least 1 is required because the width is
    // truncated, so 0.9 would become 0.
    require(std::isfinite(mlpRatio) && std::isfinite(hidden) && hidden >= 1.0f && hidden * 2 <= 2147483520.0f,
            "mlp_ratio must give a positive feed-forward width that fits");
    require(std::isfinite(normEps) && normEps >= 0, "norm_eps must be a finite number, not negative");
    require(std::isfinite(guidanceEmbedsScale), "guidance_embeds_scale must be finite");
}

// Gives a [1, 256] row, the input width of the two embedders: 128 cosines, then 128 sines. The
// frequencies fall from 1 at i = 0 to about 0.000107 at i = 127. A value of 0 gives 128 ones
// followed by 128 zeros. Trained weights depend on this order.
mx::array sinusoidalEmbedding(float value) {
    constexpr int half = 128;
    std::vector<float> exponents(half);
    for (int i = 0; i < half; ++i) exponents[i] = (static_cast<float>(i) * -9.2103405f) / 128.0f;
    const mx::array frequencies = mx::exp(mx::array(exponents.data(), {half}, mx::float32));
    const mx::array angles = mx::multiply(mx::array(value), frequencies);
    return mx::reshape(mx::concatenate({mx::cos(angles), mx::sin(angles)}), {1, 2 * half});
}

TwoLinearLayers::TwoLinearLayers(int inputs, int width, bool tanhGelu)
    : linear1_(addChild<nn::UnaryLayer>("linear_1", linear(inputs, width, true))),
      linear2_(addChild<nn::UnaryLayer>("linear_2", linear(width, width, true))),
      tanhGelu_(tanhGelu) {}

// The flag picks the activation: SiLU for the time and guidance embedders, tanh-approximated GELU
// for the caption projection.
mx::array TwoLinearLayers::operator()(const mx::array& x) const {
    const mx::array h = linear1_(x);
    return linear2_(tanhGelu_ ? geluTanh(h) : silu(h));
}

SanaPatchEmbed::SanaPatchEmbed(int inChannels, int width)
    : proj_(addChild<nn::UnaryLayer>("proj", linear(inChannels, width, true))) {}

SanaTimeGuidanceEmbedding::SanaTimeGuidanceEmbedding(int width)
    : timestepEmbedder_(addChild("timestep_embedder", std::make_shared<TwoLinearLayers>(256, width, false))),
      guidanceEmbedder_(addChild("guidance_embedder", std::make_shared<TwoLinearLayers>(256, width, false))),
      linear_(addChild<nn::UnaryLayer>("linear", linear(width, 6 * width, true))) {}

// Returns two things: the 6 · width row shared by all blocks, and the plain sum of both
// embeddings, which forward uses for the final shift and scale without the SiLU. The sinusoids are
// computed in float32 and then cast to the working type.
std::pair<mx::array, mx::array> SanaTimeGuidanceEmbedding::operator()(float timestep, float guidance,
                                                                     mx::Dtype dtype) const {
    const mx::array t = (*timestepEmbedder_)(mx::astype(sinusoidalEmbedding(timestep), dtype));
    const mx::array g = (*guidanceEmbedder_)(mx::astype(sinusoidalEmbedding(guidance), dtype));
    const mx::array conditioning = mx::add(t, g);
    return {linear_(silu(conditioning)), conditioning};
}

// width must equal heads × headDim, because the projections give width values per token and the
// call reshapes them into that many heads. to_out is a list with a single layer, which adds a
// level to its parameter names.
SanaLinearSelfAttention::SanaLinearSelfAttention(int width, int heads, int headDim)
    : toQ_(addChild<nn::UnaryLayer>("to_q", linear(width, width, false))),
      toK_(addChild<nn::UnaryLayer>("to_k", linear(width, width, false))),
      toV_(addChild<nn::UnaryLayer>("to_v", linear(width, width, false))),
      toOutList_(addChild("to_out", std::make_shared<nn::ModuleList>())),
      toOut_(toOutList_->append<nn::UnaryLayer>(linear(width, width, true))),
      normQ_(addChild("norm_q", std::make_shared<AffineRMSNorm>(width, false, 1e-5f))),
      normK_(addChild("norm_k", std::make_shared<AffineRMSNorm>(width, false, 1e-5f))),
      heads_(heads),
      headDim_(headDim) {}

// Queries, keys and values are widened to float32 for the attention and the result is cast back to
// x's type, so a float16 transformer still attends in float32. swap exchanges the token and head
// axes and is its own inverse, so the same permutation serves both ways.
mx::array SanaLinearSelfAttention::operator()(const mx::array& x) const {
    const int batch = x.shape(0);
    const int tokens = x.shape(1);
    const std::vector<int> swap{0, 2, 1, 3};
    const auto split = [&](const mx::array& y) {
        return mx::transpose(mx::reshape(mx::astype(y, mx::float32), {batch, tokens, heads_, headDim_}), swap);
    };
    const mx::array q = split((*normQ_)(toQ_(x)));
    const mx::array k = split((*normK_)(toK_(x)));
    const mx::array v = split(toV_(x));
    const mx::array out = reluLinearAttention(q, k, v);
    return toOut_(mx::astype(mx::reshape(mx::transpose(out, swap), {batch, tokens, heads_ * headDim_}), x.dtype()));
}

// Keys and values take width inputs, so the caption must already have been through encodeCaption;
// raw text states have captionChannels values per row. The attention width heads × headDim may
// differ from the model width, and to_out maps back.
SanaCrossAttention::SanaCrossAttention(int width, int heads, int headDim)
    : toQ_(addChild<nn::UnaryLayer>("to_q", linear(width, heads * headDim, true))),
      toK_(addChild<nn::UnaryLayer>("to_k", linear(width, heads * headDim, true))),
      toV_(addChild<nn::UnaryLayer>("to_v", linear(width, heads * headDim, true))),
      toOutList_(addChild("to_out", std::make_shared<nn::ModuleList>())),
      toOut_(toOutList_->append<nn::UnaryLayer>(linear(heads * headDim, width, true))),
      normQ_(addChild("norm_q", std::make_shared<AffineRMSNorm>(heads * headDim, false, 1e-5f))),
      normK_(addChild("norm_k", std::make_shared<AffineRMSNorm>(heads * headDim, false, 1e-5f))),
      heads_(heads),
      headDim_(headDim) {}

// Queries come from the picture tokens, keys and values from the caption. No mask is applied, so
// every caption row takes part; padding must be left out beforehand, as keptTokenIndices does. The
// output has as many tokens as x, whatever the caption's length.
mx::array SanaCrossAttention::operator()(const mx::array& x, const mx::array& caption) const {
    const int batch = x.shape(0);
    const int tokens = x.shape(1);
    const int captionTokens = caption.shape(1);
    const std::vector<int> swap{0, 2, 1, 3};
    const auto split = [&](const mx::array& y, int length) {
        return mx::transpose(mx::reshape(y, {batch, length, heads_, headDim_}), swap);
    };
    const mx::array q = split((*normQ_)(toQ_(x)), tokens);
    const mx::array k = split((*normK_)(toK_(caption)), captionTokens);
    const mx::array v = split(toV_(caption), captionTokens);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim_));
    const mx::array o = nn::productInFloat32(q.dtype(), {q, k, v}, [&](const std::vector<mx::array>& a) {
        return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], scale);
    });
    return toOut_(mx::reshape(mx::transpose(o, swap), {batch, tokens, heads_ * headDim_}));
}

SanaTransformerBlock::SanaTransformerBlock(const SanaTransformerConfiguration& c)
    : attn1_(addChild("attn1",
                      std::make_shared<SanaLinearSelfAttention>(c.width(), c.numAttentionHeads, c.attentionHeadDim))),
      attn2_(addChild("attn2", std::make_shared<SanaCrossAttention>(c.width(), c.numCrossAttentionHeads,
                                                                     c.crossAttentionHeadDim))),
      ff_(addChild("ff", std::make_shared<GLUMBConv>(c.width(), c.feedForwardWidth(), false, false))),
      scaleShiftTable_(addParameter("scale_shift_table", mx::zeros({6, c.width()}))),
      eps_(c.normEps) {}

mx::array SanaTransformerBlock::operator()(const mx::array& x, const mx::array& caption,
                                           const mx::array& modulation, int h, int w) const {
    const int batch = x.shape(0);
    const int width = x.shape(2);
    // Adds the block's learned offsets to the shared modulation and cuts it into six [1, 1, width]
    // pieces that broadcast over the tokens: shift, scale and gate for self-attention (0 to 2),
    // then the same for the feed-forward (3 to 5). Cross-attention takes none of them and reads
    // its input unnormalised.
    const auto parts =
        mx::split(mx::add(mx::expand_dims(mx::astype(*scaleShiftTable_, modulation.dtype()), 0), modulation), 6, 1);
    mx::array out = mx::add(x, mx::multiply(parts[2], (*attn1_)(modulate(x, eps_, parts[0], parts[1]))));
    out = mx::add(out, (*attn2_)(out, caption));
    // The feed-forward works on the picture grid, so the tokens are laid out again as h rows of w,
    // the same row order in which forward flattened them.
    mx::array y = mx::reshape(modulate(out, eps_, parts[3], parts[4]), {batch, h, w, width});
    y = mx::reshape((*ff_)(y), {batch, h * w, width});
    return mx::add(out, mx::multiply(parts[5], y));
}

// The comma expression validates c before it is copied, so a configuration filled in by code is
// checked as well as a decoded one. The tables start as zeros and get their values when weights
// are loaded. The name transformer_blocks is also the key prefix by which the pack converter picks
// matrices to quantize, so the two must agree.
SanaTransformer::SanaTransformer(const SanaTransformerConfiguration& c)
    : configuration_((c.validate(), c)),
      patchEmbed_(addChild("patch_embed", std::make_shared<SanaPatchEmbed>(c.inChannels, c.width()))),
      timeEmbed_(addChild("time_embed", std::make_shared<SanaTimeGuidanceEmbedding>(c.width()))),
      captionProjection_(
          addChild("caption_projection", std::make_shared<TwoLinearLayers>(c.captionChannels, c.width(), true))),
      captionNorm_(addChild("caption_norm", std::make_shared<AffineRMSNorm>(c.width(), false, 1e-5f))),
      blocks_(addChild("transformer_blocks", std::make_shared<nn::ModuleList>())),
      scaleShiftTable_(addParameter("scale_shift_table", mx::zeros({2, c.width()}))),
      projOut_(addChild<nn::UnaryLayer>("proj_out", linear(c.width(), c.outChannels, true))) {
    for (int i = 0; i < c.numLayers; ++i)
        blockSlots_.push_back(blocks_->append(std::make_shared<SanaTransformerBlock>(c)));
}

// Projects text states from captionChannels to the model width and normalises them. It depends on
// neither time nor guidance, which is why one result can serve all steps.
mx::array SanaTransformer::encodeCaption(const mx::array& states) const {
    return (*captionNorm_)((*captionProjection_)(states));
}

// Takes latents as [1, h, w, channels] and returns [1, h, w, outChannels] in the same type. Each
// cell is one token, so a 1024 × 1024 picture, 32 × 32 cells, gives 1024 tokens.
mx::array SanaTransformer::forward(const mx::array& latents, const mx::array& caption, float timestep,
                                   float guidance, const std::function<bool()>& isCancelled) const {
    const int batch = latents.shape(0);
    const int h = latents.shape(1);
    const int w = latents.shape(2);
    const int channels = latents.shape(3);
    // timeEmbed_ makes a single row. With two pictures the reshape to {batch, 6, −1} below would
    // split that row between them and leave each piece half the model width.
    if (batch != 1) throw std::invalid_argument("SanaTransformer::forward: one picture at a time");
    mx::array x = (*patchEmbed_)(mx::reshape(latents, {batch, h * w, channels}));
    auto [modulation, conditioning] = (*timeEmbed_)(timestep, guidance, latents.dtype());
    modulation = mx::reshape(modulation, {batch, 6, -1});
    for (const auto& block : blockSlots_) {
        pollCancellation(isCancelled);
        x = (*block)(x, caption, modulation, h, w);
        // Without this, mlx would merely record the blocks and do the work later, after the
        // cancellation polls had passed. It also lets each block's intermediates be freed before
        // the next one runs.
        mx::eval(x);
    }
    // The final layer has a shift and a scale but no gate. The same conditioning row is added to
    // both rows of the table, giving [1, 2, width] before the split.
    const auto parts = mx::split(mx::add(mx::expand_dims(mx::astype(*scaleShiftTable_, conditioning.dtype()), 0),
                                         mx::expand_dims(conditioning, 1)),
                                 2, 1);
    // The epsilon is fixed here; normEps from the configuration applies to the blocks.
    x = projOut_(modulate(x, 1e-6f, parts[0], parts[1]));
    return mx::astype(mx::reshape(x, {batch, h, w, -1}), latents.dtype());
}

}  // namespace moravel::sana
