/*
 * Turns a prompt, and optionally a photo, into an RGB picture by running its models one after
 * another instead of holding them together. generate drives the run: prompt states, then photo
 * tokens if there is a photo, then the transformer's denoising loop, then the decoder. mlx
 * evaluates lazily, so each phase forces its result before dropping its model; an unevaluated
 * result would keep the weights alive. The peak counter is read and then reset between phases, so
 * the order of those calls decides which phase a peak is charged to. Cancellation is polled
 * between phases and before each denoising step.
 */
#include "image/bonsai_image_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "image/qwen_prompt_tokenizer.h"
#include "runtime/cancellation.h"

namespace moravel::image {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t takePeak() {
    return static_cast<std::int64_t>(mx::get_peak_memory());
}

// mlx's cache limit and peak counter are process-wide: a run owns them from its start and hands
// the limit back on every way out.
class MemoryFrame {
public:
    // set_cache_limit returns the limit it replaces, which is what the destructor puts back.
    MemoryFrame() : previous_(mx::set_cache_limit(BonsaiImagePipeline::kCacheLimit)) {
        mx::clear_cache();
        mx::reset_peak_memory();
    }
    ~MemoryFrame() {
        // generate declares its frame before the models and arrays, so it is destroyed after them
        // and this clear also frees the buffers they gave back to the cache.
        mx::set_cache_limit(previous_);
        mx::clear_cache();
    }
    // A copy would restore the limit a second time, possibly in the middle of another run.
    MemoryFrame(const MemoryFrame&) = delete;
    MemoryFrame& operator=(const MemoryFrame&) = delete;

private:
    std::size_t previous_;
};

void check(const BonsaiImagePipeline::Request& request) {
    // Multiples of 16 make the later division by kCellPixels exact: 512 gives 32 cells, while 520
    // is refused.
    const auto side = [](std::int64_t v) { return v >= 256 && v <= 1024 && v % 16 == 0; };
    if (!side(request.width) || !side(request.height)) {
        // The error takes int but the request holds 64 bits; a width of 5,000,000,000 is reported
        // as 2147483647 instead of a wrapped number.
        const auto clamp = [](std::int64_t v) {
            return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        throw BonsaiPipelineError::invalidSize(clamp(request.width), clamp(request.height));
    }
    // At least one step keeps the schedule non-empty, which restyleStart relies on when it returns
    // the last index.
    if (request.steps < 1 || request.steps > 50)
        throw BonsaiPipelineError::invalidSteps(
            static_cast<int>(std::clamp<std::int64_t>(request.steps, INT32_MIN, INT32_MAX)));
    // The sides are already bounded here, so the byte count is at most 1024 × 1024 × 3 = 3,145,728
    // and the product cannot overflow.
    if (const auto& reference = request.reference) {
        if (reference->width != request.width || reference->height != request.height ||
            reference->rgb.size() != static_cast<std::size_t>(request.width * request.height * 3))
            throw BonsaiPipelineError::invalidReference();
    }
}

void pollCancel(const BonsaiImagePipeline::IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

// A plain mx::array(float) is float32, and multiplying by it would promote half-precision tokens
// to float32; the cast keeps the arithmetic in the run's dtype.
mx::array scalar(float value, mx::Dtype dtype) {
    return mx::astype(mx::array(value), dtype);
}

}  // namespace

BonsaiImagePipeline::Result BonsaiImagePipeline::generate(const Request& request, const Progress& progress,
                                                          const IsCancelled& isCancelled) const {
    // Runs before the frame exists, so a refused request leaves mlx's cache and counters
    // untouched.
    check(request);
    const auto report = [&](const Stage& stage) {
        if (progress) progress(stage);
    };
    MemoryFrame frame;

    const auto start = Clock::now();
    report({Stage::Kind::loadingTextEncoder});
    const QwenPromptTokenizer tokenizer = loadTokenizer();
    const auto encoding = tokenizer.encodeChat(request.prompt, kPromptTokenLimit, request.bucketedPrompt);
    pollCancel(isCancelled);

    std::optional<mx::array> promptStates = encodePrompt(encoding.ids, encoding.mask, progress, isCancelled);
    // The encoder was local to encodePrompt and is gone by now; this hands its cached buffers back
    // before the next model loads.
    mx::clear_cache();
    const std::int64_t textEncoderPeak = takePeak();
    mx::reset_peak_memory();
    const double textEncoderSeconds = secondsSince(start);
    pollCancel(isCancelled);

    // Sizes from here on are in cells of 16 pixels: a picture 512 wide and 768 high gives h = 48,
    // w = 32 and n = 1536 tokens.
    const int h = static_cast<int>(request.height) / kCellPixels;
    const int w = static_cast<int>(request.width) / kCellPixels;
    const int n = h * w;
    const mx::Dtype dtype = request.precision == Precision::float16 ? mx::float16 : mx::bfloat16;

    std::optional<mx::array> referenceTokens;
    std::int64_t photoPeak = 0;
    if (const auto& reference = request.reference) {
        report({Stage::Kind::readingPhoto});
        referenceTokens = encodeReference(reference->rgb, static_cast<int>(request.width),
                                          static_cast<int>(request.height), h, w, dtype);
        mx::clear_cache();
        photoPeak = takePeak();
        mx::reset_peak_memory();
        pollCancel(isCancelled);
    }

    report({Stage::Kind::loadingTransformer});
    // denoiseSeconds is also measured from here, so it includes the load time that
    // transformerLoadSeconds reports separately.
    const auto transformerStart = Clock::now();
    auto transformer = loadTransformer(dtype, request.style);
    const double transformerLoadSeconds = secondsSince(transformerStart);
    pollCancel(isCancelled);

    // A photo serves one of two purposes: with a restyle value it is mixed into the starting
    // noise, without one its tokens accompany the picture's through each step.
    const bool restyled = request.reference && request.reference->restyle;
    const bool conditioned = request.reference && !restyled;
    const int length = promptStates->shape(1);
    std::optional<mx::array> context = mx::astype(*promptStates, dtype);
    promptStates.reset();
    std::optional<mx::array> textIds = textPositionIds(length);
    std::optional<mx::array> imageIds = imagePositionIds(h, w, 0);
    // Photo cells repeat the picture's rows and columns but carry time 10 instead of 0, which is
    // what tells the two apart. They follow the picture's ids, in the same order as the tokens
    // joined in the loop.
    if (conditioned) imageIds = mx::concatenate({*imageIds, imagePositionIds(h, w, kReferenceTime)}, 1);

    const Schedule schedule = sigmaSchedule(n, request.steps);
    mx::array x = startingNoise(request.seed, h, w, dtype);

    std::int64_t first = 0;
    if (restyled) {
        first = restyleStart(schedule, *request.reference->restyle);
        x = restyleBlend(*referenceTokens, x, schedule.sigmas[first], dtype);
    }
    // A restyled run has already blended the photo into x, and restyleBlend evaluated it, so the
    // tokens can go before the loop.
    if (!conditioned) referenceTokens.reset();

    std::vector<double> stepSeconds;
    // A restyled run skips the first steps: progress then starts at first + 1, and stepSeconds
    // holds only steps - first entries.
    for (std::int64_t i = first; i < request.steps; ++i) {
        pollCancel(isCancelled);
        report(Stage::denoising(i + 1, request.steps));
        const auto stepStart = Clock::now();
        const mx::array t = mx::astype(mx::array({schedule.timesteps[i]}), dtype);
        const mx::array tokens = conditioned ? mx::concatenate({x, *referenceTokens}, 1) : x;
        mx::array prediction = (*transformer)({tokens, *context, t, *imageIds, *textIds, std::nullopt, {}}, isCancelled);
        // The prediction also covers the photo's tokens; only the first n belong to the picture
        // and match x in shape.
        if (conditioned) prediction = mx::slice(prediction, {0, 0, 0}, {prediction.shape(0), n, prediction.shape(2)});
        // The noise levels fall, so dt is negative and each step moves x along the prediction
        // towards the next level, ending at 0.
        const float dt = schedule.sigmas[i + 1] - schedule.sigmas[i];
        x = x + scalar(dt, dtype) * mx::astype(prediction, dtype);
        // Without this the graph would grow from step to step, and the timing would measure only
        // building it.
        mx::eval(x);
        stepSeconds.push_back(secondsSince(stepStart));
    }

    // x is already evaluated and needs none of these, so they are released before the decoder is
    // loaded.
    transformer.reset();
    context.reset();
    textIds.reset();
    imageIds.reset();
    referenceTokens.reset();
    mx::clear_cache();
    const std::int64_t denoisePeak = takePeak();
    mx::reset_peak_memory();
    const double denoiseSeconds = secondsSince(transformerStart);
    pollCancel(isCancelled);

    report({Stage::Kind::decoding});
    const auto decodeStart = Clock::now();
    const mx::array pixels = decodeLatents(dtype, x, h, w);
    const double decodeSeconds = secondsSince(decodeStart);
    const std::int64_t decodePeak = takePeak();

    const std::uint8_t* data = pixels.data<std::uint8_t>();
    platform::RGB8Picture image = makeImage(std::vector<std::uint8_t>(data, data + pixels.size()),
                                            static_cast<int>(request.width), static_cast<int>(request.height));

    std::int64_t promptTokens = 0;
    // Summing the mask leaves out positions marked 0, which the length of ids would count.
    for (const std::int32_t bit : encoding.mask) promptTokens += bit;
    // Filled by position, so the order must follow Result's fields. The photo phase has no field
    // of its own and shows only in the overall peak.
    return {std::move(image),
            request,
            promptTokens,
            textEncoderSeconds,
            denoiseSeconds,
            decodeSeconds,
            transformerLoadSeconds,
            std::move(stepSeconds),
            secondsSince(start),
            std::max({textEncoderPeak, photoPeak, denoisePeak, decodePeak}),
            textEncoderPeak,
            denoisePeak,
            decodePeak};
}

mx::array BonsaiImagePipeline::encodePrompt(const std::vector<std::int32_t>& ids,
                                            const std::vector<std::int32_t>& mask, const Progress& progress,
                                            const IsCancelled& isCancelled) const {
    TextEncoder textEncoder = loadTextEncoder();
    pollCancel(isCancelled);
    if (progress) progress({Stage::Kind::encodingPrompt});
    const int length = static_cast<int>(ids.size());
    // The shape decides how many elements are read, so the mask must be as long as ids.
    const mx::array idArray(ids.begin(), {1, length}, mx::int32);
    const mx::array maskArray(mask.begin(), {1, length}, mx::int32);
    mx::array states = textEncoder.encoder.encode(idArray, maskArray, textEncoder.weights, isCancelled);
    // Forces the states while the encoder and its weights still exist, so the caller gets plain
    // data and not a graph that holds them.
    mx::eval(states);
    return states;
}

BonsaiImagePipeline::Schedule BonsaiImagePipeline::sigmaSchedule(std::int64_t tokens, std::int64_t steps) {
    const float count = static_cast<float>(tokens);
    // mu lies on a straight line in the step count that passes through m10 at 10 steps and m200 at
    // 200. For 1024 tokens m200 is about 0.630 and m10 about 1.988, so 4 steps give about 2.031.
    // Accepted requests have at most 64 × 64 = 4096 tokens and so take the interpolated branch.
    const float m200 = 0.00016927f * count + 0.45666666f;
    float mu = m200;
    if (tokens <= 4300) {
        const float m10 = 8.73809524e-05f * count + 1.89833333f;
        const float a = (m200 - m10) / 190.0f;
        mu = a * static_cast<float>(steps) + (m200 + a * -200.0f);
    }
    const float e = static_cast<float>(std::exp(static_cast<double>(mu)));

    Schedule schedule;
    schedule.mu = mu;
    const float n = static_cast<float>(steps);
    for (std::int64_t i = 0; i < steps; ++i) {
        // f falls evenly from 1 to 1/steps; a single step is set apart because n - 1 would be 0.
        // With 4 steps and mu 2.031, f is 1, 0.75, 0.5, 0.25 and sigma about 1, 0.958, 0.884,
        // 0.718.
        const float f = steps == 1 ? 1.0f : ((1.0f / n - 1.0f) * static_cast<float>(i)) / (n - 1.0f) + 1.0f;
        const float sigma = e / ((1.0f / f - 1.0f) + e);
        schedule.sigmas.push_back(sigma);
        schedule.timesteps.push_back(sigma * 1000.0f);
    }
    schedule.sigmas.push_back(0.0f);
    return schedule;
}

mx::array BonsaiImagePipeline::textPositionIds(int length) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(length) * 4, 0);
    for (int i = 0; i < length; ++i) ids[i * 4 + 3] = i;
    return mx::array(ids.begin(), {1, length, 4}, mx::int32);
}

mx::array BonsaiImagePipeline::imagePositionIds(int h, int w, int time) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(h) * w * 4, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Row-major, the same order in which the noise and photo tokens are flattened; the two
            // must agree or tokens get another cell's position.
            std::int32_t* row = &ids[(static_cast<std::size_t>(r) * w + c) * 4];
            row[0] = time;
            row[1] = r;
            row[2] = c;
        }
    return mx::array(ids.begin(), {1, h * w, 4}, mx::int32);
}

mx::array BonsaiImagePipeline::startingNoise(std::uint64_t seed, int h, int w, mx::Dtype dtype) {
    // Drawn once in float32 and rounded through bfloat16, so both precisions start alike.
    mx::array noise = mx::random::normal({1, kTokenWidth, h, w}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    noise = mx::astype(mx::astype(noise, mx::bfloat16), dtype);
    return mx::swapaxes(mx::reshape(noise, {1, kTokenWidth, h * w}), 1, 2);
}

std::int64_t BonsaiImagePipeline::restyleStart(const Schedule& schedule, float restyle) {
    const auto steps = static_cast<std::int64_t>(schedule.timesteps.size());
    for (std::int64_t i = 0; i < steps; ++i)
        if (schedule.sigmas[i] <= restyle) return i;
    // A value below all the levels still runs the final step. With levels 1, 0.958, 0.884, 0.718,
    // a restyle of 0.9 starts at index 2 and 0.5 at index 3.
    return steps - 1;
}

mx::array BonsaiImagePipeline::restyleBlend(const mx::array& reference, const mx::array& noise, float sigma,
                                            mx::Dtype dtype) {
    mx::array x = scalar(1.0f - sigma, dtype) * reference + scalar(sigma, dtype) * noise;
    mx::eval(x);
    return x;
}

mx::array BonsaiImagePipeline::encodeReference(const std::vector<std::uint8_t>& rgb, int width, int height,
                                               int h, int w, mx::Dtype dtype) const {
    ImageEncoder image = loadImageEncoder(dtype);
    mx::array pixels = mx::array(rgb.begin(), {1, height, width, 3}, mx::uint8);
    // Maps bytes to the range -1 to 1: 0 becomes -1 and 255 becomes 1.
    pixels = mx::astype(mx::astype(pixels, mx::float32) / 255.0f * 2.0f - 1.0f, dtype);
    mx::array z = image.encoder->encode(pixels);
    const int channels = z.shape(1);
    // Folds each 2 × 2 block of latents into the channels of one cell: channel c at block row y
    // and column x becomes channel 4c + 2y + x. decodeLatents undoes exactly this order.
    z = mx::reshape(mx::transpose(mx::reshape(z, {1, channels, h, 2, w, 2}), {0, 1, 3, 5, 2, 4}),
                    {1, 4 * channels, h, w});
    const mx::array mean = mx::reshape(mx::astype(image.runningMean, mx::float32), {1, -1, 1, 1});
    const mx::array var = mx::reshape(mx::astype(image.runningVar, mx::float32), {1, -1, 1, 1});
    // Normalises per packed channel in float32; decodeLatents applies the inverse, so both have to
    // use the same statistics and epsilon.
    z = (mx::astype(z, mx::float32) - mean) / mx::sqrt(var + image.batchNormEps);
    z = mx::astype(mx::swapaxes(mx::reshape(z, {1, 4 * channels, h * w}), 1, 2), dtype);
    mx::eval(z);
    return z;
}

mx::array BonsaiImagePipeline::decodeLatents(mx::Dtype dtype, const mx::array& x, int h, int w) const {
    const auto vae = loadVAE(dtype);
    mx::array z = mx::transpose(mx::reshape(x, {1, h, w, kTokenWidth}), {0, 3, 1, 2});
    const nn::BatchNorm& batchNorm = vae->batchNorm();
    const mx::array* runningMean = batchNorm.parameter("running_mean");
    const mx::array* runningVar = batchNorm.parameter("running_var");
    if (!runningMean || !runningVar) throw PipelineError::missingFile("vae batch-norm statistics");
    const mx::array var = mx::reshape(*runningVar, {1, -1, 1, 1});
    const mx::array std = mx::sqrt(var + mx::array(batchNorm.eps(), runningVar->dtype()));
    z = z * std + mx::reshape(*runningMean, {1, -1, 1, 1});
    // Unfolds each cell's 128 channels into 32 channels of 2 × 2 latents, the reverse of the
    // folding in encodeReference.
    z = mx::reshape(mx::transpose(mx::reshape(z, {1, kLatentChannels, 2, 2, h, w}), {0, 1, 4, 2, 5, 3}),
                    {1, kLatentChannels, 2 * h, 2 * w});
    mx::array pixels = vae->decode(z);
    // Clipping comes before the byte cast because values outside the range would not fit: 1.2
    // becomes 1.1, is clipped to 1 and ends as 255.
    pixels = mx::clip(pixels / 2.0f + 0.5f, mx::array(0.0f), mx::array(1.0f));
    pixels = mx::transpose(mx::squeeze(mx::slice(pixels, {0, 0, 0, 0}, {1, pixels.shape(1), pixels.shape(2),
                                                                          pixels.shape(3)}),
                                       0),
                           {1, 2, 0});
    pixels = mx::astype(mx::round(pixels * 255.0f), mx::uint8);
    // The transpose can leave the elements out of row order in memory; generate reads the buffer
    // as one flat run, so it must be contiguous and evaluated.
    pixels = mx::contiguous(pixels);
    mx::eval(pixels);
    return pixels;
}

platform::RGB8Picture BonsaiImagePipeline::makeImage(std::vector<std::uint8_t> bytes, int width, int height) {
    try {
        return platform::RGB8Picture(width, height, std::move(bytes));
    } catch (const std::invalid_argument&) {
        throw PipelineError::missingFile("decoded image");
    }
}

}  // namespace moravel::image
