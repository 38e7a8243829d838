#pragma once

// RIFE frame interpolation: doubles the frame rate of a decoded clip by inserting, between every
// two neighbouring frames, the frame at the temporal midpoint estimated by a five-block optical
// flow network. float32, channels-last [batch, height, width, channels] throughout.

#include <mlx/mlx.h>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "nn/convolution.h"
#include "nn/module.h"

namespace moravel::video {

namespace rife {

namespace mx = mlx::core;

// Bilinear sampling of src [B, H, W, C] (B ≤ 2) at every pixel moved by flow [1, H, W, 4] (item b
// moves by channels 2b and 2b + 1, in pixels), positions clamped to the border; float32, the shape
// of src. One custom operation with a CPU evaluation, vectorised where the CPU has AVX2 and FMA;
// `portable` forces the plain loop (tests compare the two).
mx::array backwardWarp(const mx::array& src, const mx::array& flow, bool portable = false);

// [N, H, W, C] → [N, 2H, 2W, C/4]; channel 4k + 2i + j goes to row offset i, column offset j.
mx::array pixelShuffle(const mx::array& x);

// Axis `axis` of x resampled to n samples with half-pixel centres and edge clamping.
mx::array linearResize(const mx::array& x, int axis, int n);

// Rows and columns of [N, H, W, C] scaled by factor (sizes rounded, halves away from zero).
mx::array resizeBilinear(const mx::array& x, double factor);

// H or W rounded up to the next multiple of 64.
int paddedSide(int side);

}  // namespace rife

// A transposed convolution, kernel 4 × 4, stride 2, padding 1, with bias: the size doubles. The
// weight is [out, 4, 4, in].
class RIFETransposedConv : public nn::UnaryLayer {
public:
    RIFETransposedConv(int inputs, int outputs);
    std::string typeName() const override { return "ConvTranspose2d"; }
    mlx::core::array operator()(const mlx::core::array& x) const override;

private:
    nn::Param weight_;
    nn::Param bias_;
};

// A 3 × 3 convolution with padding 1 and bias, then leaky ReLU 0.2.
class RIFEConv : public nn::Module {
public:
    RIFEConv(int inputs, int outputs, int stride);
    std::string typeName() const override { return "RIFEConv"; }
    mlx::core::array operator()(const mlx::core::array& x) const;

private:
    nn::Child<nn::Conv2d> conv_;
};

// lrelu(conv(v) · beta + v), c → c.
class RIFEResConv : public nn::Module {
public:
    explicit RIFEResConv(int channels);
    std::string typeName() const override { return "RIFEResConv"; }
    mlx::core::array operator()(const mlx::core::array& x) const;

private:
    nn::Child<nn::Conv2d> conv_;
    nn::Param beta_;
};

class RIFEBlock : public nn::Module {
public:
    RIFEBlock(int inputs, int channels);
    std::string typeName() const override { return "RIFEBlock"; }

    // (delta flow [.., 4], mask [.., 1], features [.., 8]) at the size of v, for input v, the flow
    // so far and the block's scale.
    std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> operator()(
        const mlx::core::array& v, const std::optional<mlx::core::array>& flow, double scale) const;

private:
    std::array<std::shared_ptr<RIFEConv>, 2> conv0_;
    std::array<std::shared_ptr<RIFEResConv>, 8> convblock_;
    nn::Child<RIFETransposedConv> lastconv_;
};

// The per-frame feature encoder: 3 → 4 channels at full size.
class RIFEHead : public nn::Module {
public:
    RIFEHead();
    std::string typeName() const override { return "RIFEHead"; }
    mlx::core::array operator()(const mlx::core::array& x) const;

private:
    nn::Child<nn::Conv2d> cnn0_, cnn1_, cnn2_;
    nn::Child<RIFETransposedConv> cnn3_;
};

class RIFEFlowNetwork : public nn::Module {
public:
    // The channels c of "block0" .. "block4".
    using Widths = std::array<int, 5>;
    static constexpr Widths kWidths{192, 128, 96, 64, 32};

    // Other widths only for tests that run the same network small.
    explicit RIFEFlowNetwork(const Widths& widths = kWidths);
    std::string typeName() const override { return "RIFEFlowNetwork"; }

    // x [2, Hp, Wp, 3] (earlier, later frame; sides multiples of 64) → the midpoint [1, Hp, Wp, 3].
    mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::array<std::shared_ptr<RIFEBlock>, 5> blocks_;
    nn::Child<RIFEHead> encode_;
};

class RIFEInterpolator {
public:
    // Compared by case; no text of its own.
    class InterpolatorError : public std::exception {
    public:
        enum class Case { missingWeights, invalidFrames };
        explicit InterpolatorError(Case c) : case_(c) {}
        Case kind() const { return case_; }
        const char* what() const noexcept override;
        friend bool operator==(const InterpolatorError& a, const InterpolatorError& b) {
            return a.case_ == b.case_;
        }

    private:
        Case case_;
    };

    // Loads "model.safetensors" of the directory strictly. Throws InterpolatorError(missingWeights)
    // before reading anything when the file is absent, mlx's load error, or nn::UpdateError naming
    // the first unknown or missing key.
    explicit RIFEInterpolator(const std::filesystem::path& directory);
    // The same with other widths, for tests.
    RIFEInterpolator(const std::filesystem::path& directory, const RIFEFlowNetwork::Widths& widths);

    // frames [F, H, W, 3] uint8 → [2F − 1, H, W, 3] uint8 (F < 2: the input itself), the input
    // frames unchanged at the even positions. isCancelled is asked before each pair. Throws
    // InterpolatorError(invalidFrames) or runtime::CancellationError.
    mlx::core::array interpolate(const mlx::core::array& frames,
                                 const std::function<bool()>& isCancelled) const;

    // The frame midway between two uint8 frames [H, W, 3].
    mlx::core::array middleFrame(const mlx::core::array& previous, const mlx::core::array& next) const;

    const RIFEFlowNetwork& network() const { return *network_; }

private:
    std::shared_ptr<RIFEFlowNetwork> network_;
};

}  // namespace moravel::video
