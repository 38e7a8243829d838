// The segment step of an LTX-Video job: generate, join at the seam, let the caller inspect the
// candidate, double the frame rate, then write body → tail → lead → state.json and drop the
// previous tail and lead, so the directory is resumable at every moment.

#include <mlx/mlx.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "runtime/cancellation.h"
#include "video/ltx_video_job.h"
#include "videobase/video_seam.h"
#include "videobase/video_storyboard_operations.h"

namespace moravel::video {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using longvideo::VideoJobState;
namespace ColorMatch = longvideo::VideoColorMatch;

namespace {

// Both tail helpers below copy raw float memory without swapping bytes, so a big-endian build
// would write state that other machines misread.
static_assert(std::endian::native == std::endian::little, "latent tails are stored little-endian");

using StepClock = std::chrono::steady_clock;

// The steady clock does not follow changes to the system time, so a duration cannot come out
// negative.
double secondsSince(StepClock::time_point start) {
    return std::chrono::duration<double>(StepClock::now() - start).count();
}

// Takes the half-open range [from, to) of a [frames, height, width, channels] array. Equal bounds
// give an array with zero frames.
mx::array framesBetween(const mx::array& frames, int from, int to) {
    const auto& shape = frames.shape();
    return mx::slice(frames, {from, 0, 0, 0}, {to, shape[1], shape[2], shape[3]});
}

// The stored latent tail as [1, count / 128, 128] float32.
mx::array latentTailArray(const std::string& bytes) {
    // Integer division drops an incomplete last row: 1,024 bytes give 1024 / 4 / 128 = 2 rows, and
    // so do 1,100 bytes.
    const int rows = static_cast<int>(bytes.size() / 4 / 128);
    // Going through a float vector avoids reading floats from a string buffer whose alignment is
    // not promised.
    std::vector<float> values(static_cast<std::size_t>(rows) * 128);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return mx::array(values.data(), {1, rows, 128}, mx::float32);
}

// The counterpart of latentTailArray. The tail is widened to float32 and made contiguous first,
// because a half-precision or strided array would not have the byte layout that the reader
// expects. A [1, 2, 128] tail becomes 1,024 bytes.
std::string latentTailBytes(const mx::array& tail) {
    mx::array values = mx::contiguous(mx::astype(tail, mx::float32));
    mx::eval(values);
    return std::string(reinterpret_cast<const char*>(values.data<float>()), values.size() * sizeof(float));
}

// No cast happens here, so the frames must already be uint8; another type would be read as the
// wrong bytes. Evaluation has to come before data(), since MLX arrays hold no memory until then.
std::vector<std::uint8_t> frameBytes(const mx::array& frames) {
    mx::array bytes = mx::contiguous(frames);
    mx::eval(bytes);
    const auto* data = bytes.data<std::uint8_t>();
    return std::vector<std::uint8_t>(data, data + bytes.size());
}

// The file's bytes when it holds exactly `size` of them.
std::optional<std::vector<std::uint8_t>> readExactly(const fs::path& path, std::int64_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than wanted is requested, so a file that is too long shows up as size + 1
    // bytes read, and a short one as fewer. Both fail the gcount test without a separate size
    // query.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != size) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
}

// The error_code overload keeps a failed removal from throwing, which matters in the catch block
// of generateNextSegment, where the original exception must survive. A file that does not exist is
// no error either.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

ColorMatch::Stats LTXVideoJob::colorStats(const mx::array& frames) { return ColorMatch::colorStats(frames); }

// Folds the pieces from left to right into one float32 clip. The start of each added piece repeats
// the end of what is already held, so those frames are colour-matched and crossfaded, and the rest
// is appended. Lead frames count as held, so they stay at the front of the returned frames.
LTXVideoJob::JoinedFrames LTXVideoJob::joinFrames(const std::vector<mx::array>& pieces,
                                                  const longvideo::VideoChainPlan& plan,
                                                  const std::optional<mx::array>& leadFrames,
                                                  const std::optional<ColorMatch::Stats>& reference) {
    // With a lead, even the first piece is corrected towards the given reference. Without one, the
    // first piece passes uncorrected and sets the reference itself.
    if (leadFrames.has_value() != reference.has_value())
        throw std::invalid_argument("LTXVideoJob::joinFrames: lead frames and reference come together");
    if (pieces.empty()) throw std::invalid_argument("LTXVideoJob::joinFrames: no frames to join");
    if (plan.prefixLatentFrames < 1) throw std::invalid_argument("LTXVideoJob::joinFrames: prefix below 1");
    // One latent frame stands for 1 picture frame and each further one for 8, so prefixes of 1, 2
    // and 3 overlap by 1, 9 and 17 frames. A prefix of 0 would make this negative, hence the check
    // above.
    const int overlap = static_cast<int>(8 * plan.prefixLatentFrames - 7);

    // The scalar arrays are placeholders, because mx::array has no default constructor.
    JoinedFrames joined{mx::array(0), {}, 0, 0, {}};
    mx::array accumulated(0);
    std::size_t next = 0;
    if (leadFrames) {
        accumulated = mx::astype(*leadFrames, mx::float32);
        joined.reference = *reference;
    } else {
        accumulated = mx::astype(pieces.front(), mx::float32);
        joined.reference = colorStats(pieces.front());
        joined.means.push_back(joined.reference.mean);
        next = 1;
    }
    std::vector<int> seams;

    const std::vector<float> weightValues = ColorMatch::crossfadeWeights(plan.prefixLatentFrames, plan.crossfadeFrames);
    // One weight per overlapping frame, shaped to broadcast over height, width and channels. The
    // constructor reads `overlap` floats, so crossfadeWeights has to supply that many.
    const mx::array weights(weightValues.data(), {overlap, 1, 1, 1}, mx::float32);
    for (; next < pieces.size(); ++next) {
        const mx::array piece = mx::astype(pieces[next], mx::float32);
        const int count = piece.shape(0);
        const int held = accumulated.shape(0);
        // The held clip may be exactly as long as the overlap, but a piece must be longer: at
        // least one fresh frame has to remain for the mean taken at the end of the loop.
        if (held < overlap || count <= overlap)
            throw std::invalid_argument("LTXVideoJob::joinFrames: fewer frames than the seam overlaps");
        if (piece.shape(1) != accumulated.shape(1) || piece.shape(2) != accumulated.shape(2))
            throw std::invalid_argument("LTXVideoJob::joinFrames: the frame sizes differ");

        const mx::array previous = framesBetween(accumulated, held - overlap, held);
        // `seam` maps the piece's opening frames onto the statistics of the held frames they
        // repeat. Applying it to the whole piece's statistics predicts the corrected colours
        // without touching pixels, and `full` adds the step from there to the reference.
        const auto seam = ColorMatch::fit(colorStats(framesBetween(piece, 0, overlap)), colorStats(previous));
        const auto matched = ColorMatch::apply(seam, colorStats(piece));
        const auto full = ColorMatch::composed(seam, ColorMatch::fit(matched, joined.reference));
        std::vector<float> gains(static_cast<std::size_t>(count) * 3);
        std::vector<float> offsets(gains.size());
        for (int i = 0; i < count; ++i) {
            // The correction moves from `seam` at the first frame to `full` at the last, so the
            // join matches its neighbour while the end is drawn back to the reference. In a piece
            // of 25 frames, frame 12 has t = 12 / 24 = 0.5.
            const float t = count == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(count - 1);
            const auto frame = ColorMatch::interpolated(seam, full, t);
            for (int c = 0; c < 3; ++c) {
                gains[static_cast<std::size_t>(i) * 3 + c] = frame.gain[c];
                // Offsets are scaled up to the 0 to 255 pixel range, so 0.02 becomes 5.1. Gains
                // are plain factors and need no scaling.
                offsets[static_cast<std::size_t>(i) * 3 + c] = frame.offset[c] * 255.0f;
            }
        }
        const mx::array corrected =
            mx::clip(mx::add(mx::multiply(piece, mx::array(gains.data(), {count, 1, 1, 3}, mx::float32)),
                             mx::array(offsets.data(), {count, 1, 1, 3}, mx::float32)),
                     mx::array(0.0f), mx::array(255.0f));
        // The weight belongs to the new piece: at 0.25, a held value of 100 and a new value of 120
        // blend to 105.
        const mx::array blended = mx::add(mx::multiply(previous, mx::subtract(mx::array(1.0f), weights)),
                                          mx::multiply(framesBetween(corrected, 0, overlap), weights));
        // The seam is stored as the index of its first blended frame. With 10 frames held and an
        // overlap of 9 that is 1.
        seams.push_back(held - overlap);
        const mx::array fresh = framesBetween(corrected, overlap, count);
        // The blended frames replace the held ones, so the clip grows by count - overlap: 10 held
        // frames and a piece of 33 with an overlap of 9 give 1 + 9 + 24 = 34.
        accumulated = mx::concatenate({framesBetween(accumulated, 0, held - overlap), blended, fresh}, 0);
        // Evaluating in each round keeps the lazy graph from growing with the number of pieces.
        mx::eval(accumulated);
        joined.means.push_back(colorStats(fresh).mean);
    }

    // Rounding waits until all blending is done, and it is needed because the cast alone
    // truncates: 127.6 would become 127 instead of 128.
    joined.frames = mx::astype(mx::round(accumulated), mx::uint8);
    const int total = accumulated.shape(0);
    std::vector<float> deltas;
    // deltas[j] is the mean absolute change from frame j to frame j + 1, measured on the unrounded
    // values. A single frame has no transitions and leaves the list empty.
    if (total > 1) {
        mx::array change = mx::mean(mx::abs(mx::subtract(framesBetween(accumulated, 1, total),
                                                         framesBetween(accumulated, 0, total - 1))),
                                    std::vector<int>{1, 2, 3});
        change = mx::astype(change, mx::float32);
        mx::eval({joined.frames, change});
        deltas.assign(change.data<float>(), change.data<float>() + change.size());
    } else {
        mx::eval(joined.frames);
    }
    // Collects the transitions that touch a seam, including the step into the overlap and the step
    // out of it. A seam at 1 with an overlap of 9 in 34 frames covers j = 1 to 10, which is
    // transitions 0 to 9. The set counts a transition once even where seams meet.
    std::set<int> seamTransitions;
    for (const int position : seams)
        for (int j = position; j <= position + overlap; ++j)
            if (j >= 1 && j <= total - 1) seamTransitions.insert(j - 1);
    double seamSum = 0, withinSum = 0;
    std::size_t seamCount = 0, withinCount = 0;
    for (std::size_t j = 0; j < deltas.size(); ++j) {
        if (seamTransitions.count(static_cast<int>(j))) {
            seamSum += deltas[j];
            ++seamCount;
        } else {
            withinSum += deltas[j];
            ++withinCount;
        }
    }
    // An empty group reports 0 instead of dividing by zero, as happens to seamDelta when a first
    // segment is joined alone.
    joined.seamDelta = seamCount ? seamSum / static_cast<double>(seamCount) : 0;
    joined.withinDelta = withinCount ? withinSum / static_cast<double>(withinCount) : 0;
    return joined;
}

LTXVideoJob::SegmentReport LTXVideoJob::generateNextSegment(const std::optional<platform::RGB8Picture>& target,
                                                            std::int64_t steps, std::int64_t bits,
                                                            const CandidateCheck& candidateCheck,
                                                            const std::function<bool()>& isCancelled,
                                                            const LTXSegmentPipeline::Progress& progress,
                                                            const std::function<platform::RGB8Picture()>& openingPicture) {
    const VideoJobState& state = state_;
    const std::int64_t s = state.doneSegments;
    if (s >= state.targetSegments) throw std::invalid_argument("LTXVideoJob::generateNextSegment: job is finished");
    const auto plan = state.plan();
    if (!plan) throw std::invalid_argument("LTXVideoJob::generateNextSegment: state without a plan");
    const std::int64_t p = state.prefixLatentFrames;
    const std::int64_t F = plan->framesPerSegment;
    // K is the overlap that joinFrames computes, and L is the number of lead frames kept for the
    // next join. The extra frame lets the transition into the seam be measured. A prefix of 2
    // gives K = 9 and L = 10.
    const std::int64_t K = 8 * p - 7;
    const std::int64_t L = K + 1;
    const int W = static_cast<int>(state.width);
    const int H = static_cast<int>(state.height);

    const auto checkCancelled = [&] {
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
    };
    const auto record = [&](const char* stage) -> std::optional<LTXVideoMemoryLog::Snapshot> {
        if (!memory_) return std::nullopt;
        return memory_->record(s, stage);
    };

    // 1-3: prompt and request.
    checkCancelled();
    const auto start = StepClock::now();
    record("start");
    LTXVideoPipeline::Request request;
    // A storyboard builds the prompt for this segment from its parts and from the scene last
    // observed. Without one, the same prompt serves each segment.
    if (state.storyboard) {
        const auto parts = longvideo::promptParts(
            *state.storyboard, s, state.continuity ? state.continuity->observed : std::nullopt);
        if (!parts) throw JobError::unreadable("storyboard horizon for the next segment");
        request.prompt = parts->text();
        request.promptParts = parts;
    } else {
        request.prompt = state.prompt;
    }
    if (state.continuity) {
        request.correction = state.continuity->correction;
        request.correctionAttempt = state.continuity->segmentCorrections;
    }
    request.width = state.width;
    request.height = state.height;
    request.plan = *plan;
    // The fallback of 12 has to agree with the one in the doubling test further down, or a state
    // without a rate would be generated at one speed and doubled by another.
    request.frameRate = state.generatedFrameRate.value_or(12);
    request.steps = steps;
    request.seed = state.seed;
    request.bits = bits;
    request.dtype = mx::float16;

    // 4-6: conditioning, target, generation.
    double preparationSeconds = 0;
    std::optional<LTXVideoPipeline::Conditioning> conditioning;
    // The first segment starts from a prepared picture, later ones from the latent tail saved by
    // the segment before. Preparation time is kept apart so that the report can add it to the text
    // encoder time.
    if (s == 0) {
        auto prepared = pipeline_->prepareFirstSegment(request, openingPicture);
        conditioning.emplace(std::move(prepared.picture));
        preparationSeconds = prepared.textEncoderSeconds;
    } else {
        conditioning.emplace(latentTailArray(state.tail));
    }
    // Later segments begin with K repeated frames, the first with a single one, so the target
    // index shifts. With F = 24 and K = 9 it is 32 for a later segment and 24 for the first.
    const std::int64_t targetFrame = target ? F + (s > 0 ? K : 1) - 1 : 0;
    const float targetStrength = target ? 1.0f : 0.0f;
    const LTXVideoPipeline::Result result =
        pipeline_->generateSegment(request, s, *conditioning, target, targetFrame, targetStrength,
                                   state.decodeNoiseTail, progress, isCancelled);

    // 7-8: join at the seam.
    record("sampled+decoded");
    checkCancelled();
    const auto joinStart = StepClock::now();
    JoinedFrames joined{mx::array(0), {}, 0, 0, {}};
    if (s == 0) {
        joined = joinFrames({result.frames}, *plan, std::nullopt, std::nullopt);
    } else {
        // A missing, short or overlong lead file ends in the same error. The byte count has to
        // equal L * H * W * 3, because the array below reads that many: 10 frames of 64 by 32 are
        // 61,440 bytes.
        const auto lead = state.reference ? readExactly(fileURL("lead-%04d.rgb", s), leadByteCount()) : std::nullopt;
        if (!lead) throw JobError::unreadable("lead frames");
        const mx::array leadFrames(lead->data(), {static_cast<int>(L), H, W, 3}, mx::uint8);
        joined = joinFrames({result.frames}, *plan, leadFrames, state.reference);
    }
    const double joinSeconds = secondsSince(joinStart);
    record("joined");

    // 9: the caller sees the candidate last frame before anything is written.
    std::optional<longvideo::VideoSceneState> observed;
    if (candidateCheck) {
        const int n = joined.frames.shape(0);
        // The picture takes its size from the state and its pixels from the frames, so the two
        // must agree before the bytes are handed over.
        if (n < 1 || joined.frames.shape(1) != H || joined.frames.shape(2) != W)
            throw JobError::unreadable("candidate endpoint");
        platform::Picture candidate;
        candidate.width = W;
        candidate.height = H;
        candidate.pixels = frameBytes(framesBetween(joined.frames, n - 1, n));
        // The pipeline gives up its resident parts before the callback runs; the candidate's
        // pixels have already been copied out.
        pipeline_->releaseResident();
        checkCancelled();
        observed = candidateCheck(candidate);
        // Validation happens before the observation can enter the state, and a throw here leaves
        // no new files behind.
        if (observed) observed->validate();
        checkCancelled();
    }

    // 10: frame doubling below 24 frames per second.
    mx::array doubled = joined.frames;
    std::int64_t a = 1;
    std::int64_t doublingPeak = 0;
    double interpolationSeconds = 0;
    if (state.generatedFrameRate.value_or(12) < 24) {
        LTXVideoPipeline::Interpolation interpolated = pipeline_->interpolate(joined.frames, isCancelled);
        doubled = std::move(interpolated.frames);
        doublingPeak = interpolated.peakBytes;
        interpolationSeconds = interpolated.seconds;
        a = 2;
        record("interpolated");
        checkCancelled();
    }

    // 11-12: the new state.
    const auto writeStart = StepClock::now();
    const int n = joined.frames.shape(0);
    // The last L frames are held back because the next segment still blends into them. With n = 34
    // and L = 10, 24 frames are final, which makes 48 body frames after doubling.
    const int keep = std::max<int>(0, n - static_cast<int>(L));
    const int bodyCount = static_cast<int>(a) * keep;
    VideoJobState next = state;
    next.doneSegments = s + 1;
    // For later segments this is the reference that was passed in, so the first segment's colours
    // guide the whole job.
    next.reference = joined.reference;
    next.tail = latentTailBytes(result.tail);
    next.decodeNoiseTail = latentTailBytes(result.decodeNoiseTail);
    // A fresh record drops the correction and its attempt count, since this segment has been
    // accepted. The earlier observation is carried over when the caller returned none.
    if (state.continuity || observed) {
        longvideo::VideoContinuityProgress progressRecord;
        progressRecord.observed = observed ? observed : (state.continuity ? state.continuity->observed : std::nullopt);
        progressRecord.segment = s + 1;
        next.continuity = progressRecord;
    } else {
        next.continuity.reset();
    }

    // 13-17: body, tail, lead, then the state that names them.
    const fs::path body = fileURL("body-%04d.mp4", s);
    const fs::path tail = fileURL("tail-%04d.mp4", s + 1);
    const fs::path lead = fileURL("lead-%04d.rgb", s + 1);
    double seconds = 0;
    try {
        checkCancelled();
        writeFrames(framesBetween(doubled, 0, bodyCount), body, isCancelled);
        checkCancelled();
        writeFrames(framesBetween(doubled, bodyCount, doubled.shape(0)), tail, isCancelled);
        checkCancelled();
        // The lead covers the same stretch as the tail video but as raw frames at the generated
        // rate, because the next join needs exact pixels from before doubling.
        const auto leadBytes = frameBytes(framesBetween(joined.frames, keep, n));
        writeFileAtomically(lead, leadBytes.data(), leadBytes.size());
        checkCancelled();
        // The time is taken before writeState so that it can be part of the state; writing
        // state.json itself is not included.
        seconds = secondsSince(start);
        next.segmentSeconds.push_back(seconds);
        writeState(next);
    } catch (...) {
        removeQuietly(body);
        removeQuietly(tail);
        removeQuietly(lead);
        throw;
    }
    // `state` refers to state_, so from here on it shows the new values. `s` was copied earlier
    // and still means the segment just finished.
    state_ = std::move(next);

    // 18-20: the previous tail and lead are no longer named by the state.
    removeQuietly(fileURL("lead-%04d.rgb", s));
    removeQuietly(fileURL("tail-%04d.mp4", s));
    // Unused MLX buffers are returned first, so the "saved" snapshot does not count them.
    mx::clear_cache();
    SegmentReport report;
    report.after = record("saved");
    report.writeSeconds = secondsSince(writeStart);
    report.segment = s;
    report.seconds = seconds;
    report.textEncoderSeconds = result.textEncoderSeconds + preparationSeconds;
    report.pictureEncoderSeconds = result.pictureEncoderSeconds;
    report.transformerLoadSeconds = result.transformerLoadSeconds;
    report.stepSeconds = result.stepSeconds;
    report.decodeSeconds = result.decodeSeconds;
    report.joinSeconds = joinSeconds;
    report.interpolationSeconds = interpolationSeconds;
    report.resumedAtStep = result.resumedAtStep;
    // The stages run one after another, so the overall peak is the largest of theirs and not the
    // sum.
    report.peakMLXBytes = std::max({result.pictureEncoderPeakBytes, result.denoisePeakBytes,
                                    result.decodePeakBytes, doublingPeak});
    report.seamDelta = joined.seamDelta;
    report.withinDelta = joined.withinDelta;
    // joinFrames adds a mean for each piece and rejects an empty list, so back() has an element to
    // return.
    report.mean = joined.means.back();
    return report;
}

}  // namespace moravel::video
