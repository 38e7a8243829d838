#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "lance/wan_layers.h"

// The Wan causal 3-D autoencoder between pictures and the Lance engine's 48-channel latent space at
// one sixteenth of the picture's sides, filled from "vae.safetensors".
namespace moravel::lance {

// The stage widths: the encoder's are 1, 1, 2, 4, 4 times `encoderBase`, the decoder's 4, 4, 4,
// 2, 1 times `decoderBase`. The shipped model has 160 and 256; tests build narrower ones.
struct WanVAEWidths {
    int encoderBase = 160;
    int decoderBase = 256;
};

class WanDownBlock : public nn::Module {
public:
    WanDownBlock(int in, int out, bool temporal, bool spatial);
    std::string typeName() const override { return "WanDownBlock"; }
    mx::array operator()(const mx::array& x, WanCausalCache* cache) const;

private:
    std::vector<nn::Child<WanResidualBlock>> residuals_;
    std::optional<nn::Child<WanResample>> resample_;
    WanAvgDown shortcut_;
};

class WanUpBlock : public nn::Module {
public:
    // mode: the resample of the block, none for the last block (which has no shortcut either).
    WanUpBlock(int in, int out, std::optional<WanResample::Mode> mode);
    std::string typeName() const override { return "WanUpBlock"; }
    // Residual blocks with the cache; an upsample3d resample through the cached temporal
    // upsampling with (first, single), another with the first flag; then the shortcut of the block
    // input added, broadcast along time when it has one frame. Every module result is evaluated.
    mx::array operator()(const mx::array& x, bool first, bool single, WanCausalCache* cache) const;
    bool upsamplesTime() const { return resample_ && (**resample_).mode() == WanResample::Mode::upsample3d; }
    const std::vector<nn::Child<WanResidualBlock>>& residuals() const { return residuals_; }
    const WanResample* resample() const { return resample_ ? &**resample_ : nullptr; }
    const std::optional<WanDupUp>& shortcut() const { return shortcut_; }

private:
    std::vector<nn::Child<WanResidualBlock>> residuals_;
    std::optional<nn::Child<WanResample>> resample_;
    std::optional<WanDupUp> shortcut_;
};

// conv1, residual block, attention block, residual block: the middle of both bodies.
class WanMiddle : public nn::ModuleList {
public:
    explicit WanMiddle(int channels);
    std::string typeName() const override { return "WanMiddle"; }
    mx::array operator()(const mx::array& x, WanCausalCache* cache) const;

private:
    nn::Child<WanResidualBlock> first_;
    nn::Child<WanAttentionBlock> attention_;
    nn::Child<WanResidualBlock> second_;
};

class WanEncoder3d : public nn::Module {
public:
    explicit WanEncoder3d(int base);
    std::string typeName() const override { return "WanEncoder3d"; }
    // The encoder body on one chunk of patchified frames [B, T, H, W, 12].
    mx::array operator()(const mx::array& x, WanCausalCache& cache) const;

private:
    nn::Child<WanCausalConv3d> conv1_;
    std::vector<nn::Child<WanDownBlock>> downsamples_;
    nn::Child<WanMiddle> middle_;
    nn::Child<WanHead> head_;
};

class WanDecoder3d : public nn::Module {
public:
    explicit WanDecoder3d(int base);
    std::string typeName() const override { return "WanDecoder3d"; }

    const WanCausalConv3d& conv1() const { return *conv1_; }
    const WanMiddle& middle() const { return *middle_; }
    const std::vector<nn::Child<WanUpBlock>>& upsamples() const { return upsamples_; }
    const WanHead& head() const { return *head_; }

private:
    nn::Child<WanCausalConv3d> conv1_;
    nn::Child<WanMiddle> middle_;
    std::vector<nn::Child<WanUpBlock>> upsamples_;
    nn::Child<WanHead> head_;
};

class WanVAEEncoder : public nn::Module {
public:
    explicit WanVAEEncoder(const WanVAEWidths& widths = {});
    std::string typeName() const override { return "WanVAEEncoder"; }
    const WanCausalConv3d& conv1() const { return *conv1_; }
    const WanEncoder3d& encoder() const { return *encoder_; }

private:
    nn::Child<WanCausalConv3d> conv1_;
    nn::Child<WanEncoder3d> encoder_;
};

class WanVAEDecoder : public nn::Module {
public:
    explicit WanVAEDecoder(const WanVAEWidths& widths = {});
    std::string typeName() const override { return "WanVAEDecoder"; }
    const WanCausalConv3d& conv2() const { return *conv2_; }
    const WanDecoder3d& decoder() const { return *decoder_; }

private:
    nn::Child<WanCausalConv3d> conv2_;
    nn::Child<WanDecoder3d> decoder_;
};

namespace WanVAE {

// A half-open range [first, second).
using Range = std::pair<int, int>;

// The decoder or encoder of "vae.safetensors": the keys under "decoder." and "conv2." (or
// "encoder." and "conv1.") fill a new module strictly; every parameter is evaluated. A missing file
// throws LanceError::missingFile; a missing, unused or misshapen key the layer library's
// nn::UpdateError.
std::shared_ptr<WanVAEDecoder> loadDecoder(const std::filesystem::path& file, const WanVAEWidths& widths = {});
std::shared_ptr<WanVAEEncoder> loadEncoder(const std::filesystem::path& file, const WanVAEWidths& widths = {});

// Pictures [B, T, H, W, 3] in −1 … 1, H and W multiples of 16 → normalised latents
// [B, 1 + ⌊(T − 1)/4⌋, H/16, W/16, 48], evaluated. Frame 0 is one chunk, then four frames each.
mx::array encode(const WanVAEEncoder& encoder, const mx::array& pictures);

// Latents [B, T, h, w, 48] → float32 frames [B, T″, 16h, 16w, 3] in −1 … 1, evaluated; T″ = 3 for
// T = 1, else 1 + 4(T − 1). The callback is polled before every chunk and tile; true throws
// runtime::CancellationError.
mx::array decode(const WanVAEDecoder& decoder, const mx::array& latents, const std::function<bool()>& isCancelled);

// Latent rows and columns per block of the temporal up blocks in a tiled decode (a block takes a
// quarter as many tiles a side): pictures of up to 512 × 512 take one block, larger ones several,
// so that the decode's memory stays bounded as the picture grows.
constexpr int kTemporalBlockCells = 32;
// decode with blocks of blockCells / 4 tiles a side.
mx::array decode(const WanVAEDecoder& decoder, const mx::array& latents, const std::function<bool()>& isCancelled,
                 int blockCells);

// (z − mean) / deviation and z · deviation + mean per channel of the last axis (48).
mx::array normalize(const mx::array& latents);
mx::array denormalize(const mx::array& latents);

// 2 × 2 pixel blocks to channels (channel c·4 + column·2 + row) and back.
mx::array patchify(const mx::array& x);
mx::array unpatchify(const mx::array& x);

// Tiles per side of the spatial stage: max(1, max(h, w)/4 rounded half to even).
int tileCount(int h, int w);
// count consecutive ranges of ⌊n/count⌋ elements, the first n mod count one longer; empty ranges
// dropped.
std::vector<Range> splitRange(int n, int count);
// The leading up blocks that upsample in time.
int temporalBlockCount(const WanDecoder3d& decoder);

// One latent frame after conv2 → the input of the spatial stage (conv1, middle, temporal blocks):
// decodeTemporalUpBlocks(decodeTemporalMiddle(x)) with the one cache.
mx::array decodeTemporalMiddle(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache);
mx::array decodeTemporalUpBlocks(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache, bool first,
                                 bool single);
mx::array decodeTemporalStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache, bool first,
                              bool single);
// The remaining up blocks and the head, on the whole picture with one cache.
mx::array decodeSpatialStage(const WanDecoder3d& decoder, const mx::array& x, WanCausalCache& cache);
// The same, tile by tile with 12-cell margins, one cache per tile (`tileCaches` holds rows ×
// columns of them); `multiFrame`: the decode has more than one latent frame, so tile caches live on.
mx::array decodeSpatialTiles(const WanDecoder3d& decoder, const mx::array& x, std::vector<WanCausalCache>& tileCaches,
                             int tiles, bool multiFrame, const std::function<bool()>& isCancelled);

}  // namespace WanVAE

}  // namespace moravel::lance
