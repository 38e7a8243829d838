/*
 * Runs a Gemma-2 decoder stack over one list of token ids in a single pass and returns the
 * normalized hidden states. The configuration is read from JSON and validated before the encoder
 * builds its tree of child modules from it. Encoding turns the ids into scaled embeddings, builds
 * one causal mask, and passes both through the layers in order. Each layer adds a normed attention
 * result and then a normed gated MLP result to its running state. Activation, score capping and
 * softmax are computed in float32 whatever dtype the caller asked for.
 */
#include "sana/gemma2_text_encoder.h"

#include <mlx/fast.h>

#include <cmath>
#include <limits>

#include "nn/activation_kernels.h"
#include "nn/float32_product.h"
#include "nn/linear.h"
#include "sana/config_json.h"
#include "sana/sana_pack_error.h"

namespace moravel::sana {
namespace {

using nlohmann::json;

using config_json::integer;
using config_json::number;
using config_json::wrongType;

void require(bool condition, const std::string& what) {
    if (!condition) throw SanaPackError::unexpected("text encoder configuration: " + what);
}

// Infinity has to be refused by isfinite, since it would pass the comparison with zero; NaN fails
// both tests.
bool positive(float value) {
    return std::isfinite(value) && value > 0;
}

std::shared_ptr<nn::UnaryLayer> linear(int inputs, int outputs) {
    return std::make_shared<nn::Linear>(inputs, outputs, false);
}

}  // namespace

Gemma2Configuration Gemma2Configuration::decode(const json& json) {
    if (!json.is_object()) wrongType("config.json", "an object", json);
    Gemma2Configuration c;
    c.hiddenSize = integer(json, "hidden_size");
    c.intermediateSize = integer(json, "intermediate_size");
    c.numHiddenLayers = integer(json, "num_hidden_layers");
    c.numAttentionHeads = integer(json, "num_attention_heads");
    c.numKeyValueHeads = integer(json, "num_key_value_heads");
    c.headDim = integer(json, "head_dim");
    c.rmsNormEps = number(json, "rms_norm_eps");
    c.ropeTheta = number(json, "rope_theta");
    c.queryPreAttnScalar = number(json, "query_pre_attn_scalar");
    c.attnLogitSoftcapping = number(json, "attn_logit_softcapping");
    c.vocabSize = integer(json, "vocab_size");
    // Runs only once every field is set, because some rules compare two fields with each other.
    c.validate();
    return c;
}

// Writes the same keys that decode reads. A field added to one must be added to the other, or
// decoding an encoded configuration fails or loses it.
nlohmann::json Gemma2Configuration::encode() const {
    return {{"hidden_size", hiddenSize},
            {"intermediate_size", intermediateSize},
            {"num_hidden_layers", numHiddenLayers},
            {"num_attention_heads", numAttentionHeads},
            {"num_key_value_heads", numKeyValueHeads},
            {"head_dim", headDim},
            {"rms_norm_eps", rmsNormEps},
            {"rope_theta", ropeTheta},
            {"query_pre_attn_scalar", queryPreAttnScalar},
            {"attn_logit_softcapping", attnLogitSoftcapping},
            {"vocab_size", vocabSize}};
}

void Gemma2Configuration::validate() const {
    require(hiddenSize > 0 && intermediateSize > 0 && vocabSize > 0, "sizes must be positive");
    require(numHiddenLayers >= 0, "num_hidden_layers must not be negative");
    // Has to come before the next check, whose remainder would divide by zero if this count were
    // 0.
    require(numKeyValueHeads >= 1, "num_key_value_heads must be at least 1");
    // Attention repeats each key/value head a whole number of times: 8 heads over 4 give groups of
    // 2, while 8 over 3 leave a remainder of 2 and are refused.
    require(numAttentionHeads >= 1 && numAttentionHeads % numKeyValueHeads == 0,
            "num_attention_heads must be a multiple of num_key_value_heads");
    // Rotary embedding turns features in pairs, so an odd width would leave one without a partner.
    require(headDim > 0 && headDim % 2 == 0, "head_dim must be even and positive");
    // Widened to 64 bits so the product cannot overflow while it is being tested. The key/value
    // width needs no test of its own, as the checks above make it no larger than this one.
    require(static_cast<std::int64_t>(numAttentionHeads) * headDim <= std::numeric_limits<int>::max(),
            "the attention width overflows");
    require(positive(rmsNormEps), "rms_norm_eps must be positive");
    require(positive(ropeTheta), "rope_theta must be positive");
    // Attention takes 1 / √ of this value: zero would give an infinite scale and a negative number
    // NaN.
    require(positive(queryPreAttnScalar), "query_pre_attn_scalar must be positive");
    require(positive(attnLogitSoftcapping), "attn_logit_softcapping must be positive");
}

// Works in float32 and converts back at the end, because the cube leaves the float16 range early:
// 41³ = 68921 is above its maximum of 65504. For x = 1 the inner term is about 0.8336, its tanh
// 0.682, and the result 0.841.
mx::array geluTanh(const mx::array& x) {
    const mx::array v = mx::astype(x, mx::float32);
    const mx::array inner = mx::multiply(
        mx::array(0.7978846f), mx::add(v, mx::multiply(mx::array(0.044715f), mx::power(v, mx::array(3.0f)))));
    const mx::array y =
        mx::multiply(mx::multiply(mx::array(0.5f), v), mx::add(mx::array(1.0f), mx::tanh(inner)));
    return mx::astype(y, x.dtype());
}

// Zeros make the factor 1 + weight equal one, so the layer is a plain RMS normalization until
// weights are loaded.
GemmaRMSNorm::GemmaRMSNorm(int dims, float eps)
    : weight_(addParameter("weight", mx::zeros({dims}))), eps_(eps) {}

// The fused norm expects a factor, not an offset, so one is added first: a stored 0.25 scales by
// 1.25. The sum is formed in float32 and rounded once to the dtype of x.
mx::array GemmaRMSNorm::operator()(const mx::array& x) const {
    const mx::array w = mx::astype(mx::add(mx::astype(*weight_, mx::float32), mx::array(1.0f)), x.dtype());
    return mx::fast::rms_norm(x, w, eps_);
}

// The attention width is heads × headDim and need not equal hiddenSize: with hiddenSize 2304, 8
// heads of 256 and 4 key/value heads, queries are 2048 wide and keys and values 1024, and o_proj
// maps 2048 back to 2304. The score scale comes from queryPreAttnScalar rather than headDim, so
// 256 there gives 1/16.
Gemma2Attention::Gemma2Attention(const Gemma2Configuration& c)
    : qProj_(addChild<nn::UnaryLayer>("q_proj", linear(c.hiddenSize, c.numAttentionHeads * c.headDim))),
      kProj_(addChild<nn::UnaryLayer>("k_proj", linear(c.hiddenSize, c.numKeyValueHeads * c.headDim))),
      vProj_(addChild<nn::UnaryLayer>("v_proj", linear(c.hiddenSize, c.numKeyValueHeads * c.headDim))),
      oProj_(addChild<nn::UnaryLayer>("o_proj", linear(c.numAttentionHeads * c.headDim, c.hiddenSize))),
      heads_(c.numAttentionHeads),
      kvHeads_(c.numKeyValueHeads),
      headDim_(c.headDim),
      scale_(1.0f / std::sqrt(c.queryPreAttnScalar)),
      ropeTheta_(c.ropeTheta),
      softcap_(c.attnLogitSoftcapping) {}

mx::array Gemma2Attention::operator()(const mx::array& x, const mx::array& mask) const {
    const int length = x.shape(1);
    const std::vector<int> swap{0, 2, 1, 3};
    // Turns [1, L, count × headDim] into [1, count, L, headDim], so that positions lie on the
    // second-to-last axis, where both rope and the matrix product expect them. The leading 1 fixes
    // the batch size.
    const auto heads = [&](const mx::array& y, int count) {
        return mx::transpose(mx::reshape(y, {1, length, count, headDim_}), swap);
    };
    // The offset is 0 because each call sees the whole prompt from its first token. Only queries
    // and keys are rotated; values carry no position.
    const auto rope = [&](const mx::array& y) {
        return mx::fast::rope(y, headDim_, false, ropeTheta_, 1.0f, 0);
    };
    const mx::array q = rope(heads(qProj_(x), heads_));
    mx::array k = rope(heads(kProj_(x), kvHeads_));
    mx::array v = heads(vProj_(x), kvHeads_);
    // Each key/value head serves that many consecutive query heads.
    const int groups = heads_ / kvHeads_;
    // Repeating along the head axis keeps copies adjacent: with 8 query and 4 key/value heads the
    // order becomes 0, 0, 1, 1, 2, 2, 3, 3.
    if (groups >= 2) {
        k = mx::repeat(k, groups, 1);
        v = mx::repeat(v, groups, 1);
    }
    // mlx's fused attention cannot cap the scores between the product and the softmax, so the
    // products are spelled out; the cap and the softmax run in float32.
    const mx::array o =
        nn::productInFloat32(q.dtype(), {q, k, v, mask}, [&](const std::vector<mx::array>& a) {
            // The indices of a follow the list passed above: q, k, v, mask. The scale takes the
            // dtype of the queries so that it does not promote the product.
            const mx::array scores = mx::multiply(mx::matmul(a[0], mx::transpose(a[1], {0, 1, 3, 2})),
                                                  mx::array(scale_, a[0].dtype()));
            const mx::array cap(softcap_);
            // Small scores pass nearly unchanged and large ones level off: with a cap of 50, a
            // score of 5 becomes 4.98 and 100 becomes 48.2.
            mx::array capped = mx::multiply(mx::tanh(mx::divide(mx::astype(scores, mx::float32), cap)), cap);
            // The mask has to be added after the cap. Sent through tanh, minus infinity would
            // become just -cap, and later tokens would still receive some weight.
            capped = mx::add(capped, mx::astype(a[3], mx::float32));
            const mx::array weights = mx::astype(nn::softmaxLastAxis(capped), a[2].dtype());
            return mx::matmul(weights, a[2]);
        });
    return oProj_(mx::reshape(mx::transpose(o, swap), {1, length, heads_ * headDim_}));
}

Gemma2MLP::Gemma2MLP(const Gemma2Configuration& c)
    : gateProj_(addChild<nn::UnaryLayer>("gate_proj", linear(c.hiddenSize, c.intermediateSize))),
      upProj_(addChild<nn::UnaryLayer>("up_proj", linear(c.hiddenSize, c.intermediateSize))),
      downProj_(addChild<nn::UnaryLayer>("down_proj", linear(c.intermediateSize, c.hiddenSize))) {}

// The activated gate scales the up projection element by element, which is why both project to the
// same intermediate width.
mx::array Gemma2MLP::operator()(const mx::array& x) const {
    return downProj_(mx::multiply(geluTanh(gateProj_(x)), upProj_(x)));
}

Gemma2DecoderLayer::Gemma2DecoderLayer(const Gemma2Configuration& c)
    : attention_(addChild("self_attn", std::make_shared<Gemma2Attention>(c))),
      mlp_(addChild("mlp", std::make_shared<Gemma2MLP>(c))),
      inputNorm_(addChild("input_layernorm", std::make_shared<GemmaRMSNorm>(c.hiddenSize, c.rmsNormEps))),
      postAttentionNorm_(
          addChild("post_attention_layernorm", std::make_shared<GemmaRMSNorm>(c.hiddenSize, c.rmsNormEps))),
      preFeedforwardNorm_(
          addChild("pre_feedforward_layernorm", std::make_shared<GemmaRMSNorm>(c.hiddenSize, c.rmsNormEps))),
      postFeedforwardNorm_(addChild("post_feedforward_layernorm",
                                    std::make_shared<GemmaRMSNorm>(c.hiddenSize, c.rmsNormEps))) {}

// Each sublayer is normed on its way in and again on its way out, while the residual sum takes the
// state itself without a norm. The MLP starts from h, so it already sees the attention result.
mx::array Gemma2DecoderLayer::operator()(const mx::array& x, const mx::array& mask) const {
    const mx::array h = mx::add(x, postAttentionNorm_((*attention_)(inputNorm_(x), mask)));
    return mx::add(h, postFeedforwardNorm_((*mlp_)(preFeedforwardNorm_(h))));
}

// The comma expression validates before copying. configuration_ is declared first and so
// initialized first; moving it down would let children be built from unchecked sizes.
Gemma2TextEncoder::Gemma2TextEncoder(const Gemma2Configuration& c)
    : configuration_((c.validate(), c)),
      embedTokens_(addChild<nn::EmbeddingLayer>("embed_tokens",
                                                std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize))),
      layers_(addChild("layers", std::make_shared<nn::ModuleList>())),
      norm_(addChild("norm", std::make_shared<GemmaRMSNorm>(c.hiddenSize, c.rmsNormEps))) {
    // The typed handles are kept beside the module list so that encode can call the layers
    // directly. With zero layers, encode only embeds, scales and norms.
    for (int i = 0; i < c.numHiddenLayers; ++i)
        layerSlots_.push_back(layers_->append(std::make_shared<Gemma2DecoderLayer>(c)));
}

mx::array Gemma2TextEncoder::encode(const std::vector<std::int32_t>& tokens, mx::Dtype dtype) const {
    if (tokens.empty()) throw std::out_of_range("Gemma2TextEncoder::encode: no tokens");
    if (tokens.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::out_of_range("Gemma2TextEncoder::encode: too many tokens");
    // The gather reads whatever memory an id points at: an id without a row never reaches it.
    for (const std::int32_t id : tokens)
        if (id < 0 || id >= configuration_.vocabSize)
            throw std::out_of_range("Gemma2TextEncoder::encode: token id " + std::to_string(id) +
                                    " has no row in the embedding table of " +
                                    std::to_string(configuration_.vocabSize));
    const int length = static_cast<int>(tokens.size());
    const mx::array ids(tokens.data(), {1, length}, mx::int32);
    mx::array x = mx::astype(embedTokens_(ids), dtype);
    // Embeddings are scaled by √hiddenSize, for example 48 for 2304. The root is converted to
    // dtype first so that the product stays in it.
    x = mx::multiply(x,
                     mx::astype(mx::array(std::sqrt(static_cast<float>(configuration_.hiddenSize))), dtype));

    const mx::array positions = mx::arange(0, length, mx::int32);
    // Row i is the attending token and column j the one attended to; j > i gets minus infinity.
    // For three tokens the first row is 0, -inf, -inf and the last is all zeros. The [L, L] shape
    // broadcasts over batch and heads.
    const mx::array mask = mx::astype(
        mx::where(mx::greater(mx::reshape(positions, {1, length}), mx::reshape(positions, {length, 1})),
                  mx::array(-std::numeric_limits<float>::infinity()), mx::array(0.0f)),
        dtype);
    for (const auto& layer : layerSlots_) {
        x = (*layer)(x, mask);
        // mlx is lazy: without this the whole stack would build up as one graph. Evaluating here
        // lets a layer's intermediates be released before the next layer runs.
        mx::eval(x);
    }
    return (*norm_)(x);
}

}  // namespace moravel::sana
