#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nn/module.h"
#include "sana/sana_layers.h"

// The decoder half of the DC-AE autoencoder: SANA latents to RGB pixels in [−1, 1], whole or in
// blended tiles.
namespace moravel::sana {

// "vae/config.json". All six keys are required.
struct DCAEConfiguration {
    int latentChannels = 0;
    int attentionHeadDim = 0;
    std::vector<int> decoderBlockOutChannels;
    std::vector<std::string> decoderBlockTypes;
    std::vector<int> decoderLayersPerBlock;
    float scalingFactor = 0;

    // A missing key or a value of another JSON type throws nlohmann's error; a decoder that
    // cannot be built throws SanaPackError::unexpected.
    static DCAEConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    void validate() const;
    bool operator==(const DCAEConfiguration&) const = default;

    int levels() const { return static_cast<int>(decoderBlockOutChannels.size()); }
    // Pixels per latent cell along each side: 2^(levels − 1).
    int upscale() const { return 1 << (levels() - 1); }
};

// x + norm(conv2(SiLU(conv1(x)))).
class DCResBlock : public nn::UnaryLayer {
public:
    explicit DCResBlock(int channels);
    std::string typeName() const override { return "DCResBlock"; }
    mx::array operator()(const mx::array& x) const override;

private:
    nn::Child<nn::UnaryLayer> conv1_, conv2_;
    nn::Child<AffineRMSNorm> norm_;
};

// Nearest doubling then a 3×3 convolution, plus a depth-to-space shortcut.
class DCUpBlock : public nn::UnaryLayer {
public:
    DCUpBlock(int inputChannels, int outputChannels);
    std::string typeName() const override { return "DCUpBlock"; }
    mx::array operator()(const mx::array& x) const override;

private:
    nn::Child<nn::UnaryLayer> conv_;
    int repeats_;
};

class MultiscaleProjection : public nn::UnaryLayer {
public:
    MultiscaleProjection(int channels, int heads, int kernel);
    std::string typeName() const override { return "MultiscaleProjection"; }
    mx::array operator()(const mx::array& x) const override;

private:
    nn::Child<nn::UnaryLayer> projIn_, projOut_;
};

class MultiscaleLinearAttention : public nn::UnaryLayer {
public:
    MultiscaleLinearAttention(int channels, int headDim);
    std::string typeName() const override { return "MultiscaleLinearAttention"; }
    mx::array operator()(const mx::array& x) const override;

private:
    nn::Child<nn::UnaryLayer> toQ_, toK_, toV_;
    nn::Child<nn::ModuleList> multiscaleList_;
    nn::Child<MultiscaleProjection> multiscale_;
    nn::Child<nn::UnaryLayer> toOut_;
    nn::Child<AffineRMSNorm> normOut_;
    int headDim_;
};

class EfficientViTBlock : public nn::UnaryLayer {
public:
    EfficientViTBlock(int channels, int headDim);
    std::string typeName() const override { return "EfficientViTBlock"; }
    mx::array operator()(const mx::array& x) const override;

private:
    nn::Child<MultiscaleLinearAttention> attn_;
    nn::Child<GLUMBConv> convOut_;
};

// One resolution level: its children under "layers", run in order.
class DCAELevel : public nn::Module {
public:
    DCAELevel();
    std::string typeName() const override { return "Sequential"; }
    void append(std::shared_ptr<nn::UnaryLayer> layer);
    const std::vector<nn::Child<nn::UnaryLayer>>& layers() const { return slots_; }

private:
    nn::Child<nn::ModuleList> layers_;
    std::vector<nn::Child<nn::UnaryLayer>> slots_;
};

// The tile starts along a side of n cells (see decodeTiled), ascending and distinct.
std::vector<int> decoderTileStarts(int n, int tile, int overlap);

// The blend weights over the scale·tile pixels of tile `index` along one side: ones, ramping up
// across the overlap with the previous tile and down across the overlap with the next one.
std::vector<float> decoderTileRamp(const std::vector<int>& starts, std::size_t index, int tile, int scale);

class DCAEDecoder : public nn::Module {
public:
    // The module tree of the configuration (validated); reads no weights.
    explicit DCAEDecoder(const DCAEConfiguration& configuration);
    std::string typeName() const override { return "DCAEDecoder"; }

    // latents [B, h, w, latentChannels] → pixels [B, s·h, s·w, 3] in the latents' type, s the
    // configuration's upscale. Polls isCancelled before every level; true throws
    // runtime::CancellationError.
    mx::array decode(const mx::array& latents, const std::function<bool()>& isCancelled) const;
    mx::array decode(const mx::array& latents) const { return decode(latents, nullptr); }

    // latents [1, h, w, latentChannels] decoded in tiles of tile × tile cells overlapping by
    // overlap cells and blended linearly across the overlaps → [1, s·h, s·w, 3] float32; a tile
    // covering the whole grid gives decode's result unchanged. Polls before every tile and every
    // level. A tile not larger than the overlap (while the grid needs more than one tile) or a
    // negative overlap throws std::invalid_argument before any work.
    mx::array decodeTiled(const mx::array& latents, int tile, int overlap,
                          const std::function<bool()>& isCancelled) const;

    const DCAEConfiguration& configuration() const { return configuration_; }

private:
    DCAEConfiguration configuration_;
    nn::Child<nn::UnaryLayer> convIn_;
    nn::Child<nn::ModuleList> upBlocks_;
    std::vector<nn::Child<DCAELevel>> levels_;
    nn::Child<AffineRMSNorm> normOut_;
    nn::Child<nn::UnaryLayer> convOut_;
};

}  // namespace moravel::sana
