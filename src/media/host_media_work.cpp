/*
 * Turns one media job into result files: decodes its parameters, refuses unsafe requests, picks an
 * engine whose pack is ready and runs it on the compute pool. Control enters at `run`, which hands
 * over to one of four paths: drawing, editing, animating a picture or making a video. Lance and
 * SANA-Sprint borrow their models from the shared residency and count themselves on a part before
 * they load. Drawing and editing go on to another engine when one fails, but not after a
 * cancellation or a refused result. File names are returned only after the files have been
 * written.
 */
#include "media/host_media_work.h"

#include <chrono>
#include <cstdio>
#include <numeric>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <utility>

#include "app/host_log.h"
#include "media/host_media_models.h"
#include "media/media_tool_failure.h"
#include "media/picture_files.h"
#include "media/picture_safety.h"
#include "models/image_model_asset.h"
#include "platform/paths.h"
#include "platform/process_footprint.h"
#include "platform/process_memory.h"
#include "runtime/cancellation.h"
#include "runtime/run_blocking.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using Progress = std::function<void(HostMediaJob::Progress)>;
using Log = std::function<void(std::string)>;
using PictureSafety::Signals;

// Fixed at two decimals, so 3.14159 becomes "3.14 s". Used for log lines only.
std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

// Decimal megabytes, cut off and not rounded: 1,999,999 bytes gives "1".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000); }

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// A cancellation, or any failure while the job is being stopped, is final: no engine follows.
bool endsTheRun(const std::exception_ptr& error, const runtime::CancellationFlag& cancelled) {
    // The catch blocks ask this before they look for a fallback, so a stopped job is rethrown and
    // does not start another long run.
    return runtime::isCancellation(error) || cancelled.isCancelled();
}

// One job counted on a residency part for a scope.
class PartUse {
public:
    // Build this before asking the residency for a pipeline. The count protects the weights from
    // being released between loading and use, and taking it first drops unused competing models
    // before the new ones are loaded.
    PartUse(HostMediaResidency& residency, HostMediaResidency::Part part) : residency_(residency), part_(part) {
        residency_.acquire(part_);
    }
    ~PartUse() { residency_.release(part_); }
    // A copy would release the part twice for one acquire, and the residency could then drop
    // models that another job is still using.
    PartUse(const PartUse&) = delete;
    PartUse& operator=(const PartUse&) = delete;

private:
    HostMediaResidency& residency_;
    HostMediaResidency::Part part_;
};

// Narrows the residency's general pipeline to the engine type the caller needs. The cast gives
// null for a null pointer as well as for a pipeline of another type, and both end in the same
// exception, so callers can use the result without a test.
template <typename Pipeline>
std::shared_ptr<Pipeline> resident(std::shared_ptr<HostResidentPipeline> pipeline, std::string_view what) {
    auto typed = std::dynamic_pointer_cast<Pipeline>(std::move(pipeline));
    if (!typed) throw std::runtime_error(std::string("the resident ") + std::string(what) + " pipeline is missing");
    return typed;
}

void sendProgress(const Progress& progress, double fraction, std::string note) {
    // The two empty fields are the segment number and the segment count, which only a video run
    // fills in.
    progress(HostMediaJob::Progress{fraction, std::nullopt, std::nullopt, std::move(note)});
}

// The steps before and after the drawing steps, each at its place on the bar.
void sendPictureStep(const Progress& progress, int step, bool editing) {
    // `step` must be 0 to 4. The drawing steps fill the gap between the last two entries, so 0.05
    // and 0.95 have to agree with the formula in `sendDrawingStep`.
    static constexpr double fractions[] = {0.0, 0.02, 0.04, 0.05, 0.95};
    sendProgress(progress, fractions[step], pictureProgressText(step, editing));
}

void sendDrawingStep(const Progress& progress, int step, int of, bool editing) {
    // Spreads the drawing steps over 0.05 to 0.95 of the bar: step 2 of 4 gives 0.05 + 0.9 * 2 / 4
    // = 0.5. Multiplying by 0.9 first keeps the division out of integers, and `max` keeps a total
    // of zero from being the divisor.
    sendProgress(progress, 0.05 + 0.9 * step / std::max(of, 1), pictureProgressText(step, of, editing));
}

// Translates the engine's stages into the numbered steps that Bonsai and Lance share, so both show
// the same notes at the same places on the bar. Only `denoising` carries a step count of its own.
void reportBonsaiStage(const BonsaiImagePipeline::Stage& stage, bool editing, const Progress& progress) {
    using Kind = BonsaiImagePipeline::Stage::Kind;
    switch (stage.kind) {
        case Kind::loadingTextEncoder:
            return sendPictureStep(progress, 0, editing);
        case Kind::encodingPrompt:
            return sendPictureStep(progress, 1, editing);
        case Kind::readingPhoto:
            return sendPictureStep(progress, 2, editing);
        case Kind::loadingTransformer:
            return sendPictureStep(progress, 3, editing);
        case Kind::decoding:
            return sendPictureStep(progress, 4, editing);
        case Kind::denoising:
            return sendDrawingStep(progress, stage.step, stage.of, editing);
    }
}

// Lance names its stages differently, so they are matched by meaning: `loading` shares place 3
// with Bonsai's transformer load, and `drawing` is counted step by step as Bonsai's denoising is.
void reportLanceStage(const LancePipeline::Stage& stage, bool editing, const Progress& progress) {
    using Kind = LancePipeline::Stage::Kind;
    switch (stage.kind) {
        case Kind::loading:
            return sendPictureStep(progress, 3, editing);
        case Kind::readingPicture:
            return sendPictureStep(progress, 2, editing);
        case Kind::readingPrompt:
            return sendPictureStep(progress, 1, editing);
        case Kind::decoding:
            return sendPictureStep(progress, 4, editing);
        case Kind::drawing:
            return sendDrawingStep(progress, stage.step, stage.of, editing);
    }
}

void logLanceTiming(const Log& log, std::string_view label, const LancePipeline::Result& result) {
    // Read after the run has ended and for the whole process, so these two figures also hold
    // memory that does not belong to Lance. The MLX peak comes from the result itself.
    const auto footprint = platform::ProcessFootprint::current();
    log(std::string(label) + " lance " + sizeText(result.width, result.height) + ": " + seconds(result.totalSeconds) +
        " (load " + seconds(result.loadSeconds) + "; prompt " + std::to_string(result.promptTokens) + " tokens " +
        seconds(result.promptSeconds) + "; steps " + seconds(result.stepSeconds) + "; decode " +
        seconds(result.decodeSeconds) + "; MLX peak " + megabytes(result.peakMLXBytes) + " MB; footprint " +
        megabytes(footprint.footprint) + " MB, peak " + megabytes(footprint.peak) + " MB)");
}

void writeResult(const fs::path& output, const RGB8Picture& picture) {
    // The whole picture is encoded in memory before the output path is touched, so an encoder that
    // throws leaves no file behind.
    const auto png = encodePNG(picture);
    platform::writeFileAtomically(output, {reinterpret_cast<const char*>(png.data()), png.size()});
}

// The refusal's sentence as a ToolFailure.
[[noreturn]] void throwRefusal(const assistant::ToolCall& call, PictureSafety::Concern concern) {
    // The refusal arrives as a tool result with its sentence in the "error" member. When no text
    // can be read there, a general sentence is used, so that a refusal throws in either case.
    const auto result = PictureSafety::refusal(call, concern);
    const auto* error = result.content.member("error");
    const auto* message = error != nullptr ? error->stringValue() : nullptr;
    throw ToolFailure(message != nullptr ? *message : "Nothing was made.");
}

platform::Picture asPicture(const RGB8Picture& picture) {
    return platform::Picture{picture.width(), picture.height(), false, picture.bytes()};
}

// Refuses a result that became revealing although its texts were harmless: its labels
// against those of the picture it was made from.
void checkResult(const PictureClassifier& classifier, const RGB8Picture& result,
                 const PictureSafety::Labels& source, bool sourceIsPhoto, const assistant::ToolCall& call) {
    // Without a classifier there are no labels to compare, so this returns and the caller goes on
    // to write the picture.
    if (!classifier) return;
    const auto labels = classifyPicture(asPicture(result), classifier);
    // Drawings pass an empty set as the source labels, edits pass the labels of the user's photo.
    // The exception leaves before the caller writes its file, so a refused picture does not reach
    // the output.
    if (const auto concern = PictureSafety::concernFromLabels(labels, source, sourceIsPhoto))
        throwRefusal(call, *concern);
}

// Everything a picture run needs, copied before the run leaves the runner.
struct Tools {
    // Shared ownership of the residency and of the flag keeps both alive for as long as the task
    // holds its copy of this struct.
    std::shared_ptr<HostMediaResidency> residency;
    BonsaiPipelineFactory makeBonsai;
    Progress progress;
    std::shared_ptr<const runtime::CancellationFlag> cancelled;
    Log log;

    EngineIsCancelled isCancelled() const {
        // Captures the shared flag and not `this`, so the returned function may outlive the
        // `Tools` object it came from.
        return [flag = cancelled] { return flag->isCancelled(); };
    }
};

// Bonsai is loaded afresh and dropped after the run; a reference picture makes it an edit.
BonsaiImagePipeline::Result runBonsai(const Tools& tools, const fs::path& folder, const std::string& prompt,
                                      PictureDimensions size, std::uint64_t seed,
                                      std::optional<BonsaiImagePipeline::Reference> reference) {
    // Only chooses the wording of the progress notes; for the engine, the reference in the request
    // makes the difference.
    const bool editing = reference.has_value();
    // The pipeline belongs to this call and no part is counted for it here, so the residency
    // neither knows of its memory nor can release it.
    auto pipeline = tools.makeBonsai(folder);
    BonsaiImagePipeline::Request request{prompt, size.width, size.height, seed, 4, true,
                                         BonsaiImagePipeline::Precision::float16, std::move(reference), std::nullopt};
    // The stage callback refers to locals of this function, so the pipeline must not keep it
    // beyond `generate`.
    return pipeline->generate(
        request, [&](const BonsaiImagePipeline::Stage& stage) { reportBonsaiStage(stage, editing, tools.progress); },
        tools.isCancelled());
}

RGB8Picture drawWithBonsai(const Tools& tools, const fs::path& folder, const std::string& prompt,
                           PictureDimensions size, std::uint64_t seed) {
    auto result = runBonsai(tools, folder, prompt, size, seed, std::nullopt);
    tools.log("picture bonsai " + sizeText(result.request.width, result.request.height) + ": " +
              seconds(result.totalSeconds) + " (prompt " + seconds(result.textEncoderSeconds) + "; steps " +
              seconds(result.denoiseSeconds) + ", load " + seconds(result.transformerLoadSeconds) + "; decode " +
              seconds(result.decodeSeconds) + "; MLX peak " + megabytes(result.peakMLXBytes) + " MB)");
    // A member of a local object is not moved on return by itself; without the explicit move the
    // pixels would be copied.
    return std::move(result.image);
}

RGB8Picture drawWithSanaSprint(const Tools& tools, const fs::path& folder, const std::string& prompt,
                               PictureDimensions size, std::uint64_t seed) {
    // Optional because the result is made inside the scope below but read after it. The scope ends
    // the job's count as soon as the drawing is done, while the weights stay loaded for a later
    // job.
    std::optional<SanaSprintPipeline::Result> result;
    {
        PartUse use(*tools.residency, HostMediaResidency::Part::drawing);
        auto pipeline = resident<SanaSprintPipeline>(tools.residency->drawingPipeline(folder), "drawing");
        SanaSprintPipeline::Request request{prompt, size.width, size.height, seed, 2, std::nullopt};
        result.emplace(pipeline->generate(
            request,
            [&](const SanaSprintPipeline::Stage& stage) {
                // The helper reports the note first and the fraction second, the other way round
                // from `sendProgress`.
                reportDrawingProgress(stage, [&](std::string note, double fraction) {
                    sendProgress(tools.progress, fraction, std::move(note));
                });
            },
            tools.isCancelled()));
    }
    // The three stages each have a peak, and the largest counts, not the sum: 2, 5 and 3 GB are
    // logged as 5 GB.
    const auto peak = std::max({result->textEncoderPeakBytes, result->denoisePeakBytes, result->decodePeakBytes});
    tools.log("picture sana " + sizeText(size.width, size.height) + ": " + seconds(result->totalSeconds) + " (prompt " +
              seconds(result->textEncoderSeconds) + ", load " + seconds(result->textEncoderLoadSeconds) + "; steps " +
              seconds(result->denoiseSeconds) + ", load " + seconds(result->transformerLoadSeconds) + "; decode " +
              seconds(result->decodeSeconds) + ", load " + seconds(result->decoderLoadSeconds) + "; MLX peak " +
              megabytes(peak) + " MB)");
    return std::move(result->image);
}

// Returns the whole result and not just the picture, because the caller logs the timings and
// checks the picture outside its try block.
LancePipeline::Result drawWithLance(const Tools& tools, const fs::path& folder, const std::string& prompt,
                                    PictureDimensions size, std::uint64_t seed) {
    PartUse use(*tools.residency, HostMediaResidency::Part::lance);
    auto pipeline = resident<LancePipeline>(tools.residency->lancePipeline(folder), "lance");
    LancePipeline::Request request{prompt, size.width, size.height, seed, 12, 4.0f, 3.5f};
    return pipeline->generate(
        request, [&](const LancePipeline::Stage& stage) { reportLanceStage(stage, false, tools.progress); },
        tools.isCancelled());
}

}  // namespace

// Ties the dispatch's questions about packs to one `HostMediaModels`, which must not be null. Each
// lambda shares ownership of it and asks at the moment of the call, so a pack that is downloaded
// later is found without building this again.
HostMediaDispatch::Packs HostMediaDispatch::Packs::of(std::shared_ptr<const HostMediaModels> models) {
    Packs packs;
    packs.sanaSprint = [models] { return models->packDirectory(models::sanaSprintPack()); };
    packs.bonsai = [models] { return models->packDirectory(models::bonsaiPack()); };
    packs.lance = [models] { return models->lanceDirectory(); };
    packs.prefersLance = [models] { return models->prefersLance(); };
    packs.checkAvailable = [models](const HostMediaJob& job) { models->checkAvailable(job); };
    packs.video13BReady = [models] { return models->packDirectory(models::ltxVideo13BPack()).has_value(); };
    packs.video2BReady = [models] { return models->packDirectory(models::ltxVideo2BPack()).has_value(); };
    // `makeVideo` passes the outcome of its own readiness test, so the paths belong to a pack it
    // has just found ready.
    packs.videoFiles = [models](bool large) {
        return models->videoFiles(large ? models::ltxVideo13BPack() : models::ltxVideo2BPack());
    };
    // Only builds a path, the pack's id under the media root, with no readiness test; the folder
    // may not exist.
    packs.visionFolder = [models] { return models->mediaRoot() / visionPack().id; };
    packs.depthReady = [models] { return models->packDirectory(models::depthPack()).has_value(); };
    packs.compiledDepthModel = [models] { return models->compiledDepthModel(); };
    return packs;
}

HostMediaDispatch::HostMediaDispatch(Environment environment) : environment_(std::move(environment)) {
    // Stops a missing pool or residency at construction instead of by a null dereference in the
    // middle of a job. The member is tested because the parameter has already been moved from.
    if (!environment_.compute) throw std::invalid_argument("HostMediaDispatch: no compute pool");
    if (!environment_.residency) throw std::invalid_argument("HostMediaDispatch: no residency");
}

void HostMediaDispatch::checkAvailable(const HostMediaJob& job) {
    // With no check installed every job passes here. The four paths still test for themselves what
    // they need and throw a `ToolFailure`.
    if (environment_.packs.checkAvailable) environment_.packs.checkAvailable(job);
}

// Tells which engines are plugged in, not which packs are on the disk; the `ready` methods below
// ask for both.
ConnectedEngines HostMediaDispatch::connectedEngines() const {
    const auto& residency = *environment_.residency;
    return {.sanaSprint = residency.connected(HostMediaResidency::Part::drawing),
            .bonsai = static_cast<bool>(environment_.makeBonsai),
            .lance = residency.connected(HostMediaResidency::Part::lance),
            .video = environment_.videoJobs != nullptr,
            .livingPhoto = static_cast<bool>(environment_.makeLivingPhotoRenderer)};
}

// Needs a way to ask for the pack, a connected engine and the pack itself. The pack is asked for
// last, so the disk is not consulted for an engine that could not run. An empty result means not
// usable now and is no error.
std::optional<fs::path> HostMediaDispatch::readySanaSprint() const {
    const auto& pack = environment_.packs.sanaSprint;
    if (!pack || !connectedEngines().sanaSprint) return std::nullopt;
    return pack();
}

// Bonsai counts as connected when its factory is set, since the residency does not hold this
// engine.
std::optional<fs::path> HostMediaDispatch::readyBonsai() const {
    const auto& pack = environment_.packs.bonsai;
    if (!pack || !connectedEngines().bonsai) return std::nullopt;
    return pack();
}

std::optional<fs::path> HostMediaDispatch::readyLance() const {
    const auto& pack = environment_.packs.lance;
    if (!pack || !connectedEngines().lance) return std::nullopt;
    return pack();
}

void HostMediaDispatch::log(std::string line) const {
    if (environment_.log)
        environment_.log(std::move(line));
    else
        app::hostLog(std::move(line));
}

std::uint32_t HostMediaDispatch::seedFor(const std::optional<std::uint32_t>& asked) const {
    // Tests whether a seed was given, not its value, so an asked seed of 0 is used as it is.
    // Without one, an injected source comes before the system's random device.
    if (asked) return *asked;
    if (environment_.randomSeed) return environment_.randomSeed();
    std::random_device source;
    return static_cast<std::uint32_t>(source());
}

// `run` is taken by value and lives in this coroutine's frame, as `ask` does. The four methods
// receive references to them, which stay valid because each is awaited to its end here.
boost::asio::awaitable<std::vector<std::string>> HostMediaDispatch::run(Run run) {
    const auto& job = run.job;
    assistant::ToolCall call{job.requestId, std::string(rawValue(job.kind)), job.params};
    MediaAsk ask = environment_.decode(call);

    const bool pictureKind = job.kind == HostJobKind::imageGenerate || job.kind == HostJobKind::imageEdit;
    const auto* drawing = std::get_if<PictureDrawingAsk>(&ask);
    const auto* editing = std::get_if<PictureEditAsk>(&ask);
    const auto* video = std::get_if<VideoAsk>(&ask);
    if (pictureKind) {
        // The decoded ask has to fit the job's kind: an `imageEdit` job that decodes to a drawing
        // is turned away. Past these tests `video` cannot be null when neither `drawing` nor
        // `editing` is set, and the last two lines rely on that.
        if ((job.kind == HostJobKind::imageGenerate && !drawing) || (job.kind == HostJobKind::imageEdit && !editing))
            throw ToolFailure("Unsupported image request.");
    } else {
        const auto wanted = job.kind == HostJobKind::videoGenerate ? VideoAsk::Case::generate : VideoAsk::Case::animate;
        if (!video || video->videoCase != wanted) throw ToolFailure("Unsupported video request.");
    }

    // Stands before the four paths, so a request refused for its texts starts no engine.
    refusalIfUnsafe(call, ask, job);

    if (drawing) co_return co_await generateImage(run, *drawing);
    if (editing) co_return co_await editImage(run, *editing);
    if (video->videoCase == VideoAsk::Case::animate) co_return co_await animatePicture(run, *video);
    co_return co_await generateVideo(run, *video);
}

void HostMediaDispatch::refusalIfUnsafe(const assistant::ToolCall& call, const MediaAsk& ask, const HostMediaJob& job) {
    // The views point into `job` and `ask`, which both outlive this call. The user's instruction
    // is read along with the text in the ask, since the two can differ.
    std::vector<std::string_view> texts;
    if (job.instruction) texts.push_back(*job.instruction);
    if (const auto* drawing = std::get_if<PictureDrawingAsk>(&ask)) texts.push_back(drawing->prompt);
    if (const auto* editing = std::get_if<PictureEditAsk>(&ask)) texts.push_back(editing->instruction);
    if (const auto* video = std::get_if<VideoAsk>(&ask); video && video->description)
        texts.push_back(*video->description);

    Signals signals{};
    // The signals of all texts are joined into one set, so a word in the instruction and another
    // in the prompt are judged together, as if they stood in one sentence.
    for (const auto text : texts) signals |= PictureSafety::signals(text);

    std::optional<PictureSafety::Concern> concern;
    if (std::holds_alternative<PictureEditAsk>(ask)) {
        // An edit always changes a photo; revealing words decide by themselves.
        const Signals revealing = Signals::explicitTerm | Signals::suggestiveTerm | Signals::swimwearTerm |
                                  Signals::underwearTerm;
        // An edit that names swimwear gives `realPerson`; with a term for a minor as well it gives
        // `minor`. With none of the four revealing signals the general rule decides, and the photo
        // signal is added for it.
        if ((signals.rawValue & revealing.rawValue) != 0)
            concern = signals.contains(Signals::minorTerm) ? PictureSafety::Concern::minor
                                                           : PictureSafety::Concern::realPerson;
        else
            concern = PictureSafety::concern(signals | Signals::fromPhoto);
    } else {
        // The phone's word, or a picture that came with the job, makes it start from a photo.
        if (job.startsFromPhoto || !job.inputs.empty()) signals |= Signals::fromPhoto;
        concern = PictureSafety::concern(signals);
    }
    if (!concern) return;
    throwRefusal(call, *concern);
}

boost::asio::awaitable<std::vector<std::string>> HostMediaDispatch::generateImage(const Run& run,
                                                                                  const PictureDrawingAsk& ask) {
    const auto& packs = environment_.packs;
    const auto sanaFolder = readySanaSprint();
    const auto bonsaiFolder = readyBonsai();
    enum class Drawer { sana, bonsai };
    // SANA-Sprint is the usual drawer and Bonsai takes its place when it is not ready. Lance
    // stands outside this choice and is tried ahead of it.
    std::optional<Drawer> usual;
    if (sanaFolder)
        usual = Drawer::sana;
    else if (bonsaiFolder)
        usual = Drawer::bonsai;
    std::optional<fs::path> lanceFolder;
    // Lance's pack is looked up only when the setting prefers it. A set `lanceFolder` is what
    // tells the task to begin with Lance.
    if (packs.prefersLance && packs.prefersLance()) lanceFolder = readyLance();
    // Lance alone is enough to go on, provided it is preferred.
    if (!usual && !lanceFolder) throw ToolFailure("Drawing is not set up on the Mac yet.");

    // Drawn once, outside the task, so a fallback engine works with the same seed as the engine
    // that failed.
    const std::uint64_t seed = seedFor(ask.seed);
    const auto output = run.store->outputURL(run.job.requestId, resultName);
    // The log function holds a plain `this`, so the dispatch has to outlive the run.
    Tools tools{environment_.residency, environment_.makeBonsai, run.progress, run.cancelled,
                [this](std::string line) { log(std::move(line)); }};

    const assistant::ToolCall call{run.job.requestId, std::string(rawValue(run.job.kind)), run.job.params};
    // A drawing has no source picture; the job's photo flag is the gate's.
    const bool fromPhoto = run.job.startsFromPhoto || !run.job.inputs.empty();
    auto task = [tools, ask, seed, output, usual, sanaFolder, bonsaiFolder, lanceFolder, call, fromPhoto,
                 classifier = environment_.classifier] {
        const auto& cancelled = *tools.cancelled;
        if (lanceFolder) {
            std::optional<LancePipeline::Result> result;
            try {
                result.emplace(drawWithLance(tools, *lanceFolder, ask.prompt, ask.usualSize, seed));
            } catch (...) {
                const auto error = std::current_exception();
                // Without a usual drawer there is nothing to fall back to, so the error goes on.
                // Otherwise it is logged, `result` stays empty, and control passes to the usual
                // drawer below.
                if (endsTheRun(error, cancelled) || !usual) throw;
                tools.log("lance drawing failed, drawing as usual: " + failureText(error));
            }
            if (result) {
                logLanceTiming(tools.log, "picture", *result);
                // Stands outside the try block, so a refusal ends the job. Inside it, the refusal
                // would pass for an engine failure and the next engine would draw the same
                // request.
                checkResult(classifier, result->image, {}, fromPhoto, call);
                return writeResult(output, result->image);
            }
        }
        std::optional<RGB8Picture> picture;
        try {
            // `usual` is set whenever control gets here: without Lance the test before the task
            // demanded it, and after a failed Lance run the handler above has rethrown if it was
            // empty. SANA-Sprint draws at its own size, the other engines at `usualSize`.
            picture.emplace(*usual == Drawer::bonsai
                                ? drawWithBonsai(tools, *bonsaiFolder, ask.prompt, ask.usualSize, seed)
                                : drawWithSanaSprint(tools, *sanaFolder, ask.prompt, ask.sanaSize, seed));
        } catch (...) {
            const auto error = std::current_exception();
            // Bonsai is the last resort, so the error goes on when Bonsai itself failed or is not
            // ready. The fallback therefore runs only after SANA-Sprint, and if it fails too, its
            // own exception leaves this handler.
            if (endsTheRun(error, cancelled) || *usual == Drawer::bonsai || !bonsaiFolder) throw;
            tools.log("drawing failed, drawing with the fallback: " + failureText(error));
            picture.emplace(drawWithBonsai(tools, *bonsaiFolder, ask.prompt, ask.usualSize, seed));
        }
        checkResult(classifier, *picture, {}, fromPhoto, call);
        writeResult(output, *picture);
    };
    co_await runtime::runBlocking(*environment_.compute, std::move(task));
    co_return std::vector<std::string>{resultName};
}

boost::asio::awaitable<std::vector<std::string>> HostMediaDispatch::editImage(const Run& run,
                                                                              const PictureEditAsk& ask) {
    const auto lanceFolder = readyLance();
    const auto bonsaiFolder = readyBonsai();
    // The order here is the order of trial. Unlike drawing, an edit does not ask whether Lance is
    // preferred: it comes first whenever it is ready.
    std::vector<HostEditEngine> engines;
    if (lanceFolder) engines.push_back(HostEditEngine::lance);
    if (bonsaiFolder) engines.push_back(HostEditEngine::bonsai);
    if (engines.empty()) throw ToolFailure("Changing pictures is not set up on the Mac yet.");
    // `front` below needs a list that is not empty. Further inputs are not used.
    if (run.job.inputs.empty()) throw ToolFailure("The picture to change was not sent.");

    const auto input = run.store->inputURL(run.job.requestId, run.job.inputs.front().name);
    const std::uint64_t seed = seedFor(ask.seed);
    const auto output = run.store->outputURL(run.job.requestId, resultName);
    Tools tools{environment_.residency, environment_.makeBonsai, run.progress, run.cancelled,
                [this](std::string line) { log(std::move(line)); }};
    const auto editSize = environment_.editSize;
    const assistant::ToolCall call{run.job.requestId, std::string(rawValue(run.job.kind)), run.job.params};

    auto task = [tools, ask, seed, input, output, engines, lanceFolder, bonsaiFolder, editSize, call,
                 classifier = environment_.classifier] {
        platform::Picture source;
        try {
            source = platform::loadPicture(input);
        } catch (const std::exception& error) {
            // The technical reason goes to the log and the user gets a plain sentence. This stands
            // outside the engine loop, because another engine would start from the same unreadable
            // file.
            tools.log(std::string("edit source unreadable: ") + error.what());
            throw ToolFailure("The picture to change could not be read.");
        }
        // Worked out once from the photo's own measures, so the result has the same size whichever
        // engine makes it.
        const PictureDimensions size = editSize(source.width, source.height);

        auto editWith = [&](HostEditEngine engine) -> RGB8Picture {
            if (engine == HostEditEngine::lance) {
                // Lance gets the part of the photo around its centre, cut by the target width and
                // height. When no crop can be made, the whole photo is used.
                const auto crop = croppedPicture(source, centeredCropRect(source.width, source.height, size.width,
                                                                          size.height));
                const auto pixels = lanceSourcePixels(crop ? *crop : source);
                // Taken only after the pixels are prepared, and given back when this branch
                // returns, so a following Bonsai run does not keep Lance counted as busy.
                PartUse use(*tools.residency, HostMediaResidency::Part::lance);
                auto pipeline = resident<LancePipeline>(tools.residency->lancePipeline(*lanceFolder), "lance");
                LancePipeline::EditRequest request{ask.instruction, pixels.bytes(), pixels.width(), pixels.height(),
                                                   size.width,      size.height,    seed,           12,
                                                   4.0f,            3.5f,           false};
                auto result = pipeline->edit(
                    request, [&](const LancePipeline::Stage& stage) { reportLanceStage(stage, true, tools.progress); },
                    tools.isCancelled());
                logLanceTiming(tools.log, "edit", result);
                return std::move(result.image);
            }
            auto result = runBonsai(tools, *bonsaiFolder, ask.instruction, size, seed,
                                    rgbReferencePixels(source, size.width, size.height));
            tools.log("edit bonsai " + sizeText(size.width, size.height) + ": " + seconds(result.totalSeconds) +
                      " (steps " + seconds(result.denoiseSeconds) + "; MLX peak " + megabytes(result.peakMLXBytes) +
                      " MB)");
            return std::move(result.image);
        };

        std::optional<RGB8Picture> picture;
        // Ends with a picture or an exception. With Lance and Bonsai ready, a failure at i = 0 is
        // logged and the loop goes on; at i = 1, i + 1 equals the two engines and the error is
        // rethrown. The index therefore stays in range, given that the list is not empty.
        for (std::size_t i = 0; !picture; ++i) {
            try {
                picture.emplace(editWith(engines[i]));
            } catch (...) {
                const auto error = std::current_exception();
                if (endsTheRun(error, *tools.cancelled) || i + 1 == engines.size()) throw;
                tools.log(std::string(rawValue(engines[i])) + " edit failed, changing the picture with " +
                          std::string(rawValue(engines[i + 1])) + ": " + failureText(error));
            }
        }
        // An edit always starts from the user's photo.
        if (classifier) checkResult(classifier, *picture, classifyPicture(source, classifier), true, call);
        writeResult(output, *picture);
    };
    co_await runtime::runBlocking(*environment_.compute, std::move(task));
    co_return std::vector<std::string>{resultName};
}

boost::asio::awaitable<std::vector<std::string>> HostMediaDispatch::animatePicture(const Run& run,
                                                                                   const VideoAsk& ask) {
    const auto& packs = environment_.packs;
    // Each function is tested before it is called. `compiledDepthModel` is only tested here,
    // because the call itself may take long and is made on the pool below.
    if (!packs.depthReady || !packs.depthReady() || !packs.compiledDepthModel || !environment_.makeLivingPhotoRenderer)
        throw ToolFailure("Bringing pictures to life is not set up on the Mac yet.");
    if (run.job.inputs.empty()) throw ToolFailure("The picture to bring to life was not sent.");
    const auto picture = run.store->inputURL(run.job.requestId, run.job.inputs.front().name);

    // Compiling the depth model the first time is slow: off the runner's thread.
    auto compile = [compiled = packs.compiledDepthModel] { return compiled(); };
    const fs::path depthModel = co_await runtime::runBlocking(*environment_.compute, std::move(compile));

    const auto output = run.store->outputURL(run.job.requestId, videoName);
    // Written under a hidden name, so no half-written "video.mp4" is ever seen.
    const auto temporary = output.parent_path() / ("." + UUID::random().uuidString() + ".mp4");
    // Sent once the depth model is at hand. The renderer gets no progress callback, so the bar
    // stays at this place while it works.
    sendProgress(run.progress, 0.05, "Bringing the picture to life…");

    // Inside this task `seconds` is the asked length of the clip and hides the formatting function
    // of the same name.
    auto task = [make = environment_.makeLivingPhotoRenderer, depthModel, picture, motion = ask.motion,
                 seconds = ask.seconds, output, temporary, cancelled = run.cancelled] {
        try {
            make(depthModel)->render(picture, motion, seconds, temporary,
                                     [cancelled] { return cancelled->isCancelled(); });
        } catch (...) {
            // Any exception from the renderer ends here, a cancellation too: the partial file is
            // removed and the error goes on unchanged.
            removeItemQuietly(temporary);
            throw;
        }
        // Clears what an earlier run of the same job may have left. The error is ignored because a
        // missing file is the normal case, and a real obstacle shows up in the rename that
        // follows.
        std::error_code ignored;
        fs::remove(output, ignored);
        std::error_code moved;
        // Both names are in the same folder, so this only changes the name and copies no video
        // data.
        fs::rename(temporary, output, moved);
        if (moved) {
            removeItemQuietly(temporary);
            throw fs::filesystem_error("the video could not be moved into place", temporary, output, moved);
        }
    };
    co_await runtime::runBlocking(*environment_.compute, std::move(task));
    co_return std::vector<std::string>{videoName};
}

boost::asio::awaitable<std::vector<std::string>> HostMediaDispatch::generateVideo(const Run& run,
                                                                                  const VideoAsk& ask) {
    // Turned away before the pool is used, so no pack is checked and no job directory is made for
    // such a request.
    if (ask.extendsLatest) throw ToolFailure("Making a video longer happens on the iPhone.");
    // Pack checks may hash files and the run takes minutes: all of it off the runner's thread.
    auto task = [this, run, ask] { return makeVideo(run, ask); };
    co_return co_await runtime::runBlocking(*environment_.compute, std::move(task));
}

namespace {

// Finished and planned parts stand side by side: two finished out of three planned read "2 of 3
// parts".
std::string videoJobLine(std::string_view label, std::int64_t frameRate, const VideoRunReport& report) {
    return "video " + std::string(label) + " " + std::to_string(report.width) + "x" + std::to_string(report.height) +
           " at " + std::to_string(frameRate) + " fps, " + std::to_string(report.frames) + " frames, " +
           std::to_string(report.segments) + " of " + std::to_string(report.targetSegments) +
           " parts: " + seconds(report.seconds) + " (first frame " + seconds(report.drawSeconds) + "; prompt " +
           seconds(report.textEncoderSeconds) + "; assemble " + seconds(report.assembleSeconds) + "; MLX peak " +
           megabytes(report.peakMLXBytes) + " MB)";
}

std::string videoSegmentLine(const VideoSegmentReport& part) {
    // The start value has to be 0.0: with an integer 0, `accumulate` would sum in integers and
    // lose the fractions of each step.
    const double steps = std::accumulate(part.stepSeconds.begin(), part.stepSeconds.end(), 0.0);
    // Segments are numbered from zero but logged from one, so segment 0 is "video part 1".
    return "video part " + std::to_string(part.segment + 1) + ": " + seconds(part.seconds) + " (picture " +
           seconds(part.pictureEncoderSeconds) + "; load " + seconds(part.transformerLoadSeconds) + "; " +
           std::to_string(part.stepSeconds.size()) + " steps " + seconds(steps) + "; decode " +
           seconds(part.decodeSeconds) + "; join " + seconds(part.joinSeconds) + "; frames " +
           seconds(part.interpolationSeconds) + "; write " + seconds(part.writeSeconds) + ")";
}

// Portrait and landscape hold the same number of pixels, 320 * 512 = 163,840. Square leaves the
// switch and gets 384 * 384 = 147,456, as would a value outside the enum.
PictureDimensions videoSize(VideoAsk::Aspect aspect) {
    switch (aspect) {
        case VideoAsk::Aspect::portrait:
            return {320, 512};
        case VideoAsk::Aspect::landscape:
            return {512, 320};
        case VideoAsk::Aspect::square:
            break;
    }
    return {384, 384};
}

}  // namespace

// Blocks its pool thread for the whole video. It picks the model, opens or creates the stored job,
// runs it, saves under a temporary name, writes the side files, moves the video into place and
// then removes the job's directory. That directory goes last, so that a failure on the way leaves
// the finished segments for another attempt.
std::vector<std::string> HostMediaDispatch::makeVideo(const Run& run, const VideoAsk& ask) const {
    using Clock = std::chrono::steady_clock;
    const auto& packs = environment_.packs;
    // A question that is not installed counts as a pack that is not ready.
    const auto ready = [](const std::function<bool()>& pack) { return pack && pack(); };
    const bool large = ready(packs.video13BReady);
    const bool small = ready(packs.video2BReady);
    if ((!large && !small) || !environment_.videoJobs || !packs.videoFiles)
        throw ToolFailure("Making videos is not set up on the Mac yet.");

    std::optional<fs::path> picture;
    if (!ask.namesPicture) {
        // With no picture sent, the opening frame has to be drawn, and Lance does not count for
        // that. Asking now avoids creating a job that could not make its first frame.
        if (!readySanaSprint() && !readyBonsai())
            throw ToolFailure("A video from a description starts with a drawing, and drawing is not set up on the Mac yet.");
    } else {
        if (run.job.inputs.empty()) throw ToolFailure("The picture to animate was not sent.");
        // An empty `picture` is what later tells that the opening frame must still be drawn.
        picture = run.store->inputURL(run.job.requestId, run.job.inputs.front().name);
    }

    // When both packs are ready, the 13B model is used.
    const auto files = packs.videoFiles(large);
    const std::string_view label = large ? "13B" : "2B";
    // Each model has a folder of its own, so segments begun with one are not continued with the
    // other when the set of ready packs changes between two attempts.
    const auto directory = run.store->workURL(run.job.requestId) / (large ? "ltx-13b" : "ltx");
    const auto started = Clock::now();

    auto& maker = *environment_.videoJobs;
    // A job comes back when this request has stored work that can be continued; null leads to a
    // new one. The seed, size, prompt and length below are chosen for a new job only.
    auto job = maker.open(directory, files);
    const bool resumed = job != nullptr;
    if (!job) {
        // Makes only the folder above; the job's own directory is left to `create`.
        platform::makePrivateDirectory(directory.parent_path());
        NewVideoJob fresh;
        fresh.prompt = ask.description.value_or(defaultVideoPrompt);
        if (environment_.randomSeed) {
            fresh.seed = environment_.randomSeed();
        } else {
            std::random_device source;
            const std::uint64_t wide = (std::uint64_t(source()) << 32) | source();
            fresh.seed = static_cast<std::uint32_t>(wide);
        }
        const auto size = videoSize(ask.aspect);
        fresh.width = size.width;
        fresh.height = size.height;
        // The asked length becomes a number of segments and a number of frames for each, and both
        // are stored with the new job.
        const auto chunks = planVideoChunks(ask.seconds);
        fresh.targetSegments = chunks.segments;
        fresh.framesPerSegment = chunks.framesPerSegment;
        fresh.storyboard = run.job.storyboard;
        fresh.sourceIsPhoto = run.job.startsFromPhoto;
        // Screened again with the prompt the video is made from; a stored job also comes back
        // from disk this way.
        if (fresh.storyboard) {
            if (!environment_.screenStoryboard)
                throw ToolFailure("Making videos is not set up on the Mac yet.");
            environment_.screenStoryboard(*fresh.storyboard, fresh.prompt, run.job.startsFromPhoto);
        }
        // A directory with a state that did not open is never overwritten.
        if (fs::exists(directory / "state.json"))
            throw VideoJobUnreadable("new job state or occupied job directory");
        job = maker.create(directory, fresh, files);
    }

    auto residency = environment_.residency;
    // The memory decisions of this video all go through this one function, so an injected figure
    // steers every one of them.
    const auto memoryNow = environment_.availableMemory ? environment_.availableMemory
                                                        : std::function<std::optional<std::int64_t>()>(
                                                              [] { return platform::availableMemory(); });
    // The 13B model needs room: the drawing models go now, or after the opening frame.
    if (large && (picture || job->doneSegments() > 0)) {
        const auto available = memoryNow();
        // No opening frame is still to be drawn here, so the drawing models can go at once. The
        // limit is one byte below 18 GB, the 14 GB of `neededBytes` plus the 4 GB headroom, and so
        // matches the `<` test after an opening frame. An unknown amount releases nothing.
        if (available && *available <= 17'999'999'999) residency->releasePart(HostMediaResidency::Part::drawing, "a video needs the memory");
    }
    const std::int64_t neededBytes = large ? 14'000'000'000 : 0;
    // With the 2B model the drawing models are not released after the opening frame, so its
    // `neededBytes` of 0 is never compared.
    const bool keepDrawing = !large;
    const auto clearCache = environment_.clearArrayCache;
    // Goes through `updateVideo` because `releasePart` refuses while this run is counted on the
    // video part. The cache is cleared afterwards, once the resident has let go of the models, and
    // outside the residency's lock.
    const auto dropVideoModels = [residency, clearCache] {
        residency->updateVideo([](HostVideoResident& video) { video = {}; });
        if (clearCache) clearCache();
    };

    VideoRunSetup setup;
    setup.picture = picture;
    setup.steps = 8;
    setup.sanaSprintFolder = readySanaSprint();
    setup.bonsaiFolder = readyBonsai();
    setup.visionFolder = packs.visionFolder ? packs.visionFolder() : fs::path();
    setup.residency = residency;
    // The inner scope must end before the release: while the drawing part is still counted,
    // `releasePart` would do nothing. For the 13B model 16 GB available is below 18 GB, so drawing
    // goes; at 20 GB it stays loaded.
    setup.openingFrame = [residency, neededBytes, keepDrawing, memoryNow](const std::function<void()>& draw) {
        {
            PartUse use(*residency, HostMediaResidency::Part::drawing);
            draw();
        }
        if (keepDrawing) return;
        const auto available = memoryNow();
        if (available && *available < neededBytes + HostMediaResidency::videoHeadroomBytes)
            residency->releasePart(HostMediaResidency::Part::drawing, "a video needs the memory");
    };
    // Guide frames are offered only when Bonsai is ready; otherwise the function stays empty.
    if (setup.bonsaiFolder)
        setup.guideFrame = [residency, dropVideoModels](const std::function<void()>& edit) {
            // Taking the drawing part does not push out the video models, because the residency
            // lets those two stand side by side. They have to be dropped by hand first, or both
            // would fill the memory during the edit.
            dropVideoModels();
            PartUse use(*residency, HostMediaResidency::Part::drawing);
            edit();
        };
    setup.beforePlanning = dropVideoModels;
    // `releaseAll` passes over the video part while this run is counted on it, so the video models
    // are emptied first. Drawing and Lance then go as well, unless another job is using them.
    setup.beforeObserving = [residency, dropVideoModels] {
        dropVideoModels();
        residency->releaseAll("checking video continuity");
    };
    // The job cannot tell an unknown amount from none at all: both arrive as 0.
    setup.availableMemory = [memoryNow] { return memoryNow().value_or(0); };
    setup.classifyPicture = [classifier = environment_.classifier](const platform::Picture& picture) {
        return classifyPicture(picture, classifier);
    };

    const auto progress = run.progress;
    const auto cancelled = run.cancelled;
    {
        // Lance is dropped here if no job uses it. The count ends before the video is saved, so
        // from then on the video models may be released.
        PartUse use(*residency, HostMediaResidency::Part::video);
        job->run(
            setup,
            [&](const VideoRunProgress& step) {
                // Keeps the last two hundredths of the bar for saving: a run that is half done
                // shows 0.49, and a finished one 0.98.
                progress(HostMediaJob::Progress{step.fraction * 0.98, step.segment, step.segments, step.text});
            },
            [cancelled] { return cancelled->isCancelled(); });
    }

    sendProgress(progress, 0.98, "Saving the video…");
    const auto output = run.store->outputURL(run.job.requestId, videoName);
    const auto temporary = output.parent_path() / ("." + UUID::random().uuidString() + ".mp4");
    const auto saveStarted = Clock::now();
    // A name is added only after its file has been written, so the list matches what is there.
    std::vector<std::string> names{videoName};
    try {
        const auto frames = job->saveVideo(temporary);
        const auto now = Clock::now();
        // The first duration runs from before the job was opened, the second covers saving alone.
        const auto report = job->report(frames, resumed, std::chrono::duration<double>(now - started).count(),
                                        std::chrono::duration<double>(now - saveStarted).count());
        log(videoJobLine(label, job->generatedFrameRate().value_or(12), report));
        for (const auto& part : report.segmentReports) log(videoSegmentLine(part));

        // The two files belong together and are listed only when both have been written. A job
        // without a continuation adds neither.
        if (auto continuation = job->continuation()) {
            platform::writeFileAtomically(run.store->outputURL(run.job.requestId, "continuation.json"),
                                          continuation->json);
            platform::writeFileAtomically(run.store->outputURL(run.job.requestId, "lead.rgb"), continuation->lead);
            names.push_back("continuation.json");
            names.push_back("lead.rgb");
        }
        const auto openingFile = directory / "opening.png";
        std::ifstream opening(openingFile, std::ios::binary);
        // The opening frame is part of the result, so a missing file fails the job although the
        // video itself is already saved under its temporary name.
        if (!opening.is_open())
            throw fs::filesystem_error("the opening frame could not be read", openingFile,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        // The extra parentheses around the first argument are needed; without them this line would
        // declare a function.
        std::string bytes((std::istreambuf_iterator<char>(opening)), std::istreambuf_iterator<char>());
        if (opening.bad())
            throw fs::filesystem_error("the opening frame could not be read", openingFile,
                                       std::make_error_code(std::errc::io_error));
        platform::writeFileAtomically(run.store->outputURL(run.job.requestId, "canonical.png"), bytes);
        names.push_back("canonical.png");
    } catch (...) {
        // Only the temporary video is removed. Side files already written stay, and so does the
        // job's directory, from which a later attempt can go on.
        removeItemQuietly(temporary);
        throw;
    }

    std::error_code ignored;
    fs::remove(output, ignored);
    std::error_code moved;
    // Comes after the side files, so once the new video stands under its final name, the files
    // that go with it are already there.
    fs::rename(temporary, output, moved);
    if (moved) {
        removeItemQuietly(temporary);
        throw fs::filesystem_error("the video could not be moved into place", temporary, output, moved);
    }
    // Reached only after the move succeeded; sooner, a failed move would leave neither the video
    // nor the stored segments.
    job->removeDirectory();
    return names;
}

}  // namespace moravel::media
