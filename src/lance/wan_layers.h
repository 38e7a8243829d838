#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "nn/module.h"

// The layers of the Wan causal 3-D autoencoder. Activations are channels-last [B, T, H, W, C];
// 3-D convolution weights are [out, kT, kH, kW, in], 2-D ones [out, kH, kW, in].
namespace moravel::lance {

namespace mx = mlx::core;

// The frames each cached layer keeps for the next chunk, addressed by position: every cached layer
// reads and writes the entry at the cursor and advances it, so the order in which layers run fixes
// the layout. The cursor is reset to 0 before each chunk.
class WanCausalCache {
public:
    struct Entry {
        enum class Kind { frames, empty, firstFrameOnly };
        Kind kind = Kind::empty;
        std::optional<mx::array> frames;

        static Entry withFrames(mx::array a) { return {Kind::frames, std::move(a)}; }
        static Entry firstFrameOnly() { return {Kind::firstFrameOnly, std::nullopt}; }
    };

    std::vector<Entry> entries;
    int cursor = 0;
    // Off for a run of one chunk, whose entries are never read: they then keep no frames, so the
    // inputs of the cached layers are not held to the run's end.
    bool holdsFrames = true;

    // Puts the entry at the cursor (appended when the cursor is at the end) and advances; its frames
    // are kept as a compact copy, evaluated.
    void store(Entry entry);
    void store(mx::array frames) { store(Entry::withFrames(std::move(frames))); }
    // The entry at the cursor, or nullptr beyond the end.
    const Entry* current() const;
    // The frames of the entry at the cursor when it holds frames.
    std::optional<mx::array> currentFrames() const;
    // The arrays of all `frames` entries, for evaluation.
    std::vector<mx::array> cachedArrays() const;
};

// A 2-D convolution of frames [N, H, W, C] by a weight [out, kH, kW, C] (or temporal tap t of a
// weight [out, kT, kH, kW, C]) with the given stride and symmetric zero padding, plus the bias when
// given; half precision runs on float32 on the CPU. `cut`: the weight is a view cut from a larger
// kernel (not contiguous).
mx::array frameConv(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias,
                    int stride, int padding, int t = 0, bool cut = false);

// A convolution that is causal in time: front padding only, from zeros or the cached frames of the
// previous chunk. It runs as a sum of 2-D convolutions over the temporal taps, skipping the taps
// that fall into the padding.
class WanCausalConv3d : public nn::Module {
public:
    WanCausalConv3d(int in, int out, int kernelT, int kernelS, int strideT, int causalPadding,
                    int spatialPadding, bool pointwise);
    // 3×3×3 with one cell of spatial padding; pointwise 1×1×1; the temporal convolutions of
    // upsample3d (C→2C) and downsample3d (C→C, stride 2, no padding).
    static std::shared_ptr<WanCausalConv3d> cube(int in, int out);
    static std::shared_ptr<WanCausalConv3d> pointwiseConv(int in, int out);
    static std::shared_ptr<WanCausalConv3d> upsampleTime(int channels);
    static std::shared_ptr<WanCausalConv3d> downsampleTime(int channels);

    std::string typeName() const override { return "WanCausalConv3d"; }
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& cache = std::nullopt) const;
    // The convolution with the cache entry at the cursor; stores the last two input frames.
    mx::array cachedStep(const mx::array& x, WanCausalCache& cache) const;

    int kernelT() const { return kernelT_; }
    int strideT() const { return strideT_; }
    int causalPadding() const { return causalPadding_; }
    int spatialPadding() const { return spatialPadding_; }
    bool pointwise() const { return pointwise_; }

private:
    int kernelT_, strideT_, causalPadding_, spatialPadding_;
    bool pointwise_;
    nn::Param weight_, bias_;
};

// The channel vector divided by its length (floored at 1e-12), times √C and the gain.
class WanRMSNorm : public nn::Module {
public:
    explicit WanRMSNorm(int channels);
    std::string typeName() const override { return "WanRMSNorm"; }
    mx::array operator()(const mx::array& x) const;
    // silu((*this)(x)) in one pass.
    mx::array withSilu(const mx::array& x) const;

private:
    mx::array gain() const;  // gamma · √channels, in float32

    float scale_;
    nn::Param gamma_;
};

class WanResidualLayers : public nn::Module {
public:
    WanResidualLayers(int in, int out);
    std::string typeName() const override { return "WanResidualLayers"; }
    mx::array operator()(const mx::array& x, WanCausalCache* cache) const;

private:
    nn::Child<WanRMSNorm> norm1_;
    nn::Child<WanCausalConv3d> conv1_;
    nn::Child<WanRMSNorm> norm2_;
    nn::Child<WanCausalConv3d> conv2_;
};

class WanResidualBlock : public nn::Module {
public:
    WanResidualBlock(int in, int out);
    std::string typeName() const override { return "WanResidualBlock"; }
    mx::array operator()(const mx::array& x, WanCausalCache* cache) const;

private:
    nn::Child<WanResidualLayers> residual_;
    std::optional<nn::Child<WanCausalConv3d>> shortcut_;
};

// Spatial self-attention within each frame, one head.
class WanAttentionBlock : public nn::Module {
public:
    // Query rows per pass: the scores of a pass stay under 2²² values (16 MiB in float32) however
    // large the frame; a 2048 × 2048 picture has 16,384 positions, a 512 × 512 one 1,024.
    static constexpr int kScoreValues = 1 << 22;

    explicit WanAttentionBlock(int channels);
    std::string typeName() const override { return "WanAttentionBlock"; }
    // Queries in passes of at most `queryRows` positions (default: as many as kScoreValues allows).
    mx::array operator()(const mx::array& x, int queryRows = 0) const;

private:
    int channels_;
    nn::Child<WanRMSNorm> norm_;
    nn::Param qkvWeight_, qkvBias_, projWeight_, projBias_;
};

class WanResample : public nn::Module {
public:
    enum class Mode { upsample2d, upsample3d, downsample2d, downsample3d };

    WanResample(int channels, Mode mode);
    std::string typeName() const override { return "WanResample"; }
    Mode mode() const { return mode_; }

    // upsample2d in groups of at most 8 frames; downsample2d; downsample3d (with its frame cache
    // when given); upsample3d through upsampleTemporal, which needs a cache.
    mx::array operator()(const mx::array& x, bool first, WanCausalCache* cache) const;
    // The cached temporal doubling of the decoder, then the spatial upsampling of every frame.
    // `first`: the first chunk; `single`: the whole decode has one latent frame.
    mx::array upsampleTemporal(const mx::array& x, bool first, bool single, WanCausalCache& cache) const;

private:
    mx::array upsampleSpatial(const mx::array& frames) const;
    mx::array downsampleSpatial(const mx::array& frames) const;
    mx::array doubling(const mx::array& y) const;

    Mode mode_;
    nn::Param weight_, bias_;
    std::optional<nn::Child<WanCausalConv3d>> timeConv_;
};

// The parameter-free shortcuts of the residual down and up blocks: frames and pixels folded into
// channels and averaged, or channels spread out into frames and pixels.
struct WanAvgDown {
    int inChannels, outChannels, factorT, factorS;
    mx::array operator()(const mx::array& x) const;
};

struct WanDupUp {
    int inChannels, outChannels, factorT, factorS;
    // With `first`, the first factorT − 1 frames are dropped.
    mx::array operator()(const mx::array& x, bool first) const;
};

class WanHead : public nn::Module {
public:
    WanHead(int in, int out);
    std::string typeName() const override { return "WanHead"; }
    mx::array operator()(const mx::array& x, WanCausalCache* cache) const;

private:
    nn::Child<WanRMSNorm> norm_;
    nn::Child<WanCausalConv3d> conv_;
};

// The last `count` frames (all when fewer).
mx::array lastFrames(const mx::array& x, int count);

}  // namespace moravel::lance
