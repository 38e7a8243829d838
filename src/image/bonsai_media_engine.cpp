/*
 * Adapts the picture pipeline to the media layer's engine interface, which has its own request,
 * stage and result types. The factory wraps a model folder in an engine that owns one pipeline.
 * For each run the engine copies the request inwards, translates stage reports on their way out
 * and passes back a smaller result. Exceptions are not caught here, so the pipeline's errors and
 * cancellation reach the caller unchanged.
 */
#include "image/bonsai_media_engine.h"

#include "image/bonsai_image_pipeline.h"

namespace moravel::image {
namespace {

using Engine = media::BonsaiImagePipeline;
// Inside the engine class its base's name would hide this one.
using Pipeline = BonsaiImagePipeline;

BonsaiImagePipeline::Precision precisionOf(Engine::Precision precision) {
    return precision == Engine::Precision::float16 ? BonsaiImagePipeline::Precision::float16
                                                   : BonsaiImagePipeline::Precision::bfloat16;
}

Engine::Stage stageOf(const BonsaiImagePipeline::Stage& stage) {
    using From = BonsaiImagePipeline::Stage::Kind;
    using To = Engine::Stage::Kind;
    // Without a default case the compiler can warn when a new kind is left out of the switch.
    To kind = To::loadingTextEncoder;
    switch (stage.kind) {
        case From::denoising: kind = To::denoising; break;
        case From::loadingTextEncoder: kind = To::loadingTextEncoder; break;
        case From::encodingPrompt: kind = To::encodingPrompt; break;
        case From::readingPhoto: kind = To::readingPhoto; break;
        case From::loadingTransformer: kind = To::loadingTransformer; break;
        case From::decoding: kind = To::decoding; break;
    }
    // The pipeline accepts at most 50 steps, so narrowing to int loses nothing.
    return {kind, static_cast<int>(stage.step), static_cast<int>(stage.of)};
}

class BonsaiMediaEngine final : public Engine {
public:
    explicit BonsaiMediaEngine(std::filesystem::path root) : pipeline_(std::move(root)) {}

    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const media::EngineIsCancelled& isCancelled) override {
        Pipeline::Request inner;
        inner.prompt = request.prompt;
        inner.width = request.width;
        inner.height = request.height;
        inner.seed = request.seed;
        inner.steps = request.steps;
        inner.bucketedPrompt = request.bucketedPrompt;
        inner.precision = precisionOf(request.precision);
        if (const auto& reference = request.reference)
            inner.reference = Pipeline::Reference{reference->rgb, reference->width, reference->height,
                                                             reference->restyle};
        // The media request carries only the adapter's id, so the strength is fixed at full.
        if (request.style) inner.style = Pipeline::Request::Style{*request.style, 1.0f};

        auto result = pipeline_.generate(
            inner, [&](const Pipeline::Stage& s) {
                // The pipeline always receives a non-empty callback, so an empty one from the
                // caller has to be caught here.
                if (stage) stage(stageOf(s));
            },
            isCancelled);
        // Filled by position. The token count, the step times and the peaks of single phases are
        // left behind, and the request returned is the caller's own.
        return {std::move(result.image),
                request,
                result.textEncoderSeconds,
                result.denoiseSeconds,
                result.decodeSeconds,
                result.transformerLoadSeconds,
                result.totalSeconds,
                static_cast<std::uint64_t>(result.peakMLXBytes)};
    }

private:
    Pipeline pipeline_;
};

}  // namespace

media::BonsaiPipelineFactory bonsaiPipelineFactory() {
    return [](const std::filesystem::path& root) -> std::unique_ptr<Engine> {
        return std::make_unique<BonsaiMediaEngine>(root);
    };
}

}  // namespace moravel::image
