#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lance/lance_forward.h"
#include "lance/lance_loader.h"
#include "lance/qwen_tokenizer.h"
#include "lance/qwen_vision.h"
#include "lance/wan_vae.h"
#include "media/media_engines.h"
#include "platform/rgb8_picture.h"

// The Lance engine's entry point: draws a picture from a prompt or changes a picture after an
// instruction, with a cached prompt prefix through two expert towers and guided flow matching.
namespace moravel::lance {

namespace mx = mlx::core;

// Intermediate values of a run, recorded for the parity check. Not to be shared by two runs.
class LanceTrace {
public:
    std::map<std::string, mx::array> arrays;
    std::map<std::string, std::vector<std::int32_t>> tokens;
    // The layers whose prefill keys and values are recorded.
    std::set<int> cacheLayers{0, 17, 35};
};

class LancePipeline {
public:
    static constexpr std::size_t kCacheLimit = 268'435'456;

    enum class Residency { resident, oneHalfAtATime };

    // The media work's requests, as its seam passes them.
    using Request = media::LancePipeline::Request;
    using EditRequest = media::LancePipeline::EditRequest;

    struct Stage {
        enum class Kind { drawing, loading, readingPicture, readingPrompt, decoding };
        Kind kind = Kind::loading;
        int step = 0;  // drawing: from 1
        int of = 0;
        static Stage drawing(int step, int of) { return {Kind::drawing, step, of}; }
        friend bool operator==(const Stage&, const Stage&) = default;
    };

    struct Result {
        platform::RGB8Picture image;
        std::vector<std::uint8_t> rgb;
        int width = 0;
        int height = 0;
        int promptTokens = 0;
        double loadSeconds = 0;
        double promptSeconds = 0;
        double stepSeconds = 0;
        double decodeSeconds = 0;
        double totalSeconds = 0;
        std::int64_t peakMLXBytes = 0;
    };

    // How often each component was loaded; a test tool for the residency.
    struct LoadCounts {
        int heads = 0;
        int understanding = 0;
        int understandingLayers = 0;
        int generation = 0;
        int decoder = 0;
        int encoder = 0;
        int vision = 0;
        friend bool operator==(const LoadCounts&, const LoadCounts&) = default;
    };

    using Progress = std::function<void(const Stage&)>;
    using IsCancelled = std::function<bool()>;

    // Reads config.json and tokenizer.json; loads no component.
    LancePipeline(const std::filesystem::path& directory, LanceQuantization quantization,
                  Residency residency);
    ~LancePipeline();

    Result generate(const Request& request, LanceTrace* trace, const Progress& progress,
                    const IsCancelled& isCancelled);
    Result edit(const EditRequest& request, LanceTrace* trace, const Progress& progress,
                const IsCancelled& isCancelled);

    // Drops every loaded component and clears mlx's buffer cache.
    void release();
    // Loads heads, both towers and the decoder now (and the encoder when editing).
    void preload(bool editing);
    // The byte size of the parameters of the components loaded now.
    std::int64_t residentBytes();
    LoadCounts loadCounts();

    const LanceLoader& loader() const { return loader_; }
    Residency residency() const { return residency_; }
    const QwenTokenizer& tokenizer() const { return tokenizer_; }
    const LanceConfig& config() const { return loader_.config(); }

    // One prompt sequence for the prefill.
    struct Prefix {
        mx::array embeddings;  // [1, L, hidden] in the working type
        mx::array positions;   // int32 [3, L]
        mx::array mask;        // bfloat16 [L, L]
        std::vector<LanceSegment> segments;
        int latentBase = 0;
        int length() const { return embeddings.shape(1); }
    };

private:
    struct Clock;
    struct Drawn {
        std::vector<std::uint8_t> bytes;
        int height = 0;
        int width = 0;
        int promptTokens = 0;
    };

    void validateRequest(int width, int height, int steps) const;
    Result runFrame(const std::function<Drawn(Clock&)>& body);
    Drawn textToImage(const Request& request, LanceTrace* trace, const Progress& progress,
                      const IsCancelled& isCancelled, Clock& clock);
    Drawn editImage(const EditRequest& request, LanceTrace* trace, const Progress& progress,
                    const IsCancelled& isCancelled, Clock& clock);
    // Prefill, sampling and decoding, shared by drawing and editing.
    Drawn sampleAndDecode(const std::vector<Prefix>& prefixes, std::uint64_t seed, int steps, float guidanceScale,
                          float timestepShift, int gridH, int gridW, LanceTrace* trace, const Progress& progress,
                          const IsCancelled& isCancelled, Clock& clock);
    Drawn decodeLatents(const mx::array& latents, LanceTrace* trace, const IsCancelled& isCancelled);

    std::vector<std::vector<LanceLayerCache>> prefill(const std::vector<Prefix>& prefixes, LanceTrace* trace,
                                                      const IsCancelled& isCancelled);
    mx::array sampleLatents(const std::vector<Prefix>& prefixes,
                            const std::vector<std::vector<LanceLayerCache>>& caches, std::uint64_t seed,
                            int steps, float guidanceScale, float timestepShift, int gridH, int gridW,
                            LanceTrace* trace, const Progress& progress, const IsCancelled& isCancelled);
    Prefix drawingPrefix(const std::vector<std::int32_t>& tokens) const;
    mx::array embedTokens(const std::vector<std::int32_t>& tokens) const;
    mx::Dtype workingType() const;
    std::vector<std::int32_t> tracedTokens(std::vector<std::int32_t> ids, int latentCount) const;

    void ensureHeads();
    void ensureUnderstanding();
    void ensureGeneration();
    void ensureDecoder();
    void ensureEncoder();
    void ensureVision();
    WanVAEWidths vaeWidths() const;
    void dropAll();

    LanceLoader loader_;
    Residency residency_;
    QwenTokenizer tokenizer_;
    LanceRope rope_;
    std::int32_t videoPad_ = 0;
    std::int32_t visionEnd_ = 0;
    std::mutex lock_;
    std::shared_ptr<LanceHeads> heads_;
    std::shared_ptr<LanceTower> understanding_;
    std::shared_ptr<LanceTower> generation_;
    std::shared_ptr<WanVAEDecoder> decoder_;
    std::shared_ptr<WanVAEEncoder> encoder_;
    std::shared_ptr<QwenVisionTower> vision_;
    LoadCounts loads_;
};

std::string_view rawValue(LancePipeline::Residency residency);
// Exactly "resident" or "oneHalfAtATime".
std::optional<LancePipeline::Residency> lanceResidency(std::string_view raw);

}  // namespace moravel::lance
