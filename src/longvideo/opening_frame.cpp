/*
 * Chooses which drawer makes a video's first frame and adapts two image pipelines to one result
 * type. drawFirstVideoFrame reads the available memory, runs the primary drawer and turns to the
 * fallback at most once, knowing both only as callbacks of one signature. The SANA-Sprint route
 * works out its own drawing size, draws there and stretches the picture to the video's size. Both
 * Bonsai routes end in runBonsaiForVideo and differ in whether a reference picture goes along. No
 * state is kept here between calls.
 */
#include "longvideo/opening_frame.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "media/media_tool_failure.h"
#include "media/picture_files.h"
#include "runtime/cancellation.h"

namespace moravel::longvideo {

namespace {

constexpr double kOpeningFramePixels = 1048576;  // 2^20
// Far beyond any size the pipeline accepts; keeps the conversion defined for absurd input.
constexpr double kLargestOpeningSideCells = 1e9;
constexpr int kSanaSprintSteps = 2;
constexpr int kBonsaiFrameSteps = 4;

std::int64_t openingFrameSide(double scaled) {
    const double cells = std::round(std::clamp(scaled / 32, 0.0, kLargestOpeningSideCells));
    return std::max<std::int64_t>(32, 32 * static_cast<std::int64_t>(cells));
}

// Only the denoising steps count; every other phase is reported without a step.
std::optional<DrawingStep> bonsaiDrawingStep(const media::BonsaiImagePipeline::Stage& stage) {
    if (stage.kind != media::BonsaiImagePipeline::Stage::Kind::denoising) return std::nullopt;
    return DrawingStep{stage.step, stage.of};
}

// Shared by drawing and editing; without a reference the request is a plain drawing from the
// prompt.
DrawnFrame runBonsaiForVideo(const std::string& prompt, int width, int height, std::uint64_t seed,
                             const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled,
                             const std::filesystem::path& root,
                             const media::BonsaiPipelineFactory& makePipeline,
                             std::optional<media::BonsaiImagePipeline::Reference> reference) {
    // Checked first because calling an empty std::function would throw std::bad_function_call,
    // which says nothing about the cause.
    if (!makePipeline) throw std::invalid_argument("drawVideoFrameWithBonsai: no pipeline factory");
    auto pipeline = makePipeline(root);
    media::BonsaiImagePipeline::Request request{prompt,
                                                width,
                                                height,
                                                seed,
                                                kBonsaiFrameSteps,
                                                true,
                                                media::BonsaiImagePipeline::Precision::float16,
                                                std::move(reference),
                                                std::nullopt};
    auto result = pipeline->generate(
        request,
        [&progress](const media::BonsaiImagePipeline::Stage& stage) {
            // The callback handed to the pipeline is always set, so an empty progress has to be
            // caught here.
            if (progress) progress(bonsaiDrawingStep(stage));
        },
        isCancelled);
    return {std::move(result.image), result.peakMLXBytes};
}

}  // namespace

OpeningFrameSize sanaSprintOpeningFrameSize(std::int64_t width, std::int64_t height) {
    // The product is taken in double, where two large 64-bit sides cannot overflow, and the floor
    // of 1 keeps a zero area out of the division below.
    const double area = std::max(static_cast<double>(width) * static_cast<double>(height), 1.0);
    // One factor for both sides keeps the aspect until rounding. For 1280 × 720 it is 1024 / 960 =
    // 1.0667, giving 1365.3 × 768 and, after rounding, 1376 × 768.
    const double scale = std::sqrt(kOpeningFramePixels / area);
    return {openingFrameSide(scale * static_cast<double>(width)),
            openingFrameSide(scale * static_cast<double>(height))};
}

DrawnFrame drawFirstVideoFrame(const std::string& prompt, int width, int height, std::uint64_t seed,
                               const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled,
                               const FrameDrawer& primary, const FrameDrawer& fallback,
                               const std::function<std::int64_t()>& availableBytes) {
    // Read on every call, even when no primary exists, so the callback must not be empty.
    const std::int64_t available = availableBytes();
    const auto runFallback = [&] { return fallback(prompt, width, height, seed, progress, isCancelled); };
    if (!primary) {
        if (!fallback) throw media::ToolFailure(drawingNotSetUpText);
        return runFallback();
    }
    // Short memory alone does not stop the primary: without a fallback it still runs. Exactly
    // 3,300,000,000 bytes counts as enough.
    if (available < firstFrameMemoryGateBytes && fallback) return runFallback();
    try {
        return primary(prompt, width, height, seed, progress, isCancelled);
    } catch (...) {
        // A cancellation must reach the caller as it is; falling back here would start a second
        // drawing for a run that was stopped.
        if (runtime::isCancellation(std::current_exception())) throw;
        // The primary may fail with some other error after the run was cancelled, so the flag is
        // asked as well. An empty callback counts as not cancelled.
        const bool cancelled = isCancelled && isCancelled();
        if (cancelled || !fallback) throw;
    }
    // Out of the handler, so that the primary's error is gone before the fallback runs.
    return runFallback();
}

DrawnFrame drawFirstFrameWithSanaSprint(
    const std::string& prompt, int width, int height, std::uint64_t seed, const DrawingProgress& progress,
    const media::EngineIsCancelled& isCancelled,
    const std::function<std::shared_ptr<media::SanaSprintPipeline>()>& pipeline) {
    // The pipeline is given this size, not the video's; the requested width and height return only
    // in the final resize.
    const auto drawn = sanaSprintOpeningFrameSize(width, height);
    auto sana = pipeline();
    if (!sana) throw std::invalid_argument("drawFirstFrameWithSanaSprint: no pipeline");
    const media::SanaSprintPipeline::Request request{
        prompt,      static_cast<int>(drawn.width), static_cast<int>(drawn.height), seed, kSanaSprintSteps,
        std::nullopt};
    auto result = sana->generate(
        request,
        [&progress](const media::SanaSprintPipeline::Stage& stage) {
            if (!progress) return;
            // Phases other than denoising are still reported, as nullopt, so the listener learns
            // of them without a step count.
            if (stage.kind == media::SanaSprintPipeline::Stage::Kind::denoising)
                progress(DrawingStep{stage.step, stage.of});
            else
                progress(std::nullopt);
        },
        isCancelled);
    const auto peak =
        std::max({result.textEncoderPeakBytes, result.denoisePeakBytes, result.decodePeakBytes});
    // Rounding to 32 can shift the aspect slightly, so this stretch is not always uniform: 1376 ×
    // 768 goes back to 1280 × 720 by 0.930 across and 0.9375 down.
    return {resizedFirstFrame(result.image, width, height), peak};
}

platform::RGB8Picture resizedFirstFrame(const platform::RGB8Picture& image, int width, int height) {
    if (image.width() == width && image.height() == height) return image;
    // The false marks the bytes as having no alpha, matching the three-byte pixels of an
    // RGB8Picture.
    auto stretched = media::stretchedPicture(
        platform::Picture{image.width(), image.height(), false, image.bytes()}, width, height);
    if (!stretched) throw media::ToolFailure(firstFrameUnpreparedText);
    return platform::RGB8Picture(stretched->width, stretched->height, std::move(stretched->pixels));
}

DrawnFrame drawVideoFrameWithBonsai(const std::string& prompt, int width, int height, std::uint64_t seed,
                                    const DrawingProgress& progress,
                                    const media::EngineIsCancelled& isCancelled,
                                    const std::filesystem::path& root,
                                    const media::BonsaiPipelineFactory& makePipeline) {
    return runBonsaiForVideo(prompt, width, height, seed, progress, isCancelled, root, makePipeline,
                             std::nullopt);
}

DrawnFrame editVideoFrameWithBonsai(const platform::Picture& frame, const std::string& instruction, int width,
                                    int height, std::uint64_t seed, const DrawingProgress& progress,
                                    const media::EngineIsCancelled& isCancelled,
                                    const std::filesystem::path& root,
                                    const media::BonsaiPipelineFactory& makePipeline) {
    // Made before the pipeline, so a frame without pixels fails before any pipeline is built.
    auto reference = media::rgbReferencePixels(frame, width, height);
    return runBonsaiForVideo(instruction, width, height, seed, progress, isCancelled, root, makePipeline,
                             std::move(reference));
}

}  // namespace moravel::longvideo
