#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rgb8_picture.h"
#include "sana/dcae_decoder.h"
#include "sana/gemma2_text_encoder.h"
#include "sana/gemma_prompt_tokenizer.h"
#include "sana/sana_pack_settings.h"
#include "sana/sana_transformer.h"

// Text to picture with SANA-Sprint in one to four steps: the Gemma-2 prompt encoder, the SCM
// (TrigFlow) sampler around the SANA transformer and the DC-AE decoder, read from one pack.
namespace moravel::sana {

class SanaSprintPipeline {
public:
    static constexpr std::size_t kCacheLimit = 33'554'432;
    static constexpr int kDecodeOverlap = 8;

    struct Request {
        std::string prompt;
        int width = 1024;
        int height = 1024;
        std::uint64_t seed = 0;
        int steps = 2;
        // Absent: the pack's guidance scale.
        std::optional<float> guidanceScale;
    };

    struct Precision {
        mx::Dtype textEncoder = mx::float32;
        mx::Dtype transformer = mx::float16;
        mx::Dtype decoder = mx::float16;
    };

    struct Stage {
        enum class Kind { encodingPrompt, loadingTransformer, denoising, decoding };
        Kind kind;
        int step = 0;  // denoising only, from 1
        int of = 0;
        static Stage denoising(int step, int of) { return {Kind::denoising, step, of}; }
        bool operator==(const Stage&) const = default;
    };

    // Replaces the random draws: initial and one array per step, each [1, height/32, width/32, 32].
    struct Noise {
        mx::array initial;
        std::vector<mx::array> steps;
    };

    struct Result {
        platform::RGB8Picture image;
        // [height, width, 3] in 0…1 before quantisation.
        mx::array pixels;
        int promptTokens = 0;
        int contextTokens = 0;
        double textEncoderSeconds = 0;
        double denoiseSeconds = 0;
        double decodeSeconds = 0;
        double textEncoderLoadSeconds = 0;
        double transformerLoadSeconds = 0;
        double decoderLoadSeconds = 0;
        double totalSeconds = 0;
        std::int64_t textEncoderPeakBytes = 0;
        std::int64_t denoisePeakBytes = 0;
        std::int64_t decodePeakBytes = 0;
        std::int64_t peakBytes() const { return std::max({textEncoderPeakBytes, denoisePeakBytes, decodePeakBytes}); }
    };

    using Progress = std::function<void(const Stage&)>;
    using IsCancelled = std::function<bool()>;

    // Reads pack.json and tokenizer.json; loads no component. A decodeTile not larger than the
    // decode overlap throws std::invalid_argument.
    SanaSprintPipeline(std::filesystem::path root, Precision precision, std::optional<int> decodeTile,
                       bool keepsComponents);

    // Size and steps are checked before any work. mlx's cache limit is held at kCacheLimit for
    // the run and given back on every way out.
    Result generate(const Request& request, const std::optional<Noise>& noise = std::nullopt,
                    const std::optional<mx::array>& promptEmbedding = std::nullopt, const Progress& progress = {},
                    const IsCancelled& isCancelled = {});

    // Drops the kept components and clears mlx's buffer cache.
    void releaseComponents();

    // steps + 1 sampling times from maxTimestep down to 0.
    std::vector<float> timesteps(int steps) const;

    // (tokens, budget) for the prompt behind the instruction.
    std::pair<std::vector<std::int32_t>, int> tokenizePrompt(const std::string& prompt) const;
    // The caption rows kept of count encoded tokens.
    std::vector<int> keptTokenIndices(int count, int budget) const;

    // One component at a time, loaded fresh and dropped.
    std::pair<mx::array, int> standaloneEncode(const std::string& prompt) const;
    mx::array standalonePredict(const mx::array& latents, const mx::array& embedding, float timestep,
                                float guidance) const;
    mx::array standaloneDecode(const mx::array& latents) const;

    const SanaPackSettings& settings() const { return settings_; }
    int instructionTokenCount() const { return instructionTokenCount_; }
    bool hasKeptComponents() const { return keptTextEncoder_ || keptTransformer_ || keptDecoder_; }

private:
    std::shared_ptr<Gemma2TextEncoder> loadTextEncoder() const;
    std::shared_ptr<SanaTransformer> loadTransformer() const;
    std::shared_ptr<DCAEDecoder> loadDecoder() const;
    std::pair<mx::array, int> runTextEncoder(const std::string& prompt, const Gemma2TextEncoder& encoder) const;
    std::string instructionText() const;

    std::filesystem::path root_;
    SanaPackSettings settings_;
    Precision precision_;
    GemmaPromptTokenizer tokenizer_;
    std::optional<int> decodeTile_;
    bool keepsComponents_;
    int instructionTokenCount_ = 0;
    std::shared_ptr<Gemma2TextEncoder> keptTextEncoder_;
    std::shared_ptr<SanaTransformer> keptTransformer_;
    std::shared_ptr<DCAEDecoder> keptDecoder_;
};

}  // namespace moravel::sana
