/*
 * Adapts the Lance pipeline to the engine interface of the media code. Requests and the
 * cancellation check go through to the owned pipeline unchanged, while stage reports and results
 * are converted into the media types on the way back. The factory hands out the engine as its base
 * type, so its callers need to know only the media types.
 */
#include "lance/lance_media_engine.h"

#include "lance/lance_pipeline.h"

namespace moravel::lance {
namespace lance_media_detail {

using Engine = media::LancePipeline;
// Inside the engine class its base's name would hide this one.
using Pipeline = LancePipeline;

Engine::Stage stageOf(const Pipeline::Stage& stage) {
    using From = Pipeline::Stage::Kind;
    using To = Engine::Stage::Kind;
    // This value stands if the kind matches none of the cases.
    To kind = To::loading;
    switch (stage.kind) {
        case From::drawing:
            kind = To::drawing;
            break;
        case From::loading:
            kind = To::loading;
            break;
        case From::readingPicture:
            kind = To::readingPicture;
            break;
        case From::readingPrompt:
            kind = To::readingPrompt;
            break;
        case From::decoding:
            kind = To::decoding;
            break;
    }
    return {kind, stage.step, stage.of};
}

Engine::Result resultOf(Pipeline::Result result) {
    // The values are matched to the fields by position, so their order must follow the media
    // type's declaration; two exchanged durations could still compile. Braces refuse a narrowing
    // conversion, hence the explicit cast of the byte count.
    return {std::move(result.image), result.width,
            result.height,           result.promptTokens,
            result.loadSeconds,      result.promptSeconds,
            result.stepSeconds,      result.decodeSeconds,
            result.totalSeconds,     static_cast<std::uint64_t>(result.peakMLXBytes)};
}

class LanceMediaEngine final : public Engine {
public:
    // Any mode other than resident selects oneHalfAtATime.
    LanceMediaEngine(const std::filesystem::path& directory, media::LanceResidencyMode mode)
        : pipeline_(directory, LanceQuantization::int8,
                    mode == media::LanceResidencyMode::resident ? Pipeline::Residency::resident
                                                                : Pipeline::Residency::oneHalfAtATime) {}

    // The pipeline serialises its own runs and releases.
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const media::EngineIsCancelled& isCancelled) override {
        return resultOf(pipeline_.generate(request, nullptr, reporter(stage), isCancelled));
    }

    Result edit(const EditRequest& request, const std::function<void(const Stage&)>& stage,
                const media::EngineIsCancelled& isCancelled) override {
        return resultOf(pipeline_.edit(request, nullptr, reporter(stage), isCancelled));
    }

    // An exception leaving a noexcept function would end the process, so nothing may escape from
    // here.
    void release() noexcept override {
        try {
            pipeline_.release();
        } catch (...) {
            // Dropping references and clearing a cache does not fail; nothing to report if it did.
        }
    }

private:
    // The returned callable holds a reference to the caller's function, not a copy. It must
    // therefore not be kept beyond the generate or edit call that made it.
    static Pipeline::Progress reporter(const std::function<void(const Stage&)>& stage) {
        return [&stage](const Pipeline::Stage& s) {
            if (stage) stage(stageOf(s));
        };
    }

    Pipeline pipeline_;
};

}  // namespace lance_media_detail

std::function<std::shared_ptr<media::HostResidentPipeline>(const std::filesystem::path&,
                                                           media::LanceResidencyMode)>
lancePipelineFactory() {
    // Each call builds a separate engine with its own pipeline, and errors from that construction
    // reach the caller.
    return [](const std::filesystem::path& directory,
              media::LanceResidencyMode mode) -> std::shared_ptr<media::HostResidentPipeline> {
        return std::make_shared<lance_media_detail::LanceMediaEngine>(directory, mode);
    };
}

}  // namespace moravel::lance
