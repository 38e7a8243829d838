/*
 * Runs one picture from prompt to RGB bytes in three stages: encode the prompt, denoise latents in
 * one to four steps, decode them to pixels. The stages hand on evaluated arrays, because mlx is
 * lazy and an unevaluated result would keep the weights behind it alive. Each component is held in
 * a stage's own scope and freed at its end unless keepsComponents_ stores it in a kept pointer for
 * the next run. Cache clearing, peak readings and cancellation polls sit on the stage boundaries,
 * so their order relative to those scopes matters. The standalone methods run single components
 * without the sampler or the memory frame.
 */
#include "sana/sana_sprint_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "sana/sana_pack.h"
#include "sana/sana_pack_error.h"

namespace moravel::sana {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t peak() {
    return static_cast<std::int64_t>(mx::get_peak_memory());
}

// mlx's cache limit and peak counter are process-wide: a run owns them from its start and hands
// the limit back on every way out.
class MemoryFrame {
public:
    // set_cache_limit returns the limit it replaces, which the destructor puts back.
    MemoryFrame() : previous_(mx::set_cache_limit(SanaSprintPipeline::kCacheLimit)) {
        mx::clear_cache();
        mx::reset_peak_memory();
    }
    ~MemoryFrame() {
        mx::set_cache_limit(previous_);
        mx::clear_cache();
    }
    MemoryFrame(const MemoryFrame&) = delete;
    MemoryFrame& operator=(const MemoryFrame&) = delete;

private:
    std::size_t previous_;
};

// The error carries the path relative to the pack, so the root folder does not appear in its text.
std::filesystem::path existing(const std::filesystem::path& root, const std::string& relative) {
    const std::filesystem::path path = root / relative;
    if (!std::filesystem::exists(path)) throw SanaPackError::missingFile(relative);
    return path;
}

void poll(const SanaSprintPipeline::IsCancelled& isCancelled) {
    pollCancellation(isCancelled);
}

void report(const SanaSprintPipeline::Progress& progress, const SanaSprintPipeline::Stage& stage) {
    if (progress) progress(stage);
}

}  // namespace

// The members are initialised in declaration order: settings_ and tokenizer_ both need root_, and
// a missing pack.json is reported before a missing tokenizer.json. With an overlap of 8, a
// decodeTile of 8 is refused and 9 is accepted.
SanaSprintPipeline::SanaSprintPipeline(std::filesystem::path root, Precision precision,
                                       std::optional<int> decodeTile, bool keepsComponents)
    : root_(std::move(root)),
      settings_(SanaPack::readSettings(root_)),
      precision_(precision),
      tokenizer_(existing(root_, "tokenizer.json")),
      decodeTile_(decodeTile),
      keepsComponents_(keepsComponents) {
    // The tile walk only advances when a tile is larger than the overlap.
    if (decodeTile_ && *decodeTile_ <= kDecodeOverlap)
        throw std::invalid_argument("the decode tile must be larger than " + std::to_string(kDecodeOverlap));
    // The extra one counts the bosId that tokenizePrompt puts in front of the instruction.
    instructionTokenCount_ = static_cast<int>(tokenizer_.encode(instructionText()).size()) + 1;
}

std::string SanaSprintPipeline::instructionText() const {
    std::string text;
    for (std::size_t i = 0; i < settings_.complexHumanInstruction.size(); ++i) {
        if (i > 0) text += '\n';
        text += settings_.complexHumanInstruction[i];
    }
    return text;
}

// Two steps use the pack's own middle time; other counts space the times evenly. With maxTimestep
// 1.5708, four steps give 1.5708, 1.1781, 0.7854, 0.3927 and 0. The final time is exactly 0, which
// the sampler's last step relies on.
std::vector<float> SanaSprintPipeline::timesteps(int steps) const {
    if (steps == 2) return {settings_.maxTimestep, settings_.intermediateTimestep, 0.0f};
    std::vector<float> times;
    for (int j = 0; j <= steps; ++j)
        times.push_back(settings_.maxTimestep *
                        (1.0f - static_cast<float>(j) / static_cast<float>(steps)));
    return times;
}

std::pair<std::vector<std::int32_t>, int> SanaSprintPipeline::tokenizePrompt(const std::string& prompt) const {
    // The phone's text is encoded as plain text: it can never form a special token.
    std::vector<std::int32_t> tokens{tokenizer_.bosId()};
    const auto encoded = tokenizer_.encodeWithUserText(instructionText(), prompt);
    tokens.insert(tokens.end(), encoded.begin(), encoded.end());
    // With 201 instruction tokens, bosId included, and maxSequenceLength 300 the budget is 499;
    // tokens beyond it are cut from the end of the prompt.
    const int budget = instructionTokenCount_ + settings_.maxSequenceLength - 2;
    if (static_cast<int>(tokens.size()) > budget) tokens.resize(static_cast<std::size_t>(std::max(budget, 0)));
    return {std::move(tokens), budget};
}

// Keeps row 0 and the last maxSequenceLength − 1 positions of the budget. For budget 499 and
// length 300 that is row 0 and rows 200 to 498, 300 in all. Positions at or past count are
// skipped, not padded: 230 tokens give row 0 and rows 200 to 229, 31 rows.
std::vector<int> SanaSprintPipeline::keptTokenIndices(int count, int budget) const {
    std::vector<int> indices;
    if (count > 0) indices.push_back(0);
    for (int i = budget - settings_.maxSequenceLength + 1; i <= budget - 1; ++i)
        if (i < count) indices.push_back(i);
    return indices;
}

std::pair<mx::array, int> SanaSprintPipeline::runTextEncoder(const std::string& prompt,
                                                             const Gemma2TextEncoder& encoder) const {
    const auto [tokens, budget] = tokenizePrompt(prompt);
    const int count = static_cast<int>(tokens.size());
    const mx::array states = encoder.encode(tokens, precision_.textEncoder);
    const std::vector<int> rows = keptTokenIndices(count, budget);
    mx::array embedding = mx::astype(
        mx::take(states, mx::array(rows.data(), {static_cast<int>(rows.size())}, mx::int32), 1),
        precision_.transformer);
    // Evaluated here so that the embedding no longer refers to the encoder's weights and the
    // caller can free them.
    mx::eval(embedding);
    return {embedding, count};
}

std::shared_ptr<Gemma2TextEncoder> SanaSprintPipeline::loadTextEncoder() const {
    const auto configuration =
        Gemma2Configuration::decode(SanaPack::readJson(existing(root_, "text_encoder/config.json")));
    auto encoder = std::make_shared<Gemma2TextEncoder>(configuration);
    SanaPack::applyQuantization(
        SanaPack::loadComponentWeights(root_, "text_encoder/model.safetensors", precision_.textEncoder), *encoder,
        settings_.groupSize, settings_.textEncoderBits);
    return encoder;
}

std::shared_ptr<SanaTransformer> SanaSprintPipeline::loadTransformer() const {
    const auto configuration =
        SanaTransformerConfiguration::decode(SanaPack::readJson(existing(root_, "transformer/config.json")));
    auto transformer = std::make_shared<SanaTransformer>(configuration);
    SanaPack::applyQuantization(
        SanaPack::loadComponentWeights(root_, "transformer/model.safetensors", precision_.transformer),
        *transformer, settings_.groupSize, settings_.transformerBits);
    return transformer;
}

std::shared_ptr<DCAEDecoder> SanaSprintPipeline::loadDecoder() const {
    const auto configuration = DCAEConfiguration::decode(SanaPack::readJson(existing(root_, "vae/config.json")));
    auto decoder = std::make_shared<DCAEDecoder>(configuration);
    // The settings hold no group size or bit count for the decoder, so both are fixed here, with
    // the bits at 0.
    SanaPack::applyQuantization(SanaPack::loadComponentWeights(root_, "vae/decoder.safetensors", precision_.decoder),
                                *decoder, 64, 0);
    return decoder;
}

SanaSprintPipeline::Result SanaSprintPipeline::generate(const Request& request, const std::optional<Noise>& noise,
                                                        const std::optional<mx::array>& promptEmbedding,
                                                        const Progress& progress, const IsCancelled& isCancelled) {
    // One latent cell covers 32 × 32 pixels: 1024 gives 32 cells, while 1000 would leave 8 pixels
    // over and is refused.
    const auto sideFits = [](int side) { return side % 32 == 0 && side >= 256 && side <= 2048; };
    if (!sideFits(request.width) || !sideFits(request.height))
        throw SanaPackError::unexpected("size must be multiples of 32 between 256 and 2048");
    if (request.steps < 1 || request.steps > 4) throw SanaPackError::unexpected("steps must be 1-4");
    const mx::Shape latentShape{1, request.height / 32, request.width / 32, 32};
    if (noise) {
        bool fits = noise->initial.shape() == latentShape &&
                    noise->steps.size() >= static_cast<std::size_t>(request.steps);
        // fits stops the loop before steps is indexed past its end; surplus step arrays are
        // accepted and ignored.
        for (std::size_t i = 0; fits && i < static_cast<std::size_t>(request.steps); ++i)
            fits = noise->steps[i].shape() == latentShape;
        if (!fits) throw std::invalid_argument("the given noise does not fit the request");
    }

    // Declared ahead of the arrays below, so it is destroyed after them and its last cache clear
    // can also return their buffers.
    MemoryFrame frame;
    // mx::array has no default constructor, so this scalar holds the place until the pixels exist,
    // as others do for embedding and latents.
    Result result{platform::RGB8Picture(1, 1, {0, 0, 0}), mx::array(0.0f)};
    const auto start = Clock::now();
    report(progress, {Stage::Kind::encodingPrompt});

    mx::array embedding(0.0f);
    if (promptEmbedding) {
        // A given embedding skips the encoder altogether; promptTokens and textEncoderLoadSeconds
        // then stay 0.
        embedding = mx::astype(*promptEmbedding, precision_.transformer);
    } else {
        const auto loadStart = Clock::now();
        std::shared_ptr<Gemma2TextEncoder> encoder = keptTextEncoder_;
        if (!encoder) {
            encoder = loadTextEncoder();
            if (keepsComponents_) keptTextEncoder_ = encoder;
        }
        result.textEncoderLoadSeconds = secondsSince(loadStart);
        std::tie(embedding, result.promptTokens) = runTextEncoder(request.prompt, *encoder);
    }
    // Comes after the scope that held the encoder: an encoder that is not kept is already freed,
    // and its cached buffers go back before the transformer is loaded. Reading and then resetting
    // the peak keeps each stage's figure separate.
    mx::clear_cache();
    result.textEncoderPeakBytes = peak();
    mx::reset_peak_memory();
    result.textEncoderSeconds = secondsSince(start);

    poll(isCancelled);
    report(progress, {Stage::Kind::loadingTransformer});
    const auto denoiseStart = Clock::now();
    mx::array latents(0.0f);
    {
        const float sd = settings_.sigmaData;
        const auto loadStart = Clock::now();
        std::shared_ptr<SanaTransformer> transformer = keptTransformer_;
        if (!transformer) {
            transformer = loadTransformer();
            if (keepsComponents_) keptTransformer_ = transformer;
        }
        result.transformerLoadSeconds = secondsSince(loadStart);
        // The transformer is conditioned on the scaled value: guidance 4.5 with an embeds scale of
        // 0.1 goes in as 0.45.
        const float guidance =
            request.guidanceScale.value_or(settings_.guidanceScale) * transformer->configuration().guidanceEmbedsScale;
        // The caption does not depend on the time, so it is computed once and shared by all steps.
        const mx::array caption = transformer->encodeCaption(embedding);
        mx::eval(caption);

        const std::vector<float> times = timesteps(request.steps);
        // Row 0 seeds the initial noise and row i + 1 the noise of step i, so a draw never reuses
        // a key within a run.
        const mx::array keys = mx::random::split(mx::random::key(request.seed), request.steps + 1);
        const auto keyAt = [&](int i) { return mx::reshape(mx::slice(keys, {i, 0}, {i + 1, 2}), {2}); };
        const mx::array initial = noise ? noise->initial : mx::random::normal(latentShape, mx::float32, 0.0f, 1.0f, keyAt(0));
        mx::array x = mx::multiply(mx::astype(initial, mx::float32), mx::array(sd));
        mx::array x0 = x;
        for (int i = 0; i < request.steps; ++i) {
            poll(isCancelled);
            report(progress, Stage::denoising(i + 1, request.steps));
            const float s = times[i];
            const float t = times[i + 1];
            // Converts the angle s to the transformer's linear time: the weights cos(s) and sin(s)
            // are divided by their sum to give 1 − tau and tau. r equals 1 / (cos(s) + sin(s)) and
            // rescales the input to match. For s = 1.3, tau is about 0.783 and r about 0.812; at
            // π/2 both are 1.
            const float tau = std::sin(s) / (std::cos(s) + std::sin(s));
            const float r = std::sqrt(tau * tau + (1.0f - tau) * (1.0f - tau));
            const mx::array m = mx::multiply(mx::divide(x, mx::array(sd)), mx::array(r));
            const mx::array f = mx::astype(
                transformer->forward(mx::astype(m, precision_.transformer), caption, tau, guidance, isCancelled),
                mx::float32);
            // Turns the output back into the angular form. Where f is noise minus data, this works
            // out as sd · (cos(s) · noise − sin(s) · data), because 1 − 2·tau + 2·tau² is r². The
            // sums stay in float32 whatever type the transformer runs in.
            const mx::array prediction = mx::multiply(
                mx::divide(mx::add(mx::multiply(mx::array(1.0f - 2.0f * tau), m),
                                   mx::multiply(mx::array(1.0f - 2.0f * tau + 2.0f * tau * tau), f)),
                           mx::array(r)),
                mx::array(sd));
            // Rotating x back by the angle s cancels the noise term and leaves the estimate of the
            // clean latents.
            x0 = mx::subtract(mx::multiply(mx::array(std::cos(s)), x), mx::multiply(mx::array(std::sin(s)), prediction));
            const mx::array z = mx::astype(
                noise ? noise->steps[static_cast<std::size_t>(i)]
                      : mx::random::normal(latentShape, mx::float32, 0.0f, 1.0f, keyAt(i + 1)),
                mx::float32);
            // Mixes fresh noise into the estimate for the next time t. In the last step t is 0, so
            // the noise has weight 0 and x equals x0.
            x = mx::add(mx::multiply(mx::array(std::cos(t)), x0), mx::multiply(mx::array(std::sin(t) * sd), z));
            // Evaluating both in each step keeps the graph from growing over the loop; x0 is
            // needed after it as well.
            mx::eval(x, x0);
        }
        // Takes the clean estimate and undoes the sigmaData scaling applied to the initial noise.
        latents = mx::divide(x0, mx::array(sd));
        mx::eval(latents);
    }
    mx::clear_cache();
    result.denoisePeakBytes = peak();
    mx::reset_peak_memory();
    result.denoiseSeconds = secondsSince(denoiseStart);

    poll(isCancelled);
    report(progress, {Stage::Kind::decoding});
    const auto decodeStart = Clock::now();
    {
        std::shared_ptr<DCAEDecoder> decoder = keptDecoder_;
        if (!decoder) {
            decoder = loadDecoder();
            if (keepsComponents_) keptDecoder_ = decoder;
        }
        result.decoderLoadSeconds = secondsSince(decodeStart);
        const mx::array scaled = mx::astype(
            mx::divide(latents, mx::array(decoder->configuration().scalingFactor)), precision_.decoder);
        const mx::array decoded = decodeTile_
                                      ? decoder->decodeTiled(scaled, *decodeTile_, kDecodeOverlap, isCancelled)
                                      : mx::astype(decoder->decode(scaled, isCancelled), mx::float32);
        // Drops the batch axis and maps −1…1 to 0…1: −1 becomes 0, 0 becomes 0.5, and 1.2 becomes
        // 1.1, which is clipped to 1. The constants take decoded's type so that they do not change
        // it.
        result.pixels = mx::clip(mx::add(mx::divide(mx::squeeze(decoded, 0), mx::array(2.0f, decoded.dtype())),
                                         mx::array(0.5f, decoded.dtype())),
                                 mx::array(0.0f, decoded.dtype()), mx::array(1.0f, decoded.dtype()));
        mx::eval(result.pixels);
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.decodePeakBytes = peak();

    // Rounds before the cast, which would otherwise truncate: 0.25 gives 63.75 and is stored as
    // 64, not 63.
    mx::array bytes = mx::astype(
        mx::round(mx::multiply(mx::astype(result.pixels, mx::float32), mx::array(255.0f))), mx::uint8);
    // The copy below walks raw memory from data(), so the array must be laid out row by row
    // without strides, and evaluated.
    bytes = mx::contiguous(bytes);
    mx::eval(bytes);
    try {
        result.image = platform::RGB8Picture(
            request.width, request.height,
            std::vector<std::uint8_t>(bytes.data<std::uint8_t>(), bytes.data<std::uint8_t>() + bytes.size()));
    } catch (const std::invalid_argument&) {
        throw SanaPackError::unexpected("could not build the image");
    }
    // Counts the caption rows used, whereas promptTokens counts the encoded tokens, instruction
    // included.
    result.contextTokens = embedding.shape(1);
    result.totalSeconds = secondsSince(start);
    return result;
}

// The pointers go first: buffers still owned by a component are not in the cache and would survive
// the clear.
void SanaSprintPipeline::releaseComponents() {
    keptTextEncoder_.reset();
    keptTransformer_.reset();
    keptDecoder_.reset();
    mx::clear_cache();
}

std::pair<mx::array, int> SanaSprintPipeline::standaloneEncode(const std::string& prompt) const {
    return runTextEncoder(prompt, *loadTextEncoder());
}

// Hands timestep and guidance straight to the transformer: the caller gives the linear time tau,
// not the angle, and a guidance already multiplied by guidanceEmbedsScale.
mx::array SanaSprintPipeline::standalonePredict(const mx::array& latents, const mx::array& embedding, float timestep,
                                                float guidance) const {
    const auto transformer = loadTransformer();
    const mx::array caption = transformer->encodeCaption(mx::astype(embedding, precision_.transformer));
    return transformer->forward(mx::astype(latents, precision_.transformer), caption, timestep, guidance);
}

// Returns the decoder's raw output: unlike generate, it neither divides by scalingFactor first nor
// maps the result to 0…1.
mx::array SanaSprintPipeline::standaloneDecode(const mx::array& latents) const {
    return loadDecoder()->decode(mx::astype(latents, precision_.decoder));
}

}  // namespace moravel::sana
