#pragma once

#include <mlx/mlx.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nn/module.h"
#include "video/ltx_video_error.h"

// The LTX-Video diffusion transformer: built from the "model.diffusion_model." half of a
// single-file checkpoint (optionally pre-quantized), one denoising evaluation per call.
// Batch size 1 only.
namespace moravel::video {

namespace mx = mlx::core;

// A plain or affine-quantized linear layer.
using LTXLinear = std::shared_ptr<nn::UnaryLayer>;

class LTXAttention {
public:
    LTXAttention(LTXLinear query, LTXLinear key, LTXLinear value, LTXLinear output, mx::array queryNorm,
                 mx::array keyNorm, int heads);

    // x [1, N, D]; context [1, L, D] (absent: self-attention); rotary tables [N, D].
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& context,
                         const std::optional<std::pair<mx::array, mx::array>>& rotary) const;

    std::vector<mx::array> arrays() const;

    LTXLinear query, key, value, output;
    mx::array queryNorm, keyNorm;
    int heads;
};

class LTXTransformerBlock {
public:
    // hidden [1, N, D], caption [1, L, D], modulation [1, 1 or N, 6·D], cos and sin [N, D].
    mx::array operator()(const mx::array& hidden, const mx::array& caption, const mx::array& modulation,
                         const mx::array& cos, const mx::array& sin) const;
    // Evaluates every array of the block at once.
    void materialize() const;

    LTXAttention selfAttention;
    LTXAttention crossAttention;
    LTXLinear feedForwardIn;
    LTXLinear feedForwardOut;
    mx::array scaleShift;  // [6, D]
    mx::array unitWeight;  // [D] of ones, shared with the transformer
};

class LTXVideoTransformer {
public:
    // Loads the checkpoint at `path` block by block. `bits` quantizes the eight projections of
    // each block while loading when the file is not pre-quantized. Throws LTXVideoError
    // (missingWeight), runtime::CancellationError, or mlx's file error.
    LTXVideoTransformer(const std::string& path, mx::Dtype dtype, std::optional<int> bits,
                        const std::function<bool()>& isCancelled);

    // "config" metadata → transformer.causal_temporal_positioning; false for anything else.
    static bool readCausalPositioning(const std::unordered_map<std::string, std::string>& metadata);
    // "moravel.quantization.bits" as a decimal integer (optional sign, digits only), or nothing.
    static std::optional<int> readQuantizationBits(
        const std::unordered_map<std::string, std::string>& metadata);

    // Text embeddings [1, L, 4096] → caption [1, L, D].
    mx::array projectCaption(const mx::array& text) const;
    // Timestep t → (modulation [1, 1, 6·D], embedded timestep [1, 1, D]).
    std::pair<mx::array, mx::array> timestepModulation(float t) const;
    // The rotary tables (cos, sin), each [tokens, D] in `dtype` and evaluated; a leading frame at
    // `leadingPosition` comes first when given.
    static std::pair<mx::array, mx::array> rotaryFrequencies(int latentFrames, int rows, int columns,
                                                             int innerDim, bool causal, mx::Dtype dtype,
                                                             std::optional<int> leadingPosition,
                                                             float frameRate);
    // Latent tokens [1, N, 128] → [1, N, D].
    mx::array patchify(const mx::array& tokens) const;
    // hidden [1, N, D], embedded timestep [1, 1 or N, D] → prediction [1, N, 128].
    mx::array outputHead(const mx::array& hidden, const mx::array& embedded) const;

    // One denoising evaluation: patchify, the blocks in order (is-cancelled asked before each,
    // the hidden state evaluated after each), the output head.
    mx::array evaluate(const mx::array& tokens, const mx::array& caption, const mx::array& modulation,
                       const mx::array& embedded, const mx::array& cos, const mx::array& sin,
                       const std::function<bool()>& isCancelled) const;

    mx::Dtype dtype;
    int innerDim = 0;
    int layerCount = 0;
    bool causalTemporalPositions = false;
    LTXLinear patchifyProjection;
    LTXLinear timestepLinear1;
    LTXLinear timestepLinear2;
    LTXLinear adaLinear;
    LTXLinear captionLinear1;
    LTXLinear captionLinear2;
    std::vector<LTXTransformerBlock> blocks;
    LTXLinear outputProjection;
    std::optional<mx::array> outputScaleShift;  // [2, D]
    std::optional<mx::array> unitWeight;        // [D] of ones
};

// The sinusoidal timestep features [cos(t·f_0 … t·f_127), sin(…)] as float32 [256], with
// f_i = exp(i · (−ln 10000 / 128)); shared with the autoencoder's timestep embedding.
mx::array ltxTimestepFeatures(float t);

// Softmax attention of q [1, H, N, d] over k, v [1, H, L, d] with that scale, as the fused kernel
// gives it. On the CPU the scores of one piece (whole heads, else query rows of one head) stay
// within `scoreBudget` elements (256 MB of float32 by default) and the pieces are evaluated one
// by one.
mx::array ltxAttend(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    std::int64_t scoreBudget = std::int64_t{1} << 26);

// The layer library's linear layer with this weight [out, in] and bias [out].
LTXLinear ltxLinear(mx::array weight, std::optional<mx::array> bias);

}  // namespace moravel::video
