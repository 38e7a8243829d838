#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "image/flux2_embeddings.h"
#include "nn/convolution.h"
#include "nn/normalization.h"

// The Flux2 variational autoencoder: the decoder side (latents → pixels, with the latent
// statistics) and the encoder side (pixels → latent means), built separately.
namespace moravel::image {

struct Flux2AutoencoderKLConfiguration {
    int inChannels = 3;
    int outChannels = 3;
    std::vector<std::string> downBlockTypes{4, "DownEncoderBlock2D"};
    std::vector<std::string> upBlockTypes{4, "UpDecoderBlock2D"};
    std::vector<int> blockOutChannels{128, 256, 512, 512};
    int layersPerBlock = 2;
    std::string actFn = "silu";
    int latentChannels = 32;
    int normNumGroups = 32;
    std::vector<int> sampleSize{1024};
    bool forceUpcast = true;
    bool useQuantConv = true;
    bool usePostQuantConv = true;
    bool midBlockAddAttention = true;
    float batchNormEps = 1e-4f;
    float batchNormMomentum = 0.1f;
    std::pair<int, int> patchSize{2, 2};

    // From "config.json"; absent keys take the defaults. A "sample_size" or "patch_size" that is
    // neither an integer nor a list of integers fails with "Expected int or array".
    static Flux2AutoencoderKLConfiguration decode(const nlohmann::json& json);
    int batchNormWidth() const { return patchSize.first * patchSize.second * latentChannels; }
};

// A 3×3 convolution with stride, padding and dilation 1 as one multi-threaded CPU operation where
// the CPU allows, else over rows of at most about 8,388,608 input values at a time, each chunk
// evaluated before the next; any other convolution is one ordinary call. Equals the ordinary
// convolution of `x`, or of `x` doubled by upsampleNearest2x when `upsample`, plus `residual`
// when given.
mx::array rowChunkedConv2d(const nn::Conv2d& conv, const mx::array& x, bool upsample = false,
                           const std::optional<mx::array>& residual = std::nullopt);
// The rows per chunk for a row of W·C values.
int rowChunkRows(std::int64_t rowValues);

// Nearest-neighbour doubling of [B, H, W, C]; other ranks throw std::invalid_argument.
mx::array upsampleNearest2x(const mx::array& x);

class Flux2ResnetBlock2D : public nn::Module {
public:
    Flux2ResnetBlock2D(int inChannels, int outChannels, int groups);
    std::string typeName() const override { return "Flux2ResnetBlock2D"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::GroupNorm> norm1_, norm2_;
    nn::Child<nn::Conv2d> conv1_, conv2_;
    std::optional<nn::Child<nn::Conv2d>> convShortcut_;
};

class Flux2VAESelfAttention : public nn::Module {
public:
    Flux2VAESelfAttention(int channels, int groups);
    std::string typeName() const override { return "Flux2VAESelfAttention"; }
    mx::array operator()(const mx::array& x) const;

private:
    int channels_;
    nn::Child<nn::GroupNorm> groupNorm_;
    nn::Child<nn::UnaryLayer> toQ_, toK_, toV_, toOut0_;
};

class Flux2VAEMidBlock : public nn::Module {
public:
    Flux2VAEMidBlock(int channels, int groups, bool attention);
    std::string typeName() const override { return "Flux2VAEMidBlock"; }
    mx::array operator()(const mx::array& x) const;

private:
    std::optional<nn::Child<Flux2VAESelfAttention>> attention_;
    // Filled in the constructor, after the "attentions" list.
    std::optional<nn::Child<Flux2ResnetBlock2D>> resnet0_, resnet1_;
};

// A 3×3 convolution of the same channels in and out: stride 1 with padding 1 after a doubling
// (up), or stride 2 without padding after one zero row and column at the bottom and right (down).
class Flux2VAESampler : public nn::Module {
public:
    Flux2VAESampler(int channels, bool down);
    std::string typeName() const override { return down_ ? "Flux2VAEDownSampler" : "Flux2VAEUpSampler"; }
    mx::array operator()(const mx::array& x) const;

private:
    bool down_;
    nn::Child<nn::Conv2d> conv_;
};

// Resnets in order, evaluated one by one, then the sampler when there is one.
class Flux2VAEResolutionBlock : public nn::Module {
public:
    Flux2VAEResolutionBlock(int inChannels, int outChannels, int resnets, int groups,
                            std::optional<bool> samplerDown);
    std::string typeName() const override { return "Flux2VAEResolutionBlock"; }
    mx::array operator()(const mx::array& x) const;

private:
    std::vector<nn::Child<Flux2ResnetBlock2D>> resnets_;
    std::optional<nn::Child<Flux2VAESampler>> sampler_;
};

class Flux2VAEDecoder : public nn::Module {
public:
    explicit Flux2VAEDecoder(const Flux2AutoencoderKLConfiguration& configuration);
    std::string typeName() const override { return "Flux2VAEDecoder"; }
    mx::array operator()(const mx::array& z) const;

private:
    nn::Child<nn::Conv2d> convIn_;
    nn::Child<Flux2VAEMidBlock> midBlock_;
    std::vector<nn::Child<Flux2VAEResolutionBlock>> upBlocks_;
    nn::Child<nn::GroupNorm> convNormOut_;
    nn::Child<nn::Conv2d> convOut_;
};

class Flux2VAEEncoder : public nn::Module {
public:
    explicit Flux2VAEEncoder(const Flux2AutoencoderKLConfiguration& configuration);
    std::string typeName() const override { return "Flux2VAEEncoder"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::Conv2d> convIn_;
    std::vector<nn::Child<Flux2VAEResolutionBlock>> downBlocks_;
    nn::Child<Flux2VAEMidBlock> midBlock_;
    nn::Child<nn::GroupNorm> convNormOut_;
    nn::Child<nn::Conv2d> convOut_;
};

class Flux2AutoencoderKL : public nn::Module {
public:
    // Refuses (Flux2ConfigurationError) an activation other than "silu", an up block type other
    // than "UpDecoderBlock2D" and sizes that cannot be built.
    explicit Flux2AutoencoderKL(Flux2AutoencoderKLConfiguration configuration);
    std::string typeName() const override { return "Flux2AutoencoderKL"; }

    // The decoder side's weights: drops "encoder." and "quant_conv." keys and the batch counters;
    // 4-axis arrays from [out, in, kh, kw] to [out, kh, kw, in].
    static nn::WeightMap sanitize(const nn::WeightMap& weights);
    // Latents [B, L, h, w] → pixels [B, outChannels, h·2^(n−1), w·2^(n−1)].
    mx::array decode(const mx::array& latents) const;

    const Flux2AutoencoderKLConfiguration& configuration() const { return configuration_; }
    const nn::BatchNorm& batchNorm() const { return *batchNorm_; }

private:
    Flux2AutoencoderKLConfiguration configuration_;
    nn::Child<Flux2VAEDecoder> decoder_;
    std::optional<nn::Child<nn::Conv2d>> postQuantConv_;
    nn::Child<nn::BatchNorm> batchNorm_;
};

class Flux2VAEImageEncoder : public nn::Module {
public:
    // Refuses an empty block_out_channels (Flux2ConfigurationError).
    explicit Flux2VAEImageEncoder(const Flux2AutoencoderKLConfiguration& configuration);
    std::string typeName() const override { return "Flux2VAEImageEncoder"; }

    // Keeps only "encoder." and "quant_conv." keys, 4-axis arrays transposed as above.
    static nn::WeightMap sanitize(const nn::WeightMap& weights);
    // Pixels [B, H, W, inChannels] → latent means [B, L, H / 2^(n−1), W / 2^(n−1)].
    mx::array encode(const mx::array& pixels) const;

private:
    nn::Child<Flux2VAEEncoder> encoder_;
    std::optional<nn::Child<nn::Conv2d>> quantConv_;
    int latentChannels_;
};

}  // namespace moravel::image
