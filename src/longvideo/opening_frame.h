#pragma once

// The drawn opening frame of a video: SANA-Sprint first, Bonsai as its fallback, and the Bonsai
// helpers that draw and edit video frames.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/media_engines.h"
#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"

namespace moravel::longvideo {

inline constexpr const char* drawingNotSetUpText =
    "A video from a description starts with a drawing, and drawing is not set up on the Mac yet.";
inline constexpr const char* firstFrameUnpreparedText = "The first frame could not be prepared.";

// Below this much available memory SANA-Sprint, whose parts stay loaded, gives way to Bonsai.
inline constexpr std::int64_t firstFrameMemoryGateBytes = 3'300'000'000;

struct OpeningFrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const OpeningFrameSize&, const OpeningFrameSize&) = default;
};

// SANA-Sprint draws the opening frame near one megapixel whatever the video's size, with the
// video's aspect, sides multiples of 32 and at least 32; the picture is resized afterwards.
OpeningFrameSize sanaSprintOpeningFrameSize(std::int64_t width, std::int64_t height);

// One denoising step of a drawing, 1-based.
struct DrawingStep {
    int step = 0;
    int of = 0;
    friend bool operator==(const DrawingStep&, const DrawingStep&) = default;
};
// Nothing for a phase without steps.
using DrawingProgress = std::function<void(std::optional<DrawingStep>)>;

struct DrawnFrame {
    platform::RGB8Picture image;
    std::uint64_t peakBytes = 0;
};

using FrameDrawer =
    std::function<DrawnFrame(const std::string& prompt, int width, int height, std::uint64_t seed,
                             const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled)>;

// The primary drawer (empty: none) unless memory is short and a fallback exists; the fallback
// once after a primary failure that is not a cancellation while the run goes on. Throws
// media::ToolFailure(drawingNotSetUpText) without drawers, else the failing drawer's error.
DrawnFrame drawFirstVideoFrame(const std::string& prompt, int width, int height, std::uint64_t seed,
                               const DrawingProgress& progress, const media::EngineIsCancelled& isCancelled,
                               const FrameDrawer& primary, const FrameDrawer& fallback,
                               const std::function<std::int64_t()>& availableBytes);

// Two steps of SANA-Sprint near one megapixel, redrawn at the video's size; peakBytes is the
// largest peak of its three phases. The pipeline callback's and the pipeline's errors pass on.
DrawnFrame drawFirstFrameWithSanaSprint(
    const std::string& prompt, int width, int height, std::uint64_t seed, const DrawingProgress& progress,
    const media::EngineIsCancelled& isCancelled,
    const std::function<std::shared_ptr<media::SanaSprintPipeline>()>& pipeline);

// The image unchanged when it has the size, else stretched over width × height. Throws
// media::ToolFailure(firstFrameUnpreparedText) when no picture of that size can be made.
platform::RGB8Picture resizedFirstFrame(const platform::RGB8Picture& image, int width, int height);

// A Bonsai pipeline of its own for this one call (made by `makePipeline` on `root`): 4 steps,
// bucketed prompt, float16. peakBytes is the pipeline's MLX peak. Errors pass on.
DrawnFrame drawVideoFrameWithBonsai(const std::string& prompt, int width, int height, std::uint64_t seed,
                                    const DrawingProgress& progress,
                                    const media::EngineIsCancelled& isCancelled,
                                    const std::filesystem::path& root,
                                    const media::BonsaiPipelineFactory& makePipeline);

// As drawVideoFrameWithBonsai, with the instruction as the prompt and the frame, filled into
// width × height and centred, as the reference. Throws media::ToolFailure "The picture could not
// be read." for a frame without pixels.
DrawnFrame editVideoFrameWithBonsai(const platform::Picture& frame, const std::string& instruction, int width,
                                    int height, std::uint64_t seed, const DrawingProgress& progress,
                                    const media::EngineIsCancelled& isCancelled,
                                    const std::filesystem::path& root,
                                    const media::BonsaiPipelineFactory& makePipeline);

}  // namespace moravel::longvideo
