/*
 * Carries out the media work's video jobs by joining a stored LTXVideoJob to a VideoWork that
 * makes the segments. The maker opens or creates the job and wraps it in a run. When run is
 * called, the setup's folders and hooks are turned into callbacks for drawing, guiding, planning
 * and observing, and VideoWork receives them with the job. The same VideoWork is kept afterwards,
 * because report takes its timings from it, so run has to come before report for those figures to
 * be filled.
 */
#include "longvideo/long_video_job_maker.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "longvideo/ltx_video_job_run.h"
#include "longvideo/opening_frame.h"
#include "longvideo/video_continuity_observer.h"
#include "longvideo/video_work.h"
#include "video/ltx_video_job.h"
#include "videobase/video_storyboard_operations.h"

namespace moravel::longvideo {

namespace fs = std::filesystem;
using video::LTXVideoJob;

namespace {

std::unique_ptr<video::LTXSegmentPipeline> longVideoPipeline(const media::LTXVideoFiles& files) {
    return std::make_unique<video::LTXResumablePipeline>(
        video::LTXVideoPipeline::Files{files.checkpoint, files.textEncoder, files.interpolator});
}

// The opening-frame drawer as the media work wires it: SANA-Sprint first whenever its pack is
// ready, Bonsai only after a SANA-Sprint failure or without it, inside the residency's drawing use.
FrameDrawer openingFrameDrawer(const media::VideoRunSetup& setup,
                               const media::BonsaiPipelineFactory& makeBonsai) {
    // Setup and factory are captured by value, since the drawer is handed to VideoWork and used
    // after this function has returned.
    return [setup, makeBonsai](const std::string& prompt, int width, int height, std::uint64_t seed,
                               const DrawingProgress& progress, const IsCancelled& isCancelled) {
        FrameDrawer primary;
        // The folder alone is not enough: the pipeline comes from the residency. If either is
        // missing, primary stays an empty function, which is how drawFirstVideoFrame is told that
        // this drawer is not there.
        if (setup.sanaSprintFolder && setup.residency)
            primary = [folder = *setup.sanaSprintFolder, residency = setup.residency](
                          const std::string& p, int w, int h, std::uint64_t s, const DrawingProgress& step,
                          const IsCancelled& cancelled) {
                // The pipeline is passed as a callback, so it is not fetched while the drawer is
                // being put together. The cast gives null when the residency holds another kind of
                // pipeline for the folder.
                return drawFirstFrameWithSanaSprint(p, w, h, s, step, cancelled, [&] {
                    return std::dynamic_pointer_cast<media::SanaSprintPipeline>(
                        residency->drawingPipeline(folder));
                });
            };
        FrameDrawer fallback;
        if (setup.bonsaiFolder && makeBonsai)
            fallback = [folder = *setup.bonsaiFolder, makeBonsai](
                           const std::string& p, int w, int h, std::uint64_t s, const DrawingProgress& step,
                           const IsCancelled& cancelled) {
                return drawVideoFrameWithBonsai(p, w, h, s, step, cancelled, folder, makeBonsai);
            };
        // Memory is not asked: the primary is always tried first.
        const auto unbounded = [] { return std::numeric_limits<std::int64_t>::max(); };
        // The hook takes a callable without a result, so the frame comes out through this
        // variable.
        std::optional<DrawnFrame> drawn;
        const auto draw = [&] {
            drawn = drawFirstVideoFrame(prompt, width, height, seed, progress, isCancelled, primary, fallback,
                                        unbounded);
        };
        // The hook has to call draw before it returns, or throw, because the frame is read
        // straight after it. Without a hook the drawing runs directly.
        if (setup.openingFrame)
            setup.openingFrame(draw);
        else
            draw();
        return std::move(*drawn);
    };
}

VideoWork::GuideEditor guideFrameEditor(const media::VideoRunSetup& setup,
                                        const media::BonsaiPipelineFactory& makeBonsai) {
    // An empty editor means no guide frames. The hook, the folder and the factory are each needed,
    // and unlike the opening frame there is no second drawer to turn to.
    if (!setup.guideFrame || !setup.bonsaiFolder || !makeBonsai) return {};
    return [setup, makeBonsai](const platform::Picture& frame, const std::string& instruction, int width,
                               int height, std::uint64_t seed, const DrawingProgress& progress,
                               const IsCancelled& isCancelled) {
        std::optional<DrawnFrame> edited;
        // As with the opening frame, the hook must have run the edit by the time it returns; the
        // result is taken out of the optional right below.
        setup.guideFrame([&] {
            edited = editVideoFrameWithBonsai(frame, instruction, width, height, seed, progress, isCancelled,
                                              *setup.bonsaiFolder, makeBonsai);
        });
        return std::move(*edited);
    };
}

VideoWork::Observer continuityObserver(const media::VideoRunSetup& setup) {
    return [setup](const platform::Picture& original, const platform::Picture& previous,
                   const platform::Picture& candidate, const VideoStoryboard& storyboard,
                   std::int64_t segment, VideoContinuityStage stage,
                   const std::optional<VideoSceneState>& lastObserved, const IsCancelled& isCancelled) {
        // Runs before each observation. The memory figure is handed on as a function rather than a
        // number, so it can only be read after this hook has finished.
        if (setup.beforeObserving) setup.beforeObserving();
        const auto available =
            setup.availableMemory
                ? setup.availableMemory
                : std::function<std::int64_t()>(&VideoContinuityObserver::availableMemoryNow);
        return VideoContinuityObserver::observe(original, previous, candidate, storyboard, segment, stage,
                                                lastObserved, setup.visionFolder, available, isCancelled);
    };
}

// One job on disk together with the work done on it in this process. The VideoWork reaches the job
// through a reference to job_, so a run must stay where it was built once run has been called; it
// is handed around by pointer for that reason.
class LongVideoJobRun : public media::VideoJobRun {
public:
    LongVideoJobRun(LTXVideoJob job, LongVideoServices services)
        : job_(std::move(job)), services_(std::move(services)) {}

    std::int64_t doneSegments() const override { return job_.state().doneSegments; }
    std::optional<std::int64_t> generatedFrameRate() const override {
        return job_.state().generatedFrameRate;
    }

    void run(const media::VideoRunSetup& setup,
             const std::function<void(const media::VideoRunProgress&)>& progress,
             const media::EngineIsCancelled& isCancelled) override {
        const auto& state = job_.state();
        VideoWork::Planner planner;
        // Without a plan service the planner stays empty, and VideoWork is given no way to plan.
        // The lambda uses this object's services_, so it must not outlive the run; work_, which
        // receives it, belongs to the run as well.
        if (services_.plan)
            planner = [this, setup, isCancelled](VideoJobState copy) {
                if (setup.beforePlanning) setup.beforePlanning();
                return services_.plan(std::move(copy), isCancelled);
            };
        // Replaces the work of any earlier call, so report speaks of the latest run. The
        // opening-frame prompt is settled here, from the storyboard the job already has or else
        // from the plain prompt; a storyboard adopted later in the run does not alter this string.
        work_ = std::make_unique<VideoWork>(
            ltxVideoWorkJob(job_), setup.picture, openingFrameDrawer(setup, services_.makeBonsai),
            state.storyboard ? openingFramePrompt(*state.storyboard) : state.prompt,
            guideFrameEditor(setup, services_.makeBonsai), std::move(planner), continuityObserver(setup),
            setup.classifyPicture);
        work_->run(
            [&progress](const VideoRunProgress& step) {
                // The caller may pass an empty progress function; steps are then dropped.
                if (progress) progress({step.note, step.part, step.parts, step.fraction});
            },
            isCancelled);
    }

    std::int64_t saveVideo(const fs::path& output) override { return job_.saveVideo(std::nullopt, output); }

    media::VideoRunReport report(std::int64_t frames, bool resumed, double totalSeconds,
                                 double assembleSeconds) override {
        media::VideoRunReport report;
        report.width = job_.state().width;
        report.height = job_.state().height;
        report.frames = frames;
        report.segments = job_.state().doneSegments;
        report.targetSegments = job_.state().targetSegments;
        report.seconds = totalSeconds;
        report.assembleSeconds = assembleSeconds;
        // Before run there is no work to ask, so the report ends with the job's own counts and the
        // caller's figures, and the remaining fields keep their defaults.
        if (!work_) return report;
        VideoReportCallerFigures caller;
        caller.frames = frames;
        caller.seed = job_.state().seed;
        caller.resumedFromDisk = resumed;
        caller.seconds = totalSeconds;
        caller.assembleSeconds = assembleSeconds;
        const VideoGenerationReport whole = work_->makeReport(caller);
        report.drawSeconds = whole.drawSeconds;
        report.textEncoderSeconds = whole.textEncoderSeconds;
        // Raised to at least 0 before the cast to unsigned: -1 would otherwise turn into
        // 18446744073709551615 bytes.
        report.peakMLXBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(whole.peakMLXBytes, 0));
        // The values are matched to the fields by position alone, so their order here must follow
        // the order of the fields in the media type.
        for (const auto& part : work_->segmentReports())
            report.segmentReports.push_back({part.segment, part.seconds, part.pictureEncoderSeconds,
                                             part.transformerLoadSeconds, part.stepSeconds,
                                             part.decodeSeconds, part.joinSeconds, part.interpolationSeconds,
                                             part.writeSeconds});
        return report;
    }

    std::optional<media::VideoContinuationFiles> continuation() override { return continuationFiles(job_); }

    // Removal is best effort. The method is noexcept, so an exception that got out would end the
    // process; it is dropped instead.
    void removeDirectory() noexcept override {
        try {
            job_.removeDirectory();
        } catch (...) {
        }
    }

private:
    // Declared before work_ and therefore destroyed after it, which keeps the work's reference to
    // the job valid to the end.
    LTXVideoJob job_;
    LongVideoServices services_;
    // Null until run is called.
    std::unique_ptr<VideoWork> work_;
};

// Holds the services for as long as jobs are made and gives each run its own copy, so one maker
// can serve many jobs and a run does not depend on the maker staying alive.
class LongVideoJobMaker : public media::VideoJobMaker {
public:
    explicit LongVideoJobMaker(LongVideoServices services) : services_(std::move(services)) {}

    std::unique_ptr<media::VideoJobRun> open(const fs::path& directory,
                                             const media::LTXVideoFiles& files) override {
        auto job = LTXVideoJob::open(directory, longVideoPipeline(files));
        // Null is passed on to the caller; no new job is made in its place.
        if (!job) return nullptr;
        return std::make_unique<LongVideoJobRun>(std::move(*job), services_);
    }

    std::unique_ptr<media::VideoJobRun> create(const fs::path& directory, const media::NewVideoJob& fresh,
                                               const media::LTXVideoFiles& files) override {
        // Built outside the try block, which is there for errors from the job's creation.
        VideoJobState state = newVideoJobState(fresh);
        try {
            return std::make_unique<LongVideoJobRun>(
                LTXVideoJob::create(directory, std::move(state), longVideoPipeline(files)), services_);
        } catch (const LTXVideoJob::JobError& error) {
            // Callers know the media work's error type, not the job's own, so the text is carried
            // over into it. Other exceptions pass through unchanged.
            throw media::VideoJobUnreadable(error.text());
        }
    }

private:
    LongVideoServices services_;
};

}  // namespace

std::shared_ptr<media::VideoJobMaker> longVideoJobMaker(LongVideoServices services) {
    return std::make_shared<LongVideoJobMaker>(std::move(services));
}

}  // namespace moravel::longvideo
