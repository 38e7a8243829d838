#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/bonsai_pipeline_error.h"
#include "image/flux2_autoencoder.h"
#include "image/flux2_qwen3_text_encoder.h"
#include "image/flux2_transformer.h"
#include "image/qwen_prompt_tokenizer.h"
#include "platform/rgb8_picture.h"

// The Bonsai picture model: a 4-bit Qwen3 prompt encoder, a Flux2 transformer with packed
// weights and the Flux2 autoencoder, each read from the model folder for its phase only.
namespace moravel::image {

// The text encoder's 4-bit settings, from "text_encoder-mlx-4bit/config.json".
struct Quantization {
    struct Settings {
        int groupSize = 0;
        int bits = 0;
        bool operator==(const Settings&) const = default;
    };
    Settings quantization;

    // A missing key or a value that is not an integer throws nlohmann's error.
    static Quantization decode(const nlohmann::json& json);
    bool operator==(const Quantization&) const = default;
};

// The transformer's packing, from "transformer-packed-mflux/quantization_config.json".
struct PackedConfig {
    std::string format;
    int bits = 0;
    int groupSize = 0;

    static constexpr std::string_view kFormat = "mlx-packed-affine";
    // Decodes only; the format is checked where the transformer is loaded.
    static PackedConfig decode(const nlohmann::json& json);
    bool operator==(const PackedConfig&) const = default;
};

class BonsaiImagePipeline {
public:
    using PipelineError = BonsaiPipelineError;

    static constexpr int kPromptTokenLimit = 512;
    static constexpr std::size_t kCacheLimit = 33'554'432;
    static constexpr int kTokenWidth = 128;
    static constexpr int kLatentChannels = 32;
    static constexpr int kCellPixels = 16;
    static constexpr int kReferenceTime = 10;

    enum class Precision { bfloat16, float16 };

    struct Reference {
        std::vector<std::uint8_t> rgb;  // row-major RGB, width × height × 3 bytes
        std::int64_t width = 0;
        std::int64_t height = 0;
        // Absent: the photo conditions the transformer; present: sampling starts from it.
        std::optional<float> restyle;
        bool operator==(const Reference&) const = default;
    };

    struct Request {
        struct Style {
            // The adapter's id in the style adapter folder; a request never carries a path.
            std::string adapter;
            float strength = 1.0f;
            bool operator==(const Style&) const = default;
        };

        std::string prompt;
        std::int64_t width = 512;
        std::int64_t height = 512;
        std::uint64_t seed = 0;
        std::int64_t steps = 4;
        bool bucketedPrompt = true;
        Precision precision = Precision::float16;
        std::optional<Reference> reference;
        std::optional<Style> style;
        bool operator==(const Request&) const = default;
    };

    struct Stage {
        enum class Kind { denoising, loadingTextEncoder, encodingPrompt, readingPhoto, loadingTransformer, decoding };
        Kind kind;
        std::int64_t step = 0;  // denoising only
        std::int64_t of = 0;

        static Stage denoising(std::int64_t step, std::int64_t of) { return {Kind::denoising, step, of}; }
        bool operator==(const Stage&) const = default;
    };

    struct Result {
        platform::RGB8Picture image;
        Request request;
        std::int64_t promptTokens = 0;
        double textEncoderSeconds = 0;
        double denoiseSeconds = 0;
        double decodeSeconds = 0;
        double transformerLoadSeconds = 0;
        std::vector<double> stepSeconds;
        double totalSeconds = 0;
        std::int64_t peakMLXBytes = 0;
        std::int64_t textEncoderPeakBytes = 0;
        std::int64_t denoisePeakBytes = 0;
        std::int64_t decodePeakBytes = 0;
    };

    struct Schedule {
        float mu = 0;                  // the time shift
        std::vector<float> sigmas;     // steps + 1, ending with 0
        std::vector<float> timesteps;  // steps
    };

    struct TextEncoder {
        Flux2Qwen3TextEncoder encoder;
        nn::WeightMap weights;  // filtered to the layers it runs; consumed by encode
    };

    struct ImageEncoder {
        std::unique_ptr<Flux2VAEImageEncoder> encoder;
        mx::array runningMean;
        mx::array runningVar;
        float batchNormEps;
    };

    using Progress = std::function<void(const Stage&)>;
    using IsCancelled = std::function<bool()>;

    explicit BonsaiImagePipeline(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // One picture. The request is checked before anything else happens; mlx's buffer-cache limit
    // is 32 MiB during the run and restored on every exit. Throws PipelineError,
    // runtime::CancellationError, and the errors of the tokenizer, the loaders and mlx.
    Result generate(const Request& request, const Progress& progress, const IsCancelled& isCancelled) const;

    // Model loading. Every file is located just before it is read; an absent one throws
    // missingFile(folder + "/" + file). Weights fill their modules strictly (nn::UpdateError).
    std::filesystem::path componentFile(std::string_view folder, std::string_view file) const;
    TextEncoder loadTextEncoder() const;
    // The "tokenizer" folder's tokenizer, refused (TokenizerError::idOutOfRange) when an id it can
    // emit has no row in the text encoder's embedding table.
    QwenPromptTokenizer loadTokenizer() const;
    std::unique_ptr<Flux2Transformer2DModel> loadTransformer(mx::Dtype dtype,
                                                             const std::optional<Request::Style>& style) const;
    ImageEncoder loadImageEncoder(mx::Dtype dtype) const;
    std::unique_ptr<Flux2AutoencoderKL> loadVAE(mx::Dtype dtype) const;

    // For a float16 run every bfloat16 array becomes float16; otherwise the table is unchanged.
    static nn::WeightMap castWeights(nn::WeightMap table, mx::Dtype dtype);
    // Keeps the embedding and the decoder layers below layerCount.
    static nn::WeightMap filterTextEncoderWeights(nn::WeightMap table, int layerCount);
    static bool keepsTextEncoderWeight(std::string_view key, int layerCount);

    // The sampling's noise levels and timesteps for `tokens` latent cells.
    static Schedule sigmaSchedule(std::int64_t tokens, std::int64_t steps);
    // int32 [1, L, 4], row i = (0, 0, 0, i).
    static mx::array textPositionIds(int length);
    // int32 [1, h·w, 4], row r·w + c = (time, r, c, 0).
    static mx::array imagePositionIds(int h, int w, int time);
    // The starting noise tokens [1, h·w, 128], drawn in float32 and rounded through bfloat16.
    static mx::array startingNoise(std::uint64_t seed, int h, int w, mx::Dtype dtype);
    // The first step of a restyled run: the first noise level at or below restyle.
    static std::int64_t restyleStart(const Schedule& schedule, float restyle);
    // (1 − σ)·reference + σ·noise in dtype, evaluated.
    static mx::array restyleBlend(const mx::array& reference, const mx::array& noise, float sigma, mx::Dtype dtype);

    // Photo bytes → normalised latent tokens [1, h·w, 128] in dtype.
    mx::array encodeReference(const std::vector<std::uint8_t>& rgb, int width, int height, int h, int w,
                              mx::Dtype dtype) const;
    // Latent tokens → uint8 pixels [16h, 16w, 3].
    mx::array decodeLatents(mx::Dtype dtype, const mx::array& x, int h, int w) const;
    static platform::RGB8Picture makeImage(std::vector<std::uint8_t> bytes, int width, int height);

private:
    // Loads and runs the text encoder: the prompt states [1, L, E], evaluated.
    mx::array encodePrompt(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& mask,
                           const Progress& progress, const IsCancelled& isCancelled) const;

    std::filesystem::path root_;
};

}  // namespace moravel::image
