/*
 * Generates one segment of a chained video: encodes the prompt and the opening picture, denoises
 * latent tokens in Euler steps, decodes them to 8-bit frames and returns the tail from which the
 * next segment starts. `generateSegment` runs the whole path; the request methods supply its token
 * counts and seeds, and the helpers build schedules, noise and picture arrays. Finished stages and
 * steps are stored in the caller's ResumeState, so an interrupted call can be repeated with the
 * same inputs and goes on from there. With a Resident, the transformer and decoder outlive the
 * call; without one they are loaded for it and dropped.
 */
#include "video/ltx_video_pipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/cancellation.h"
#include "video/ltx_prompt_encoder.h"

namespace moravel::video {
namespace {

using PipelineClock = std::chrono::steady_clock;

constexpr int kLatentChannels = 128;
// The two masks are xored into the sampling seed, so that a correction attempt and the target
// picture draw noise of their own that can still be repeated from the same request.
constexpr std::uint64_t kCorrectionSeedMask = 0x9e3779b97f4a7c16ULL;
constexpr std::uint64_t kTargetSeedMask = 0x4b45594652414d45ULL;
constexpr float kDecodeNoiseScale = 0.025f;
// Tolerance for comparing schedule values with 1 − strength in float arithmetic. It is well below
// the smallest gap in the schedules, 0.00003, so neighbouring values stay distinct.
constexpr float kScheduleSlack = 0.000001f;

double pipelineSecondsSince(PipelineClock::time_point start) {
    return std::chrono::duration<double>(PipelineClock::now() - start).count();
}

// The highest mlx memory since the last reset. `generateSegment` resets the counter before picture
// encoding, sampling and decoding, so that each figure covers its own stage.
std::int64_t pipelinePeak() {
    return static_cast<std::int64_t>(mx::get_peak_memory());
}

// mlx's cache limit is process-wide: a segment holds it low from its start and hands the saved
// limit back on every way out.
class SegmentCacheFrame {
public:
    // A lower limit takes effect at later allocations; clearing the cache gives back the buffers
    // that are already held.
    SegmentCacheFrame() : previous_(mx::set_cache_limit(LTXVideoPipeline::kCacheLimit)) { mx::clear_cache(); }
    ~SegmentCacheFrame() {
        mx::set_cache_limit(previous_);
        mx::clear_cache();
    }
    // A copy would restore the limit a second time when it is destroyed.
    SegmentCacheFrame(const SegmentCacheFrame&) = delete;
    SegmentCacheFrame& operator=(const SegmentCacheFrame&) = delete;

private:
    std::size_t previous_;
};

// An empty callback means that the call cannot be cancelled. The exception unwinds the segment but
// leaves in the resume state what was stored before it, which is what a later call continues from.
void pipelineCheck(const LTXVideoPipeline::IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

void pipelineReport(const LTXVideoPipeline::Progress& progress, const LTXVideoPipeline::Stage& stage) {
    if (progress) progress(stage);
}

// "[1, 320, 128]".
std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape()[i]);
    }
    return text + "]";
}

// The shortest decimal that reads back as the same float, with ".0" on whole numbers.
std::string shortestFloatText(float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // A text that already has a point or an exponent, such as "0.5" or "1e-10", is left as it is,
    // and so are infinities and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Draws from a key made of the seed and not from mlx's global generator, so the same shape and
// seed give the same noise whatever was drawn before. Resuming and the redrawn decode noise rely
// on this.
mx::array standardNormal(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Tokens [begin, end) of a [1, n, 128] array.
mx::array tokenRange(const mx::array& a, std::int64_t begin, std::int64_t end) {
    return mx::slice(a, {0, static_cast<int>(begin), 0}, {1, static_cast<int>(end), kLatentChannels});
}

// A part of the per-token conditioning broadcast over `count` tokens.
mx::array overTokens(const mx::array& a, std::int64_t count) {
    return mx::broadcast_to(a, {1, static_cast<int>(count), a.shape(2)});
}

// Separable resampling weights from n source positions to m output positions at scale s
// (output = s · source) with offset o (output pixel x sits at source (x + 0.5 − o)/s − 0.5): a
// triangle filter widened to the source spacing when shrinking, so every source pixel counts.
struct FillWeights {
    // `first[x]` is the source position of output x's first tap. It may lie below 0, and the taps
    // may run past n − 1: readers must clamp each index, which repeats the edge pixel.
    std::vector<int> first;
    std::vector<std::vector<float>> taps;
};

FillWeights fillWeights(int n, int m, double s, double o) {
    FillWeights w;
    // Example with n = 4, m = 2, s = 0.5, o = 0: the support is 2 and output 0 has its centre at
    // 0.5. The taps cover positions −1 to 2 with weights 0.25, 0.75, 0.75, 0.25, which divided by
    // their total of 2 become 0.125, 0.375, 0.375, 0.125.
    const double support = std::max(1.0, 1.0 / s);
    w.first.resize(m);
    w.taps.resize(m);
    for (int x = 0; x < m; ++x) {
        const double centre = (x + 0.5 - o) / s - 0.5;
        // Both bounds lie strictly inside the support, as a tap exactly on its edge would have
        // weight 0. With centre 1 and support 1 only position 1 remains.
        const int lo = static_cast<int>(std::floor(centre - support)) + 1;
        const int hi = static_cast<int>(std::ceil(centre + support)) - 1;
        std::vector<float> taps;
        double total = 0;
        for (int k = lo; k <= hi; ++k) {
            const double weight = std::max(0.0, 1.0 - std::abs(k - centre) / support);
            taps.push_back(static_cast<float>(weight));
            total += weight;
        }
        // Without any weight the division below would be by zero; the nearest source pixel then
        // takes the full weight.
        if (total <= 0) {
            taps.assign(1, 1.0f);
            w.first[x] = std::clamp(static_cast<int>(std::lround(centre)), 0, n - 1);
            w.taps[x] = std::move(taps);
            continue;
        }
        // Normalised to a sum of 1, so that a flat area keeps its brightness at every scale.
        for (float& t : taps) t = static_cast<float>(t / total);
        w.first[x] = lo;
        w.taps[x] = std::move(taps);
    }
    return w;
}

}  // namespace

// --- Request geometry and seeds ---

std::int64_t LTXVideoPipeline::Request::frames(std::int64_t segment) const {
    // The first latent frame stands for one video frame and each further one for 8, so a prefix of
    // p latent frames spans 8p − 7 frames. With 120 frames per segment and p = 2, segment 0 has
    // 121 frames and a later one 9 + 120 = 129.
    if (segment == 0) return plan.framesPerSegment + 1;
    return 8 * plan.prefixLatentFrames + plan.framesPerSegment - 7;
}

// 121 frames give 16 latent frames and 129 give 17. The division is exact for the counts that
// `generateSegment` accepts, which have the form 8k + 1.
std::int64_t LTXVideoPipeline::Request::latentFrames(std::int64_t segment) const {
    return (frames(segment) - 1) / 8 + 1;
}

// One token covers 32 × 32 pixels of a latent frame: 768 × 512 gives 24 · 16 = 384 tokens. Both
// sides must be multiples of 32, or the division would drop a strip.
std::int64_t LTXVideoPipeline::Request::tokensPerFrame() const {
    return (height / 32) * (width / 32);
}

std::int64_t LTXVideoPipeline::Request::latentTokens(std::int64_t segment) const {
    return tokensPerFrame() * latentFrames(segment);
}

// The tokens held fixed during sampling: one latent frame for the opening picture in segment 0,
// and in later segments the tail handed over by the segment before.
std::int64_t LTXVideoPipeline::Request::prefixTokens(std::int64_t segment) const {
    return segment == 0 ? tokensPerFrame() : tailTokens();
}

std::int64_t LTXVideoPipeline::Request::tailTokens() const {
    return tokensPerFrame() * plan.prefixLatentFrames;
}

// Segments lie two seeds apart because the decode noise uses the seed in between: at correction
// attempt 0, seed 10 gives 10 and 11 for segment 0, then 12 and 13 for segment 1. The arithmetic
// is unsigned, so a large seed wraps around.
std::uint64_t LTXVideoPipeline::Request::samplingSeed(std::int64_t segment) const {
    const std::uint64_t base = seed + 2 * static_cast<std::uint64_t>(segment);
    return base ^ (correctionAttempt == 1 ? kCorrectionSeedMask : 0);
}

std::uint64_t LTXVideoPipeline::Request::targetNoiseSeed(std::int64_t segment) const {
    return samplingSeed(segment) ^ kTargetSeedMask;
}

std::uint64_t LTXVideoPipeline::Request::decodeNoiseSeed(std::int64_t segment) const {
    return samplingSeed(segment) + 1;
}

// Clears what belongs to one segment's sampling. The encoded prompt stays, as it has a key of its
// own and often serves the next segment or attempt too.
void LTXVideoPipeline::ResumeState::reset() {
    segment.reset();
    samplingKey.reset();
    target.reset();
    prefix.reset();
    latents.reset();
    sampled.reset();
    completedSteps = 0;
    stepSeconds.clear();
}

// --- Pipeline ---

LTXVideoPipeline::LTXVideoPipeline(Files files, std::shared_ptr<Resident> resident)
    : files_(std::move(files)), resident_(std::move(resident)) {}

// The name becomes part of the sampling key and of the resident models' keys, so different types
// must not share one; types without a name here are told apart by their numbers.
std::string LTXVideoPipeline::dtypeName(mx::Dtype dtype) {
    if (dtype == mx::float16) return "float16";
    if (dtype == mx::bfloat16) return "bfloat16";
    if (dtype == mx::float32) return "float32";
    return "dtype" + std::to_string(static_cast<int>(dtype.val())) + "/" + std::to_string(dtype.size());
}

// Noise levels from 1 down to 0, one more than there are steps, because step i moves from value i
// to value i + 1. Only 4 and 8 steps have a schedule; other counts throw.
std::vector<float> LTXVideoPipeline::sigmaSchedule(std::int64_t steps) {
    if (steps == 4) return {1.0f, 0.909f, 0.725f, 0.421f, 0.0f};
    if (steps == 8) return {1.0f, 0.993f, 0.987f, 0.981f, 0.975f, 0.909f, 0.725f, 0.00003f, 0.0f};
    throw LTXVideoError::invalidRequest("steps " + std::to_string(steps));
}

// The timestep is 1000 times the noise level. A target of strength 0.8 carries noise of level 0.2,
// so it stays at about 200 until the schedule falls below that level, and follows the schedule
// from there. Full strength means no noise, hence 0.
float LTXVideoPipeline::targetTimestep(float sigma, float strength) {
    return strength == 1.0f ? 0.0f : 1000.0f * std::min(sigma, 1.0f - strength);
}

// The change of noise level for the target tokens in one step: 0 while the schedule is above 1 −
// strength, then the distance down to the next lower level. With strength 0.5 and four steps, the
// levels 1, 0.909 and 0.725 give 0, and the last step gives 0 − 0.421 = −0.421.
float LTXVideoPipeline::targetStep(const std::vector<float>& sigmas, std::size_t step, float strength) {
    const float sigma = sigmas.at(step);
    if (!(strength < 1.0f && sigma - kScheduleSlack < 1.0f - strength)) return 0.0f;
    const float tau = std::min(1.0f - strength, sigma);
    float next = 0.0f;
    for (const float value : sigmas)
        if (value < tau - kScheduleSlack) {
            next = value;
            break;
        }
    return next - tau;
}

mx::array LTXVideoPipeline::pictureArray(const platform::RGB8Picture& picture, std::int64_t width,
                                         std::int64_t height) {
    constexpr std::int64_t kLargestSide = 16384;
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide || picture.width() < 1 ||
        picture.height() < 1)
        throw LTXVideoError::invalidRequest("picture");
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int pw = picture.width(), ph = picture.height();
    // The larger ratio makes the scaled picture cover the whole frame, and the offsets centre it,
    // cutting the excess equally on both sides. A 1000 × 500 picture for 512 × 512 gets s = 1.024
    // and a width of 1024, so the offset is −256 and 256 columns fall away on each side.
    const double s = std::max(static_cast<double>(w) / pw, static_cast<double>(h) / ph);
    const FillWeights across = fillWeights(pw, w, s, (w - s * pw) / 2);
    const FillWeights down = fillWeights(ph, h, s, (h - s * ph) / 2);
    const std::uint8_t* source = picture.bytes().data();
    auto clampedRow = [&](int y) { return std::clamp(y, 0, ph - 1); };
    auto clampedColumn = [&](int x) { return std::clamp(x, 0, pw - 1); };

    // Horizontal pass over the source rows that the vertical pass reads.
    const int rowLo = clampedRow(*std::min_element(down.first.begin(), down.first.end()));
    // The last row that any output row reads, clamped in the same way as in the vertical pass. A
    // smaller range would make that pass read beyond `wide`; a larger one would only resample rows
    // that the crop drops.
    int rowHi = 0;
    for (int y = 0; y < h; ++y)
        rowHi = std::max(rowHi, clampedRow(down.first[y] + static_cast<int>(down.taps[y].size()) - 1));
    const int rowCount = rowHi - rowLo + 1;
    std::vector<float> wide(static_cast<std::size_t>(rowCount) * w * 3);
    for (int r = 0; r < rowCount; ++r) {
        const std::uint8_t* row = source + static_cast<std::size_t>(rowLo + r) * pw * 3;
        for (int x = 0; x < w; ++x) {
            float sum[3] = {0, 0, 0};
            const auto& taps = across.taps[x];
            for (std::size_t k = 0; k < taps.size(); ++k) {
                const std::uint8_t* p = row + static_cast<std::size_t>(clampedColumn(across.first[x] + static_cast<int>(k))) * 3;
                for (int c = 0; c < 3; ++c) sum[c] += taps[k] * p[c];
            }
            float* out = wide.data() + (static_cast<std::size_t>(r) * w + x) * 3;
            for (int c = 0; c < 3; ++c) out[c] = sum[c];
        }
    }
    // Vertical pass, rounded to 8-bit as the bitmap holds it, then to −1 … 1.
    std::vector<float> values(static_cast<std::size_t>(h) * w * 3);
    for (int y = 0; y < h; ++y) {
        const auto& taps = down.taps[y];
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < taps.size(); ++k) {
                    const int r = clampedRow(down.first[y] + static_cast<int>(k)) - rowLo;
                    sum += taps[k] * wide[(static_cast<std::size_t>(r) * w + x) * 3 + c];
                }
                const float byte = std::clamp(std::round(sum), 0.0f, 255.0f);
                values[(static_cast<std::size_t>(y) * w + x) * 3 + c] = byte / 127.5f - 1.0f;
            }
    }
    // mlx copies the values into the array, so the local vector may go out of scope.
    return mx::array(values.data(), {h, w, 3}, mx::float32);
}

// The first m tokens of a later segment are latents that the segment before has already decoded,
// so they get the same noise again and only the rest is drawn fresh. The head comes from the
// carried bytes or, without them, from drawing the earlier noise once more.
mx::array LTXVideoPipeline::decodeNoise(const Request& request, std::int64_t segment,
                                        const std::optional<std::string>& carried) {
    const std::int64_t n = request.latentTokens(segment);
    const std::int64_t m = request.tailTokens();
    const std::uint64_t key = request.decodeNoiseSeed(segment);
    if (segment == 0) {
        if (carried) throw LTXVideoError::invalidRequest("decode noise before first segment");
        mx::array noise = standardNormal({1, static_cast<int>(n), kLatentChannels}, key);
        mx::eval(noise);
        return noise;
    }
    std::optional<mx::array> head;
    if (carried) {
        // m tokens of 128 floats of 4 bytes each: 768 tokens need exactly 393,216 bytes. The check
        // must come before the memcpy, which copies as many bytes as the string holds into a
        // buffer sized from m.
        if (m < 0 || carried->size() != static_cast<std::size_t>(m) * kLatentChannels * sizeof(float))
            throw LTXVideoError::invalidRequest("carried decode noise shape");
        std::vector<float> values(static_cast<std::size_t>(m) * kLatentChannels);
        // Little-endian float32 on every platform this runs on.
        if (!values.empty()) std::memcpy(values.data(), carried->data(), carried->size());
        head = mx::array(values.data(), {1, static_cast<int>(m), kLatentChannels}, mx::float32);
    } else {
        const std::int64_t o = request.latentTokens(segment - 1);
        if (o < m) throw LTXVideoError::invalidRequest("legacy decode noise shape");
        // This is the decode seed of the previous segment at correction attempt 0: seed 10 and
        // segment 1 give 11. The noise is drawn at that segment's full length o before its last m
        // tokens are cut out, since the values depend on the shape drawn.
        const std::uint64_t previousKey = request.seed + 2 * static_cast<std::uint64_t>(segment - 1) + 1;
        head = tokenRange(standardNormal({1, static_cast<int>(o), kLatentChannels}, previousKey), o - m, o);
    }
    mx::array noise = mx::concatenate(
        {*head, standardNormal({1, static_cast<int>(std::max<std::int64_t>(n - m, 0)), kLatentChannels}, key)}, 1);
    mx::eval(noise);
    return noise;
}

// Keeps one decoder, identified by checkpoint path and number type, and loads it again only when
// either changes. The returned slot is a copy that shares the checkpoint, so it stays valid if the
// resident slot is emptied meanwhile. Calling this without a resident is a programming error and
// throws.
LTXVideoPipeline::Resident::DecoderSlot LTXVideoPipeline::residentDecoder(
    const std::filesystem::path& checkpoint, mx::Dtype dtype) {
    if (!resident_) throw std::logic_error("LTXVideoPipeline::residentDecoder: no resident set");
    const std::string key = checkpoint.string() + " " + dtypeName(dtype);
    if (resident_->decoder && resident_->decoder->key == key) return *resident_->decoder;
    // The old decoder is let go before the new one is opened, so that the slot does not keep both
    // in memory. If opening throws, the slot stays empty and the next call tries again.
    resident_->decoder.reset();
    auto opened = std::make_shared<LTXVideoAutoencoder::Checkpoint>(checkpoint.string(), dtype, true);
    LTXVideoAutoencoder::Statistics statistics = LTXVideoAutoencoder::statistics(*opened);
    resident_->decoder = Resident::DecoderSlot{key, std::move(opened), std::move(statistics)};
    return *resident_->decoder;
}

LTXVideoPipeline::Result LTXVideoPipeline::generateSegment(
    const Request& request, std::int64_t segment, const Conditioning& conditioning,
    const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame, float targetStrength,
    ResumeState& resume, const std::optional<std::string>& carriedDecodeNoise, const Progress& progress,
    const IsCancelled& isCancelled) {
    // 1. The request's shape.
    const std::int64_t frameCount = request.frames(segment);
    // Checked before the resume state is touched, so a refused request costs no progress. The
    // segment must hold at least the tail that is cut from it at the end, and the last condition
    // keeps tokens times 128 channels within the int sizes of mlx.
    const bool shapeValid =
        request.width >= 1 && request.height >= 1 && request.width % 32 == 0 && request.height % 32 == 0 &&
        segment >= 0 && segment < request.plan.segments &&
        (request.correctionAttempt == 0 || request.correctionAttempt == 1) && frameCount >= 1 &&
        (frameCount - 1) % 8 == 0 && request.plan.prefixLatentFrames >= 1 &&
        request.latentTokens(segment) >= request.tailTokens() &&
        request.latentTokens(segment) <= std::numeric_limits<int>::max() / kLatentChannels;
    if (!shapeValid)
        throw LTXVideoError::invalidRequest(std::to_string(request.width) + "x" + std::to_string(request.height) +
                                            " segment " + std::to_string(segment) + " of " +
                                            std::to_string(request.plan.segments));
    // 2.
    const std::vector<float> sigmas = sigmaSchedule(request.steps);
    // 3.
    if (target && (targetFrame < 1 || targetFrame >= frameCount || !std::isfinite(targetStrength) ||
                   targetStrength < 0.0f || targetStrength > 1.0f))
        throw LTXVideoError::invalidRequest("target frame " + std::to_string(targetFrame) + ", strength " +
                                            shortestFloatText(targetStrength));
    // 4.
    SegmentCacheFrame cacheFrame;

    const std::int64_t rows = request.height / 32, columns = request.width / 32;
    const std::int64_t latentFrameCount = request.latentFrames(segment);
    const std::int64_t n = request.latentTokens(segment);
    const std::int64_t p = request.prefixTokens(segment);
    const std::int64_t q = request.tailTokens();
    const std::int64_t t = target ? request.tokensPerFrame() : 0;
    const std::string dtype = dtypeName(request.dtype);

    // 5.
    const PromptKey promptKey{request.prompt, request.promptParts, request.correction};
    // The segment number and correction attempt enter through the sampling seed, so a correction
    // attempt starts its sampling anew. A new request field that shapes the latents belongs in
    // this key too, or a resumed call would go on with latents made under the old value.
    SamplingKey samplingKey{promptKey,
                            request.width,
                            request.height,
                            latentFrameCount,
                            p,
                            request.frameRate,
                            request.steps,
                            request.samplingSeed(segment),
                            request.bits,
                            dtype,
                            std::nullopt,
                            std::nullopt};
    if (target) {
        samplingKey.targetFrame = targetFrame;
        samplingKey.targetStrength = targetStrength;
    }

    // 6. Continue the sampling state only for the same segment and inputs.
    if (!(resume.segment == segment && resume.samplingKey == samplingKey)) {
        resume.reset();
        resume.segment = segment;
        resume.samplingKey = samplingKey;
    }
    Result result;
    // 0 for a fresh start, and equal to the number of steps when an earlier call finished sampling
    // and only decoding remains.
    result.resumedAtStep = resume.completedSteps;

    // 7. Prompt.
    if (!(resume.context && resume.contextKey == promptKey)) {
        pipelineReport(progress, Stage::readingPrompt());
        const auto start = PipelineClock::now();
        // The encoder runs before the stored fields change, so an exception here leaves the
        // earlier prompt and its key matching each other.
        LTXPromptEncoder::Output output = LTXPromptEncoder::encode(
            request.prompt, request.promptParts, request.correction, files_.textEncoder, 4, true);
        resume.context = std::move(output.values);
        resume.contextTokens = output.tokens;
        resume.contextKey = promptKey;
        result.textEncoderSeconds = pipelineSecondsSince(start);
    }

    // 8.
    pipelineCheck(isCancelled);
    mx::reset_peak_memory();

    // 9. Encoding next to a resident decoder would hold both in memory.
    if (target && (!resume.prefix || !resume.target) && resident_) {
        resident_->decoder.reset();
        mx::clear_cache();
    }

    // 10. Prefix.
    if (!resume.prefix) {
        if (const mx::array* tail = std::get_if<mx::array>(&conditioning)) {
            // A later segment accepts just the [1, p, 128] tail that its predecessor returned,
            // where p equals `tailTokens()`; segment 0 has no predecessor and needs a picture
            // instead.
            if (segment == 0 || tail->ndim() != 3 || tail->shape(0) != 1 || tail->shape(1) != p ||
                tail->shape(2) != kLatentChannels)
                throw LTXVideoError::invalidRequest("tail " + shapeText(*tail) + " for segment " +
                                                    std::to_string(segment));
            resume.prefix = mx::astype(*tail, mx::float32);
        } else {
            if (segment != 0) throw LTXVideoError::invalidRequest("picture for segment " + std::to_string(segment));
            pipelineReport(progress, Stage::readingPicture());
            const auto start = PipelineClock::now();
            const mx::array picture =
                pictureArray(std::get<platform::RGB8Picture>(conditioning), request.width, request.height);
            LTXVideoAutoencoder::Checkpoint checkpoint(files_.checkpoint.string(), request.dtype, false);
            const LTXVideoAutoencoder::Statistics statistics = LTXVideoAutoencoder::statistics(checkpoint);
            mx::array encoded =
                LTXVideoAutoencoder::encode(picture, checkpoint, statistics.mean, statistics.std, isCancelled);
            // mlx computes lazily. Evaluating here puts the work inside the measured time and
            // leaves the stored prefix free of a pending graph that would hold on to the encoder's
            // inputs.
            mx::eval(encoded);
            resume.prefix = std::move(encoded);
            result.pictureEncoderSeconds += pipelineSecondsSince(start);
        }
    }

    // 11. Target.
    if (target && !resume.target) {
        pipelineCheck(isCancelled);
        pipelineReport(progress, Stage::readingPicture());
        mx::clear_cache();
        const auto start = PipelineClock::now();
        const mx::array picture = pictureArray(*target, request.width, request.height);
        LTXVideoAutoencoder::Checkpoint checkpoint(files_.checkpoint.string(), request.dtype, false);
        const LTXVideoAutoencoder::Statistics statistics = LTXVideoAutoencoder::statistics(checkpoint);
        mx::array encoded =
            LTXVideoAutoencoder::encode(picture, checkpoint, statistics.mean, statistics.std, isCancelled);
        mx::eval(encoded);
        resume.target = std::move(encoded);
        result.pictureEncoderSeconds += pipelineSecondsSince(start);
    }

    // 12.
    mx::clear_cache();
    result.pictureEncoderPeakBytes = pipelinePeak();
    pipelineCheck(isCancelled);
    mx::reset_peak_memory();

    // 13-20. Sampling, unless an earlier call finished it.
    if (!resume.sampled) {
        if (!resume.prefix || !resume.context) throw LTXVideoError::invalidRequest("missing conditioning");

        // 15. The transformer.
        pipelineReport(progress, Stage::loadingTransformer());
        const auto loadStart = PipelineClock::now();
        std::shared_ptr<LTXVideoTransformer> model;
        if (resident_) {
            const std::string key = files_.checkpoint.string() + " " + dtype + " " + std::to_string(request.bits);
            if (resident_->transformer && resident_->transformer->key == key) {
                model = resident_->transformer->model;
            } else {
                // The old model is released before its replacement loads, so the slot does not
                // hold two. The slot is filled only after the constructor returns; a cancelled
                // load leaves it empty.
                resident_->transformer.reset();
                model = std::make_shared<LTXVideoTransformer>(files_.checkpoint.string(), request.dtype,
                                                              static_cast<int>(request.bits), isCancelled);
                resident_->transformer = Resident::TransformerSlot{key, model};
            }
        } else {
            model = std::make_shared<LTXVideoTransformer>(files_.checkpoint.string(), request.dtype,
                                                          static_cast<int>(request.bits), isCancelled);
        }
        result.transformerLoadSeconds = pipelineSecondsSince(loadStart);

        // 16. Caption.
        const mx::array text(resume.context->data(),
                             {1, static_cast<int>(resume.contextTokens), LTXPromptEncoder::textWidth}, mx::float32);
        const mx::array caption = model->projectCaption(text);
        // The caption does not depend on the noise level, so it is evaluated once here and shared
        // by all steps and blocks.
        mx::eval(caption);

        // 17. Rotary tables.
        const auto [cos, sin] = LTXVideoTransformer::rotaryFrequencies(
            static_cast<int>(latentFrameCount), static_cast<int>(rows), static_cast<int>(columns), model->innerDim,
            model->causalTemporalPositions, model->dtype,
            target ? std::optional<int>(static_cast<int>(targetFrame)) : std::nullopt,
            static_cast<float>(request.frameRate));

        // 18. Start latents: the prefix, then noise at σ_0; the target tokens in front.
        mx::array x = resume.latents ? *resume.latents : mx::array(0.0f);
        if (!resume.latents) {
            // Noise is drawn for all n tokens and the first p are then dropped, as their place
            // belongs to the prefix. Drawing only n − p could give other values for the same seed.
            const mx::array noise = standardNormal({1, static_cast<int>(n), kLatentChannels}, request.samplingSeed(segment));
            x = mx::concatenate({*resume.prefix, mx::multiply(mx::array(sigmas[0]), tokenRange(noise, p, n))}, 1);
            if (target) {
                mx::array targetTokens = *resume.target;
                if (targetStrength != 1.0f) {
                    // The target starts as a mix: strength 0.8 means 0.8 of the picture and 0.2 of
                    // noise, the level that `targetTimestep` reports to the model. Its noise has a
                    // seed of its own, so it does not repeat that of the generated tokens.
                    const mx::array targetNoise = standardNormal(resume.target->shape(), request.targetNoiseSeed(segment));
                    targetTokens = mx::add(mx::multiply(targetNoise, mx::array(1.0f - targetStrength)),
                                           mx::multiply(*resume.target, mx::array(targetStrength)));
                }
                x = mx::concatenate({targetTokens, x}, 1);
            }
            mx::eval(x);
        }

        // 19. The Euler steps.
        const auto [modulation0, embedded0] = model->timestepModulation(0.0f);
        // Starts after the last stored step: with two of four steps completed, the loop runs i = 2
        // and 3 on the stored latents.
        for (std::int64_t i = resume.completedSteps; i < request.steps; ++i) {
            pipelineCheck(isCancelled);
            pipelineReport(progress, Stage::denoising(i + 1, request.steps));
            const auto stepStart = PipelineClock::now();
            const float sigma = sigmas[i], nextSigma = sigmas[i + 1];

            const auto [modulation, embedded] = model->timestepModulation(1000.0f * sigma);
            std::vector<mx::array> modulations, embeddings;
            // The conditioning must follow the token order of x: t target tokens, p prefix tokens,
            // then n − p generated ones. At 384 tokens per frame, segment 0 with 16 latent frames
            // and a target has 384 + 384 + 5760.
            if (t > 0) {
                if (targetStrength == 1.0f) {
                    modulations.push_back(overTokens(modulation0, t));
                    embeddings.push_back(overTokens(embedded0, t));
                } else {
                    const auto [mt, et] = model->timestepModulation(targetTimestep(sigma, targetStrength));
                    modulations.push_back(overTokens(mt, t));
                    embeddings.push_back(overTokens(et, t));
                }
            }
            modulations.push_back(overTokens(modulation0, p));
            embeddings.push_back(overTokens(embedded0, p));
            modulations.push_back(overTokens(modulation, n - p));
            embeddings.push_back(overTokens(embedded, n - p));
            const mx::array tokenModulation = mx::concatenate(modulations, 1);
            const mx::array tokenEmbedded = mx::concatenate(embeddings, 1);

            mx::array h = model->patchify(x);
            for (const LTXTransformerBlock& block : model->blocks) {
                // Asked before each block and not just once per step, so that a cancellation need
                // not wait for the whole transformer pass.
                pipelineCheck(isCancelled);
                h = block(h, caption, tokenModulation, cos, sin);
                // Evaluating block by block keeps the pending graph short. async_eval returns at
                // once, so the next block can be prepared while this one computes; eval waits
                // until the block is done.
                if (resident_)
                    mx::async_eval(h);
                else
                    mx::eval(h);
            }
            // The latents are updated in float32 whatever type the model uses, as the increments
            // can be as small as 0.00003.
            const mx::array v = mx::astype(model->outputHead(h, tokenEmbedded), mx::float32);

            // Generated tokens move with the schedule, prefix tokens stay the prefix, target
            // tokens move only once the schedule has come down to their own noise level.
            std::vector<mx::array> parts;
            if (t > 0) {
                const float delta = targetStep(sigmas, static_cast<std::size_t>(i), targetStrength);
                const mx::array xt = tokenRange(x, 0, t);
                parts.push_back(delta == 0.0f ? xt : mx::add(xt, mx::multiply(mx::array(delta), tokenRange(v, 0, t))));
            }
            // The stored prefix goes back in unchanged whatever the model predicted for it, so the
            // overlap with the segment before stays exact.
            parts.push_back(*resume.prefix);
            parts.push_back(mx::add(tokenRange(x, t + p, t + n),
                                    mx::multiply(mx::array(nextSigma - sigma), tokenRange(v, t + p, t + n))));
            x = mx::concatenate(parts, 1);
            mx::eval(x);
            // Stored only after the evaluation, together with the step count: an interruption
            // during a step leaves the latents and count of the last complete one.
            resume.latents = x;
            resume.completedSteps = i + 1;
            resume.stepSeconds.push_back(pipelineSecondsSince(stepStart));
        }

        // 20.
        mx::array sampled = tokenRange(x, t, t + n);
        if (t > 0) mx::eval(sampled);
        resume.sampled = std::move(sampled);
        resume.latents.reset();
        // Without a resident this drops the model's last reference, so that clearing the cache
        // below can return its memory before the decoder is loaded.
        model.reset();
    }

    // 21-22.
    mx::clear_cache();
    result.denoisePeakBytes = pipelinePeak();
    pipelineCheck(isCancelled);

    // 23-24. Decode to 8-bit frames.
    if (!resume.sampled) throw LTXVideoError::invalidRequest("missing latents");
    pipelineReport(progress, Stage::decoding());
    mx::reset_peak_memory();
    const auto decodeStart = PipelineClock::now();
    const mx::array noise = decodeNoise(request, segment, carriedDecodeNoise);
    std::shared_ptr<LTXVideoAutoencoder::Checkpoint> checkpoint;
    std::optional<LTXVideoAutoencoder::Statistics> statistics;
    if (resident_) {
        Resident::DecoderSlot slot = residentDecoder(files_.checkpoint, request.dtype);
        // The slot is a local copy, so moving out of it leaves the resident's own decoder in
        // place.
        checkpoint = std::move(slot.checkpoint);
        statistics = std::move(slot.statistics);
    } else {
        checkpoint = std::make_shared<LTXVideoAutoencoder::Checkpoint>(files_.checkpoint.string(), request.dtype, false);
        statistics = LTXVideoAutoencoder::statistics(*checkpoint);
    }
    const mx::array decoded = LTXVideoAutoencoder::decode(
        *resume.sampled, static_cast<int>(latentFrameCount), static_cast<int>(rows), static_cast<int>(columns),
        *checkpoint, statistics->mean, statistics->std, noise, kDecodeNoiseScale, isCancelled);
    // Reverses the scaling of `pictureArray`: −1 becomes 0, 0 becomes 127.5 and rounds to 128, and
    // 1 becomes 255. Clipping must precede the cast, as values outside 0 … 255 do not fit into
    // uint8.
    mx::array frames = mx::astype(
        mx::round(mx::clip(mx::multiply(mx::add(mx::astype(decoded, mx::float32), mx::array(1.0f)), mx::array(127.5f)),
                           mx::array(0.0f), mx::array(255.0f))),
        mx::uint8);
    mx::eval(frames);
    result.frames = std::move(frames);
    result.decodeSeconds = pipelineSecondsSince(decodeStart);
    result.decodePeakBytes = pipelinePeak();
    checkpoint.reset();

    // 25. What the next segment needs.
    result.tail = tokenRange(*resume.sampled, n - q, n);
    result.decodeNoiseTail = tokenRange(noise, n - q, n);
    mx::eval(result.tail, result.decodeNoiseTail);

    // 26.
    result.promptTokens = resume.contextTokens;
    // Step times include the steps of earlier, interrupted calls, while the other durations cover
    // this call alone. The sampled latents stay in the resume state, so repeating the call with
    // the same inputs only decodes again.
    result.stepSeconds = resume.stepSeconds;
    return result;
}

}  // namespace moravel::video
