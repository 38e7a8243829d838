#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "nn/linear.h"
#include "nn/module.h"
#include "nn/normalization.h"

// The Qwen vision tower of the Lance engine: a windowed vision transformer that turns pixel
// patches into vision tokens, filled from "vit.safetensors" and shaped by the "vision_config"
// object of the model's "config.json".
namespace moravel::lance {

namespace mx = mlx::core;

struct QwenVisionConfig {
    int depth = 0;
    int hiddenSize = 0;
    int intermediateSize = 0;
    int numHeads = 0;
    int inChannels = 0;
    int outHiddenSize = 0;
    int patchSize = 0;
    int temporalPatchSize = 0;
    int spatialMergeSize = 0;
    int windowSize = 0;
    std::vector<int> fullAttentionBlocks;

    // Reads the "vision_config" object of the file. Throws LanceError: missingFile with the file
    // name; badWeights "<name> vision_config: <what>" when the file cannot be read or decoded
    // (or its sizes cannot make a tower), "<name> vision_config has no in_channels".
    static QwenVisionConfig load(const std::filesystem::path& file);

    // Values per patch: inChannels · temporalPatchSize · patchSize².
    int patchValues() const { return inChannels * temporalPatchSize * patchSize * patchSize; }
    int headDims() const { return hiddenSize / numHeads; }

    friend bool operator==(const QwenVisionConfig&, const QwenVisionConfig&) = default;
};

// Frames, patch rows and patch columns of one picture or video.
struct QwenVisionGrid {
    int t = 0;
    int h = 0;
    int w = 0;

    friend bool operator==(const QwenVisionGrid&, const QwenVisionGrid&) = default;
};

// Where every patch sits and how the patches go into attention windows, made per request.
struct QwenVisionLayout {
    std::int64_t patches = 0;
    // (row, column) of every patch within its frame, in input patch order.
    std::vector<std::int32_t> positions;
    int maxGridSide = 0;
    // The merged units in window order: entry k is the input index of the unit that goes k-th.
    std::vector<std::int32_t> windowOrder;
    // The inverse permutation of windowOrder.
    std::vector<std::int32_t> restoreOrder;
    // Patch offsets, in window order, where a new attention window starts.
    std::vector<std::int64_t> windowBounds;
    // Patch offsets where a new frame starts.
    std::vector<std::int64_t> frameBounds;

    // Throws LanceError unsupported "vision grid [(t, h, w), ...] needs positive sizes divisible
    // by <m>" when there is no grid, a size below 1, h or w not a multiple of the merge size, or
    // a window smaller than one merged unit.
    static QwenVisionLayout make(const std::vector<QwenVisionGrid>& grids, const QwenVisionConfig& config);

    friend bool operator==(const QwenVisionLayout&, const QwenVisionLayout&) = default;
};

// The 3-D convolution of the patch embedding: kernel equal to stride, no padding, no bias, over
// channels-last input [batch, frames, rows, columns, in] with the weight [out, kT, kH, kW, in].
class QwenVisionPatchConv : public nn::Module {
public:
    QwenVisionPatchConv(int inChannels, int outChannels, int kernelFrames, int kernelSide);

    std::string typeName() const override { return "Conv3d"; }
    mx::array operator()(const mx::array& x) const;
    const mx::array& weight() const { return *weight_; }

private:
    nn::Param weight_;
};

class QwenVisionPatchEmbed : public nn::Module {
public:
    explicit QwenVisionPatchEmbed(const QwenVisionConfig& config);

    std::string typeName() const override { return "QwenVisionPatchEmbed"; }
    // Pixel values [patches, in · tp · p · p] (channel-major, then frame, row, column) to
    // [patches, hiddenSize] in the weight's dtype.
    mx::array operator()(const mx::array& pixels) const;
    const QwenVisionPatchConv& proj() const { return *proj_; }

private:
    int inChannels_;
    int temporalPatchSize_;
    int patchSize_;
    int hiddenSize_;
    nn::Child<QwenVisionPatchConv> proj_;
};

class QwenVisionAttention : public nn::Module {
public:
    QwenVisionAttention(int hiddenSize, int heads);

    std::string typeName() const override { return "QwenVisionAttention"; }
    // x [n, hiddenSize]; every piece between consecutive bounds attends only to itself; cos and
    // sin [1, n, 1, headDims].
    mx::array operator()(const mx::array& x, const std::vector<std::int64_t>& bounds, const mx::array& cos,
                         const mx::array& sin) const;
    // x·cos + rotate(x)·sin in the types' promotion, cast back to x's dtype.
    static mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin);

    int heads() const { return heads_; }
    float scale() const { return scale_; }

private:
    int heads_;
    float scale_;
    nn::Child<nn::Linear> qkv_;
    nn::Child<nn::Linear> proj_;
};

class QwenVisionMLP : public nn::Module {
public:
    QwenVisionMLP(int hiddenSize, int intermediateSize);

    std::string typeName() const override { return "QwenVisionMLP"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::Linear> gate_;
    nn::Child<nn::Linear> up_;
    nn::Child<nn::Linear> down_;
};

class QwenVisionBlock : public nn::Module {
public:
    explicit QwenVisionBlock(const QwenVisionConfig& config);

    std::string typeName() const override { return "QwenVisionBlock"; }
    mx::array operator()(const mx::array& x, const std::vector<std::int64_t>& bounds, const mx::array& cos,
                         const mx::array& sin) const;

private:
    nn::Child<nn::RMSNorm> norm1_;
    nn::Child<nn::RMSNorm> norm2_;
    nn::Child<QwenVisionAttention> attn_;
    nn::Child<QwenVisionMLP> mlp_;
};

// Exact GELU, x · (1 + erf(x / √2)) / 2; no parameters.
class QwenVisionGELU : public nn::UnaryLayer {
public:
    std::string typeName() const override { return "GELU"; }
    mx::array operator()(const mx::array& x) const override;
};

class QwenVisionMerger : public nn::Module {
public:
    explicit QwenVisionMerger(const QwenVisionConfig& config);

    std::string typeName() const override { return "QwenVisionMerger"; }
    // x [patches, hiddenSize], each run of spatialMergeSize² rows one group, to
    // [patches / spatialMergeSize², outHiddenSize].
    mx::array operator()(const mx::array& x) const;
    int width() const { return width_; }

private:
    int width_;
    nn::Child<nn::RMSNorm> norm_;
    nn::Child<nn::ModuleList> mlp_;
    nn::Child<nn::Linear> first_;
    nn::Child<QwenVisionGELU> gelu_;
    nn::Child<nn::Linear> second_;
};

class QwenVisionTower : public nn::Module {
public:
    explicit QwenVisionTower(QwenVisionConfig config);

    std::string typeName() const override { return "QwenVisionTower"; }

    // Reads "vit.safetensors" (a channels-first patch-embedding weight is turned channels-last)
    // and fills a new tower strictly, its parameters evaluated. Throws LanceError missingFile,
    // the reader's errors, or the layer library's UpdateError naming the key.
    static std::unique_ptr<QwenVisionTower> load(const std::filesystem::path& file,
                                                 const QwenVisionConfig& config);

    // Tokens [patches / spatialMergeSize², outHiddenSize] of the pixel values [patches, values per
    // patch] of the grids, in input unit order, evaluated. Throws LanceError unsupported for a
    // grid the layout refuses and for pixel values of another shape.
    mx::array encode(const mx::array& pixelValues, const std::vector<QwenVisionGrid>& grids) const;
    // The same on a layout already made and pixel values already checked.
    mx::array forward(const mx::array& pixelValues, const QwenVisionLayout& layout) const;
    // Rotary angles [patches, headDims / 2] in input order: each patch's row angles, then its
    // column angles; float32.
    mx::array rotaryTable(const QwenVisionLayout& layout) const;

    const QwenVisionConfig& config() const { return config_; }

private:
    QwenVisionConfig config_;
    nn::Child<QwenVisionPatchEmbed> patchEmbed_;
    nn::Child<nn::ModuleList> blocks_;
    nn::Child<QwenVisionMerger> merger_;
};

}  // namespace moravel::lance
