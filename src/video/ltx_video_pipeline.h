#pragma once

// One segment of an LTX-Video clip: the prompt through the T5 encoder, the opening picture or the
// previous segment's last latent frames as prefix, an optional guide picture as target, the
// distilled transformer's Euler steps and the autoencoder's decode. Everything a segment computes
// is kept in the job's ResumeState, so an interrupted segment continues where it stopped.

#include <mlx/mlx.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/rgb8_picture.h"
#include "video/ltx_video_autoencoder.h"
#include "video/ltx_video_error.h"
#include "video/ltx_video_transformer.h"
#include "videobase/video_continuity.h"
#include "videobase/video_job_state.h"

namespace moravel::runtime {
class ComputePool;
}

namespace moravel::video {

class RIFEInterpolator;

class LTXVideoPipeline {
public:
    // mlx's buffer cache is held to this for a whole segment or interpolation.
    static constexpr std::size_t kCacheLimit = 33554432;

    struct Files {
        std::filesystem::path checkpoint;    // "model.diffusion_model." and "vae." tensors
        std::filesystem::path textEncoder;   // T5 encoder GGUF
        std::filesystem::path interpolator;  // RIFE directory
    };

    // The large models kept between segments and jobs; shared by reference with the media
    // residency. Each slot is emptied before its replacement is loaded.
    class Resident {
    public:
        struct TransformerSlot {
            std::string key;  // checkpoint path + " " + dtype name + " " + bits
            std::shared_ptr<LTXVideoTransformer> model;
        };
        struct DecoderSlot {
            std::string key;  // checkpoint path + " " + dtype name
            std::shared_ptr<LTXVideoAutoencoder::Checkpoint> checkpoint;  // keeps on
            LTXVideoAutoencoder::Statistics statistics;
        };
        struct InterpolatorSlot {
            std::filesystem::path directory;
            std::shared_ptr<RIFEInterpolator> model;
        };

        std::optional<TransformerSlot> transformer;
        std::optional<DecoderSlot> decoder;
        std::optional<InterpolatorSlot> interpolator;
    };

    struct Request {
        std::string prompt;
        std::optional<longvideo::VideoPromptParts> promptParts;
        std::optional<std::string> correction;
        std::int64_t correctionAttempt = 0;  // 1 for the one corrected retry
        std::int64_t width = 0;              // positive multiples of 32
        std::int64_t height = 0;
        longvideo::VideoChainPlan plan;  // segments, prefixLatentFrames, framesPerSegment
        std::int64_t frameRate = 24;     // before interpolation
        std::int64_t steps = 8;          // 4 or 8
        std::uint64_t seed = 0;
        std::int64_t bits = 8;
        mx::Dtype dtype = mx::float16;

        // Frames F of a segment: framesPerSegment + 1 for segment 0, else
        // 8·prefixLatentFrames + framesPerSegment − 7.
        std::int64_t frames(std::int64_t segment) const;
        // Latent frames L = (F − 1)/8 + 1.
        std::int64_t latentFrames(std::int64_t segment) const;
        std::int64_t tokensPerFrame() const;
        // N = tokensPerFrame · L.
        std::int64_t latentTokens(std::int64_t segment) const;
        // P: tokensPerFrame for segment 0, else tokensPerFrame · prefixLatentFrames.
        std::int64_t prefixTokens(std::int64_t segment) const;
        // Q = tokensPerFrame · prefixLatentFrames.
        std::int64_t tailTokens() const;

        // (seed + 2·segment) XOR 0x9e3779b97f4a7c16 on the corrected try.
        std::uint64_t samplingSeed(std::int64_t segment) const;
        std::uint64_t targetNoiseSeed(std::int64_t segment) const;
        std::uint64_t decodeNoiseSeed(std::int64_t segment) const;
    };

    struct Result {
        mx::array frames{0};           // uint8 [F, height, width, 3]
        mx::array tail{0.0f};          // float32 [1, Q, 128]
        mx::array decodeNoiseTail{0.0f};  // float32 [1, Q, 128]
        std::int64_t promptTokens = 0;
        double textEncoderSeconds = 0;
        double pictureEncoderSeconds = 0;
        double transformerLoadSeconds = 0;
        double decodeSeconds = 0;
        std::vector<double> stepSeconds;  // every finished step, earlier calls' included
        std::int64_t resumedAtStep = 0;
        std::int64_t pictureEncoderPeakBytes = 0;
        std::int64_t denoisePeakBytes = 0;
        std::int64_t decodePeakBytes = 0;
    };

    struct PromptKey {
        std::string prompt;
        std::optional<longvideo::VideoPromptParts> parts;
        std::optional<std::string> correction;
        friend bool operator==(const PromptKey&, const PromptKey&) = default;
    };

    struct SamplingKey {
        PromptKey prompt;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t frames = 0;  // latent frames L
        std::int64_t prefixTokens = 0;
        std::int64_t frameRate = 0;
        std::int64_t steps = 0;
        std::uint64_t seed = 0;  // the segment's sampling seed
        std::int64_t bits = 0;
        std::string dtype;
        std::optional<std::int64_t> targetFrame;
        std::optional<float> targetStrength;
        friend bool operator==(const SamplingKey&, const SamplingKey&) = default;
    };

    // One per job, in memory only.
    class ResumeState {
    public:
        std::optional<std::vector<float>> context;  // the prompt encoder's values
        std::int64_t contextTokens = 0;
        std::optional<PromptKey> contextKey;
        std::optional<SamplingKey> samplingKey;
        std::optional<mx::array> target;  // [1, tokensPerFrame, 128]
        std::optional<std::int64_t> segment;
        std::optional<mx::array> prefix;   // [1, P, 128]
        std::optional<mx::array> latents;  // after the last finished step, target tokens included
        std::int64_t completedSteps = 0;
        std::optional<mx::array> sampled;  // [1, N, 128]
        std::vector<double> stepSeconds;

        // Empty: every optional absent, counts 0.
        static ResumeState init() { return {}; }
        // Empties everything but the prompt part (context, contextTokens, contextKey).
        void reset();
    };

    // The opening picture (segment 0) or the previous segment's tail [1, P, 128].
    using Conditioning = std::variant<platform::RGB8Picture, mx::array>;

    struct Stage {
        enum class Kind { readingPrompt, readingPicture, loadingTransformer, decoding, denoising };
        Kind kind = Kind::readingPrompt;
        std::int64_t step = 0;  // denoising only
        std::int64_t of = 0;

        static Stage readingPrompt() { return {Kind::readingPrompt}; }
        static Stage readingPicture() { return {Kind::readingPicture}; }
        static Stage loadingTransformer() { return {Kind::loadingTransformer}; }
        static Stage decoding() { return {Kind::decoding}; }
        static Stage denoising(std::int64_t step, std::int64_t of) { return {Kind::denoising, step, of}; }
        friend bool operator==(const Stage&, const Stage&) = default;
    };

    using Progress = std::function<void(const Stage&)>;
    using IsCancelled = std::function<bool()>;

    // What prepareFirstSegment hands back.
    struct PreparedPicture {
        platform::RGB8Picture picture;
        double textEncoderSeconds = 0;
    };

    // What interpolate hands back.
    struct Interpolation {
        mx::array frames{0};  // uint8 [2F − 1, height, width, 3]
        std::int64_t peakBytes = 0;
        double seconds = 0;
    };

    // Without a resident set every model is loaded for one call and dropped at its end.
    explicit LTXVideoPipeline(Files files, std::shared_ptr<Resident> resident = nullptr);

    const Files& files() const { return files_; }
    const std::shared_ptr<Resident>& resident() const { return resident_; }

    // Makes segment `segment` synchronously on the caller's thread, updating `resume` in place.
    // `target`: a guide picture placed at latent position `targetFrame` with `targetStrength`
    // (both ignored without it). `carriedDecodeNoise`: the previous segment's decodeNoiseTail as
    // raw little-endian float32, token-major. Throws LTXVideoError (invalidRequest), the prompt
    // encoder's, autoencoder's and transformer's errors, mlx's file errors or
    // runtime::CancellationError. mlx's cache limit is restored on every exit.
    Result generateSegment(const Request& request, std::int64_t segment, const Conditioning& conditioning,
                           const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame,
                           float targetStrength, ResumeState& resume,
                           const std::optional<std::string>& carriedDecodeNoise, const Progress& progress,
                           const IsCancelled& isCancelled);

    // Encodes the request's prompt on the compute pool while `produce` (the opening picture)
    // runs on the calling coroutine; both are awaited before it returns. Without a resident set,
    // or with a context already matching the prompt, nothing is encoded (0 seconds). Throws what
    // produce throws (first), else the prompt encoder's errors; the resume state changes only on
    // success.
    boost::asio::awaitable<PreparedPicture> prepareFirstSegment(
        const Request& request, ResumeState& resume,
        std::function<boost::asio::awaitable<platform::RGB8Picture>()> produce, runtime::ComputePool& pool);

    // Doubles the frame rate with RIFE: uint8 [F, H, W, 3] → [2F − 1, H, W, 3]. Throws the
    // interpolator's load errors and runtime::CancellationError; the cache limit is restored.
    Interpolation interpolate(const mx::array& frames, const IsCancelled& isCancelled);
    // The interpolator for that directory from the resident set (loaded when the slot holds
    // another one or none; on a load error the slot stays empty).
    std::shared_ptr<RIFEInterpolator> residentInterpolator(const std::filesystem::path& directory);
    // Empties the transformer, decoder and interpolator slots and clears mlx's cache.
    void releaseResident();

    // The decoder's checkpoint and statistics from the resident set (the pipeline must have one).
    Resident::DecoderSlot residentDecoder(const std::filesystem::path& checkpoint, mx::Dtype dtype);

    // steps + 1 sigmas for 4 or 8 steps; invalidRequest "steps " + steps otherwise.
    static std::vector<float> sigmaSchedule(std::int64_t steps);
    // The picture scaled to fill width × height and cropped centred: float32 [height, width, 3]
    // in −1 … 1. invalidRequest "picture" when no bitmap can be made.
    static mx::array pictureArray(const platform::RGB8Picture& picture, std::int64_t width,
                                  std::int64_t height);
    // Decode noise [1, N, 128]: the first Q tokens of a later segment repeat the noise those
    // tokens had in the segment before (carried, or drawn again from its seed).
    static mx::array decodeNoise(const Request& request, std::int64_t segment,
                                 const std::optional<std::string>& carried);
    // The timestep of target tokens at σ: 0 at strength 1, else 1000·min(σ, 1 − strength).
    static float targetTimestep(float sigma, float strength);
    // How far target tokens move in step `step`: 0 until the schedule has come down to
    // 1 − strength, then like the generated tokens.
    static float targetStep(const std::vector<float>& sigmas, std::size_t step, float strength);
    // The text keys use for a dtype ("float16", "bfloat16", "float32").
    static std::string dtypeName(mx::Dtype dtype);

private:
    Files files_;
    std::shared_ptr<Resident> resident_;
};

}  // namespace moravel::video
