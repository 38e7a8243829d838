#pragma once

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nn/module.h"

// The conditioning inputs of the Flux2 transformer: sinusoidal timestep projection and its
// embedding MLPs, and the 4-axis rotary position table with its application to queries and keys.
namespace moravel::image {

namespace mx = mlx::core;

// A model configuration that cannot be built (sizes that do not fit together). Raised when the
// configuration is read or a model is built from it.
class Flux2ConfigurationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

mx::array silu(const mx::array& x);

// A linear layer of the given logical shape, filled later from a weight file by key path.
std::shared_ptr<nn::UnaryLayer> makePlaceholderLinear(int inputDims, int outputDims, bool bias);

// Sinusoidal projection of one-axis timesteps [n] → [n, numChannels], cosines first.
class Flux2Timesteps {
public:
    Flux2Timesteps(int numChannels, bool flipSinToCos = true, float downscaleFreqShift = 0.0f,
                   float scale = 1.0f, float maxPeriod = 10000.0f);
    mx::array operator()(const mx::array& t) const;
    int numChannels() const { return numChannels_; }

private:
    int numChannels_;
    bool flipSinToCos_;
    float downscaleFreqShift_;
    float scale_;
    float maxPeriod_;
};

// linear_2(SiLU(linear_1(x))): [n, C] → [n, D].
class Flux2TimestepEmbedding : public nn::Module {
public:
    Flux2TimestepEmbedding(int inChannels, int dim, bool bias);
    std::string typeName() const override { return "Flux2TimestepEmbedding"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::UnaryLayer> linear1_;
    nn::Child<nn::UnaryLayer> linear2_;
};

class Flux2TimestepGuidanceEmbeddings : public nn::Module {
public:
    Flux2TimestepGuidanceEmbeddings(int channels, int dim, bool guidanceEmbeds);
    std::string typeName() const override { return "Flux2TimestepGuidanceEmbeddings"; }
    // temb [n, D] in the dtype of timestep; guidance is ignored without a guidance embedder.
    mx::array operator()(const mx::array& timestep, const std::optional<mx::array>& guidance) const;
    bool hasGuidanceEmbedder() const { return guidanceEmbedder_.has_value(); }

private:
    Flux2Timesteps timeProj_;
    nn::Child<Flux2TimestepEmbedding> timestepEmbedder_;
    std::optional<nn::Child<Flux2TimestepEmbedding>> guidanceEmbedder_;
};

struct RotaryTable {
    mx::array cos;
    mx::array sin;
};

// (cos, sin) of one axis: positions [S] or [B, S] → [..., S, dim], each angle repeated twice.
RotaryTable rotaryFrequencies1D(int dim, const mx::array& positions, float theta);

// The rotary table of integer position ids [B, S, axes] (axes t, h, w, l) → [B, S, Σ axesDims].
class Flux2PosEmbed {
public:
    // Each entry of axesDims must be even and positive; throws std::invalid_argument otherwise.
    Flux2PosEmbed(float theta, std::vector<int> axesDims);
    RotaryTable operator()(const mx::array& ids) const;
    const std::vector<int>& axesDims() const { return axesDims_; }
    float theta() const { return theta_; }

private:
    float theta_;
    std::vector<int> axesDims_;
};

// Rotates adjacent pairs of x [B, S, H, d] by the table [S, d] or [B, S, d] (array operations).
mx::array applyRotaryEmbedding(const mx::array& x, const mx::array& cos, const mx::array& sin);

// The same rotation as one custom operation evaluated on the CPU, or nothing when the inputs
// are not of the forms it takes (x bfloat16/float16/float32 [B, S, H, d] with even d; float32
// tables [S, d] or [B, S, d]).
std::optional<mx::array> applyRotaryKernel(const mx::array& x, const mx::array& cos, const mx::array& sin);

// The kernel when it applies, else the array form.
mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin);

}  // namespace moravel::image
