#pragma once

#include <mlx/mlx.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "video/ltx_video_error.h"
#include "video/ltx_video_transformer.h"

// The LTX-Video video autoencoder: pictures to latent tokens and denoised latent tokens back to
// frames, from the "vae." tensors of the single-file checkpoint. Video arrays are channels-last
// and frames-first, [frames, height, width, channels], without a batch axis.
namespace moravel::video {

// A causal or centred 3-D convolution held as one 2-D kernel per temporal tap, with replicate
// padding in time and zero padding in space.
class LTXConvolution3D {
public:
    // weight [out, in, K, kh, kw] (the stored layout), bias [out]; evaluates the taps and bias.
    LTXConvolution3D(const mx::array& weight, const mx::array& bias, bool causal);

    // x [T, H, W, in] → [T, H, W, out], in chunks of output frames that keep about 2^24 elements.
    mx::array operator()(const mx::array& x) const;
    // The same with a given number of output frames per chunk (each chunk evaluated when there is
    // more than one).
    mx::array inChunks(const mx::array& x, int framesPerChunk) const;
    // Output frames per chunk for that size: 2^24 / (H·W·max(in, out)), at least 1.
    static int chunkFrames(int height, int width, int inputs, int outputs);

    int outputs() const { return bias.shape(0); }

    std::vector<mx::array> taps;  // K arrays [out, kh, kw, in]
    mx::array bias;               // [out]
    bool causal;

private:
    mx::array frames(const mx::array& x, int start, int end) const;
};

namespace LTXVideoAutoencoder {

// The "vae." tensors of a checkpoint file, taken converted to the compute dtype, and with
// `keeps` cached once converted.
class Checkpoint {
public:
    // Loads the file; mlx's load error passes through.
    Checkpoint(const std::string& path, mx::Dtype dtype, bool keeps);

    // Each throws LTXVideoError::missingWeight with the full missing key.
    mx::array array(const std::string& key);
    mx::array rawArray(const std::string& key) const;
    LTXConvolution3D convolution(const std::string& prefix, bool causal);
    LTXLinear linear(const std::string& prefix);

    mx::Dtype dtype() const { return dtype_; }
    bool keeps() const { return keeps_; }
    const std::unordered_map<std::string, mx::array>& arrays() const { return arrays_; }

private:
    std::unordered_map<std::string, mx::array> arrays_;
    mx::Dtype dtype_;
    bool keeps_;
    std::unordered_map<std::string, mx::array> keptArrays_;
    std::unordered_map<std::string, LTXConvolution3D> keptConvolutions_;
    std::unordered_map<std::string, LTXLinear> keptLinears_;
};

// Per latent channel, float32 [128], evaluated.
struct Statistics {
    mx::array mean;
    mx::array std;
};

Statistics statistics(const Checkpoint& checkpoint);

// picture float [H, W, 3] in −1 … 1 (sides multiples of 32) → normalised latent tokens, float32
// [1, (H/32)·(W/32), 128]. Asks isCancelled before each of the encoder's nine blocks.
mx::array encode(const mx::array& picture, Checkpoint& checkpoint, const mx::array& mean,
                 const mx::array& std, const std::function<bool()>& isCancelled);

// Normalised latent tokens [1, frames·rows·columns, 128] and noise of the same shape → frames
// [8·(frames − 1) + 1, 32·rows, 32·columns, 3] in the checkpoint's dtype. Noise of another shape
// is refused with invalidRequest "decode noise shape" before any work.
mx::array decode(const mx::array& latents, int frames, int rows, int columns, Checkpoint& checkpoint,
                 const mx::array& mean, const mx::array& std, const mx::array& noise, float noiseScale,
                 const std::function<bool()>& isCancelled);

// [T, H, W, C] → [T/a, H/b, W/c, C·a·b·c], channel ((ch·a + ta)·b + hb)·c + wc.
mx::array spaceToDepth(const mx::array& x, int a, int b, int c);
// [T, H, W, C] → [2T − 1, 2H, 2W, C/8] (the first of the 2T frames dropped).
mx::array depthToSpace(const mx::array& x);
// [cos(t·f) …, sin(t·f) …] as [1, 256] in dtype through linear_2(SiLU(linear_1(·))).
mx::array timestepEmbedding(float t, const LTXLinear& linear1, const LTXLinear& linear2, mx::Dtype dtype);
// The decoder's up-sampling layer under `prefix`: [T, H, W, C] → [2T − 1, 2H, 2W, n].
mx::array upsample(const mx::array& x, Checkpoint& checkpoint, const std::string& prefix);

}  // namespace LTXVideoAutoencoder

}  // namespace moravel::video
