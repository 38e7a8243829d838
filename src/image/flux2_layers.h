#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "image/flux2_embeddings.h"
#include "nn/normalization.h"

// The layers of the Flux2 transformer: joint and parallel attention, modulation, the final
// adaptive layer norm, the gated feed-forward and the parameter-free layer norm. Linear members
// are replaceable slots (quantized or style-adapted layers stand in for them).
namespace moravel::image {

// What every fused attention call gets: nothing, an additive or boolean mask array, or causal.
struct AttentionMask {
    enum class Kind { none, array, causal };
    Kind kind = Kind::none;
    std::optional<mx::array> mask;

    static AttentionMask none() { return {}; }
    static AttentionMask causal() { return {Kind::causal, std::nullopt}; }
    static AttentionMask fromArray(mx::array m) { return {Kind::array, std::move(m)}; }
};

// mlx's fused attention over [B, H, S, d] with the mask mode.
mx::array fusedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         const AttentionMask& mask);

// SiLU of the first half of the last axis times the second half.
class Flux2SwiGLU {
public:
    mx::array operator()(const mx::array& x) const;
};

// Layer norm over the last axis without weight or bias.
class Flux2LayerNorm {
public:
    explicit Flux2LayerNorm(float eps) : eps_(eps) {}
    mx::array operator()(const mx::array& x) const;
    float eps() const { return eps_; }

private:
    float eps_;
};

struct Rope {
    mx::array cos;
    mx::array sin;
};

class Flux2Attention : public nn::Module {
public:
    // dim D = heads × headDim; with addedProjections the prompt-side members exist.
    Flux2Attention(int dim, int headDim, float eps, bool addedProjections);
    std::string typeName() const override { return "Flux2Attention"; }

    struct Output {
        mx::array hidden;
        std::optional<mx::array> context;
    };
    // hidden [B, N, D]; context [B, T, D]; rope tables for the joint sequence (prompt first).
    Output operator()(const mx::array& hidden, const std::optional<mx::array>& context,
                      const AttentionMask& mask, const std::optional<Rope>& rope) const;

    int heads() const { return heads_; }
    int headDim() const { return headDim_; }

private:
    int headDim_;
    int innerDim_;
    int heads_;
    float scale_;
    nn::Child<nn::UnaryLayer> toQ_, toK_, toV_;
    nn::Child<nn::RMSNorm> normQ_, normK_;
    nn::Child<nn::ModuleList> toOut_;
    nn::Child<nn::UnaryLayer> toOut0_;
    struct Added {
        nn::Child<nn::RMSNorm> normQ, normK;
        nn::Child<nn::UnaryLayer> q, k, v, out;
    };
    std::optional<Added> added_;
};

class Flux2ParallelSelfAttention : public nn::Module {
public:
    // The fused projection is [3D + 2·mlpHiddenDim, D], the output [D, D + mlpHiddenDim].
    Flux2ParallelSelfAttention(int dim, int headDim, float mlpRatio, int mlpHiddenDim, float eps);
    std::string typeName() const override { return "Flux2ParallelSelfAttention"; }
    mx::array operator()(const mx::array& x, const AttentionMask& mask,
                         const std::optional<Rope>& rope) const;

private:
    int headDim_;
    int innerDim_;
    int heads_;
    float mlpRatio_;
    int mlpHiddenDim_;
    int mlpMultFactor_ = 2;
    float scale_;
    nn::Child<nn::UnaryLayer> toQkvMlpProj_;
    nn::Child<nn::RMSNorm> normQ_, normK_;
    nn::Child<nn::UnaryLayer> toOut_;
    Flux2SwiGLU mlpActFn_;
};

struct ModulationParams {
    mx::array shift;
    mx::array scale;
    mx::array gate;
};

class Flux2Modulation : public nn::Module {
public:
    Flux2Modulation(int dim, int modParamSets);
    std::string typeName() const override { return "Flux2Modulation"; }
    // temb [B, D] → modParamSets triples, each element [B, 1, D].
    std::vector<ModulationParams> operator()(const mx::array& temb) const;
    int modParamSets() const { return modParamSets_; }

private:
    int modParamSets_;
    nn::Child<nn::UnaryLayer> linear_;
};

class Flux2AdaLayerNormContinuous : public nn::Module {
public:
    Flux2AdaLayerNormContinuous(int dim, float eps);
    std::string typeName() const override { return "Flux2AdaLayerNormContinuous"; }
    // x [B, N, D], conditioning [B, D].
    mx::array operator()(const mx::array& x, const mx::array& conditioning) const;

private:
    nn::Child<nn::UnaryLayer> linear_;
    Flux2LayerNorm norm_;
    bool elementwiseAffine_ = false;
};

class Flux2FeedForward : public nn::Module {
public:
    Flux2FeedForward(int dim, int hiddenDim);
    std::string typeName() const override { return "Flux2FeedForward"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> linearIn_;
    nn::Child<nn::UnaryLayer> linearOut_;
    Flux2SwiGLU activation_;
};

// (1 + scale) × x + shift.
mx::array modulate(const mx::array& x, const mx::array& shift, const mx::array& scale);

}  // namespace moravel::image
