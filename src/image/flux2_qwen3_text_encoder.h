#pragma once

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image/flux2_layers.h"

// The Qwen3 decoder stack that turns the tokenised prompt into the Flux2 prompt states, run one
// layer at a time from a 4-bit weight table so that only one layer's modules are alive at once.
namespace moravel::image {

struct Flux2Qwen3Configuration {
    int hiddenSize = 0;
    int hiddenLayers = 0;
    int intermediateSize = 0;
    int attentionHeads = 0;
    float rmsNormEps = 0;
    int vocabularySize = 0;
    int kvHeads = 0;
    float ropeTheta = 1000000.0f;
    int headDim = 0;
    bool tieWordEmbeddings = false;
    int maxPositionEmbeddings = 32768;

    // From "config.json" (Hugging Face Qwen3 keys). A missing required key or a wrong type throws
    // nlohmann's error; sizes that cannot be built throw Flux2ConfigurationError.
    static Flux2Qwen3Configuration decode(const nlohmann::json& json);
    void validate() const;
    bool operator==(const Flux2Qwen3Configuration&) const = default;
};

class Flux2Qwen3TextEncoderError : public std::exception {
public:
    enum class Code { missingWeight, invalidInputShape };
    static Flux2Qwen3TextEncoderError missingWeight(std::string key) {
        return {Code::missingWeight, std::move(key)};
    }
    static Flux2Qwen3TextEncoderError invalidInputShape() { return {Code::invalidInputShape, {}}; }

    Code code() const { return code_; }
    const std::string& key() const { return key_; }
    const char* what() const noexcept override;
    friend bool operator==(const Flux2Qwen3TextEncoderError& a, const Flux2Qwen3TextEncoderError& b) {
        return a.code_ == b.code_ && a.key_ == b.key_;
    }

private:
    Flux2Qwen3TextEncoderError(Code code, std::string key) : code_(code), key_(std::move(key)) {}
    Code code_;
    std::string key_;
};

class Flux2Qwen3Attention : public nn::Module {
public:
    explicit Flux2Qwen3Attention(const Flux2Qwen3Configuration& configuration);
    std::string typeName() const override { return "Flux2Qwen3Attention"; }
    mx::array operator()(const mx::array& x, const AttentionMask& mask) const;

private:
    Flux2Qwen3Configuration configuration_;
    float scale_;
    nn::Child<nn::UnaryLayer> qProj_, kProj_, vProj_, oProj_;
    nn::Child<nn::RMSNorm> qNorm_, kNorm_;
};

class Flux2Qwen3MLP : public nn::Module {
public:
    explicit Flux2Qwen3MLP(const Flux2Qwen3Configuration& configuration);
    std::string typeName() const override { return "Flux2Qwen3MLP"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> gate_, down_, up_;
};

class Flux2Qwen3TransformerBlock : public nn::Module {
public:
    explicit Flux2Qwen3TransformerBlock(const Flux2Qwen3Configuration& configuration);
    std::string typeName() const override { return "Flux2Qwen3TransformerBlock"; }
    // x [B, L, hiddenSize] → [B, L, hiddenSize].
    mx::array operator()(const mx::array& x, const AttentionMask& mask) const;

private:
    nn::Child<Flux2Qwen3Attention> attention_;
    nn::Child<Flux2Qwen3MLP> mlp_;
    nn::Child<nn::RMSNorm> inputLayerNorm_, postAttentionLayerNorm_;
};

// Removes and returns weights[key], or throws missingWeight(key).
mx::array takeWeight(const std::string& key, nn::WeightMap& weights);

struct Flux2Qwen3TextEncoder {
    Flux2Qwen3Configuration configuration;
    // Output 0 is the token embedding, output k ≥ 1 that of decoder layer k − 1 (before any norm).
    std::vector<int> hiddenStateLayers;
    int groupSize = 64;
    int bits = 4;

    int layersToRun() const;

    // inputIds and attentionMask [B, L] (1 marks a real token) → [B, L, n × hiddenSize] in the
    // dtype of the embedding scales. Consumes the weights of the embedding and of every layer it
    // runs. Asks isCancelled before each layer (runtime::CancellationError). Packed shapes that
    // do not fit the configuration and surplus or missing layer weights are errors before the
    // layer runs.
    mx::array encode(const mx::array& inputIds, const mx::array& attentionMask, nn::WeightMap& weights,
                     const std::function<bool()>& isCancelled) const;
};

}  // namespace moravel::image
