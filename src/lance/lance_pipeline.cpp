/*
 * Draws a picture from a prompt, or edits one by an instruction, through a prefill, sampling and
 * decoding sequence. Both request kinds build two prefixes, with the text first and with empty
 * text second, and that order carries through caches, velocities and trace names. Prefill turns
 * each prefix into per-layer keys and values, which the sampling steps then read while the latents
 * move from noise to a picture. Components load when first needed; depending on the residency they
 * stay for later runs or are dropped as soon as their phase ends. One lock serialises runs,
 * preloading, release and the queries on loaded state.
 */
#include "lance/lance_pipeline.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "lance/lance_error.h"
#include "lance/lance_prompts.h"
#include "lance/lance_sampling.h"
#include "lance/lance_weights.h"
#include "lance/qwen_vision_input.h"
#include "lance/source_image.h"
#include "runtime/cancellation.h"

namespace moravel::lance {

namespace lance_pipeline_detail {

using SteadyClock = std::chrono::steady_clock;

// An empty callback means the run cannot be cancelled. The exception unwinds through the run
// frame, whose destructors release memory, so callers need no cleanup of their own.
void pollCancelled(const LancePipeline::IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw runtime::CancellationError();
}

void report(const LancePipeline::Progress& progress, const LancePipeline::Stage& stage) {
    if (progress) progress(stage);
}

// mlx's cache limit and peak counter are process-wide: a run holds them from its start and gives
// the limit back on every way out.
class LanceMemoryFrame {
public:
    // set_cache_limit returns the limit it replaces, which is kept for the destructor. Resetting
    // the peak makes the figure read at the end of the run cover this run and not earlier ones.
    LanceMemoryFrame() : previous_(mx::set_cache_limit(LancePipeline::kCacheLimit)) {
        mx::reset_peak_memory();
    }
    ~LanceMemoryFrame() {
        mx::set_cache_limit(previous_);
        mx::clear_cache();
    }
    // A copy would restore the limit a second time, possibly after another run had set its own.
    LanceMemoryFrame(const LanceMemoryFrame&) = delete;
    LanceMemoryFrame& operator=(const LanceMemoryFrame&) = delete;

private:
    std::size_t previous_;
};

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A component that is not loaded counts as zero, so the sum can be taken at any moment.
std::int64_t parameterBytes(const nn::Module* module) {
    if (!module) return 0;
    std::int64_t total = 0;
    for (const auto& [key, value] : module->parameters()) total += static_cast<std::int64_t>(value.nbytes());
    return total;
}

// Does nothing without a trace. An mx::array is a shared handle, so recording copies no data and
// forces no evaluation; a repeated name replaces the earlier entry.
void record(LanceTrace* trace, const std::string& name, const mx::array& value) {
    if (trace) trace->arrays.insert_or_assign(name, value);
}

}  // namespace lance_pipeline_detail

using namespace lance_pipeline_detail;

// When the run began and the ends of its loading, prompt and sampling phases.
struct LancePipeline::Clock {
    SteadyClock::time_point start = SteadyClock::now();
    // The body sets the first mark when its prefixes are built; sampleAndDecode adds one after
    // prefill and one after sampling. The run frame indexes them by position, so their order
    // matters.
    std::vector<SteadyClock::time_point> marks;
    void mark() { marks.push_back(SteadyClock::now()); }
};

std::string_view rawValue(LancePipeline::Residency residency) {
    return residency == LancePipeline::Residency::resident ? "resident" : "oneHalfAtATime";
}

// The inverse of rawValue; the spelling must match exactly, including case.
std::optional<LancePipeline::Residency> lanceResidency(std::string_view raw) {
    if (raw == "resident") return LancePipeline::Residency::resident;
    if (raw == "oneHalfAtATime") return LancePipeline::Residency::oneHalfAtATime;
    return std::nullopt;
}

namespace lance_pipeline_detail {

// Called from the constructor's initialiser list, so a missing tokenizer is reported as a
// LanceError before the tokenizer tries to open it. The error_code overload keeps exists() from
// throwing, and a path that cannot be examined counts as missing.
QwenTokenizer readTokenizer(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "tokenizer.json";
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw LanceError::missingFile("tokenizer.json");
    return QwenTokenizer(file);
}

}  // namespace lance_pipeline_detail

// Reads the configuration and tokenizer but loads no tower, heads or VAE through the ensure
// functions. Members are initialised in declaration order, so loader_ must be declared before
// rope_, which is built from its config.
LancePipeline::LancePipeline(const std::filesystem::path& directory, LanceQuantization quantization,
                             Residency residency)
    : loader_(directory, quantization),
      residency_(residency),
      tokenizer_(readTokenizer(directory)),
      rope_(loader_.config()) {
    // The two ids are resolved once here, so an unsuitable tokenizer fails at construction instead
    // of in the middle of a run.
    const auto videoPad = tokenizer_.specialTokenID("<|video_pad|>");
    const auto visionEnd = tokenizer_.specialTokenID("<|vision_end|>");
    if (!videoPad || !visionEnd) throw LanceError::badWeights("tokenizer.json lacks the vision tokens");
    videoPad_ = *videoPad;
    visionEnd_ = *visionEnd;
}

LancePipeline::~LancePipeline() = default;

// --- requests and the run frame ----------------------------------------------------------------

void LancePipeline::validateRequest(int width, int height, int steps) const {
    // One latent cell covers 16 pixels and the position table has latentGridSide cells per side.
    // With the default 64 the largest side is 1024; 512 is accepted and gives 32 cells, while 520
    // is refused because it is not a multiple of 16.
    const int maxSide = 16 * config().latentGridSide;
    const auto fits = [maxSide](int side) { return side % 16 == 0 && side >= 256 && side <= maxSide; };
    if (!fits(width) || !fits(height))
        throw LanceError::unsupported("sizes must be multiples of 16 between 256 and " +
                                      std::to_string(maxSide));
    if (steps < 1 || steps > 50) throw LanceError::unsupported("steps must be 1-50");
}

LancePipeline::Result LancePipeline::generate(const Request& request, LanceTrace* trace,
                                              const Progress& progress, const IsCancelled& isCancelled) {
    // Validation comes before the lock, so a bad request fails at once instead of waiting for a
    // running one.
    validateRequest(request.width, request.height, request.steps);
    std::lock_guard guard(lock_);
    return runFrame([&](Clock& clock) { return textToImage(request, trace, progress, isCancelled, clock); });
}

LancePipeline::Result LancePipeline::edit(const EditRequest& request, LanceTrace* trace,
                                          const Progress& progress, const IsCancelled& isCancelled) {
    validateRequest(request.width, request.height, request.steps);
    // Positive sides are checked first, since a negative int would turn into a huge unsigned
    // number. The product is formed in 64 bits because it can exceed an int; a 640 by 480 source
    // must hold exactly 921600 bytes.
    if (request.sourceWidth <= 0 || request.sourceHeight <= 0 ||
        static_cast<std::uint64_t>(request.sourceWidth) * static_cast<std::uint64_t>(request.sourceHeight) *
                3 !=
            request.source.size())
        throw LanceError::unsupported("the source picture is not 8-bit RGB of its size");
    std::lock_guard guard(lock_);
    return runFrame([&](Clock& clock) { return editImage(request, trace, progress, isCancelled, clock); });
}

// Wraps a body with the memory limit, the drops and the clock, then assembles the result. The
// caller must already hold the lock, because the body and the drops change the loaded components
// without taking it.
LancePipeline::Result LancePipeline::runFrame(const std::function<Drawn(Clock&)>& body) {
    const LanceMemoryFrame memory;
    // In one-half mode nothing outlives a run, however it ends; declared after the memory frame, so
    // the drops come before the limit is given back.
    struct Drops {
        LancePipeline& pipeline;
        ~Drops() {
            if (pipeline.residency_ == Residency::oneHalfAtATime) pipeline.dropAll();
        }
    } drops{*this};
    Clock clock;
    Drawn drawn = body(clock);
    // Taken right after the body, so building the picture is not timed. Any mark the body did not
    // set is filled with this time, which makes the phase last zero seconds and keeps the three
    // indexes below valid.
    const auto end = SteadyClock::now();
    while (clock.marks.size() < 3) clock.marks.push_back(end);

    std::optional<platform::RGB8Picture> image;
    try {
        // The optional lets the picture be constructed inside the try block and used after it. An
        // invalid_argument from the constructor is turned into the error type the rest of the
        // pipeline uses.
        image.emplace(drawn.width, drawn.height, drawn.bytes);
    } catch (const std::invalid_argument&) {
        throw LanceError::unsupported("could not build the picture");
    }
    return Result{std::move(*image),
                  std::move(drawn.bytes),
                  drawn.width,
                  drawn.height,
                  drawn.promptTokens,
                  secondsBetween(clock.start, clock.marks[0]),
                  secondsBetween(clock.marks[0], clock.marks[1]),
                  secondsBetween(clock.marks[1], clock.marks[2]),
                  secondsBetween(clock.marks[2], end),
                  secondsBetween(clock.start, end),
                  static_cast<std::int64_t>(mx::get_peak_memory())};
}

// --- the two bodies ------------------------------------------------------------------------------

std::vector<std::int32_t> LancePipeline::tracedTokens(std::vector<std::int32_t> ids, int latentCount) const {
    // Lays out the sequence as the reference records it: the prefix, one pad for each latent and a
    // closing token. For 20 prefix tokens and a 256 by 256 picture that is 20 + 256 + 1 = 277, the
    // same sum the bodies report as promptTokens.
    ids.insert(ids.end(), static_cast<std::size_t>(latentCount), videoPad_);
    ids.push_back(visionEnd_);
    return ids;
}

// The common second half of both bodies. The prefixes must come with the conditional one first,
// and the heads must be loaded, because sampling embeds the latents with them.
LancePipeline::Drawn LancePipeline::sampleAndDecode(const std::vector<Prefix>& prefixes, std::uint64_t seed,
                                                    int steps, float guidanceScale, float timestepShift,
                                                    int gridH, int gridW, LanceTrace* trace,
                                                    const Progress& progress, const IsCancelled& isCancelled,
                                                    Clock& clock) {
    const auto caches = prefill(prefixes, trace, isCancelled);
    clock.mark();

    // In a drawing this is the first use of the generation tower, so its loading is timed as
    // sampling. An edit has already loaded it during prefill and the call returns at once.
    ensureGeneration();
    const mx::array latents = sampleLatents(prefixes, caches, seed, steps, guidanceScale, timestepShift, gridH,
                                            gridW, trace, progress, isCancelled);
    // The tower and heads go before the decoder is loaded, so the two never share memory in this
    // mode. The latents survive because sampling evaluated them at every step and they no longer
    // depend on the weights.
    if (residency_ == Residency::oneHalfAtATime) {
        generation_.reset();
        heads_.reset();
        mx::clear_cache();
    }
    clock.mark();

    report(progress, {Stage::Kind::decoding});
    return decodeLatents(latents, trace, isCancelled);
}

LancePipeline::Drawn LancePipeline::textToImage(const Request& request, LanceTrace* trace,
                                                const Progress& progress, const IsCancelled& isCancelled,
                                                Clock& clock) {
    // One latent token stands for a 16 by 16 pixel square: a picture 512 high and 768 wide gives a
    // grid of 32 by 48 and n = 1536.
    const int gridH = request.height / 16, gridW = request.width / 16, n = gridH * gridW;
    const std::vector<std::int32_t> cond = LancePrompts::drawingTokens(tokenizer_, request.prompt);
    // The empty prompt gives the unconditional branch that guidance measures against.
    const std::vector<std::int32_t> uncond = LancePrompts::drawingTokens(tokenizer_, "");
    if (trace) {
        trace->tokens["cond"] = tracedTokens(cond, n);
        trace->tokens["uncond"] = tracedTokens(uncond, n);
    }

    report(progress, {Stage::Kind::loading});
    ensureHeads();

    report(progress, {Stage::Kind::readingPrompt});
    // Position 0 is the prompt and position 1 the empty prompt; guidance and the trace names rely
    // on this. The heads must be loaded before this line, as each prefix embeds its tokens.
    const std::vector<Prefix> prefixes{drawingPrefix(cond), drawingPrefix(uncond)};
    clock.mark();
    Drawn drawn = sampleAndDecode(prefixes, request.seed, request.steps, request.guidanceScale,
                                  request.timestepShift, gridH, gridW, trace, progress, isCancelled, clock);
    // The decoder leaves this field at zero, since it knows nothing of the prompt. The count
    // covers the conditional sequence alone, with its latents and closing token.
    drawn.promptTokens = static_cast<int>(cond.size()) + n + 1;
    return drawn;
}

// Adds the source picture to the prefix, as latents from the VAE and, when seesPicture is set,
// also as vision tokens. The picture encoders run first and can be dropped before the transformer
// layers are read. What the two prefixes share is embedded once, and they differ in their tail
// alone.
LancePipeline::Drawn LancePipeline::editImage(const EditRequest& request, LanceTrace* trace,
                                              const Progress& progress, const IsCancelled& isCancelled,
                                              Clock& clock) {
    const int gridH = request.height / 16, gridW = request.width / 16, n = gridH * gridW;
    const int channels = config().latentChannels;

    report(progress, {Stage::Kind::loading});
    ensureHeads();

    report(progress, {Stage::Kind::readingPicture});
    // The source is brought to the output size so that its latents form the same grid as the
    // picture being drawn.
    const std::vector<std::uint8_t> resized = SourceImage::resize(
        request.source, request.sourceWidth, request.sourceHeight, request.width, request.height);
    const mx::array picture = SourceImage::pixelArray(resized, request.width, request.height);
    record(trace, "src", picture);

    ensureEncoder();
    mx::array sourceLatents = WanVAE::encode(*encoder_, picture);
    // Evaluation must come before the encoder is reset. An unevaluated array would keep the
    // encoder's weights alive through its graph, and the reset would free nothing.
    mx::eval(sourceLatents);
    if (residency_ == Residency::oneHalfAtATime) {
        encoder_.reset();
        mx::clear_cache();
    }
    record(trace, "z_clean", sourceLatents);
    // Flattens the grid into a sequence of n tokens. The cast brings the latents to the type of
    // the token embeddings.
    const mx::array z = mx::reshape(mx::astype(sourceLatents, workingType()), {1, n, channels});
    pollCancelled(isCancelled);

    std::optional<mx::array> visual;
    int mergedH = 0, mergedW = 0;
    if (request.seesPicture) {
        // The vision path starts from the source at its given size and not from the resized copy,
        // so it sees detail that the resize may have removed.
        const QwenVision::Prepared prepared = QwenVision::prepare(
            request.source, request.sourceWidth, request.sourceHeight, QwenVision::defaultResolution);
        ensureVision();
        const mx::array tokens = vision_->encode(prepared.pixelValues, {prepared.grid});
        // Read before the tower can be reset below, after which vision_ is null.
        const int merge = vision_->config().spatialMergeSize;
        if (residency_ == Residency::oneHalfAtATime) {
            vision_.reset();
            mx::clear_cache();
        }
        record(trace, "vit", tokens);
        // The vision tower merges neighbouring patches, so the position grid is the patch grid
        // divided by the merge size: 32 by 48 patches with a merge of 2 become 16 by 24.
        mergedH = prepared.grid.h / merge;
        mergedW = prepared.grid.w / merge;
        visual = mx::astype(mx::reshape(tokens, {1, tokens.shape(0), tokens.shape(1)}), workingType());
        pollCancelled(isCancelled);
    }

    report(progress, {Stage::Kind::readingPrompt});
    const std::vector<std::int32_t> head = LancePrompts::editHeadTokens(tokenizer_);
    const std::vector<std::int32_t> middle =
        visual ? LancePrompts::editMiddleTokens(tokenizer_) : std::vector<std::int32_t>{};
    const int nh = static_cast<int>(head.size());
    const int nv = visual ? visual->shape(1) : 0;

    // The source latents are embedded with timestep 0, unlike the latents being drawn, which take
    // the current sigma. The position ids are those of the output grid, so a source cell and the
    // output cell at the same place share a table row.
    const mx::array sourceEmbedding = mx::astype(
        heads_->embedLatents(z, mx::zeros({1}, mx::float32),
                             LancePrompts::latentPositionIDs(gridH, gridW, config().latentGridSide)),
        workingType());
    std::vector<mx::array> common{embedTokens(head)};
    if (visual) {
        common.push_back(*visual);
        common.push_back(embedTokens(middle));
    }
    // The number of tokens before the source latents. With 10 head tokens, 100 vision tokens and 5
    // middle tokens it is 115; without the vision part it is just the 10.
    const int len = nh + (visual ? nv + static_cast<int>(middle.size()) : 0);

    std::vector<Prefix> prefixes;
    int condLength = 0;
    // The instruction has to come first and the empty text second, because the first pass is taken
    // as the conditional prefix below and by the sampler.
    for (const std::string_view text : {std::string_view(request.instruction), std::string_view()}) {
        const std::vector<std::int32_t> tail = LancePrompts::editTailTokens(tokenizer_, text);
        const int u = static_cast<int>(tail.size());
        std::vector<mx::array> parts = common;
        parts.push_back(sourceEmbedding);
        parts.push_back(embedTokens(tail));
        const int length = len + n + u;
        auto positions =
            LancePrompts::editPositions(nh, mergedH, mergedW, visual.has_value(), gridH, gridW, u);
        // Continuing the numbers above, a 256 by 256 output has n = 256, so the source latents
        // occupy the half-open range 115 to 371, and a tail of 20 tokens ends the prefix at 391.
        std::vector<LancePrompts::Block> blocks{{len, len + n}};
        // Reaches one token past the vision tokens on both sides, taking in the last head token
        // and the first middle token: 10 head and 100 vision tokens give the range 9 to 111.
        if (visual) blocks.emplace_back(nh - 1, nh + nv + 1);
        // The segments cover the prefix in order without gaps: text and vision tokens go to the
        // understanding expert, the source latents to the generation expert. In the example they
        // are 0 to 115, 115 to 371 and 371 to 391. The latent base is kept for the rotary
        // positions used in sampling.
        prefixes.push_back(Prefix{mx::concatenate(parts, 1),
                                  positions.positions,
                                  LancePrompts::prefixMask(length, blocks),
                                  {{{0, len}, LanceExpert::understanding},
                                   {{len, len + n}, LanceExpert::generation},
                                   {{len + n, length}, LanceExpert::understanding}},
                                  positions.latentBase});
        // Vision tokens and source latents have no text ids, so each is written as a video pad.
        // tracedTokens then appends the pads for the latents being drawn.
        if (trace) {
            std::vector<std::int32_t> ids = head;
            if (visual) {
                ids.insert(ids.end(), static_cast<std::size_t>(nv), videoPad_);
                ids.insert(ids.end(), middle.begin(), middle.end());
            }
            ids.insert(ids.end(), static_cast<std::size_t>(n), videoPad_);
            ids.insert(ids.end(), tail.begin(), tail.end());
            // The prefix was pushed just above, so a size of 1 means the first pass, the one with
            // the instruction.
            trace->tokens[prefixes.size() == 1 ? "cond" : "uncond"] = tracedTokens(std::move(ids), n);
        }
        if (prefixes.size() == 1) condLength = length;
    }
    clock.mark();

    Drawn drawn = sampleAndDecode(prefixes, request.seed, request.steps, request.guidanceScale,
                                  request.timestepShift, gridH, gridW, trace, progress, isCancelled, clock);
    drawn.promptTokens = condLength + n + 1;
    return drawn;
}

LancePipeline::Drawn LancePipeline::decodeLatents(const mx::array& latents, LanceTrace* trace,
                                                  const IsCancelled& isCancelled) {
    // A last chance to stop before the decoder is loaded; after that the decoder receives the
    // callback itself.
    pollCancelled(isCancelled);
    ensureDecoder();
    const mx::array z = mx::astype(WanVAE::denormalize(latents), mx::bfloat16);
    const mx::array video = WanVAE::decode(*decoder_, z, isCancelled);
    // Keeps the first frame and three channels of the [1, frames, height, width, channels] video,
    // then drops the two leading axes to leave [height, width, 3].
    const mx::array frame = mx::squeeze(
        mx::slice(video, {0, 0, 0, 0, 0}, {1, 1, video.shape(2), video.shape(3), 3}), std::vector<int>{0, 1});
    // Maps the range -1 to 1 onto 0 to 255: -1 gives 0, 0 gives 127.5 and 1 gives 255.
    const mx::array scaled =
        mx::multiply(mx::add(mx::astype(frame, mx::float32), mx::array(1.0f)), mx::array(127.5f));
    // Clipping must precede the cast, as a float outside 0 to 255 has no defined uint8 value. A
    // decoded 1.2 becomes 280.5 and is held at 255. The cast cuts off the fraction, so 127.5 is
    // stored as 127.
    mx::array pixels = mx::astype(mx::clip(scaled, mx::array(0.0f), mx::array(255.0f)), mx::uint8);
    // The bytes are read below through a raw pointer as one row-major block, which a sliced or
    // strided array would not guarantee.
    pixels = mx::contiguous(pixels);
    // The data pointer is valid only after evaluation, and the decoder can be dropped only once
    // nothing pending needs its weights.
    mx::eval(pixels);
    if (residency_ == Residency::oneHalfAtATime) {
        decoder_.reset();
        mx::clear_cache();
    }
    record(trace, "image", pixels);
    const std::uint8_t* data = pixels.data<std::uint8_t>();
    return {std::vector<std::uint8_t>(data, data + pixels.size()), pixels.shape(0), pixels.shape(1), 0};
}

// --- prefixes, prefill and sampling ---------------------------------------------------------------

mx::Dtype LancePipeline::workingType() const {
    // The type the token embeddings are stored in decides the type of the latents and vision
    // tokens joined with them. The heads must be loaded, as there is no null check.
    return heads_->embedTokens->weight().dtype();
}

// Turns L ids into embeddings of shape [1, L, h], with a batch of one; needs the heads.
mx::array LancePipeline::embedTokens(const std::vector<std::int32_t>& tokens) const {
    const mx::array ids(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
    return (*heads_->embedTokens)(ids);
}

// A text-only prefix is a single understanding segment, so prefill can do without the generation
// tower. The latents take their rotary base from the text length: after 20 tokens it is 20.
LancePipeline::Prefix LancePipeline::drawingPrefix(const std::vector<std::int32_t>& tokens) const {
    const int length = static_cast<int>(tokens.size());
    return Prefix{embedTokens(tokens),
                  LancePrompts::textPositions(length),
                  LancePrompts::prefixMask(length, {}),
                  {{{0, length}, LanceExpert::understanding}},
                  length};
}

// Advances both prefixes together through one layer before going on to the next. That way a
// streamed layer is read once for the run and not once for each prefix. The result is indexed by
// prefix, then by layer.
std::vector<std::vector<LanceLayerCache>> LancePipeline::prefill(const std::vector<Prefix>& prefixes,
                                                                 LanceTrace* trace,
                                                                 const IsCancelled& isCancelled) {
    // An edit's source latents pass through the generation expert, so that tower is needed already
    // here and stays loaded whole, even when the understanding layers are streamed.
    const bool needsGeneration = std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) {
        return std::any_of(p.segments.begin(), p.segments.end(),
                           [](const LanceSegment& s) { return s.expert == LanceExpert::generation; });
    });
    if (needsGeneration) ensureGeneration();
    const bool streams = residency_ == Residency::oneHalfAtATime;
    if (!streams) ensureUnderstanding();

    std::vector<LanceForward::PrefillState> states;
    for (const Prefix& prefix : prefixes) states.push_back({prefix.embeddings, {}});
    for (int k = 0; k < config().layerCount; ++k) {
        pollCancelled(isCancelled);
        // Stays null in resident mode. The call below receives either this one layer or the whole
        // understanding tower, never both.
        std::shared_ptr<LanceLayer> streamed;
        if (streams) {
            streamed = loader_.loadLayer(LanceExpert::understanding, k);
            // Counts single layers apart from whole towers; with the default 36 layers a streamed
            // run adds 36.
            ++loads_.understandingLayers;
        }
        std::vector<mx::array> outputs;
        for (std::size_t p = 0; p < prefixes.size(); ++p) {
            LanceForward::prefillLayer(states[p], k, prefixes[p].positions, prefixes[p].mask,
                                       prefixes[p].segments, config(), rope_,
                                       needsGeneration ? generation_.get() : nullptr, streamed.get(),
                                       streams ? nullptr : understanding_.get());
            // The hidden state feeds the next layer, and the newest cache entry is what sampling
            // will read.
            outputs.push_back(states[p].x);
            outputs.push_back(states[p].caches.back().keys);
            outputs.push_back(states[p].caches.back().values);
        }
        // Forces this layer's work to finish while its weights are held. Left lazy, the graph
        // would keep each streamed layer alive, and dropping it would free no memory; it would
        // also let the cancellation polls run ahead of the computation.
        mx::eval(outputs);
        if (streamed) {
            streamed.reset();
            mx::clear_cache();
        }
    }

    if (trace) {
        const char* names[] = {"cond", "uncond"};
        // There are two trace names, so a third prefix would go unrecorded instead of reading past
        // the array.
        for (std::size_t p = 0; p < std::min<std::size_t>(2, states.size()); ++p)
            for (const int layer : trace->cacheLayers) {
                // Requested layers are not checked elsewhere here; one the model does not have is
                // skipped.
                if (layer < 0 || layer >= static_cast<int>(states[p].caches.size())) continue;
                const std::string base = names[p];
                record(trace, base + "_k" + std::to_string(layer), states[p].caches[layer].keys);
                record(trace, base + "_v" + std::to_string(layer), states[p].caches[layer].values);
            }
    }
    std::vector<std::vector<LanceLayerCache>> caches;
    for (auto& state : states) caches.push_back(std::move(state.caches));
    return caches;
}

// Integrates from seeded noise to the final latents, with one pass of the generation tower per
// prefix in each step. Heads and generation tower must be loaded, and there must be at least two
// prefixes. The caches are read and left unchanged, so the prompt is processed once however many
// steps follow.
mx::array LancePipeline::sampleLatents(const std::vector<Prefix>& prefixes,
                                       const std::vector<std::vector<LanceLayerCache>>& caches,
                                       std::uint64_t seed, int steps, float guidanceScale,
                                       float timestepShift, int gridH, int gridW, LanceTrace* trace,
                                       const Progress& progress, const IsCancelled& isCancelled) {
    const int channels = config().latentChannels, n = gridH * gridW;
    // The trace keeps the noise before it is cast to the working type, so a comparison sees it at
    // full precision.
    const mx::array noise = LanceSampling::seededNoise(seed, gridH, gridW, channels);
    record(trace, "noise", noise);
    mx::array x = mx::astype(noise, workingType());

    // The loop reads one value more than there are steps, because each step needs the sigma it
    // starts from and the one it ends at.
    const mx::array sigmas = LanceSampling::timestepSchedule(steps, timestepShift);
    mx::eval(sigmas);
    const mx::array latentIds = LancePrompts::latentPositionIDs(gridH, gridW, config().latentGridSide);
    // Prefixes of different length start their latents at different rotary bases, so each needs
    // its own positions. They do not change with the step and are built once.
    std::vector<mx::array> ropePositions;
    for (const Prefix& prefix : prefixes)
        ropePositions.push_back(LancePrompts::latentRopePositions(gridH, gridW, prefix.latentBase));

    // One solver serves the whole run and is created anew for each, so nothing carries over
    // between runs.
    LanceSampling::Solver solver;
    for (int i = 0; i < steps; ++i) {
        pollCancelled(isCancelled);
        report(progress, Stage::drawing(i + 1, steps));
        const mx::array t = mx::slice(sigmas, {i}, {i + 1});
        // The schedule runs downwards and the step is taken as a positive length: from 0.8 to 0.6
        // it is 0.2.
        const mx::array dt = mx::subtract(t, mx::slice(sigmas, {i + 1}, {i + 2}));
        // The embedding depends on the latents and the time but not on the prompt, so both
        // prefixes share it.
        const mx::array e =
            mx::astype(heads_->embedLatents(mx::reshape(x, {1, n, channels}), t, latentIds), workingType());

        std::vector<mx::array> velocities;
        for (std::size_t p = 0; p < prefixes.size(); ++p) {
            const mx::array hidden =
                LanceForward::generationPass(e, ropePositions[p], caches[p], *generation_, config(), rope_);
            // Projects the hidden states back to latent channels and restores the grid, so the
            // velocity has the layout of the noise it will update.
            velocities.push_back(mx::reshape((*heads_->llm2vae)(hidden), {1, 1, gridH, gridW, channels}));
        }
        // Index 0 is the velocity with the text and index 1 the one without it, as set by the
        // order of the prefixes.
        const mx::array v = LanceSampling::guidedVelocity(velocities[0], velocities[1], guidanceScale);
        x = solver.step(x, v, dt);
        // The first step depends on noise and prefill alone, so a difference here points at the
        // model and not at errors built up over later steps.
        if (trace && i == 0) {
            record(trace, "v_cond0", velocities[0]);
            record(trace, "v_uncond0", velocities[1]);
            record(trace, "solver0_velocity", v);
            record(trace, "solver0_out", x);
        }
        // Without this the graph would grow through all the steps and run at the end, holding
        // every intermediate value, and progress and cancellation would no longer follow the real
        // work.
        mx::eval(x);
    }
    record(trace, "final_latent", x);
    return x;
}

// --- components -----------------------------------------------------------------------------------

void LancePipeline::ensureHeads() {
    // Like the other ensure functions it returns at once when the component is present, so callers
    // may ask repeatedly and the counter shows real loads. None of them lock; the caller must hold
    // the lock.
    if (heads_) return;
    heads_ = loader_.loadHeads();
    ++loads_.heads;
}

void LancePipeline::ensureUnderstanding() {
    // Used for resident runs and preloading; a streamed prefill reads single layers instead and
    // leaves this pointer alone.
    if (understanding_) return;
    understanding_ = loader_.loadTower(LanceExpert::understanding);
    ++loads_.understanding;
}

void LancePipeline::ensureGeneration() {
    if (generation_) return;
    generation_ = loader_.loadTower(LanceExpert::generation);
    ++loads_.generation;
}

WanVAEWidths LancePipeline::vaeWidths() const {
    // The stage widths follow from the file, so a narrow test model loads like the shipped one.
    WanVAEWidths widths;
    // Reads the base widths from the first convolution on each side. A missing tensor leaves the
    // default width in place, and the later load deals with the absence.
    const nn::WeightMap weights = LanceWeights::load(loader_.vaeURL());
    if (const auto it = weights.find("encoder.conv1.weight"); it != weights.end() && it->second.ndim() > 0)
        widths.encoderBase = it->second.shape(0);
    // The decoder's first convolution is four times as wide as its base: 384 output channels would
    // give a base of 96. The encoder's width is taken as it stands.
    if (const auto it = weights.find("decoder.conv1.weight"); it != weights.end() && it->second.ndim() > 0)
        widths.decoderBase = it->second.shape(0) / 4;
    return widths;
}

void LancePipeline::ensureDecoder() {
    if (decoder_) return;
    decoder_ = WanVAE::loadDecoder(loader_.vaeURL(), vaeWidths());
    ++loads_.decoder;
}

void LancePipeline::ensureEncoder() {
    if (encoder_) return;
    encoder_ = WanVAE::loadEncoder(loader_.vaeURL(), vaeWidths());
    ++loads_.encoder;
}

void LancePipeline::ensureVision() {
    if (vision_) return;
    const std::filesystem::path weights = loader_.visionURL();
    // The vision tower takes its shape from the configuration file, unlike the VAE, whose widths
    // come from its weights.
    const QwenVisionConfig visionConfig = QwenVisionConfig::load(loader_.configURL());
    vision_ = QwenVisionTower::load(weights, visionConfig);
    ++loads_.vision;
}

// Takes no lock, because the run frame calls it while the lock is held. Clearing the cache comes
// last, so that the buffers just freed are returned as well.
void LancePipeline::dropAll() {
    heads_.reset();
    understanding_.reset();
    generation_.reset();
    decoder_.reset();
    encoder_.reset();
    vision_.reset();
    mx::clear_cache();
}

void LancePipeline::release() {
    // Waits for a running generation or edit to end, so components are never removed beneath it.
    std::lock_guard guard(lock_);
    dropAll();
}

// Loads ahead what a first run would otherwise wait for. The vision tower is not included even for
// editing; it loads with the first edit that sees its picture.
void LancePipeline::preload(bool editing) {
    std::lock_guard guard(lock_);
    ensureHeads();
    ensureUnderstanding();
    ensureGeneration();
    ensureDecoder();
    if (editing) ensureEncoder();
}

// Sums the parameters of what is loaded now, without caches or temporary arrays. It waits for a
// run in progress, so it cannot report on the middle of one.
std::int64_t LancePipeline::residentBytes() {
    std::lock_guard guard(lock_);
    return parameterBytes(heads_.get()) + parameterBytes(understanding_.get()) +
           parameterBytes(generation_.get()) + parameterBytes(decoder_.get()) +
           parameterBytes(encoder_.get()) + parameterBytes(vision_.get());
}

LancePipeline::LoadCounts LancePipeline::loadCounts() {
    std::lock_guard guard(lock_);
    // Returned by value while the lock is held, so the counts belong together. They add up over
    // the pipeline's life and do not fall when a component is dropped.
    return loads_;
}

}  // namespace moravel::lance
