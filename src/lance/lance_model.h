#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/module.h"
#include "nn/normalization.h"

// The modules of the Lance model: two transformer experts of one shape that share their attention
// (understanding for the prompt, generation for the picture latents), and the heads between tokens,
// latents and hidden states. Keys are those of "model.safetensors".
namespace moravel::lance {

namespace mx = mlx::core;

struct LanceConfig {
    int hiddenSize = 2048;
    int layerCount = 36;
    int headCount = 16;
    int kvHeadCount = 2;
    int intermediateSize = 11008;
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1'000'000.0f;
    std::vector<int> mropeSection{16, 24, 24};
    int latentChannels = 48;
    int latentGridSide = 64;

    // The defaults of the shipped model.
    LanceConfig() = default;
    // Reads config.json. Read and JSON errors pass through; LanceError::badWeights "config.json is
    // not an object", "config.json lacks <key>" for the first of the five sizes that is missing, not
    // an integer or not positive, and "config.json sizes do not fit together" when the heads do not
    // divide the width, the key heads the heads, or the rotary sections are not three summing to
    // half a head.
    explicit LanceConfig(const std::filesystem::path& file);

    int headDim() const { return hiddenSize / headCount; }

    friend bool operator==(const LanceConfig&, const LanceConfig&) = default;
};

// A half-open range of indexes (tokens, layers).
struct LanceRange {
    int lowerBound = 0;
    int upperBound = 0;

    int count() const { return upperBound - lowerBound; }
    friend bool operator==(const LanceRange&, const LanceRange&) = default;
};

enum class LanceExpert { understanding, generation };

std::string_view rawValue(LanceExpert expert);
std::optional<LanceExpert> lanceExpert(std::string_view raw);
// Both experts, in order.
const std::vector<LanceExpert>& allLanceExperts();

// The linear layers sit in slots of the unary kind, so that quantizing can replace them.
using LanceLinear = nn::Child<nn::UnaryLayer>;

class LanceAttention : public nn::Module {
public:
    explicit LanceAttention(const LanceConfig& config);
    std::string typeName() const override { return "LanceAttention"; }

    LanceLinear qProj, kProj, vProj, oProj;
    nn::Child<nn::RMSNorm> qNorm, kNorm;
    int headCount, kvHeadCount, headDim;
};

class LanceMLP : public nn::Module {
public:
    explicit LanceMLP(const LanceConfig& config);
    std::string typeName() const override { return "LanceMLP"; }
    // down(silu(gate(x)) · up(x)).
    mx::array forward(const mx::array& x) const;

    LanceLinear gateProj, upProj, downProj;
};

struct LanceQKV {
    mx::array queries;  // [1, H, L, D]
    mx::array keys;     // [1, K, L, D]
    mx::array values;   // [1, K, L, D]
};

class LanceLayer : public nn::Module {
public:
    explicit LanceLayer(const LanceConfig& config);
    std::string typeName() const override { return "LanceLayer"; }
    // x [1, L, h] → normed queries and keys and the values, heads first, before the rotary embedding.
    LanceQKV projectQKV(const mx::array& x) const;

    nn::Child<LanceAttention> attention;
    nn::Child<LanceMLP> mlp;
    nn::Child<nn::RMSNorm> inputNorm, postNorm;
};

class LanceTower : public nn::Module {
public:
    explicit LanceTower(const LanceConfig& config);
    std::string typeName() const override { return "LanceTower"; }

    const LanceLayer& layer(int index) const { return *layers_.at(static_cast<std::size_t>(index)); }
    std::shared_ptr<LanceLayer> layerPointer(int index) const { return layers_.at(static_cast<std::size_t>(index)).get(); }
    int layerCount() const { return static_cast<int>(layers_.size()); }

    nn::Child<nn::ModuleList> layers;
    nn::Child<nn::RMSNorm> norm;

private:
    std::vector<nn::Child<LanceLayer>> layers_;
};

class LatentPositionEmbedding : public nn::Module {
public:
    // A zero table [positionCount, dims] in bfloat16 until filled.
    LatentPositionEmbedding(int positionCount, int dims);
    std::string typeName() const override { return "LatentPositionEmbedding"; }
    const mx::array& table() const { return *table_; }

private:
    nn::Param table_;
};

class TimestepEmbedder : public nn::Module {
public:
    explicit TimestepEmbedder(int dims);
    std::string typeName() const override { return "TimestepEmbedder"; }
    // t [n] → [n, dims]: the 256 cosine-then-sine features of t (float32), then proj_out(silu(proj_in)).
    mx::array forward(const mx::array& t) const;
    // The 256 features alone, [n, 256] float32.
    static mx::array features(const mx::array& t);

    nn::Child<nn::Linear> projIn, projOut;
};

class VAEInputProjection : public nn::Module {
public:
    VAEInputProjection(int channels, int dims);
    std::string typeName() const override { return "VAEInputProjection"; }
    nn::Child<nn::Linear> vae2llm;
};

class LanceHeads : public nn::Module {
public:
    LanceHeads(const LanceConfig& config, int vocabularySize, int positionCount);
    std::string typeName() const override { return "LanceHeads"; }

    // latents [1, N, C], timestep one value, latentIds int32 [N] rows of the position table →
    // vae2llm(latents) + positions + time, [1, N, h], in the arrays' promoted type.
    mx::array embedLatents(const mx::array& latents, const mx::array& timestep, const mx::array& latentIds) const;

    nn::Child<nn::Embedding> embedTokens;
    nn::Child<LatentPositionEmbedding> latentPositions;
    nn::Child<TimestepEmbedder> timeEmbedder;
    nn::Child<VAEInputProjection> vaeInProjection;
    nn::Child<nn::Linear> llm2vae;
};

}  // namespace moravel::lance
