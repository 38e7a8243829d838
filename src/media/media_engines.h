#pragma once

// The drawing engines as the media work calls them. The engines themselves live in the
// image, sana and lance libraries above this one and implement these classes; the work is
// handed factories (or the residency's resident pipelines), never the concrete types.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/host_media_models.h"
#include "media/host_media_residency.h"
#include "media/picture_safety.h"
#include "wire/video_storyboard.h"
#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"

namespace moravel::media {

using platform::RGB8Picture;

// Polled by an engine between steps; true ends the run with runtime::CancellationError.
using EngineIsCancelled = std::function<bool()>;

// Bonsai (Flux2): made with nothing loaded, loads what it needs for one run, dropped after.
class BonsaiImagePipeline {
public:
    enum class Precision { bfloat16, float16 };

    struct Reference {
        std::vector<std::uint8_t> rgb;  // width × height × 3, rows top to bottom
        int width = 0;
        int height = 0;
        std::optional<float> restyle;
    };

    struct Request {
        std::string prompt;
        int width = 0;
        int height = 0;
        std::uint64_t seed = 0;
        int steps = 0;
        bool bucketedPrompt = false;
        Precision precision = Precision::bfloat16;
        std::optional<Reference> reference;
        std::optional<std::string> style;
    };

    struct Result {
        RGB8Picture image;
        Request request;
        double textEncoderSeconds = 0;
        double denoiseSeconds = 0;
        double decodeSeconds = 0;
        double transformerLoadSeconds = 0;
        double totalSeconds = 0;
        std::uint64_t peakMLXBytes = 0;
    };

    struct Stage {
        enum class Kind { denoising, loadingTextEncoder, encodingPrompt, readingPhoto, loadingTransformer, decoding };
        Kind kind = Kind::loadingTextEncoder;
        int step = 0;  // denoising: step of `of`, 1-based
        int of = 0;
    };

    virtual ~BonsaiImagePipeline() = default;
    // Throws the pipeline's errors, array errors and runtime::CancellationError.
    virtual Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                            const EngineIsCancelled& isCancelled) = 0;
};

// A new Bonsai pipeline over a model folder.
using BonsaiPipelineFactory = std::function<std::unique_ptr<BonsaiImagePipeline>(const std::filesystem::path&)>;

// SANA-Sprint: resident between runs (the residency's drawing part makes and keeps it).
class SanaSprintPipeline : public HostResidentPipeline {
public:
    struct Request {
        std::string prompt;
        int width = 0;
        int height = 0;
        std::uint64_t seed = 0;
        int steps = 0;
        std::optional<float> guidanceScale;  // absent: the pack's default
    };

    struct Result {
        RGB8Picture image;
        double textEncoderSeconds = 0;
        double denoiseSeconds = 0;
        double decodeSeconds = 0;
        double textEncoderLoadSeconds = 0;
        double transformerLoadSeconds = 0;
        double decoderLoadSeconds = 0;
        double totalSeconds = 0;
        std::uint64_t textEncoderPeakBytes = 0;
        std::uint64_t denoisePeakBytes = 0;
        std::uint64_t decodePeakBytes = 0;
    };

    struct Stage {
        enum class Kind { denoising, encodingPrompt, loadingTransformer, decoding };
        Kind kind = Kind::encodingPrompt;
        int step = 0;
        int of = 0;
    };

    virtual Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                            const EngineIsCancelled& isCancelled) = 0;
};

// Lance: resident between runs (the residency's lance part); serialises its own runs.
class LancePipeline : public HostResidentPipeline {
public:
    struct Request {
        std::string prompt;
        int width = 0;
        int height = 0;
        std::uint64_t seed = 0;
        int steps = 0;
        float guidanceScale = 0;
        float timestepShift = 0;
    };

    struct EditRequest {
        std::string instruction;
        std::vector<std::uint8_t> source;  // RGB, three bytes a pixel
        int sourceWidth = 0;
        int sourceHeight = 0;
        int width = 0;
        int height = 0;
        std::uint64_t seed = 0;
        int steps = 0;
        float guidanceScale = 0;
        float timestepShift = 0;
        bool seesPicture = false;
    };

    struct Result {
        RGB8Picture image;
        int width = 0;
        int height = 0;
        std::int64_t promptTokens = 0;
        double loadSeconds = 0;
        double promptSeconds = 0;
        double stepSeconds = 0;
        double decodeSeconds = 0;
        double totalSeconds = 0;
        std::uint64_t peakMLXBytes = 0;
    };

    struct Stage {
        enum class Kind { drawing, loading, readingPicture, readingPrompt, decoding };
        Kind kind = Kind::loading;
        int step = 0;
        int of = 0;
    };

    virtual Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                            const EngineIsCancelled& isCancelled) = 0;
    virtual Result edit(const EditRequest& request, const std::function<void(const Stage&)>& stage,
                        const EngineIsCancelled& isCancelled) = 0;
};

// The camera path of a living photo.
enum class LivingPhotoMotion { orbit, sway, push };

// Brings one still picture to life: a short looping video whose camera moves over a depth
// estimate of the picture. The video subsystem implements it.
class LivingPhotoRenderer {
public:
    // The renderer's failures, as the user reads them.
    static constexpr const char* unreadablePictureText = "The picture could not be opened.";
    static constexpr const char* pictureTooSmallText = "The picture is too small to bring to life.";
    static constexpr const char* depthUnavailableText = "The picture's depth could not be worked out.";
    static constexpr const char* gpuUnavailableText = "This Mac could not prepare the video.";
    static constexpr const char* exportFailedPrefix = "The video could not be saved: ";

    virtual ~LivingPhotoRenderer() = default;
    // Writes an MP4 video at `output`. Polls `isCancelled` between its stages and then throws
    // runtime::CancellationError; its other failures are ToolFailure with the texts above.
    virtual void render(const std::filesystem::path& picture, LivingPhotoMotion motion, int seconds,
                        const std::filesystem::path& output, const EngineIsCancelled& isCancelled) = 0;
};

// A renderer over the compiled depth model at the given path.
using LivingPhotoRendererFactory =
    std::function<std::unique_ptr<LivingPhotoRenderer>(const std::filesystem::path& compiledDepthModel)>;

// The chunks of a long video: seconds clamped to 2…600 at 24 frames a second, parts of at most
// 120 frames, each part's frames rounded up to a multiple of 8.
struct VideoChunks {
    std::int64_t segments = 0;
    std::int64_t framesPerSegment = 0;
    friend bool operator==(const VideoChunks&, const VideoChunks&) = default;
};
VideoChunks planVideoChunks(std::int64_t seconds);

// What this Mac decides of a video job made new; the long-video side fills the rest of its
// state.
struct NewVideoJob {
    std::string prompt;
    std::uint32_t seed = 0;
    int width = 0;
    int height = 0;
    std::int64_t targetSegments = 0;
    std::int64_t framesPerSegment = 0;
    std::int64_t generatedFrameRate = 24;
    // The storyboard sent with the job, screened with the prompt by the media work; fitted
    // to the plan before it goes into the state.
    std::optional<wire::VideoStoryboard> storyboard;
    bool sourceIsPhoto = false;
};

// A job directory that cannot be used: a new state that breaks its rules, or a directory that
// already holds a state.
class VideoJobUnreadable : public std::runtime_error {
public:
    explicit VideoJobUnreadable(const std::string& what) : std::runtime_error(what) {}
};

// One progress record of a video run: its text, the 1-based part, the part count and a
// fraction from 0 to 1.
struct VideoRunProgress {
    std::string text;
    std::int64_t segment = 0;
    std::int64_t segments = 0;
    double fraction = 0;
};

// How a run reaches the drawing, chat and vision models of this Mac. The wrappers count the
// drawing part of the residency around the body they are given and free the memory the
// next model needs.
struct VideoRunSetup {
    std::optional<std::filesystem::path> picture;  // absent: the opening frame is drawn
    int steps = 8;
    std::optional<std::filesystem::path> sanaSprintFolder;  // primary drawer of the opening frame
    std::optional<std::filesystem::path> bonsaiFolder;      // its fallback
    std::filesystem::path visionFolder;                     // the continuity observer's model
    std::shared_ptr<HostMediaResidency> residency;          // the resident SANA-Sprint pipeline
    std::function<void(const std::function<void()>&)> openingFrame;
    // Absent when the Bonsai pack is not ready.
    std::function<void(const std::function<void()>&)> guideFrame;
    std::function<void()> beforePlanning;
    std::function<void()> beforeObserving;
    std::function<std::int64_t()> availableMemory;  // 0 when unknown
    // The labels of a picture for the result check of guide frames; no labels while the
    // picture check is not installed. Throws the classifier's error.
    std::function<PictureSafety::Labels(const platform::Picture&)> classifyPicture;
};

// The timings of one finished part.
struct VideoSegmentReport {
    std::int64_t segment = 0;  // 0-based
    double seconds = 0;
    double pictureEncoderSeconds = 0;
    double transformerLoadSeconds = 0;
    std::vector<double> stepSeconds;
    double decodeSeconds = 0;
    double joinSeconds = 0;
    double interpolationSeconds = 0;
    double writeSeconds = 0;
};

struct VideoRunReport {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frames = 0;
    std::int64_t segments = 0;
    std::int64_t targetSegments = 0;
    double seconds = 0;
    double drawSeconds = 0;
    double textEncoderSeconds = 0;
    double assembleSeconds = 0;
    std::uint64_t peakMLXBytes = 0;
    std::vector<VideoSegmentReport> segmentReports;
};

// A continuation handed back with a finished video: its JSON and the lead-in bytes.
struct VideoContinuationFiles {
    std::string json;
    std::string lead;
};

// One resumable LTX-Video job in its directory (the long-video side).
class VideoJobRun {
public:
    virtual ~VideoJobRun() = default;
    virtual std::int64_t doneSegments() const = 0;
    virtual std::optional<std::int64_t> generatedFrameRate() const = 0;
    // Draws or loads the opening frame ("opening.png" in the directory), plans, makes and
    // checks the parts, writing the state as it goes. Throws runtime::CancellationError when
    // `isCancelled` answers true.
    virtual void run(const VideoRunSetup& setup, const std::function<void(const VideoRunProgress&)>& progress,
                     const EngineIsCancelled& isCancelled) = 0;
    // Joins the finished parts into one MP4 at `output`; the frame count.
    virtual std::int64_t saveVideo(const std::filesystem::path& output) = 0;
    virtual VideoRunReport report(std::int64_t frames, bool resumed, double totalSeconds, double assembleSeconds) = 0;
    // The continuation of the state, when it yields one and its lead-in file reads; the
    // encoder's error is thrown.
    virtual std::optional<VideoContinuationFiles> continuation() = 0;
    // Deletes the directory; errors are swallowed.
    virtual void removeDirectory() noexcept = 0;
};

class VideoJobMaker {
public:
    virtual ~VideoJobMaker() = default;
    // The job whose "state.json" decodes, holds together and names only files that exist;
    // nothing otherwise.
    virtual std::unique_ptr<VideoJobRun> open(const std::filesystem::path& directory, const LTXVideoFiles& files) = 0;
    // Fits the storyboard (its errors are thrown), creates the directory and
    // writes the first "state.json". Throws VideoJobUnreadable for a state that breaks its
    // rules.
    virtual std::unique_ptr<VideoJobRun> create(const std::filesystem::path& directory, const NewVideoJob& job,
                                                const LTXVideoFiles& files) = 0;
};

// The Lance engine's source reader: the picture as 8-bit sRGB RGB bytes, transparency over
// white. Throws ToolFailure "The picture could not be read." for an empty picture.
RGB8Picture lanceSourcePixels(const platform::Picture& picture);

// The note of a SANA-Sprint stage: "Reading the description…", "Getting ready to draw…",
// "Drawing… step 1 of 2", "Finishing the picture…".
std::string drawingProgressNote(const SanaSprintPipeline::Stage& stage);

// The progress of a SANA-Sprint drawing as a note and a fraction; one call per stage. The
// fractions stop at 0.36: the drawing is the opening part of the work that reports it.
void reportDrawingProgress(const SanaSprintPipeline::Stage& stage,
                           const std::function<void(std::string, double)>& report);

}  // namespace moravel::media
