#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "nn/embedding.h"
#include "nn/module.h"

// The Gemma-2 decoder stack, without its language-model head, that turns the prompt's token ids
// into the hidden states conditioning the SANA transformer.
namespace moravel::sana {

namespace mx = mlx::core;

// "text_encoder/config.json" (Hugging Face Gemma-2 keys). All eleven keys are required.
struct Gemma2Configuration {
    int hiddenSize = 0;
    int intermediateSize = 0;
    int numHiddenLayers = 0;
    int numAttentionHeads = 0;
    int numKeyValueHeads = 0;
    int headDim = 0;
    float rmsNormEps = 0;
    float ropeTheta = 0;
    float queryPreAttnScalar = 0;
    // The attention scores pass through c·tanh(s / c) before the mask, as Gemma-2 was trained.
    float attnLogitSoftcapping = 0;
    int vocabSize = 0;

    // A missing key or a value of another JSON type throws nlohmann's error; sizes the encoder
    // cannot be built with throw SanaPackError::unexpected.
    static Gemma2Configuration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    void validate() const;
    bool operator==(const Gemma2Configuration&) const = default;
};

// x / √(mean(x²) + eps) × (1 + weight): the weight is an offset from one.
class GemmaRMSNorm : public nn::Module {
public:
    GemmaRMSNorm(int dims, float eps);
    std::string typeName() const override { return "GemmaRMSNorm"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Param weight_;
    float eps_;
};

class Gemma2Attention : public nn::Module {
public:
    explicit Gemma2Attention(const Gemma2Configuration& configuration);
    std::string typeName() const override { return "Gemma2Attention"; }
    // x [1, L, hidden]; mask [L, L], added to the capped scores.
    mx::array operator()(const mx::array& x, const mx::array& mask) const;

private:
    nn::Child<nn::UnaryLayer> qProj_, kProj_, vProj_, oProj_;
    int heads_;
    int kvHeads_;
    int headDim_;
    float scale_;
    float ropeTheta_;
    float softcap_;
};

class Gemma2MLP : public nn::Module {
public:
    explicit Gemma2MLP(const Gemma2Configuration& configuration);
    std::string typeName() const override { return "Gemma2MLP"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> gateProj_, upProj_, downProj_;
};

class Gemma2DecoderLayer : public nn::Module {
public:
    explicit Gemma2DecoderLayer(const Gemma2Configuration& configuration);
    std::string typeName() const override { return "Gemma2DecoderLayer"; }
    mx::array operator()(const mx::array& x, const mx::array& mask) const;

private:
    nn::Child<Gemma2Attention> attention_;
    nn::Child<Gemma2MLP> mlp_;
    nn::Child<GemmaRMSNorm> inputNorm_, postAttentionNorm_, preFeedforwardNorm_, postFeedforwardNorm_;
};

class Gemma2TextEncoder : public nn::Module {
public:
    // The module tree of the configuration (validated); reads no weights.
    explicit Gemma2TextEncoder(const Gemma2Configuration& configuration);
    std::string typeName() const override { return "Gemma2TextEncoder"; }

    // The final-normed hidden states [1, L, hidden] in dtype for the whole prompt, one pass, no
    // cache. Each layer is evaluated as it ends. An empty list or an id without an embedding row
    // throws std::out_of_range.
    mx::array encode(const std::vector<std::int32_t>& tokens, mx::Dtype dtype) const;

    const Gemma2Configuration& configuration() const { return configuration_; }

private:
    Gemma2Configuration configuration_;
    nn::Child<nn::EmbeddingLayer> embedTokens_;
    nn::Child<nn::ModuleList> layers_;
    nn::Child<GemmaRMSNorm> norm_;
    std::vector<nn::Child<Gemma2DecoderLayer>> layerSlots_;
};

// GELU with the tanh approximation: 0.5·x·(1 + tanh(0.7978846·(x + 0.044715·x³))).
mx::array geluTanh(const mx::array& x);

}  // namespace moravel::sana
