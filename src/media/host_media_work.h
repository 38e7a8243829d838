#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tool.h"
#include "media/host_media_job.h"
#include "media/host_media_job_runner.h"
#include "media/host_media_residency.h"
#include "media/media_engines.h"
#include "media/picture_files.h"
#include "runtime/thread_pools.h"

namespace moravel::media {

// Screens a phone's storyboard with the prompt behind it, the photo rule in force when
// `fromPhoto` is set; throws the screening's error on a concern.
using HostStoryboardScreen =
    std::function<void(const wire::VideoStoryboard& storyboard, std::string_view prompt, bool fromPhoto)>;

class HostMediaModels;

struct PictureDimensions {
    int width = 0;
    int height = 0;
    friend bool operator==(const PictureDimensions&, const PictureDimensions&) = default;
};

// What the work reads of a job's arguments. The argument types belong to the drawing and
// video libraries above this one, so those decode the call and hand over these.
struct PictureDrawingAsk {
    std::string prompt;
    std::optional<std::uint32_t> seed;
    PictureDimensions usualSize;  // Bonsai and Lance: from the aspect alone
    PictureDimensions sanaSize;   // SANA-Sprint: from the size class and the aspect
};
struct PictureEditAsk {
    std::string instruction;
    std::optional<std::uint32_t> seed;
};
struct VideoAsk {
    enum class Case { generate, animate, edit };
    enum class Aspect { square, portrait, landscape };
    Case videoCase = Case::generate;
    std::optional<std::string> description;  // generate
    bool namesPicture = false;                // generate: starts from the job's picture
    bool extendsLatest = false;               // generate
    Aspect aspect = Aspect::square;           // generate
    LivingPhotoMotion motion = LivingPhotoMotion::orbit;  // animate
    int seconds = 0;
};
using MediaAsk = std::variant<PictureDrawingAsk, PictureEditAsk, VideoAsk>;

// The media work of the host: decodes a job's arguments, refuses unsafe requests before
// anything loads, and draws or changes the picture on the engines, falling back from one
// engine to the next except after a cancellation. The heavy work runs on the compute pool.
class HostMediaDispatch : public HostMediaWork {
public:
    // The packs as the catalogue sees them at the moment of asking; each folder is present
    // only when its pack is ready.
    struct Packs {
        std::function<std::optional<std::filesystem::path>()> sanaSprint;
        std::function<std::optional<std::filesystem::path>()> bonsai;
        std::function<std::optional<std::filesystem::path>()> lance;
        // The "PictureEngine" setting reads "lance"; read afresh for every job.
        std::function<bool()> prefersLance;
        std::function<void(const HostMediaJob&)> checkAvailable;
        // The depth pack of living photos is ready; its compiled model, compiled on first use.
        std::function<bool()> depthReady;
        std::function<std::filesystem::path()> compiledDepthModel;
        // The LTX-Video packs: 13B preferred when ready, else 2B; the files of either.
        std::function<bool()> video13BReady;
        std::function<bool()> video2BReady;
        std::function<LTXVideoFiles(bool large)> videoFiles;
        // The vision-language model folder of the continuity check, ready or not.
        std::function<std::filesystem::path()> visionFolder;

        static Packs of(std::shared_ptr<const HostMediaModels> models);
    };

    struct Environment {
        Packs packs;
        std::shared_ptr<HostMediaResidency> residency;  // SANA-Sprint and Lance pipelines
        BonsaiPipelineFactory makeBonsai;
        LivingPhotoRendererFactory makeLivingPhotoRenderer;
        std::shared_ptr<VideoJobMaker> videoJobs;
        // Screens the storyboard of a video job made new; without it such a job is refused.
        HostStoryboardScreen screenStoryboard;
        // Available physical memory; platform::availableMemory when empty.
        std::function<std::optional<std::int64_t>()> availableMemory;
        // Clears the array library's buffer cache after the video models are dropped.
        std::function<void()> clearArrayCache;
        // The call of a picture or video kind as the work reads it; its errors end the run.
        std::function<MediaAsk(const assistant::ToolCall&)> decode;
        // The size of an edit's result from the loaded source's width and height.
        std::function<PictureDimensions(std::int64_t, std::int64_t)> editSize;
        runtime::ComputePool* compute = nullptr;
        // A fresh 32-bit seed; the system random source when empty.
        std::function<std::uint32_t()> randomSeed;
        // Host log lines; hostLog when empty.
        std::function<void(std::string)> log;
        // The image classifier of the result check; empty, or answering nothing, while the
        // picture check is not installed, and a result then has no labels.
        PictureClassifier classifier;
    };

    static constexpr const char* resultName = "image.png";
    static constexpr const char* videoName = "video.mp4";
    static constexpr const char* defaultVideoPrompt =
        "natural, gentle motion, the scene slowly comes alive, steady camera";

    explicit HostMediaDispatch(Environment environment);

    void checkAvailable(const HostMediaJob& job) override;
    boost::asio::awaitable<std::vector<std::string>> run(Run run) override;
    ConnectedEngines connectedEngines() const override;

    // Throws ToolFailure with the refusal's sentence when the request may not go on. The
    // host's own fact that the job came with files counts as starting from a photo.
    static void refusalIfUnsafe(const assistant::ToolCall& call, const MediaAsk& ask, const HostMediaJob& job);

private:
    struct Drawing;
    struct Editing;

    boost::asio::awaitable<std::vector<std::string>> generateImage(const Run& run, const PictureDrawingAsk& ask);
    boost::asio::awaitable<std::vector<std::string>> editImage(const Run& run, const PictureEditAsk& ask);
    boost::asio::awaitable<std::vector<std::string>> animatePicture(const Run& run, const VideoAsk& ask);
    boost::asio::awaitable<std::vector<std::string>> generateVideo(const Run& run, const VideoAsk& ask);
    std::vector<std::string> makeVideo(const Run& run, const VideoAsk& ask) const;
    // A pack's folder when the pack is ready and its engine connected: an engine this build
    // lacks counts as not set up.
    std::optional<std::filesystem::path> readySanaSprint() const;
    std::optional<std::filesystem::path> readyBonsai() const;
    std::optional<std::filesystem::path> readyLance() const;
    std::uint32_t seedFor(const std::optional<std::uint32_t>& asked) const;
    void log(std::string line) const;

    Environment environment_;
};

}  // namespace moravel::media
