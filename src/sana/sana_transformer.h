#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "nn/module.h"
#include "sana/sana_layers.h"

// The SANA denoiser: linear (ReLU-kernel) self-attention, softmax cross-attention to the prompt
// and a gated convolutional feed-forward over the 32-channel latents, one token per latent cell.
namespace moravel::sana {

// "transformer/config.json". All eleven keys are required.
struct SanaTransformerConfiguration {
    int inChannels = 0;
    int outChannels = 0;
    int numAttentionHeads = 0;
    int attentionHeadDim = 0;
    int numLayers = 0;
    int numCrossAttentionHeads = 0;
    int crossAttentionHeadDim = 0;
    int captionChannels = 0;
    float mlpRatio = 0;
    float normEps = 0;
    float guidanceEmbedsScale = 0;

    // A missing key or a value of another JSON type throws nlohmann's error; sizes the model
    // cannot be built with throw SanaPackError::unexpected.
    static SanaTransformerConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    void validate() const;
    bool operator==(const SanaTransformerConfiguration&) const = default;

    int width() const { return numAttentionHeads * attentionHeadDim; }
    int crossWidth() const { return numCrossAttentionHeads * crossAttentionHeadDim; }
    // mlpRatio × width in float32, truncated toward zero.
    int feedForwardWidth() const;
};

// The 256-wide [cos, sin] embedding of a scalar, [1, 256] float32.
mx::array sinusoidalEmbedding(float value);

// linear2(SiLU(linear1(x))) or, for the caption, linear2(GELU_tanh(linear1(x))).
class TwoLinearLayers : public nn::Module {
public:
    TwoLinearLayers(int inputs, int width, bool tanhGelu);
    std::string typeName() const override { return tanhGelu_ ? "CaptionProjection" : "TimestepEmbedder"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> linear1_, linear2_;
    bool tanhGelu_;
};

class SanaPatchEmbed : public nn::Module {
public:
    SanaPatchEmbed(int inChannels, int width);
    std::string typeName() const override { return "PatchEmbed"; }
    mx::array operator()(const mx::array& x) const { return proj_(x); }

private:
    nn::Child<nn::UnaryLayer> proj_;
};

class SanaTimeGuidanceEmbedding : public nn::Module {
public:
    explicit SanaTimeGuidanceEmbedding(int width);
    std::string typeName() const override { return "SanaTimeGuidanceEmbedding"; }
    // (modulation [1, 6D], conditioning [1, D]) in dtype.
    std::pair<mx::array, mx::array> operator()(float timestep, float guidance, mx::Dtype dtype) const;

private:
    nn::Child<TwoLinearLayers> timestepEmbedder_, guidanceEmbedder_;
    nn::Child<nn::UnaryLayer> linear_;
};

class SanaLinearSelfAttention : public nn::Module {
public:
    SanaLinearSelfAttention(int width, int heads, int headDim);
    std::string typeName() const override { return "SanaLinearSelfAttention"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> toQ_, toK_, toV_;
    nn::Child<nn::ModuleList> toOutList_;
    nn::Child<nn::UnaryLayer> toOut_;
    nn::Child<AffineRMSNorm> normQ_, normK_;
    int heads_;
    int headDim_;
};

class SanaCrossAttention : public nn::Module {
public:
    SanaCrossAttention(int width, int heads, int headDim);
    std::string typeName() const override { return "SanaCrossAttention"; }
    mx::array operator()(const mx::array& x, const mx::array& caption) const;

private:
    nn::Child<nn::UnaryLayer> toQ_, toK_, toV_;
    nn::Child<nn::ModuleList> toOutList_;
    nn::Child<nn::UnaryLayer> toOut_;
    nn::Child<AffineRMSNorm> normQ_, normK_;
    int heads_;
    int headDim_;
};

class SanaTransformerBlock : public nn::Module {
public:
    explicit SanaTransformerBlock(const SanaTransformerConfiguration& configuration);
    std::string typeName() const override { return "SanaTransformerBlock"; }
    // x [B, h·w, D], modulation [B, 6, D].
    mx::array operator()(const mx::array& x, const mx::array& caption, const mx::array& modulation, int h,
                         int w) const;

private:
    nn::Child<SanaLinearSelfAttention> attn1_;
    nn::Child<SanaCrossAttention> attn2_;
    nn::Child<GLUMBConv> ff_;
    nn::Param scaleShiftTable_;
    float eps_;
};

class SanaTransformer : public nn::Module {
public:
    // The module tree of the configuration (validated); reads no weights.
    explicit SanaTransformer(const SanaTransformerConfiguration& configuration);
    std::string typeName() const override { return "SanaTransformer"; }

    // states [B, L, captionChannels] → caption [B, L, D].
    mx::array encodeCaption(const mx::array& states) const;
    // latents [1, h, w, inChannels] → prediction [1, h, w, outChannels] in the latents' type.
    // Polls isCancelled before every block; true throws runtime::CancellationError.
    mx::array forward(const mx::array& latents, const mx::array& caption, float timestep, float guidance,
                      const std::function<bool()>& isCancelled) const;
    mx::array forward(const mx::array& latents, const mx::array& caption, float timestep,
                      float guidance) const {
        return forward(latents, caption, timestep, guidance, nullptr);
    }

    const SanaTransformerConfiguration& configuration() const { return configuration_; }

private:
    SanaTransformerConfiguration configuration_;
    nn::Child<SanaPatchEmbed> patchEmbed_;
    nn::Child<SanaTimeGuidanceEmbedding> timeEmbed_;
    nn::Child<TwoLinearLayers> captionProjection_;
    nn::Child<AffineRMSNorm> captionNorm_;
    nn::Child<nn::ModuleList> blocks_;
    std::vector<nn::Child<SanaTransformerBlock>> blockSlots_;
    nn::Param scaleShiftTable_;
    nn::Child<nn::UnaryLayer> projOut_;
};

}  // namespace moravel::sana
