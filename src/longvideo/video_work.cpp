/*
 * Drives one video job segment by segment until the target count is reached. A pass of run() reads
 * the job's state afresh, plans a storyboard if the next segment has none, fetches the opening
 * frame, optionally makes a guide frame, and has the job generate the segment. The job holds the
 * lasting state, while this object keeps the callbacks, the opening frame and the figures of the
 * current run. Reports of finished segments are guarded by lock_, and both the time estimates in
 * the progress notes and the final report are built from them.
 */
#include "longvideo/video_work.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "longvideo/video_time_estimates.h"
#include "media/media_tool_failure.h"
#include "platform/paths.h"
#include "runtime/cancellation.h"
#include "videobase/video_frame_reader.h"
#include "videobase/video_storyboard_operations.h"

namespace moravel::longvideo {

namespace fs = std::filesystem;
using media::ToolFailure;

namespace {

constexpr std::int64_t segmentWeightBits = 8;
// Storyboards are planned only for videos at least this long.
constexpr std::int64_t plannedVideoSeconds = 5;

double workSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A target of zero is treated as one, which avoids a division by zero.
double workFraction(std::int64_t done, std::int64_t target) {
    return static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(target, 1));
}

// An empty callback means the work cannot be cancelled. Cancellation travels as an exception, so
// it leaves run() from whatever depth it is noticed.
void throwIfWorkCancelled(const IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

std::string stepNote(std::string_view base, std::optional<DrawingStep> step) {
    std::string note(base);
    if (step) note += " step " + std::to_string(step->step) + " of " + std::to_string(step->of);
    return note;
}

// Clamps before the cast, because a value above INT64_MAX would not fit the signed type.
std::int64_t peakAsBytes(std::uint64_t peak) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(peak, static_cast<std::uint64_t>(INT64_MAX)));
}

platform::Picture pictureOf(const platform::RGB8Picture& image) {
    platform::Picture picture;
    picture.width = image.width();
    picture.height = image.height();
    picture.pixels = image.bytes();
    return picture;
}

// The RGB picture has no alpha channel, so transparency has to be flattened before the pixels are
// handed over. The argument is a copy, which leaves the caller's picture untouched.
platform::RGB8Picture rgbOf(platform::Picture picture) {
    if (picture.hasAlpha) picture = platform::flattenedOnWhite(std::move(picture));
    return platform::RGB8Picture(picture.width, picture.height, std::move(picture.pixels));
}

// Resuming takes the mere existence of "opening.png" as proof of a complete picture, so a partly
// written file must not appear under that name.
void writePNGAtomically(const fs::path& target, const std::vector<std::uint8_t>& png) {
    platform::writeFileAtomically(target,
                                  std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// Index 7 gives "body-0007.mp4". Four digits are a minimum width, so indexes from 10000 on simply
// get longer names.
std::string bodyFileName(std::int64_t index) {
    char name[64];
    std::snprintf(name, sizeof name, "body-%04lld.mp4", static_cast<long long>(index));
    return name;
}

}  // namespace

std::string openingFrameProgressNote(std::optional<DrawingStep> step) {
    return stepNote("Drawing the first frame…", step);
}

std::string guideFrameProgressNote(std::optional<DrawingStep> step) {
    return stepNote("Planning the next frame…", step);
}

VideoWork::VideoWork(std::unique_ptr<VideoWorkJob> job, std::optional<fs::path> picture,
                     FrameDrawer drawFirstFrame, std::string drawingPrompt, GuideEditor editGuideFrame,
                     Planner planNext, Observer observeFrame, Classifier classifyPicture)
    : job_(std::move(job)),
      picture_(std::move(picture)),
      drawFirstFrame_(std::move(drawFirstFrame)),
      drawingPrompt_(std::move(drawingPrompt)),
      editGuideFrame_(std::move(editGuideFrame)),
      planNext_(std::move(planNext)),
      observeFrame_(std::move(observeFrame)),
      classifyPicture_(std::move(classifyPicture)) {
    // The rest of the class dereferences job_ without a check, so a missing job is refused here.
    // The planner, observer and frame drawer may be empty; the run tests for them at the point of
    // need and throws ToolFailure.
    if (!job_) throw std::invalid_argument("VideoWork: no job");
}

std::int64_t VideoWork::videoSeconds() const {
    const auto& state = job_->state();
    const std::int64_t rate = std::max<std::int64_t>(state.generatedFrameRate.value_or(12), 1);
    // Multiplies before the integer division, which drops any fraction. With the fallback values
    // of 24 frames at 12 per second, two segments give 4 seconds and need no plan, while three
    // give 6 and do.
    return state.framesPerSegment.value_or(24) * state.targetSegments / rate;
}

void VideoWork::run(const ProgressSink& progress, const IsCancelled& isCancelled) {
    // The counts are read from the job again on each pass instead of being carried over, so a
    // resumed job and a repeated segment take the same path as a fresh one.
    for (;;) {
        // 1-3: where the job stands.
        if (job_->state().doneSegments >= job_->state().targetSegments) return;
        const std::int64_t done = job_->state().doneSegments;
        const std::int64_t target = job_->state().targetSegments;
        // Comes after the completion test, so a job that is already finished returns normally even
        // when cancellation was requested.
        throwIfWorkCancelled(isCancelled);
        // A failure kept in the continuity state ends the run before more work is spent on the
        // segment. It applies equally to one already stored when the run began and to one present
        // after a rejected segment.
        if (const auto& continuity = job_->state().continuity; continuity && continuity->failure)
            throw ToolFailure(std::string(inconsistentSectionPrefix) + *continuity->failure);

        // 4: a storyboard that covers this segment, for videos long enough to plan.
        {
            const auto& state = job_->state();
            // An existing storyboard may end before this segment; planning then runs again, with
            // the current state showing the planner what exists.
            const bool covered = state.storyboard && beatCovering(*state.storyboard, done).has_value();
            if (videoSeconds() >= plannedVideoSeconds && !covered) {
                if (!planNext_) throw ToolFailure(notPlannedText);
                if (progress)
                    progress({"Planning the next actions…", std::nullopt, done + 1, target,
                              workFraction(done, target)});
                const VideoStoryboard storyboard = planNext_(state);
                // When the job has not recorded whether its source is a photo, having been given a
                // picture decides it.
                job_->adoptStoryboard(storyboard, job_->state().sourceIsPhoto.value_or(picture_.has_value()));
            }
        }
        // 5-7: the frames the segment is made from.
        if (job_->state().storyboard && !observeFrame_) throw ToolFailure(continuityNeedsVisionText);
        const platform::Picture opening = openingFrame(progress, isCancelled);
        // Segment 0 starts from the opening frame, later ones from the last frame made so far. The
        // opening is still fetched for those, as the guide, the check and the generator use it.
        const platform::Picture current = done == 0 ? opening : job_->lastFrameImage();

        // 8-9: a milestone segment goes towards a checked guide frame and is checked itself.
        std::optional<platform::RGB8Picture> guide;
        VideoWorkJob::CandidateCheck check;
        if (job_->state().storyboard) {
            // The first observation is made once per job: as soon as the continuity state holds an
            // observed scene, later passes skip this step.
            if (observeFrame_ && !(job_->state().continuity && job_->state().continuity->observed))
                openingObservation(opening, current, progress, isCancelled);
            // Without an instruction for this segment both guide and check stay empty, and the
            // segment is generated without them.
            if (const auto instruction = guideInstruction(*job_->state().storyboard, done)) {
                guide = rgbOf(guideFrame(done, *instruction, opening, current, progress, isCancelled));
                if (observeFrame_)
                    check = [this, done, &opening, &current, &progress,
                             &isCancelled](const platform::Picture& candidate) {
                        return std::optional<VideoSceneState>(
                            checkSegment(candidate, done, opening, current, progress, isCancelled));
                    };
            }
        }

        // 10-12: the segment.
        const bool extending = job_->state().baseSegments > 0;
        VideoWorkJob::SegmentReport report;
        try {
            report = job_->generateNextSegment(
                guide, steps_, segmentWeightBits, check, isCancelled,
                [&](const video::LTXVideoPipeline::Stage& stage) {
                    if (progress) progress(segmentProgress(stage, done, target, extending));
                },
                [&opening] { return rgbOf(opening); });
        } catch (const RejectedMilestone& rejected) {
            // A rejected segment is recorded and the loop starts over. No report is added for it,
            // so its time does not enter the averages, and the progress fraction stays at the
            // segments already done.
            recordRejection(rejected.assessment, VideoContinuityStage::segment);
            if (progress)
                progress({"Correcting this section without changing the earlier video…", std::nullopt,
                          done + 1, target, workFraction(done, target)});
            continue;
        }
        {
            // The block ends before the progress call, because the time estimate made there takes
            // lock_ itself.
            std::lock_guard hold(lock_);
            recordSegmentReport(done, std::move(report));
        }
        if (progress) progress(afterSegmentProgress(done, target, extending));
    }
}

// A job with finished segments but no stored opening picture recovers it from the first frame of
// the first segment's file, since drawing anew would give later checks a different reference. In
// the other cases the normal preparation applies.
platform::Picture VideoWork::openingFrame(const ProgressSink& progress, const IsCancelled& isCancelled) {
    const fs::path stored = job_->directory() / "opening.png";
    std::error_code ignored;
    if (job_->state().doneSegments != 0 && !fs::exists(stored, ignored)) {
        const fs::path first = job_->directory() / bodyFileName(0);
        if (!fs::exists(first, ignored)) throw ToolFailure(referenceMissingText);
        platform::Picture frame = readFirstVideoFrame(first);
        // Checked after the read and before the write, so a cancelled run does not store the
        // frame.
        throwIfWorkCancelled(isCancelled);
        keepOpeningFrame(frame);
        return frame;
    }
    return prepareOpeningFrame(progress, isCancelled);
}

platform::Picture VideoWork::prepareOpeningFrame(const ProgressSink& progress,
                                                 const IsCancelled& isCancelled) {
    // Sources are tried from cheapest to dearest: the copy in memory, the stored file, the given
    // picture, and last a new drawing. Whichever of the last two is used gets stored, so later
    // calls end at one of the first two.
    if (firstFrame_) return *firstFrame_;
    const fs::path stored = job_->directory() / "opening.png";
    std::error_code ignored;
    if (fs::exists(stored, ignored)) {
        firstFrame_ = platform::loadPicture(stored);
        return *firstFrame_;
    }
    platform::Picture frame;
    if (picture_) {
        // Always the capped, upright thumbnail, so that a resumed run that reads "opening.png"
        // back sees the same picture as the first.
        try {
            frame = platform::loadPicture(*picture_);
        } catch (const platform::PictureError&) {
            throw ToolFailure(pictureUnreadableText);
        }
    } else {
        const auto& state = job_->state();
        // run() plans before it asks for this frame, so a planned video is drawn from its
        // storyboard and a short one from the plain drawing prompt.
        const std::string prompt = state.storyboard ? openingFramePrompt(*state.storyboard) : drawingPrompt_;
        if (!drawFirstFrame_) throw ToolFailure(drawingNotSetUpText);
        const auto start = std::chrono::steady_clock::now();
        DrawnFrame drawn = drawFirstFrame_(
            prompt, static_cast<int>(state.width), static_cast<int>(state.height), std::uint64_t{state.seed},
            [this, &progress](std::optional<DrawingStep> step) {
                reportNote(progress, openingFrameProgressNote(step));
            },
            isCancelled);
        drawSeconds_ = workSecondsSince(start);
        drawPeakBytes_ = peakAsBytes(drawn.peakBytes);
        job_->recordMemory(0, "drawn");
        frame = pictureOf(drawn.image);
    }
    keepOpeningFrame(frame);
    return frame;
}

void VideoWork::keepOpeningFrame(const platform::Picture& frame) {
    // The file is written first: if that throws, firstFrame_ stays unset and memory does not claim
    // a frame that a resumed run could not find.
    writePNGAtomically(job_->directory() / "opening.png", platform::encodePNG(frame));
    firstFrame_ = frame;
}

void VideoWork::reportNote(const ProgressSink& progress, const std::string& note) const {
    if (!progress) return;
    const auto& state = job_->state();
    // The fraction counts finished segments, so it stands still while the steps in the note
    // advance.
    progress({note, std::nullopt, state.doneSegments + 1, state.targetSegments,
              workFraction(state.doneSegments, state.targetSegments)});
}

// Turns the steps done within the current segment into a fraction of it. With 5 segments wanted, 2
// done and 4 of 8 steps behind, 3 - 0.5 = 2.5 segments remain; at 40 seconds each that is 100
// seconds.
double VideoWork::remainingSeconds(std::int64_t stepsDone, std::int64_t stepCount) const {
    const auto& state = job_->state();
    std::vector<double> timings;
    {
        std::lock_guard hold(lock_);
        for (const auto& report : reports_) timings.push_back(report.seconds);
    }
    // Until this run has finished a segment, the times stored with the job stand in.
    if (timings.empty()) timings = state.segmentSeconds;
    const double remaining = std::max(
        static_cast<double>(std::max<std::int64_t>(state.targetSegments - state.doneSegments, 0)) -
            static_cast<double>(stepsDone) / static_cast<double>(std::max<std::int64_t>(stepCount, 1)),
        0.0);
    // Drawing time is added just while a frame may still have to be drawn; a given picture or a
    // frame in memory rules it out.
    const bool needsDrawing = state.doneSegments == 0 && !picture_ && !firstFrame_;
    return estimateVideoSeconds(timings, needsDrawing, remaining);
}

std::string VideoWork::partText(std::int64_t part, std::int64_t parts, bool extending, std::int64_t stepsDone,
                                std::int64_t stepCount) const {
    return std::string(extending ? "Continuing the video" : "Animating") + ", part " + std::to_string(part) +
           " of " + std::to_string(parts) + " \u00B7 " +
           remainingTimePhrase(remainingSeconds(stepsDone, stepCount));
}

VideoRunProgress VideoWork::segmentProgress(const video::LTXVideoPipeline::Stage& stage, std::int64_t segment,
                                            std::int64_t segments, bool extending) const {
    using Kind = video::LTXVideoPipeline::Stage::Kind;
    const bool parted = segments >= 2;
    const std::string base = extending ? "Continuing the video" : "Animating";
    // Position is measured in segments: loading adds 0.05, the steps move it from 0.05 to 0.90,
    // and decoding sits at 0.90. With 2 of 4 segments done and step 4 of 8 reported, it is 2 +
    // 0.05 + 0.425 = 2.475, a fraction of about 0.62.
    double position = static_cast<double>(segment);
    std::string note;
    switch (stage.kind) {
        case Kind::readingPrompt:
            note = "Reading the description…";
            break;
        case Kind::readingPicture:
            note = "Looking at the first frame…";
            break;
        case Kind::loadingTransformer:
            position += 0.05;
            note = parted
                       ? partText(segment + 1, segments, extending, 0, steps_)
                       : (extending ? "Getting ready to continue the video…" : "Getting ready to animate…");
            break;
        case Kind::decoding:
            position += 0.9;
            // Passing steps_ as both numbers counts the whole segment as done, so the time shown
            // covers the remaining segments.
            note =
                parted ? partText(segment + 1, segments, extending, steps_, steps_) : "Finishing the frames…";
            break;
        case Kind::denoising:
            position += 0.05 + 0.85 * static_cast<double>(stage.step) /
                                   static_cast<double>(std::max<std::int64_t>(stage.of, 1));
            // The reported step counts as still under way, so the time left is based on the steps
            // before it.
            note = parted ? partText(segment + 1, segments, extending, stage.step - 1, stage.of)
                          : base + "… step " + std::to_string(stage.step) + " of " + std::to_string(stage.of);
            break;
    }
    return {note, std::nullopt, segment + 1, segments,
            position / static_cast<double>(std::max<std::int64_t>(segments, 1))};
}

VideoRunProgress VideoWork::afterSegmentProgress(std::int64_t done, std::int64_t target,
                                                 bool extending) const {
    // Names the part that comes next, counted from one: after index 1 that is part 3. After the
    // last segment it is held at the target.
    const std::int64_t part = std::min(target, done + 2);
    const std::string note =
        target < 2 ? (extending ? "Getting ready to continue the video…" : "Getting ready to animate…")
                   : partText(part, target, extending, 0, steps_);
    const auto notice = longVideoNotice(static_cast<double>(videoSeconds()), remainingSeconds(0, 1));
    return {note, notice, part, target, workFraction(done + 1, target)};
}

// The caller must hold lock_. If this is the segment in which the run was held, the place of
// resumption is noted relative to the segments the job started with: index 7 on a base of 5 gives
// 2. Clearing the mark keeps later reports from overwriting it.
void VideoWork::recordSegmentReport(std::int64_t segment, VideoWorkJob::SegmentReport report) {
    if (heldInSegment_ && *heldInSegment_ == segment) {
        resumedAtSegment_ = segment - job_->state().baseSegments;
        resumedAtStep_ = report.resumedAtStep;
        heldInSegment_.reset();
    }
    reports_.push_back(std::move(report));
}

std::vector<VideoWorkJob::SegmentReport> VideoWork::segmentReports() const {
    // Returns a copy made under the lock, so the caller can read it while further segments are
    // being added.
    std::lock_guard hold(lock_);
    return reports_;
}

VideoGenerationReport VideoWork::makeReport(const VideoReportCallerFigures& caller) {
    VideoReportRun run;
    run.hasPicture = picture_.has_value();
    run.drawSeconds = drawSeconds_;
    run.drawPeakBytes = drawPeakBytes_;
    run.guideSeconds = guideSeconds_;
    run.usedGuides = usedGuides_;
    // Taken after the drawing and guide figures are copied and held to the end, so the resume
    // marks and the reports belong to the same moment.
    std::lock_guard hold(lock_);
    run.resumedAtSegment = resumedAtSegment_;
    run.resumedAtStep = resumedAtStep_;
    for (const auto& report : reports_) {
        VideoReportSegment segment;
        segment.segment = report.segment;
        segment.seconds = report.seconds;
        segment.peakMLXBytes = report.peakMLXBytes;
        // The memory figures stay empty when the segment has no reading, which keeps "not
        // measured" apart from zero.
        if (report.after)
            segment.after = VideoReportSegment::Memory{
                report.after->footprintBytes, report.after->availableBytes, report.after->mlxCacheBytes};
        segment.stepSeconds = report.stepSeconds;
        segment.textEncoderSeconds = report.textEncoderSeconds;
        segment.transformerLoadSeconds = report.transformerLoadSeconds;
        segment.decodeSeconds = report.decodeSeconds;
        segment.interpolationSeconds = report.interpolationSeconds;
        segment.writeSeconds = report.writeSeconds;
        segment.seamDelta = report.seamDelta;
        segment.withinDelta = report.withinDelta;
        segment.mean = report.mean;
        run.reports.push_back(std::move(segment));
    }
    return makeVideoGenerationReport(run, job_->state(), caller);
}

}  // namespace moravel::longvideo
