#pragma once

// One long video made with LTX-Video as a chain of segments, kept in a job directory so that it
// survives pauses, cancellation and restarts of the host: the directory's files, the stored
// state, the segment step that moves the directory from one resumable state to the next, and
// the joining of the finished video.

#include <mlx/array.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"
#include "video/ltx_video_pipeline.h"
#include "video/ltx_video_memory_log.h"
#include "videobase/video_color_match.h"
#include "videobase/video_continuity.h"
#include "videobase/video_job_state.h"

namespace moravel::video {

// ----- What the job asks of the segment pipeline -----

// The segment pipeline together with the job's in-memory resume state: the operations that the
// segment step and the continuity record use. LTXResumablePipeline is the real one; tests put a
// stand-in here. Calls are blocking and come from one task at a time.
class LTXSegmentPipeline {
public:
    using Request = LTXVideoPipeline::Request;
    using Result = LTXVideoPipeline::Result;
    using Conditioning = LTXVideoPipeline::Conditioning;
    using Progress = LTXVideoPipeline::Progress;
    using IsCancelled = LTXVideoPipeline::IsCancelled;

    virtual ~LTXSegmentPipeline() = default;

    // Encodes the first segment's prompt while `produce` fetches the opening picture.
    virtual LTXVideoPipeline::PreparedPicture prepareFirstSegment(
        const Request& request, const std::function<platform::RGB8Picture()>& produce) = 0;
    // Generates and decodes segment `segment`, continuing what the resume state holds.
    virtual Result generateSegment(const Request& request, std::int64_t segment, const Conditioning& conditioning,
                                   const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame,
                                   float targetStrength, const std::optional<std::string>& carriedDecodeNoise,
                                   const Progress& progress, const IsCancelled& isCancelled) = 0;
    // Doubles the frame rate of uint8 frames [n, H, W, 3].
    virtual LTXVideoPipeline::Interpolation interpolate(const mlx::core::array& frames,
                                                        const IsCancelled& isCancelled) = 0;
    // Empties the resident models so that another model has the memory.
    virtual void releaseResident() = 0;
    // Forgets the sampling part of the resume state; the encoded prompt stays.
    virtual void resetSampling() = 0;
};

// The real pipeline with its resume state. The first prompt is encoded on a thread of its own
// while the opening picture is fetched on the caller's.
class LTXResumablePipeline : public LTXSegmentPipeline {
public:
    explicit LTXResumablePipeline(LTXVideoPipeline::Files files,
                                  std::shared_ptr<LTXVideoPipeline::Resident> resident = nullptr);
    ~LTXResumablePipeline() override;

    LTXVideoPipeline::PreparedPicture prepareFirstSegment(
        const Request& request, const std::function<platform::RGB8Picture()>& produce) override;
    Result generateSegment(const Request& request, std::int64_t segment, const Conditioning& conditioning,
                           const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame,
                           float targetStrength, const std::optional<std::string>& carriedDecodeNoise,
                           const Progress& progress, const IsCancelled& isCancelled) override;
    LTXVideoPipeline::Interpolation interpolate(const mlx::core::array& frames,
                                                const IsCancelled& isCancelled) override;
    void releaseResident() override;
    void resetSampling() override;

    LTXVideoPipeline& pipeline() { return pipeline_; }
    LTXVideoPipeline::ResumeState& resume() { return resume_; }

private:
    LTXVideoPipeline pipeline_;
    LTXVideoPipeline::ResumeState resume_;
};

// ----- The job -----

class LTXVideoJob {
public:
    // A failure of the job's own files or records. The texts name what could not be read or
    // did not fit; there is no sentence for the user beyond the generic one.
    class JobError : public std::exception {
    public:
        enum class Case { unreadable };

        static JobError unreadable(std::string text) { return JobError(std::move(text)); }

        Case errorCase() const { return Case::unreadable; }
        const std::string& text() const { return text_; }
        const char* what() const noexcept override { return what_.c_str(); }
        friend bool operator==(const JobError& a, const JobError& b) { return a.text_ == b.text_; }

    private:
        explicit JobError(std::string text);
        std::string text_;
        std::string what_;
    };

    struct SegmentReport {
        std::int64_t segment = 0;
        double seconds = 0;
        double textEncoderSeconds = 0;
        double pictureEncoderSeconds = 0;
        double transformerLoadSeconds = 0;
        std::vector<double> stepSeconds;
        double decodeSeconds = 0;
        double joinSeconds = 0;
        double interpolationSeconds = 0;
        double writeSeconds = 0;
        std::int64_t resumedAtStep = 0;
        std::int64_t peakMLXBytes = 0;
        double seamDelta = 0;
        double withinDelta = 0;
        std::vector<float> mean;
        std::optional<LTXVideoMemoryLog::Snapshot> after;
    };

    struct JoinedFrames {
        mlx::core::array frames;  // uint8
        longvideo::VideoColorMatch::Stats reference;
        double seamDelta = 0;
        double withinDelta = 0;
        std::vector<std::vector<float>> means;  // one per joined piece
    };

    // Returns the observed scene of the candidate last frame, or none; throws to reject it.
    using CandidateCheck = std::function<std::optional<longvideo::VideoSceneState>(const platform::Picture&)>;

    // A new job in `directory`: JobError "new job state or occupied job directory" when the
    // state is inconsistent or the directory already holds "state.json" (the directory is
    // then left as it was); file errors pass on.
    static LTXVideoJob create(const std::filesystem::path& directory, longvideo::VideoJobState state,
                              std::unique_ptr<LTXSegmentPipeline> pipeline);
    // The interrupted job in `directory`, or none when it is not resumable.
    static std::optional<LTXVideoJob> open(const std::filesystem::path& directory,
                                           std::unique_ptr<LTXSegmentPipeline> pipeline);

    const std::filesystem::path& directory() const { return directory_; }
    const longvideo::VideoJobState& state() const { return state_; }
    LTXSegmentPipeline& pipeline() { return *pipeline_; }
    // Stage snapshots of the segment step go here when set; the host sets none.
    void setMemoryLog(std::shared_ptr<LTXVideoMemoryLog> memory) { memory_ = std::move(memory); }

    // Writes "state.json" atomically; does not change state().
    void writeState(const longvideo::VideoJobState& state) const;
    void removeDirectory() const;
    void adoptStoryboard(const wire::VideoStoryboard& storyboard, bool sourceIsPhoto);
    void recordContinuity(const longvideo::VideoContinuityProgress& progress);
    // The last frame so far, or the opening picture before the first segment.
    platform::Picture lastFrameImage() const;

    // Makes the next segment and stores it (the segment step).
    SegmentReport generateNextSegment(const std::optional<platform::RGB8Picture>& target, std::int64_t steps,
                                      std::int64_t bits, const CandidateCheck& candidateCheck,
                                      const std::function<bool()>& isCancelled,
                                      const LTXSegmentPipeline::Progress& progress,
                                      const std::function<platform::RGB8Picture()>& openingPicture);

    // Joins the body files and the last tail (after the kept part of a base video) into
    // `output`; returns the frame count.
    std::int64_t saveVideo(const std::optional<std::filesystem::path>& baseVideo,
                           const std::filesystem::path& output,
                           const std::function<bool()>& isCancelled = {}) const;
    // uint8 frames [count, H, W, 3] as an MP4 at 24 frames per second, replacing `target` only
    // when complete.
    void writeFrames(const mlx::core::array& frames, const std::filesystem::path& target,
                     const std::function<bool()>& isCancelled = {}) const;

    // "body-%04d.mp4" and the like, in the directory.
    std::filesystem::path fileURL(const char* format, std::int64_t index) const;
    // L × W × H × 3 with L = 8p − 6.
    std::int64_t leadByteCount() const;
    static std::int64_t leadByteCount(const longvideo::VideoJobState& state);

    static JoinedFrames joinFrames(const std::vector<mlx::core::array>& pieces, const longvideo::VideoChainPlan& plan,
                                   const std::optional<mlx::core::array>& leadFrames,
                                   const std::optional<longvideo::VideoColorMatch::Stats>& reference);
    static longvideo::VideoColorMatch::Stats colorStats(const mlx::core::array& frames);

private:
    LTXVideoJob(std::filesystem::path directory, longvideo::VideoJobState state,
                std::unique_ptr<LTXSegmentPipeline> pipeline);

    std::filesystem::path directory_;
    longvideo::VideoJobState state_;
    std::unique_ptr<LTXSegmentPipeline> pipeline_;
    std::shared_ptr<LTXVideoMemoryLog> memory_;
};

// The bytes of a file replaced atomically: a 0600 temporary in the same folder, flushed, then
// renamed over `target`; a failure leaves the old file.
void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size);

}  // namespace moravel::video
