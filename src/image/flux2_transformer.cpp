/*
 * Reads and checks the transformer's configuration, builds the module tree from it and runs one
 * forward pass. In the pass, the timestep and optional guidance become one embedding, from which
 * the modulation for the blocks is computed once. Image and prompt tokens first go through the
 * double blocks as two streams, then are joined, prompt first, for the single blocks. After these
 * the prompt part is cut off and the image part is projected to the output channels. The
 * constructor validates before it derives any size, because the width calculations rely on the
 * checked ranges.
 */
#include "image/flux2_transformer.h"

#include <cmath>
#include <limits>

#include "runtime/cancellation.h"

namespace moravel::image {
namespace {

// A missing key leaves the field's default in place. A key that is present must have the right
// type: nlohmann's get throws otherwise, also for null in a numeric field.
template <class T>
void readKey(const nlohmann::json& json, const char* key, T& field) {
    const auto found = json.find(key);
    if (found != json.end()) field = found->get<T>();
}

void requireTransformer(bool condition, const std::string& what) {
    if (!condition) throw Flux2ConfigurationError("Flux2 transformer configuration: " + what);
}

}  // namespace

// Unknown keys are ignored. Validation runs on the completed result, so defaults that do not fit
// the values read are rejected too.
Flux2TransformerConfiguration Flux2TransformerConfiguration::decode(const nlohmann::json& json) {
    if (!json.is_object())
        throw Flux2ConfigurationError("Flux2 transformer configuration: not a JSON object");
    Flux2TransformerConfiguration c;
    readKey(json, "patch_size", c.patchSize);
    readKey(json, "in_channels", c.inChannels);
    // Handled apart from readKey because null is allowed here and means the same as a missing key:
    // outChannels stays unset.
    if (const auto found = json.find("out_channels"); found != json.end() && !found->is_null())
        c.outChannels = found->get<int>();
    readKey(json, "num_layers", c.numLayers);
    readKey(json, "num_single_layers", c.numSingleLayers);
    readKey(json, "attention_head_dim", c.attentionHeadDim);
    readKey(json, "num_attention_heads", c.numAttentionHeads);
    readKey(json, "joint_attention_dim", c.jointAttentionDim);
    readKey(json, "timestep_guidance_channels", c.timestepGuidanceChannels);
    readKey(json, "mlp_ratio", c.mlpRatio);
    readKey(json, "axes_dims_rope", c.axesDimsRope);
    readKey(json, "rope_theta", c.ropeTheta);
    readKey(json, "eps", c.eps);
    readKey(json, "guidance_embeds", c.guidanceEmbeds);
    c.validate();
    return c;
}

nlohmann::json Flux2TransformerConfiguration::encode() const {
    nlohmann::json json = {{"patch_size", patchSize},
                           {"in_channels", inChannels},
                           {"num_layers", numLayers},
                           {"num_single_layers", numSingleLayers},
                           {"attention_head_dim", attentionHeadDim},
                           {"num_attention_heads", numAttentionHeads},
                           {"joint_attention_dim", jointAttentionDim},
                           {"timestep_guidance_channels", timestepGuidanceChannels},
                           {"mlp_ratio", mlpRatio},
                           {"axes_dims_rope", axesDimsRope},
                           {"rope_theta", ropeTheta},
                           {"eps", eps},
                           {"guidance_embeds", guidanceEmbeds}};
    // Left out when unset, so decoding the result gives an unset value again instead of a fixed
    // number.
    if (outChannels) json["out_channels"] = *outChannels;
    return json;
}

// Throws Flux2ConfigurationError at the first rule that is broken. The order matters: the size
// checks at the top must pass before innerDim() may be called further down.
void Flux2TransformerConfiguration::validate() const {
    requireTransformer(attentionHeadDim > 0 && numAttentionHeads > 0, "the head size and head count must be positive");
    // Multiplied in 64 bits because innerDim() does the same product in int, where an overflow
    // would be undefined.
    requireTransformer(
        static_cast<std::int64_t>(attentionHeadDim) * numAttentionHeads <= std::numeric_limits<int>::max(),
        "the model width overflows");
    requireTransformer(numLayers >= 0 && numSingleLayers >= 0, "block counts must not be negative");
    requireTransformer(inChannels > 0 && jointAttentionDim > 0 && timestepGuidanceChannels > 0,
            "channel counts must be positive");
    requireTransformer(!outChannels || *outChannels > 0, "out_channels must be positive");
    requireTransformer(!axesDimsRope.empty(), "axes_dims_rope is empty");
    std::int64_t sum = 0;
    for (int d : axesDimsRope) {
        // Rotation works on pairs of elements, so an odd axis size would leave one element without
        // a partner.
        requireTransformer(d > 0 && d % 2 == 0, "every rotary axis size must be even and positive");
        sum += d;
    }
    // The axes share out the elements of one head, so their sizes have to fill it exactly: four
    // axes of 32 fit a head size of 128, three of them add up to 96 and are refused.
    requireTransformer(sum == attentionHeadDim, "the rotary axis sizes add up to " + std::to_string(sum) +
                                         ", not the head size " + std::to_string(attentionHeadDim));
    requireTransformer(ropeTheta > 0, "rope_theta must be positive");
    requireTransformer(std::isfinite(eps) && eps > 0, "eps must be positive");
    // mlpHiddenDim() casts this same product to int, which is undefined for NaN or a value out of
    // range. The lower bound keeps the truncated width at 1 or more, and below 2^30 even twice the
    // width fits an int.
    const float hidden = mlpRatio * static_cast<float>(innerDim());
    requireTransformer(std::isfinite(hidden) && hidden >= 1.0f && hidden < 1073741824.0f,
            "mlp_ratio gives no usable feed-forward width");
}

int Flux2TransformerConfiguration::innerDim() const {
    return attentionHeadDim * numAttentionHeads;
}

// Rounds towards zero: a width of 6 with a ratio of 1.25 gives 7.5 and so 7. Like innerDim(), it
// expects a validated configuration.
int Flux2TransformerConfiguration::mlpHiddenDim() const {
    return static_cast<int>(std::trunc(mlpRatio * static_cast<float>(innerDim())));
}

// 65504 is the largest finite float16 value. A sum that has overflowed to infinity comes back as
// ±65504, so that it does not spread through the following blocks; other dtypes are returned as
// they are.
mx::array clipForHalfPrecision(const mx::array& x) {
    if (x.dtype() != mx::float16) return x;
    return mx::astype(mx::clip(mx::astype(x, mx::float32), mx::array(-65504.0f), mx::array(65504.0f)),
                      mx::float16);
}

// The norms are built from eps alone and are not added as children, unlike the attention and the
// two feed-forward parts, which are registered under the names given here.
Flux2TransformerBlock::Flux2TransformerBlock(int dim, int attentionHeadDim, int mlpHiddenDim, bool bias,
                                             float eps)
    : norm1_(eps),
      norm1Context_(eps),
      attn_(addChild("attn", std::make_shared<Flux2Attention>(dim, attentionHeadDim, eps, true))),
      norm2_(eps),
      ff_(addChild("ff", std::make_shared<Flux2FeedForward>(dim, mlpHiddenDim))),
      norm2Context_(eps),
      ffContext_(addChild("ff_context", std::make_shared<Flux2FeedForward>(dim, mlpHiddenDim))) {
    // The Flux2 transformer has no biases; a block asked for them has no weights to fill them.
    if (bias) throw Flux2ConfigurationError("Flux2TransformerBlock: biased blocks are not supported");
}

// Updates both streams in two residual steps, joint attention and then a feed-forward part for
// each stream. Set 0 of a modulation belongs to the attention, set 1 to the feed-forward part; a
// gate of 0 makes its step leave the stream unchanged.
Flux2TransformerBlock::Output Flux2TransformerBlock::operator()(
    const mx::array& hidden, const mx::array& context, const std::vector<ModulationParams>& imageModulation,
    const std::vector<ModulationParams>& textModulation, const Rope& rope, const AttentionMask& mask) const {
    if (imageModulation.size() < 2 || textModulation.size() < 2)
        throw std::invalid_argument("Flux2TransformerBlock: a modulation of two parameter sets is needed");
    const ModulationParams& imgMsa = imageModulation[0];
    const ModulationParams& imgMlp = imageModulation[1];
    const ModulationParams& txtMsa = textModulation[0];
    const ModulationParams& txtMlp = textModulation[1];

    const mx::array normHidden = modulate(norm1_(hidden), imgMsa.shift, imgMsa.scale);
    const mx::array normContext = modulate(norm1Context_(context), txtMsa.shift, txtMsa.scale);
    // Both streams are normalised from their incoming states and attend together, so neither may
    // be updated before this call.
    const auto attention = (*attn_)(normHidden, normContext, mask, rope);

    mx::array h = mx::add(hidden, mx::multiply(imgMsa.gate, attention.hidden));
    // Uses h with the attention result already added, both as the residual and as the input of the
    // norm; reading hidden here instead would drop the attention step from the feed-forward input.
    h = mx::add(h, mx::multiply(imgMlp.gate, (*ff_)(modulate(norm2_(h), imgMlp.shift, imgMlp.scale))));
    mx::array c = mx::add(context, mx::multiply(txtMsa.gate, *attention.context));
    c = mx::add(
        c, mx::multiply(txtMlp.gate, (*ffContext_)(modulate(norm2Context_(c), txtMlp.shift, txtMlp.scale))));
    // The context comes first in the result. Only it is clipped here; the image stream is returned
    // as computed.
    return {clipForHalfPrecision(c), h};
}

Flux2SingleTransformerBlock::Flux2SingleTransformerBlock(int dim, int attentionHeadDim, float mlpRatio,
                                                         int mlpHiddenDim, float eps)
    : norm_(eps),
      attn_(addChild("attn", std::make_shared<Flux2ParallelSelfAttention>(dim, attentionHeadDim, mlpRatio,
                                                                          mlpHiddenDim, eps))) {}

// Works on the joined sequence with one parameter set and one residual step, in contrast to the
// two steps of the double block.
mx::array Flux2SingleTransformerBlock::operator()(const mx::array& states, const ModulationParams& modulation,
                                                  const Rope& rope, const AttentionMask& mask) const {
    const mx::array x = modulate(norm_(states), modulation.shift, modulation.scale);
    const mx::array y = (*attn_)(x, mask, rope);
    return clipForHalfPrecision(mx::add(states, mx::multiply(modulation.gate, y)));
}

// The comma expression validates the argument before it is moved into the member. The following
// initialisers read configuration_, outChannels_ and innerDim_, so these must stay declared ahead
// of the members that use them.
Flux2Transformer2DModel::Flux2Transformer2DModel(Flux2TransformerConfiguration configuration)
    : configuration_((configuration.validate(), std::move(configuration))),
      outChannels_(configuration_.resolvedOutChannels()),
      innerDim_(configuration_.innerDim()),
      posEmbed_(static_cast<float>(configuration_.ropeTheta), configuration_.axesDimsRope),
      timeGuidanceEmbed_(addChild("time_guidance_embed", std::make_shared<Flux2TimestepGuidanceEmbeddings>(
                                                             configuration_.timestepGuidanceChannels,
                                                             innerDim_, configuration_.guidanceEmbeds))),
      doubleStreamModulationImg_(
          addChild("double_stream_modulation_img", std::make_shared<Flux2Modulation>(innerDim_, 2))),
      doubleStreamModulationTxt_(
          addChild("double_stream_modulation_txt", std::make_shared<Flux2Modulation>(innerDim_, 2))),
      singleStreamModulation_(
          addChild("single_stream_modulation", std::make_shared<Flux2Modulation>(innerDim_, 1))),
      xEmbedder_(addChild<nn::UnaryLayer>(
          "x_embedder", makePlaceholderLinear(configuration_.inChannels, innerDim_, false))),
      contextEmbedder_(addChild<nn::UnaryLayer>(
          "context_embedder", makePlaceholderLinear(configuration_.jointAttentionDim, innerDim_, false))),
      transformerBlocks_(addChild("transformer_blocks", std::make_shared<nn::ModuleList>())),
      singleTransformerBlocks_(addChild("single_transformer_blocks", std::make_shared<nn::ModuleList>())),
      normOut_(
          addChild("norm_out", std::make_shared<Flux2AdaLayerNormContinuous>(innerDim_, configuration_.eps))),
      projOut_(addChild<nn::UnaryLayer>("proj_out", makePlaceholderLinear(innerDim_, outChannels_, false))) {
    const auto& c = configuration_;
    // The module list registers each block as part of the tree, while doubleBlocks_ keeps the
    // returned handles with their concrete type for the forward loop. Zero layers are valid and
    // leave the loop empty.
    for (int i = 0; i < c.numLayers; ++i)
        doubleBlocks_.push_back(transformerBlocks_->append(std::make_shared<Flux2TransformerBlock>(
            innerDim_, c.attentionHeadDim, c.mlpHiddenDim(), false, c.eps)));
    for (int i = 0; i < c.numSingleLayers; ++i)
        singleBlocks_.push_back(
            singleTransformerBlocks_->append(std::make_shared<Flux2SingleTransformerBlock>(
                innerDim_, c.attentionHeadDim, c.mlpRatio, c.mlpHiddenDim(), c.eps)));
}

// Takes image and prompt states as [B, tokens, width] and returns one output row per image token,
// in the dtype of the image states. Throws std::invalid_argument for shapes that do not match and
// CancellationError between blocks.
mx::array Flux2Transformer2DModel::operator()(const Inputs& in,
                                              const std::function<bool()>& isCancelled) const {
    const mx::array& x = in.hiddenStates;
    const mx::array& prompt = in.encoderHiddenStates;
    if (x.ndim() != 3 || prompt.ndim() != 3 || x.shape(0) != prompt.shape(0))
        throw std::invalid_argument(
            "Flux2Transformer2DModel: states must be [B, tokens, width] of one batch");
    const int batch = x.shape(0), tokens = x.shape(1), promptTokens = prompt.shape(1);
    const int axes = static_cast<int>(configuration_.axesDimsRope.size());
    // Each token needs one position id per rotary axis, and both id arrays must carry the batch
    // dimension even if all items share the same positions.
    if (in.imageIds.shape() != mx::Shape{batch, tokens, axes} ||
        in.textIds.shape() != mx::Shape{batch, promptTokens, axes})
        throw std::invalid_argument("Flux2Transformer2DModel: position ids do not match the token streams");

    const mx::Dtype dtype = x.dtype();
    std::optional<mx::array> guidance;
    // Timestep and guidance follow the dtype of the image states, so a float32 timestep does not
    // raise the precision of everything computed from the embedding.
    if (in.guidance) guidance = mx::astype(*in.guidance, dtype);
    const mx::array temb = (*timeGuidanceEmbed_)(mx::astype(in.timestep, dtype), guidance);

    // These depend on the embedding alone and not on the tokens, so one result serves all blocks
    // of a kind.
    const auto imageMod = (*doubleStreamModulationImg_)(temb);
    const auto textMod = (*doubleStreamModulationTxt_)(temb);
    const auto singleMod = (*singleStreamModulation_)(temb);

    mx::array hidden = xEmbedder_(x);
    mx::array context = contextEmbedder_(prompt);

    const RotaryTable image = posEmbed_(in.imageIds);
    const RotaryTable text = posEmbed_(in.textIds);
    // Text before image, the same order in which the streams are joined for the single blocks.
    // Swapping only one of the two would give tokens the positions of others.
    const Rope rope{mx::concatenate({text.cos, image.cos}, 1), mx::concatenate({text.sin, image.sin}, 1)};

    // mlx only records operations until something asks for the values. Evaluating after each block
    // makes the work happen there, so the cancellation question is asked between real steps and
    // the graph does not grow over the whole pass. An empty isCancelled means the pass cannot be
    // cancelled.
    auto checkpoint = [&](std::vector<mx::array> arrays) {
        mx::eval(arrays);
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
    };
    for (const auto& block : doubleBlocks_) {
        auto out = (*block)(hidden, context, imageMod, textMod, rope, in.mask);
        context = std::move(out.context);
        hidden = std::move(out.hidden);
        checkpoint({context, hidden});
    }
    // From here on there is a single sequence: 512 prompt tokens and 1024 image tokens become 1536
    // along axis 1.
    mx::array states = mx::concatenate({context, hidden}, 1);
    for (const auto& block : singleBlocks_) {
        states = (*block)(states, singleMod[0], rope, in.mask);
        checkpoint({states});
    }
    // Splitting at the prompt length gives two parts, and index 1 is the image part: for 512 +
    // 1024 tokens, rows 512 to 1535.
    const mx::array picture = mx::split(states, mx::Shape{promptTokens}, 1)[1];
    // The final norm takes the time embedding as well. The cast restores the input dtype in case
    // the weights have promoted the states to another one.
    return mx::astype(projOut_((*normOut_)(picture, temb)), dtype);
}

}  // namespace moravel::image
