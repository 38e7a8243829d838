#pragma once

// One run of a long-video job: from the job's finished segments to its target, one segment at a
// time, with the storyboard planned ahead, the opening frame drawn or read back, and at every
// milestone a checked guide frame and a checked segment with one correction each. Everything that
// must survive a pause is in the job directory, so a new run continues where the last one stopped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "longvideo/opening_frame.h"
#include "longvideo/video_generation_report.h"
#include "media/picture_safety.h"
#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"
#include "video/ltx_video_job.h"
#include "video/ltx_video_pipeline.h"
#include "videobase/video_continuity.h"
#include "videobase/video_job_state.h"

namespace moravel::longvideo {

inline constexpr std::string_view inconsistentSectionPrefix =
    "This section could not be kept consistent after one correction. The accepted video is kept. ";
inline constexpr const char* notPlannedText = "The next video actions could not be planned.";
inline constexpr const char* continuityNeedsVisionText =
    "Checking this video's continuity needs Seeing photos. Set it up before continuing.";
inline constexpr const char* referenceMissingText =
    "The original reference for this saved video is missing. Start a new video.";
inline constexpr const char* pictureUnreadableText = "That picture could not be read.";
inline constexpr const char* guideNeedsModelsText =
    "Planning and checking the next frame needs Photo magic and Seeing photos.";
inline constexpr const char* openingUnclearText =
    "The original video scene could not be read confidently. Try a clearer reference picture.";
inline constexpr const char* defaultCorrectionText =
    "Keep the original subject and scene, and reach the requested action state.";

// One progress record of the run.
struct VideoRunProgress {
    std::string note;
    std::optional<std::string> notice;  // the long-video notice, after a segment
    std::int64_t part = 0;              // 1-based
    std::int64_t parts = 0;
    double fraction = 0;  // of the whole run

    friend bool operator==(const VideoRunProgress&, const VideoRunProgress&) = default;
};

using IsCancelled = std::function<bool()>;

// The job as the run uses it. LTXVideoWorkJob is the real one; tests script their own.
class VideoWorkJob {
public:
    using SegmentReport = video::LTXVideoJob::SegmentReport;
    using CandidateCheck = video::LTXVideoJob::CandidateCheck;
    using StageProgress = video::LTXVideoPipeline::Progress;

    virtual ~VideoWorkJob() = default;
    virtual const VideoJobState& state() const = 0;
    virtual const std::filesystem::path& directory() const = 0;
    // Validates the storyboard against the job, stores it and rewrites state.json.
    virtual void adoptStoryboard(const VideoStoryboard& storyboard, bool sourceIsPhoto) = 0;
    // Validates the progress, stores it and rewrites state.json.
    virtual void recordContinuity(const VideoContinuityProgress& progress) = 0;
    // The last frame of the video so far.
    virtual platform::Picture lastFrameImage() const = 0;
    // Makes the next segment (advancing doneSegments and rewriting state.json) and returns its
    // report; an error of the check leaves the job as it was and passes on.
    virtual SegmentReport generateNextSegment(
        const std::optional<platform::RGB8Picture>& target, std::int64_t steps, std::int64_t bits,
        const CandidateCheck& check, const IsCancelled& isCancelled, const StageProgress& progress,
        const std::function<platform::RGB8Picture()>& openingPicture) = 0;
    // A memory-log stage of a segment, when the job keeps a log.
    virtual void recordMemory(std::int64_t segment, const std::string& stage) {
        (void)segment;
        (void)stage;
    }
};

// The run over an LTX-Video job (which it does not own).
std::unique_ptr<VideoWorkJob> ltxVideoWorkJob(video::LTXVideoJob& job);

class VideoWork {
public:
    // The error of a rejected segment candidate.
    class RejectedMilestone : public std::exception {
    public:
        explicit RejectedMilestone(VideoContinuityAssessment assessment)
            : assessment(std::move(assessment)) {}
        const char* what() const noexcept override {
            return "the segment was rejected by the continuity check";
        }
        VideoContinuityAssessment assessment;
    };

    // (frame, instruction, width, height, seed, progress, is-cancelled) → the edited frame.
    using GuideEditor = std::function<DrawnFrame(
        const platform::Picture& frame, const std::string& instruction, int width, int height,
        std::uint64_t seed, const DrawingProgress& progress, const IsCancelled& isCancelled)>;
    // Blocks until the storyboard that covers the next segment is planned.
    using Planner = std::function<VideoStoryboard(VideoJobState state)>;
    // Blocks for one continuity check.
    using Observer = std::function<VideoContinuityAssessment(
        const platform::Picture& original, const platform::Picture& previous,
        const platform::Picture& candidate, const VideoStoryboard& storyboard, std::int64_t segment,
        VideoContinuityStage stage, const std::optional<VideoSceneState>& lastObserved,
        const IsCancelled& isCancelled)>;
    // The labels of a picture for the safety screen of guide frames; empty gives no labels.
    using Classifier = std::function<media::PictureSafety::Labels(const platform::Picture&)>;
    using ProgressSink = std::function<void(const VideoRunProgress&)>;

    VideoWork(std::unique_ptr<VideoWorkJob> job, std::optional<std::filesystem::path> picture,
              FrameDrawer drawFirstFrame, std::string drawingPrompt, GuideEditor editGuideFrame,
              Planner planNext, Observer observeFrame, Classifier classifyPicture);

    // Takes the job to its target; returns at once when it is there. Throws media::ToolFailure
    // with the sentences above, runtime::CancellationError, or an error of a callback, the job or
    // a picture function. Blocks its thread; callbacks are called on it.
    void run(const ProgressSink& progress, const IsCancelled& isCancelled);

    // The generation report of this run over the job's current state.
    VideoGenerationReport makeReport(const VideoReportCallerFigures& caller);

    const VideoWorkJob& job() const { return *job_; }
    // This run's segment reports, in order.
    std::vector<VideoWorkJob::SegmentReport> segmentReports() const;
    std::int64_t steps() const { return steps_; }

    // Pieces of the run, public for their tests.

    // The opening frame: firstFrame, "opening.png", the first segment's first frame, the
    // phone's picture or a drawing, kept in "opening.png" once obtained.
    platform::Picture openingFrame(const ProgressSink& progress, const IsCancelled& isCancelled);
    // The accepted guide frame of segment `s` (Bonsai edit, safety screen, check, one correction).
    platform::Picture guideFrame(std::int64_t s, const std::string& instruction,
                                 const platform::Picture& opening, const platform::Picture& current,
                                 const ProgressSink& progress, const IsCancelled& isCancelled);
    // The observed scene of an accepted candidate; RejectedMilestone otherwise.
    VideoSceneState checkSegment(const platform::Picture& candidate, std::int64_t s,
                                 const platform::Picture& opening, const platform::Picture& current,
                                 const ProgressSink& progress, const IsCancelled& isCancelled);
    // Stores the correction; after the stage's one correction, stores the failure and throws.
    void recordRejection(const VideoContinuityAssessment& assessment, VideoContinuityStage stage);
    // Seconds the rest of the run should take, given the steps done of the current segment.
    double remainingSeconds(std::int64_t stepsDone, std::int64_t stepCount) const;
    // The record of one stage of segment `segment` of `segments`.
    VideoRunProgress segmentProgress(const video::LTXVideoPipeline::Stage& stage, std::int64_t segment,
                                     std::int64_t segments, bool extending) const;

    // Whether a check of the stage accepts the assessment.
    static bool accepts(const VideoContinuityAssessment& assessment, VideoContinuityStage stage);

private:
    void openingObservation(const platform::Picture& opening, const platform::Picture& current,
                            const ProgressSink& progress, const IsCancelled& isCancelled);
    platform::Picture prepareOpeningFrame(const ProgressSink& progress, const IsCancelled& isCancelled);
    void keepOpeningFrame(const platform::Picture& frame);
    void reportNote(const ProgressSink& progress, const std::string& note) const;
    VideoRunProgress afterSegmentProgress(std::int64_t done, std::int64_t target, bool extending) const;
    std::string partText(std::int64_t part, std::int64_t parts, bool extending, std::int64_t stepsDone,
                         std::int64_t stepCount) const;
    std::int64_t videoSeconds() const;
    void recordSegmentReport(std::int64_t segment, VideoWorkJob::SegmentReport report);

    std::unique_ptr<VideoWorkJob> job_;
    std::optional<std::filesystem::path> picture_;
    FrameDrawer drawFirstFrame_;
    std::string drawingPrompt_;
    std::int64_t steps_ = 8;
    GuideEditor editGuideFrame_;
    Planner planNext_;
    Observer observeFrame_;
    Classifier classifyPicture_;
    std::optional<platform::Picture> firstFrame_;
    double drawSeconds_ = 0;
    std::int64_t drawPeakBytes_ = 0;
    double guideSeconds_ = 0;
    std::set<std::int64_t> usedGuides_;

    mutable std::mutex lock_;  // guards the fields below
    std::vector<VideoWorkJob::SegmentReport> reports_;
    std::optional<std::int64_t> heldInSegment_;
    std::int64_t resumedAtSegment_ = 0;
    std::int64_t resumedAtStep_ = 0;
};

// "Drawing the first frame…", or "… step 1 of 2".
std::string openingFrameProgressNote(std::optional<DrawingStep> step);
// "Planning the next frame…", or "… step 1 of 4".
std::string guideFrameProgressNote(std::optional<DrawingStep> step);

}  // namespace moravel::longvideo
