#pragma once

// One still picture to a short looping parallax video: depth from the depth model, a camera on
// a closed path, every frame warped on the CPU and encoded to MP4 through FFmpeg.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_engines.h"
#include "media/media_tool_failure.h"
#include "video/depth_anything.h"

namespace moravel::video {

using media::LivingPhotoMotion;

class LivingPhotoFailure : public media::ToolFailure {
public:
    enum class Case { exportFailed, unreadablePicture, pictureTooSmall, depthUnavailable, gpuUnavailable };

    explicit LivingPhotoFailure(Case c, std::string reason = {});
    Case failureCase() const { return case_; }
    // exportFailed: the writer's own account.
    const std::string& detail() const { return detail_; }

private:
    Case case_;
    std::string detail_;
};

// Takes encoded frames in order; every failure is LivingPhotoFailure exportFailed.
class LivingPhotoVideoSink {
public:
    virtual ~LivingPhotoVideoSink() = default;
    // Frame `index` of packed RGB at the plan's size.
    virtual void append(const std::uint8_t* rgb, std::int64_t index) = 0;
    // Flushes the encoder and puts the file in place.
    virtual void finish() = 0;
};

class LivingPhotoRenderer {
public:
    enum class Codec { hevc, h264 };

    struct Plan {
        int width = 0;
        int height = 0;
        int framesPerSecond = 30;
        int frames = 0;
        Codec codec = Codec::hevc;
        std::int64_t averageBitRate = 0;
        LivingPhotoMotion motion = LivingPhotoMotion::orbit;
        friend bool operator==(const Plan&, const Plan&) = default;
    };

    struct CameraPose {
        double shiftX = 0, shiftY = 0, dolly = 0, zoom = 1;
    };

    struct Report {
        std::int64_t sourceWidth = 0;
        std::int64_t sourceHeight = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t frames = 0;
        std::string codec;
        double loadSeconds = 0;
        double depthSeconds = 0;
        double renderSeconds = 0;
        double totalSeconds = 0;
        std::int64_t bytes = 0;
        std::uint64_t peakFootprintBytes = 0;
        friend bool operator==(const Report&, const Report&) = default;
    };

    // Predicts relative depth (larger = nearer) for a 518 × 392 RGB picture.
    using DepthModel = std::function<DepthMap(const RGBImage&)>;
    // Opens the video at a path for a plan; errors are LivingPhotoFailure exportFailed.
    using SinkFactory =
        std::function<std::unique_ptr<LivingPhotoVideoSink>(const std::filesystem::path&, const Plan&)>;

    static constexpr int depthInputWidth = 518;
    static constexpr int depthInputHeight = 392;

    // The depth model folder ("model.safetensors", "config.json").
    std::filesystem::path compiledModelURL;
    // Loads the depth model from compiledModelURL; its errors pass through. The Depth Anything
    // model on the layer library when empty.
    std::function<DepthModel(const std::filesystem::path&)> loadDepthModel;
    // The FFmpeg MP4 writer when empty.
    SinkFactory openVideo;
    // Threads of the warp; the matrix library's count when 0.
    int threads = 0;

    // Writes the video at `output`, replacing an older file only when complete. Throws
    // LivingPhotoFailure, runtime::CancellationError, or the depth model's errors.
    Report render(const std::filesystem::path& picture, LivingPhotoMotion motion, int seconds,
                  const std::filesystem::path& output, const std::function<bool()>& isCancelled = {}) const;

    // Width and height after an EXIF orientation (5 to 8 turn the picture by a quarter).
    static std::pair<std::int64_t, std::int64_t> orientedSize(std::int64_t width, std::int64_t height,
                                                              int orientation);
    // Throws pictureTooSmall.
    static Plan plan(std::int64_t width, std::int64_t height, LivingPhotoMotion motion, int seconds, Codec codec);
    static CameraPose cameraAt(std::int64_t frame, const Plan& plan);
    // HEVC when this FFmpeg has libx265, else H.264.
    static Codec preferredCodec();

    // The depth filters, in place.
    static void normalizeDepth(std::vector<float>& values);
    static void dilate(DepthMap& map);
    static void blur(DepthMap& map);

    // One frame: for each output pixel the source position whose depth displaces it there.
    static void warp(const RGBImage& picture, const DepthMap& depth, const CameraPose& camera, RGBImage& output,
                     int threads);
};

void to_json(nlohmann::json& json, const LivingPhotoRenderer::Report& report);
// Every key required; throws nlohmann::json::exception.
void from_json(const nlohmann::json& json, LivingPhotoRenderer::Report& report);

// The renderer as the media work calls it, made over the depth model's folder.
media::LivingPhotoRendererFactory livingPhotoRendererFactory();

// Resamples packed RGB to a new size with a triangle filter widened when shrinking.
RGBImage resizeRGB(const RGBImage& source, int width, int height);

// The FFmpeg MP4 writer: HEVC (libx265, tagged "hvc1") or H.264 (libx264), BT.709, a key
// frame every 30 frames, the plan's average bit rate. The file goes to a hidden temporary
// beside `output` and replaces it at finish.
std::unique_ptr<LivingPhotoVideoSink> openLivingPhotoVideo(const std::filesystem::path& output,
                                                           const LivingPhotoRenderer::Plan& plan);

}  // namespace moravel::video
