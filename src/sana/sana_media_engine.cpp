/*
 * Adapts the SANA-Sprint pipeline to the engine interface of the media code. The factory makes a
 * SanaMediaEngine per call; its generate repacks the request, translates stage reports through
 * stageOf on their way out and repacks the result. generate and release share one mutex, so the
 * components cannot be dropped in the middle of a run.
 */
#include "sana/sana_media_engine.h"

#include <mutex>

#include "sana/sana_sprint_pipeline.h"

namespace moravel::sana {
namespace {

using Engine = media::SanaSprintPipeline;
// Inside the engine class its base's name would hide this one.
using Pipeline = SanaSprintPipeline;

// The two enums are matched by name, so their numeric values may differ. A kind outside the switch
// is reported as encodingPrompt.
Engine::Stage stageOf(const Pipeline::Stage& stage) {
    using From = Pipeline::Stage::Kind;
    using To = Engine::Stage::Kind;
    To kind = To::encodingPrompt;
    switch (stage.kind) {
        case From::encodingPrompt: kind = To::encodingPrompt; break;
        case From::loadingTransformer: kind = To::loadingTransformer; break;
        case From::denoising: kind = To::denoising; break;
        case From::decoding: kind = To::decoding; break;
    }
    return {kind, stage.step, stage.of};
}

class SanaMediaEngine final : public Engine {
public:
    explicit SanaMediaEngine(const std::filesystem::path& root)
        : pipeline_(root, {mx::float32, mx::float16, mx::float16}, 20, true) {}

    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const media::EngineIsCancelled& isCancelled) override {
        // One run at a time; a release waits for the run to end.
        std::lock_guard lock(mutex_);
        // The stage callback runs while the mutex is held, and std::mutex is not recursive: the
        // callback must not call generate or release on this engine.
        auto result = pipeline_.generate({request.prompt, request.width, request.height, request.seed, request.steps,
                                          request.guidanceScale},
                                         std::nullopt, std::nullopt,
                                         [&](const Pipeline::Stage& s) {
                                             // An empty callback is allowed and the report is then
                                             // dropped.
                                             if (stage) stage(stageOf(s));
                                         },
                                         isCancelled);
        // Filled by position: the seven times are followed by three peaks, and two swapped times
        // would still compile. The casts are explicit because braces reject narrowing conversions.
        return {std::move(result.image),
                result.textEncoderSeconds,
                result.denoiseSeconds,
                result.decodeSeconds,
                result.textEncoderLoadSeconds,
                result.transformerLoadSeconds,
                result.decoderLoadSeconds,
                result.totalSeconds,
                static_cast<std::uint64_t>(result.textEncoderPeakBytes),
                static_cast<std::uint64_t>(result.denoisePeakBytes),
                static_cast<std::uint64_t>(result.decodePeakBytes)};
    }

    void release() noexcept override {
        std::lock_guard lock(mutex_);
        pipeline_.releaseComponents();
    }

private:
    // Guards pipeline_ for this engine only; two engines over the same folder do not wait for each
    // other.
    std::mutex mutex_;
    Pipeline pipeline_;
};

}  // namespace

std::function<std::shared_ptr<media::HostResidentPipeline>(const std::filesystem::path&)> sanaSprintPipelineFactory() {
    // The pipeline is constructed inside this call, so an error thrown by its constructor reaches
    // whoever calls the factory function.
    return [](const std::filesystem::path& root) -> std::shared_ptr<media::HostResidentPipeline> {
        return std::make_shared<SanaMediaEngine>(root);
    };
}

}  // namespace moravel::sana
