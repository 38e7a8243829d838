// The milestone side of the run: the opening observation, guide frames and the segment check,
// each decision stored in the job's continuity progress at once.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "llm/checkpoint_key.h"
#include "longvideo/video_work.h"
#include "media/media_tool_failure.h"
#include "platform/paths.h"
#include "runtime/cancellation.h"
#include "videobase/video_storyboard_operations.h"

namespace moravel::longvideo {

namespace fs = std::filesystem;
using media::ToolFailure;

namespace {

// Lower bound shared by the opening, guide and segment stages; a confidence of 0.75 passes and
// 0.65 does not.
constexpr double acceptedConfidence = 0.7;
// Guide files are our own PNGs of one video frame; anything larger is not one.
constexpr std::uintmax_t largestGuideFileBytes = 64u << 20;

// Raising the target to at least 1 avoids dividing by zero: 3 of 12 gives 0.25, and 0 of 0 gives
// 0.
double milestoneFraction(std::int64_t done, std::int64_t target) {
    return static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(target, 1));
}

// An empty callback counts as not cancelled. Cancellation leaves as an exception, so the steps
// after this call, such as storing a result, do not run.
void throwIfMilestoneCancelled(const IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

// The name is how a later run finds the guide of the same segment again, so it must depend on the
// segment alone. Segment 7 gives guide-0007.png; numbers above 9999 simply get wider.
std::string guideFileName(std::int64_t segment) {
    char name[64];
    std::snprintf(name, sizeof name, "guide-%04lld.png", static_cast<long long>(segment));
    return name;
}

// The size is tested before the read, so an oversized file is never loaded into memory. A file of
// exactly 64 MiB still passes, and a missing one fails through the error code.
std::string readGuideFile(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > largestGuideFileBytes)
        throw platform::PictureError(platform::PictureError::Kind::unreadable);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw platform::PictureError(platform::PictureError::Kind::unreadable);
    return bytes;
}

// Returns a copy that callers change and store back whole, so the fields they leave alone keep
// their stored values. With nothing stored, the record starts at the next segment: segments count
// from zero, so 3 done means index 3.
VideoContinuityProgress milestoneProgress(const VideoJobState& state) {
    if (state.continuity) return *state.continuity;
    VideoContinuityProgress fresh;
    fresh.segment = state.doneSegments;
    return fresh;
}

// The position counts from one while the fraction counts finished segments only: with 2 of 8 done
// it sends 3, 8 and 0.25.
void reportMilestone(const VideoWork::ProgressSink& progress, const VideoJobState& state, const char* note) {
    if (progress)
        progress({note, std::nullopt, state.doneSegments + 1, state.targetSegments,
                  milestoneFraction(state.doneSegments, state.targetSegments)});
}

}  // namespace

// The opening stage leaves stateSatisfied out and judges identity, scene and confidence; the guide
// and segment stages need all four.
bool VideoWork::accepts(const VideoContinuityAssessment& assessment, VideoContinuityStage stage) {
    // A NaN confidence fails the comparison and so is never accepted.
    const bool confident = assessment.confidence >= acceptedConfidence;
    const bool consistent = assessment.identityConsistent && assessment.sceneConsistent;
    if (stage == VideoContinuityStage::opening) return consistent && confident;
    return consistent && assessment.stateSatisfied && confident;
}

// Passes the current picture as the candidate too, so the result describes the frame the run
// starts from. The observed state is stored for guideFrame and checkSegment to hand on. The job
// must already hold a storyboard. A result that is not accepted throws before anything is stored.
void VideoWork::openingObservation(const platform::Picture& opening, const platform::Picture& current,
                                   const ProgressSink& progress, const IsCancelled& isCancelled) {
    const VideoJobState& state = job_->state();
    reportMilestone(progress, state, "Remembering the scene…");
    const VideoContinuityAssessment assessment =
        observeFrame_(opening, current, current, *state.storyboard, state.doneSegments,
                      VideoContinuityStage::opening, std::nullopt, isCancelled);
    if (!accepts(assessment, VideoContinuityStage::opening)) throw ToolFailure(openingUnclearText);
    VideoContinuityProgress record = milestoneProgress(job_->state());
    record.observed = assessment.observed;
    job_->recordContinuity(record);
}

// Each pass takes the guide file from disk or draws a new picture, then screens and checks it. A
// rejection goes through recordRejection, which returns once and throws the next time, so at most
// two candidates are checked for one guide.
platform::Picture VideoWork::guideFrame(std::int64_t s, const std::string& instruction,
                                        const platform::Picture& opening, const platform::Picture& current,
                                        const ProgressSink& progress, const IsCancelled& isCancelled) {
    if (!editGuideFrame_ || !observeFrame_) throw ToolFailure(guideNeedsModelsText);
    const fs::path guideFile = job_->directory() / guideFileName(s);
    const media::PictureSafety::Labels originalLabels =
        classifyPicture_ ? classifyPicture_(opening) : media::PictureSafety::Labels{};
    for (;;) {
        throwIfMilestoneCancelled(isCancelled);
        // Read again on each pass, because a rejection in the pass before has changed the stored
        // correction and its count.
        const VideoJobState& state = job_->state();
        const auto& stored = state.continuity;
        // A stored failure is final: a resumed job stops here before it spends time on drawing.
        if (stored && stored->failure)
            throw ToolFailure(std::string(inconsistentSectionPrefix) + *stored->failure);

        std::string data;
        platform::Picture image;
        std::error_code ignored;
        // A file from an earlier run saves the drawing, but it still has to match the accepted
        // digest or pass the checks below.
        if (fs::exists(guideFile, ignored)) {
            data = readGuideFile(guideFile);
            image = platform::loadPicture(guideFile);
        } else {
            std::string text = instruction;
            // recordRejection writes this one field for both the guide and the segment stage, so
            // the text can come from either.
            if (stored && stored->correction) text += " Correction: " + *stored->correction;
            // The correction count shifts the seed, so a retry does not repeat the same noise:
            // seed 100 and segment 3 give 103, then 104 after one correction. A resumed run with
            // the same stored state gets the same value.
            const std::uint64_t seed = std::uint64_t{state.seed} + static_cast<std::uint64_t>(s) +
                                       static_cast<std::uint64_t>(stored ? stored->guideCorrections : 0);
            const auto start = std::chrono::steady_clock::now();
            DrawnFrame edited = editGuideFrame_(
                current, text, static_cast<int>(state.width), static_cast<int>(state.height), seed,
                [this, &progress](std::optional<DrawingStep> step) {
                    reportNote(progress, guideFrameProgressNote(step));
                },
                isCancelled);
            image.width = edited.image.width();
            image.height = edited.image.height();
            image.pixels = edited.image.bytes();
            const auto png = platform::encodePNG(image);
            data.assign(reinterpret_cast<const char*>(png.data()), png.size());
            // Adds up over retries and includes the PNG encoding; a guide read from disk adds
            // nothing.
            guideSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Limited before the cast, so a huge unsigned value cannot turn negative.
            drawPeakBytes_ =
                std::max(drawPeakBytes_, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             edited.peakBytes, static_cast<std::uint64_t>(INT64_MAX))));
        }
        // Taken over the exact bytes that are on disk or will be written, so a guide accepted now
        // matches when a later run reads it back.
        const std::string digest = llm::sha256Hex(data);
        const VideoJobState& now = job_->state();
        if (now.continuity && now.continuity->acceptedGuideSHA256 == digest) {
            // Accepted before: neither screened nor checked again.
            usedGuides_.insert(s);
            return image;
        }
        const media::PictureSafety::Labels labels =
            classifyPicture_ ? classifyPicture_(image) : media::PictureSafety::Labels{};
        // An unknown source is treated as a photo. A concern ends the run here, without a
        // correction or a retry.
        if (const auto concern = media::PictureSafety::concernFromLabels(labels, originalLabels,
                                                                         now.sourceIsPhoto.value_or(true)))
            throw ToolFailure(std::string(media::PictureSafety::refusalSentence(*concern)));

        reportMilestone(progress, now, "Checking the next frame against the original…");
        const VideoContinuityAssessment assessment =
            observeFrame_(opening, current, image, *now.storyboard, s, VideoContinuityStage::guide,
                          now.continuity ? now.continuity->observed : std::nullopt, isCancelled);
        if (accepts(assessment, VideoContinuityStage::guide)) {
            // The observation can take long, so cancellation is tested once more before anything
            // is stored.
            throwIfMilestoneCancelled(isCancelled);
            // The file goes first and the digest second. A stop between the two leaves a file
            // without a matching digest, which the next run checks again; the other order could
            // record a digest with no file behind it.
            platform::writeFileAtomically(guideFile, data);
            VideoContinuityProgress record = milestoneProgress(job_->state());
            record.acceptedGuideSHA256 = digest;
            job_->recordContinuity(record);
            usedGuides_.insert(s);
            return image;
        }
        // Without this the next pass would load the rejected file instead of drawing a new one.
        // For a picture just drawn there may be nothing to remove, so the error is ignored.
        fs::remove(guideFile, ignored);
        recordRejection(assessment, VideoContinuityStage::guide);
        reportMilestone(progress, job_->state(), "Correcting the next frame…");
    }
}

// Stores nothing and does not retry: a rejected candidate leaves as RejectedMilestone with the
// whole assessment, and an accepted one returns the state seen in it.
VideoSceneState VideoWork::checkSegment(const platform::Picture& candidate, std::int64_t s,
                                        const platform::Picture& opening, const platform::Picture& current,
                                        const ProgressSink& progress, const IsCancelled& isCancelled) {
    reportNote(progress, "Checking the action and scene…");
    const VideoJobState& state = job_->state();
    VideoContinuityAssessment assessment =
        observeFrame_(opening, current, candidate, *state.storyboard, s, VideoContinuityStage::segment,
                      state.continuity ? state.continuity->observed : std::nullopt, isCancelled);
    if (!accepts(assessment, VideoContinuityStage::segment)) throw RejectedMilestone(std::move(assessment));
    return assessment.observed;
}

// Allows one correction for each stage. With a count of 0 it stores the text, raises the count to
// 1 and returns so the caller can try again; with a count of 1 it stores a failure and throws.
void VideoWork::recordRejection(const VideoContinuityAssessment& assessment, VideoContinuityStage stage) {
    VideoContinuityProgress record = milestoneProgress(job_->state());
    const std::string text =
        assessment.correction.empty() ? std::string(defaultCorrectionText) : assessment.correction;
    // Refers into the local copy, so the new count lasts only once recordContinuity stores the
    // record.
    std::int64_t& count =
        stage == VideoContinuityStage::guide ? record.guideCorrections : record.segmentCorrections;
    if (count < 1) {
        ++count;
        if (stage == VideoContinuityStage::guide) record.acceptedGuideSHA256.reset();
        record.correction = text;
        job_->recordContinuity(record);
        return;
    }
    record.correction = text;
    // Stored before the throw, so that guideFrame refuses at once when the job is opened again.
    record.failure = text;
    job_->recordContinuity(record);
    throw ToolFailure(std::string(inconsistentSectionPrefix) + text);
}

}  // namespace moravel::longvideo
