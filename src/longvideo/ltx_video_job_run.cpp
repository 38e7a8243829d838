/*
 * Runs a video job directly on the stored LTX job, without planning or checks: it settles the
 * opening picture, then makes one segment after another until the target is reached. Timings are
 * gathered during run and added up in report, so report belongs after it. The maker opens or
 * creates the job behind each run. Building a new job's state and collecting the files for a
 * continuation are free functions, because the long-video runs use them too.
 */
#include "longvideo/ltx_video_job_run.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "media/media_tool_failure.h"
#include "platform/paths.h"
#include "platform/picture_codec.h"
#include "runtime/cancellation.h"
#include "video/ltx_video_job.h"
#include "videobase/video_storyboard_operations.h"

namespace moravel::longvideo {

namespace fs = std::filesystem;
using video::LTXVideoJob;
using video::LTXVideoPipeline;

namespace {

std::unique_ptr<video::LTXSegmentPipeline> segmentPipeline(const media::LTXVideoFiles& files) {
    return std::make_unique<video::LTXResumablePipeline>(
        LTXVideoPipeline::Files{files.checkpoint, files.textEncoder, files.interpolator});
}

platform::RGB8Picture rgbPicture(platform::Picture picture) {
    // RGB8Picture has no alpha channel, so transparency is laid on white before the pixels are
    // handed over. The pixel buffer is moved, not copied.
    if (picture.hasAlpha) picture = platform::flattenedOnWhite(std::move(picture));
    return platform::RGB8Picture(picture.width, picture.height, std::move(picture.pixels));
}

// The progress of one segment's stages: notes and positions within the run.
media::VideoRunProgress stageProgress(const LTXVideoPipeline::Stage& stage, std::int64_t segment,
                                      std::int64_t segments) {
    using Kind = LTXVideoPipeline::Stage::Kind;
    // Counted in segments: the whole part is the number of finished ones, the fraction the place
    // within the current one. Reading the prompt or the picture leaves the fraction at 0, loading
    // sets it to 0.05, and decoding to 0.9.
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
            note = "Getting ready to animate…";
            break;
        case Kind::decoding:
            position += 0.9;
            note = "Finishing the frames…";
            break;
        case Kind::denoising:
            // Steps fill the stretch from 0.05 to 0.9, so the last step meets the place where
            // decoding begins. Step 4 of 8 in segment index 1 gives 1 + 0.05 + 0.425 = 1.475,
            // which is about 0.37 of a run of four. A step count of 0 is divided as 1.
            position += 0.05 + 0.85 * static_cast<double>(stage.step) / static_cast<double>(std::max<std::int64_t>(stage.of, 1));
            note = "Animating… step " + std::to_string(stage.step) + " of " + std::to_string(stage.of);
            break;
    }
    // The segment index starts at 0, but the part number shown starts at 1.
    return {note, segment + 1, segments, position / static_cast<double>(std::max<std::int64_t>(segments, 1))};
}

class LTXVideoJobRun : public media::VideoJobRun {
public:
    explicit LTXVideoJobRun(LTXVideoJob job) : job_(std::move(job)) {}

    std::int64_t doneSegments() const override { return job_.state().doneSegments; }
    std::optional<std::int64_t> generatedFrameRate() const override { return job_.state().generatedFrameRate; }

    void run(const media::VideoRunSetup& setup, const std::function<void(const media::VideoRunProgress&)>& progress,
             const media::EngineIsCancelled& isCancelled) override {
        // The time kept as drawSeconds_ covers loading the opening picture and, the first time,
        // storing it.
        const auto start = std::chrono::steady_clock::now();
        const platform::RGB8Picture opening = openingFrame(setup);
        drawSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::int64_t target = job_.state().targetSegments;
        // The count is read afresh on each pass because generateNextSegment moves it forward. A
        // job opened with 3 of 5 segments finished makes two more, and one already at its target
        // makes none.
        while (job_.state().doneSegments < target) {
            // Stops between segments; the same function is also passed into the segment for a stop
            // partway.
            if (isCancelled && isCancelled()) throw runtime::CancellationError();
            const std::int64_t done = job_.state().doneSegments;
            // The target picture and the candidate check are left out here, and the 8 is the bits
            // argument. The opening picture is offered through a callback for every segment, and
            // the job decides when to ask for it.
            auto report = job_.generateNextSegment(
                std::nullopt, setup.steps, 8, {}, isCancelled,
                [&](const LTXVideoPipeline::Stage& stage) { progress(stageProgress(stage, done, target)); },
                [&] { return opening; });
            reports_.push_back(std::move(report));
            // Announces the segment that comes next, counted from 1 and held at the target. With a
            // target of 4, finishing index 1 reports part 3 at 0.5, and finishing index 3 reports
            // part 4 at 1.
            progress({"Getting ready to animate…", std::min(target, done + 2), target,
                      static_cast<double>(done + 1) / static_cast<double>(std::max<std::int64_t>(target, 1))});
        }
    }

    std::int64_t saveVideo(const fs::path& output) override { return job_.saveVideo(std::nullopt, output); }

    media::VideoRunReport report(std::int64_t frames, bool, double totalSeconds, double assembleSeconds) override {
        media::VideoRunReport report;
        report.width = job_.state().width;
        report.height = job_.state().height;
        report.frames = frames;
        report.segments = job_.state().doneSegments;
        report.targetSegments = job_.state().targetSegments;
        report.seconds = totalSeconds;
        report.drawSeconds = drawSeconds_;
        report.assembleSeconds = assembleSeconds;
        // Encoder times add up over the segments, while memory takes the highest peak, since the
        // segments run one after another. Only segments made by this object are listed, so after a
        // resume the list can be shorter than the segment count above.
        for (const auto& part : reports_) {
            report.textEncoderSeconds += part.textEncoderSeconds;
            report.peakMLXBytes = std::max<std::uint64_t>(report.peakMLXBytes, static_cast<std::uint64_t>(part.peakMLXBytes));
            report.segmentReports.push_back({part.segment, part.seconds, part.pictureEncoderSeconds,
                                             part.transformerLoadSeconds, part.stepSeconds, part.decodeSeconds,
                                             part.joinSeconds, part.interpolationSeconds, part.writeSeconds});
        }
        return report;
    }

    std::optional<media::VideoContinuationFiles> continuation() override { return continuationFiles(job_); }

    void removeDirectory() noexcept override {
        try {
            job_.removeDirectory();
        } catch (...) {
        }
    }

private:
    // "opening.png" of the directory when it is there; else the phone's picture, kept there.
    platform::RGB8Picture openingFrame(const media::VideoRunSetup& setup) {
        const fs::path stored = job_.directory() / "opening.png";
        std::error_code ignored;
        // The stored picture wins over the one in the setup, so a resumed job keeps the first
        // frame it began with. An error while looking counts as not there.
        if (fs::exists(stored, ignored)) return rgbPicture(platform::loadPicture(stored));
        if (!setup.picture)
            throw media::ToolFailure(
                "A video from a description starts with a drawing, and drawing is not set up on the Mac yet.");
        platform::Picture picture;
        try {
            picture = platform::loadPicture(*setup.picture);
        } catch (const platform::PictureError&) {
            // Turned into a failure with a message for the user. Only the picture in the setup is
            // treated this way; an error from the stored copy passes through as it is.
            throw media::ToolFailure("That picture could not be read.");
        }
        // Encoded before the picture is moved from below, and only after it has loaded, so an
        // unreadable file is never stored as the opening.
        const auto png = platform::encodePNG(picture);
        // Written atomically because its mere existence is what a later run goes by; half a file
        // would be taken for the opening picture.
        platform::writeFileAtomically(stored, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        return rgbPicture(std::move(picture));
    }

    LTXVideoJob job_;
    // One entry for each segment made by this object, in the order they were made.
    std::vector<LTXVideoJob::SegmentReport> reports_;
    double drawSeconds_ = 0;
};

class LTXVideoJobMaker : public media::VideoJobMaker {
public:
    std::unique_ptr<media::VideoJobRun> open(const fs::path& directory, const media::LTXVideoFiles& files) override {
        auto job = LTXVideoJob::open(directory, segmentPipeline(files));
        if (!job) return nullptr;
        return std::make_unique<LTXVideoJobRun>(std::move(*job));
    }

    std::unique_ptr<media::VideoJobRun> create(const fs::path& directory, const media::NewVideoJob& fresh,
                                               const media::LTXVideoFiles& files) override {
        VideoJobState state = newVideoJobState(fresh);
        try {
            return std::make_unique<LTXVideoJobRun>(LTXVideoJob::create(directory, std::move(state), segmentPipeline(files)));
        } catch (const LTXVideoJob::JobError& error) {
            // The job's own error becomes the one the media work knows, with its text kept.
            throw media::VideoJobUnreadable(error.text());
        }
    }
};

}  // namespace

std::optional<media::VideoContinuationFiles> continuationFiles(const video::LTXVideoJob& job) {
    const auto record = VideoContinuation::init(job.state());
    if (!record) return std::nullopt;
    // The lead file is numbered by the count of finished segments: with three done, the pattern
    // gives lead-0003.rgb.
    std::ifstream in(job.fileURL("lead-%04d.rgb", job.state().doneSegments), std::ios::binary);
    if (!in) return std::nullopt;
    std::string lead((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size must match to the byte. A file cut short or made for other dimensions is refused as
    // a whole, since raw RGB data has no header that would reveal it later.
    if (in.bad() || static_cast<std::int64_t>(lead.size()) != job.leadByteCount()) return std::nullopt;
    // The lead bytes are held in memory, so the result stays usable after the job directory has
    // been removed.
    return media::VideoContinuationFiles{nlohmann::json(*record).dump(), std::move(lead)};
}

VideoJobState newVideoJobState(const media::NewVideoJob& fresh) {
    VideoJobState state;
    state.prompt = fresh.prompt;
    state.seed = fresh.seed;
    state.width = fresh.width;
    state.height = fresh.height;
    // The overlap and the crossfade are the same for every new job and do not come from the
    // request.
    state.prefixLatentFrames = 2;
    state.crossfadeFrames = 9;
    state.targetSegments = fresh.targetSegments;
    state.generatedFrameRate = fresh.generatedFrameRate;
    state.framesPerSegment = fresh.framesPerSegment;
    state.sourceIsPhoto = fresh.sourceIsPhoto;
    // The storyboard is fitted to a segment length of frames divided by 24, so 96 frames give 4.0.
    // The cast keeps the fraction: 97 frames give about 4.04, where whole-number division would
    // give 4. Without a storyboard the state's field is left unset.
    if (fresh.storyboard)
        state.storyboard = fitted(*fresh.storyboard, fresh.targetSegments,
                                  static_cast<double>(fresh.framesPerSegment) / 24.0);
    return state;
}

std::shared_ptr<media::VideoJobMaker> ltxVideoJobMaker() { return std::make_shared<LTXVideoJobMaker>(); }

}  // namespace moravel::longvideo
