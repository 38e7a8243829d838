#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/flux2_layers.h"

namespace moravel::image {

struct Flux2TransformerConfiguration {
    int patchSize = 1;
    int inChannels = 128;
    std::optional<int> outChannels;
    int numLayers = 8;
    int numSingleLayers = 48;
    int attentionHeadDim = 128;
    int numAttentionHeads = 48;
    int jointAttentionDim = 15360;
    int timestepGuidanceChannels = 256;
    float mlpRatio = 3.0f;
    std::vector<int> axesDimsRope{32, 32, 32, 32};
    int ropeTheta = 2000;
    float eps = 1e-6f;
    bool guidanceEmbeds = true;

    // From the bytes of "config.json"; absent keys take the defaults, others are ignored. JSON
    // errors pass through; sizes that cannot be built throw Flux2ConfigurationError.
    static Flux2TransformerConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;

    // Throws Flux2ConfigurationError naming what does not fit.
    void validate() const;
    // D = attentionHeadDim × numAttentionHeads.
    int innerDim() const;
    int resolvedOutChannels() const { return outChannels.value_or(inChannels); }
    // The feed-forward hidden width: mlpRatio × D truncated.
    int mlpHiddenDim() const;

    bool operator==(const Flux2TransformerConfiguration&) const = default;
};

// x unchanged unless float16, then clipped to ±65504 (through float32).
mx::array clipForHalfPrecision(const mx::array& x);

class Flux2TransformerBlock : public nn::Module {
public:
    Flux2TransformerBlock(int dim, int attentionHeadDim, int mlpHiddenDim, bool bias, float eps);
    std::string typeName() const override { return "Flux2TransformerBlock"; }

    struct Output {
        mx::array context;
        mx::array hidden;
    };
    Output operator()(const mx::array& hidden, const mx::array& context,
                      const std::vector<ModulationParams>& imageModulation,
                      const std::vector<ModulationParams>& textModulation, const Rope& rope,
                      const AttentionMask& mask) const;

private:
    Flux2LayerNorm norm1_, norm1Context_;
    nn::Child<Flux2Attention> attn_;
    Flux2LayerNorm norm2_;
    nn::Child<Flux2FeedForward> ff_;
    Flux2LayerNorm norm2Context_;
    nn::Child<Flux2FeedForward> ffContext_;
};

class Flux2SingleTransformerBlock : public nn::Module {
public:
    Flux2SingleTransformerBlock(int dim, int attentionHeadDim, float mlpRatio, int mlpHiddenDim, float eps);
    std::string typeName() const override { return "Flux2SingleTransformerBlock"; }
    mx::array operator()(const mx::array& states, const ModulationParams& modulation, const Rope& rope,
                         const AttentionMask& mask) const;

private:
    Flux2LayerNorm norm_;
    nn::Child<Flux2ParallelSelfAttention> attn_;
};

class Flux2Transformer2DModel : public nn::Module {
public:
    // Throws Flux2ConfigurationError for a configuration that cannot be built.
    explicit Flux2Transformer2DModel(Flux2TransformerConfiguration configuration);
    std::string typeName() const override { return "Flux2Transformer2DModel"; }

    struct Inputs {
        mx::array hiddenStates;         // [B, N, inChannels]
        mx::array encoderHiddenStates;  // [B, T, jointAttentionDim]
        mx::array timestep;             // [B] or [1]
        mx::array imageIds;             // [B, N, 4]
        mx::array textIds;              // [B, T, 4]
        std::optional<mx::array> guidance;
        AttentionMask mask;
    };
    // [B, N, resolvedOutChannels] in the dtype of hiddenStates. Evaluates after every block and
    // then asks isCancelled; true throws runtime::CancellationError.
    mx::array operator()(const Inputs& inputs, const std::function<bool()>& isCancelled) const;

    const Flux2TransformerConfiguration& configuration() const { return configuration_; }
    int innerDim() const { return innerDim_; }
    int outChannels() const { return outChannels_; }

private:
    Flux2TransformerConfiguration configuration_;
    int outChannels_;
    int innerDim_;
    Flux2PosEmbed posEmbed_;
    nn::Child<Flux2TimestepGuidanceEmbeddings> timeGuidanceEmbed_;
    nn::Child<Flux2Modulation> doubleStreamModulationImg_, doubleStreamModulationTxt_,
        singleStreamModulation_;
    nn::Child<nn::UnaryLayer> xEmbedder_, contextEmbedder_;
    nn::Child<nn::ModuleList> transformerBlocks_, singleTransformerBlocks_;
    std::vector<nn::Child<Flux2TransformerBlock>> doubleBlocks_;
    std::vector<nn::Child<Flux2SingleTransformerBlock>> singleBlocks_;
    nn::Child<Flux2AdaLayerNormContinuous> normOut_;
    nn::Child<nn::UnaryLayer> projOut_;
};

}  // namespace moravel::image
