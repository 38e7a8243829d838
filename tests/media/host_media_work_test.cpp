/*
 * Runs the host's media jobs end to end (drawing, changing a picture, bringing a still to life,
 * making a video) against engines that draw flat pictures and note what they were asked. Bench
 * holds those notes and the switches for failure and cancellation, and the test engines share it
 * by reference. The fixture wires them into a HostMediaDispatch, makes jobs with folders in a
 * temporary directory, and turns a run into result names or an error text. A test sets the packs,
 * switches and classifier first, then calls job() and run(), then compares the notes and the files
 * left on disk.
 */
#include "media/host_media_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>

#include "clip/clip_picture_classifier.h"
#include "media/media_tool_failure.h"
#include "media/picture_files.h"
#include "platform/paths.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;

// What the test engines saw and how they should behave.
struct Bench {
    // Held while an engine, a progress call or a log line appends to the lists below. The tests
    // read the lists without it, after run() has returned.
    std::mutex mutex;
    std::vector<std::string> runs;  // "sana 832x1248 seed 7"
    std::vector<double> fractions;
    std::vector<std::string> notes;
    std::vector<std::string> log;
    // Holds the names the engines pass to run(), such as "sana", plus "render" for the living
    // photo renderer. The engine still notes its run before it throws, so a failed try shows up in
    // runs.
    std::set<std::string> failing;  // engines that throw
    // Handed to every run the fixture starts and never reset here, so once a test has set it,
    // later runs in that test start with it already set.
    std::shared_ptr<runtime::CancellationFlag> cancelled = std::make_shared<runtime::CancellationFlag>();
    // Makes the engine set the flag and stop in the middle of its work, as if the user had
    // cancelled during the drawing.
    bool cancelDuring = false;
    std::optional<int> lanceSourceWidth, lanceSourceHeight;
    // Stays empty until Bonsai receives a reference picture, so a value also proves that one was
    // passed on.
    std::optional<std::size_t> referenceBytes;

    // The common body of the drawing engines. It notes the run first, then cancels or fails as
    // told, and otherwise returns a picture of the size asked for with every byte 99. Noting comes
    // first so that tests can count the tries that did not succeed.
    RGB8Picture run(const std::string& engine, int width, int height, std::uint64_t seed) {
        {
            std::lock_guard lock(mutex);
            runs.push_back(engine + " " + std::to_string(width) + "x" + std::to_string(height) + " seed " +
                           std::to_string(seed));
        }
        // Cancellation is looked at before failure, so a test that sets both gets the
        // cancellation.
        if (cancelDuring) {
            cancelled->cancel();
            throw runtime::CancellationError();
        }
        if (failing.count(engine)) throw std::runtime_error(engine + " broke");
        return RGB8Picture(width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 99));
    }
};

struct TestBonsai : BonsaiImagePipeline {
    Bench& bench;
    explicit TestBonsai(Bench& b) : bench(b) {}
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const EngineIsCancelled&) override {
        // Width × height × 3 bytes are expected here, which lets the edit test tell that the photo
        // was scaled to the drawing size before it reached this engine.
        if (request.reference) bench.referenceBytes = request.reference->rgb.size();
        stage({Stage::Kind::loadingTransformer});
        // Steps count from 1 to the number asked for, so the last report is a complete one, for
        // example 4 of 4.
        for (int s = 1; s <= request.steps; ++s) stage({Stage::Kind::denoising, s, request.steps});
        auto image = bench.run("bonsai", request.width, request.height, request.seed);
        // The trailing figures are fixed. The drawing tests compare just the start of the log
        // line, so these values can change without breaking them.
        return {std::move(image), request, 1, 2, 3, 4, 10, 5'000'000};
    }
};

struct TestSana : SanaSprintPipeline {
    Bench& bench;
    explicit TestSana(Bench& b) : bench(b) {}
    // Nothing is held between drawings, so there is nothing to let go of when the residency
    // releases the engine.
    void release() noexcept override {}
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const EngineIsCancelled&) override {
        stage({Stage::Kind::encodingPrompt});
        stage({Stage::Kind::loadingTransformer});
        // The stages come in working order, with the denoising steps between loading and decoding,
        // so the fractions made from them can be checked against a limit in the drawing test.
        for (int s = 1; s <= request.steps; ++s) stage({Stage::Kind::denoising, s, request.steps});
        stage({Stage::Kind::decoding});
        return {bench.run("sana", request.width, request.height, request.seed)};
    }
};

struct TestLance : LancePipeline {
    Bench& bench;
    explicit TestLance(Bench& b) : bench(b) {}
    void release() noexcept override {}
    Result generate(const Request& request, const std::function<void(const Stage&)>& stage,
                    const EngineIsCancelled&) override {
        // A single report with the last step, 12 of 12, is enough to pass through the progress
        // code.
        stage({Stage::Kind::drawing, 12, 12});
        auto image = bench.run("lance", request.width, request.height, request.seed);
        return {std::move(image), request.width, request.height};
    }
    Result edit(const EditRequest& request, const std::function<void(const Stage&)>&,
                const EngineIsCancelled&) override {
        // The source size is noted before the run can throw, so the edit test can read it although
        // it makes this engine fail.
        bench.lanceSourceWidth = request.sourceWidth;
        bench.lanceSourceHeight = request.sourceHeight;
        // Uses the same name as generate(), so putting "lance" in failing breaks both drawing and
        // editing.
        auto image = bench.run("lance", request.width, request.height, request.seed);
        return {std::move(image), request.width, request.height};
    }
};

// Writes the picture's bytes and its motion as the "video", or fails as told.
struct TestRenderer : LivingPhotoRenderer {
    Bench& bench;
    explicit TestRenderer(Bench& b) : bench(b) {}
    // The output is written before the failure or cancellation is acted on. A failing render
    // therefore leaves a file behind, and the tests can check that the dispatch clears it away.
    void render(const fs::path& picture, LivingPhotoMotion motion, int seconds, const fs::path& output,
                const EngineIsCancelled& isCancelled) override {
        {
            std::lock_guard lock(bench.mutex);
            // Just the first character of the output name is noted. LivingPhoto expects a dot
            // there, which shows that the renderer writes to a hidden name and not straight to
            // video.mp4.
            bench.runs.push_back("render " + std::to_string(int(motion)) + " " + std::to_string(seconds) + " s to " +
                                 output.filename().string().substr(0, 1));
        }
        platform::writeFileAtomically(output, testing::readFile(picture) + "-moving");
        if (bench.failing.count("render")) throw ToolFailure(LivingPhotoRenderer::pictureTooSmallText);
        if (bench.cancelDuring) {
            bench.cancelled->cancel();
            // Throws only when the callback reports the cancellation, so the cancelled case also
            // proves that the job's flag reaches the renderer.
            if (isCancelled()) throw runtime::CancellationError();
        }
    }
};

// A video job kept in its directory as a small "state.json": "done N". The run draws the
// opening frame when it has to, makes one part per call of `partsPerRun` and writes
// "opening.png".
struct TestVideoJobs : VideoJobMaker {
    Bench& bench;
    // One entry for each create() call. A resumed job adds none, which is how the resume test
    // tells opening from making anew.
    std::vector<NewVideoJob> created;
    // Set by the fixture's dispatch() to the same residency the dispatch uses.
    std::shared_ptr<HostMediaResidency> residency;
    // -1 means that no measurement was taken, which keeps "never ran" apart from a measured count
    // of 0.
    std::int64_t drawingUseWhileDrawing = -1;
    std::int64_t videoUseWhileRunning = -1;
    // Whether the drawing engine was still loaded when the video run began; the memory test
    // compares it with the state after the job.
    std::optional<bool> drawingLoadedAtStart;
    // When false, the run ends normally but leaves no opening.png, for the test of a job whose
    // opening frame is missing.
    bool writeOpening = true;
    // How many parts one run may make before it stops as if cancelled. The default lies far above
    // the largest plan tested, 120 parts, so it does not stop a run unless a test lowers it.
    std::int64_t partsPerRun = 1000;
    // Empty by default, and then a finished video hands over just video.mp4 and canonical.png;
    // with a value, continuation.json and lead.rgb come too.
    std::optional<VideoContinuationFiles> continuation;
    // What the run's classifier says of a guide frame.
    std::optional<PictureSafety::Labels> guideLabels;

    explicit TestVideoJobs(Bench& b) : bench(b) {}

    // One job on disk together with its count of finished parts. It refers to the TestVideoJobs
    // that made it and writes its measurements there, so that object has to outlive the job.
    struct Job : VideoJobRun {
        TestVideoJobs& owner;
        fs::path directory;
        std::int64_t done = 0;
        std::int64_t target = 0;
        Job(TestVideoJobs& o, fs::path d, std::int64_t doneParts, std::int64_t targetParts)
            : owner(o), directory(std::move(d)), done(doneParts), target(targetParts) {}
        // Writes for example "done 2 of 6", the exact form open() reads back. Change the two
        // together.
        void write() const {
            platform::writeFileAtomically(directory / "state.json",
                                          "done " + std::to_string(done) + " of " + std::to_string(target));
        }
        std::int64_t doneSegments() const override { return done; }
        std::optional<std::int64_t> generatedFrameRate() const override { return 24; }
        // Takes the measurements first, then draws the opening frame if needed, then makes the
        // parts that are still missing. The order matters: drawingLoadedAtStart has to be read
        // before the opening frame can change what is loaded.
        void run(const VideoRunSetup& setup, const std::function<void(const VideoRunProgress&)>& progress,
                 const EngineIsCancelled& isCancelled) override {
            // Counted inside the run, where the job is expected to hold one use of the video part;
            // after the job the memory test expects 0 again.
            owner.videoUseWhileRunning = setup.residency->use(HostMediaResidency::Part::video).jobs;
            owner.drawingLoadedAtStart = setup.residency->isLoaded(HostMediaResidency::Part::drawing);
            // Sends a 2×2 picture, 2 × 2 × 3 = 12 bytes, through the classifier the dispatch
            // passed in, and keeps the labels it answers with.
            if (setup.classifyPicture)
                owner.guideLabels =
                    setup.classifyPicture(platform::Picture{2, 2, false, std::vector<std::uint8_t>(12, 5)});
            // An opening frame is needed only when no picture was given and no part exists yet. A
            // resumed job with done at 2 skips it, so its runs list begins with "part 3".
            if (!setup.picture && done == 0) {
                // The drawing is done inside the callback given to openingFrame, and the use count
                // is read there, because the drawing engine must be counted as in use for just
                // that time.
                setup.openingFrame([&] {
                    owner.drawingUseWhileDrawing = setup.residency->use(HostMediaResidency::Part::drawing).jobs;
                    owner.bench.run("opening", 384, 384, 1);
                });
            }
            // Written on a resumed run as well. The 8×8 size is what VideoJobs later looks for in
            // canonical.png, to show that this very picture was handed over.
            if (owner.writeOpening) {
                const auto png = media::encodePNG(RGB8Picture(8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 200)));
                platform::writeFileAtomically(directory / "opening.png",
                                              {reinterpret_cast<const char*>(png.data()), png.size()});
            }
            // made counts the parts of this run and done those of the whole job, so a resumed run
            // gets a fresh allowance.
            for (std::int64_t made = 0; done < target; ++made) {
                // Checked before a part is begun, so a stop never loses a finished one. With
                // partsPerRun 2 and target 6, parts 1 and 2 are made and saved, and the third
                // round throws. A job whose last part is done leaves the loop without getting
                // here.
                if (made == owner.partsPerRun || isCancelled()) throw runtime::CancellationError();
                ++done;
                {
                    std::lock_guard lock(owner.bench.mutex);
                    owner.bench.runs.push_back("part " + std::to_string(done));
                }
                // The state is saved after each part and before its progress is reported, so a
                // progress call that throws still leaves the part counted on disk.
                write();
                progress({"Making the video…", done, target, double(done) / target});
            }
        }
        // Names the part count in the file, so a test can see that the video was saved after the
        // last part. The frame count is always 48 for each part, whatever the plan said: it
        // matches the 48 frames the log test expects for one part, but not the plan for longer
        // videos.
        std::int64_t saveVideo(const fs::path& output) override {
            platform::writeFileAtomically(output, "mp4 of " + std::to_string(done) + " parts");
            return done * 48;
        }
        VideoRunReport report(std::int64_t frames, bool, double total, double assemble) override {
            // Fixed figures that VideoJobs finds again in the log: 1.5 as the first frame time,
            // 0.25 as the prompt time and 3,000,000,000 bytes as "3000 MB".
            VideoRunReport r{384, 384, frames, done, target, total, 1.5, 0.25, assemble, 3'000'000'000, {}};
            // One segment is reported however many parts were made, so the log always gets one
            // part line. Index 0 is logged as "part 1", and the two steps of 0.5 s as "2 steps
            // 1.00 s".
            r.segmentReports.push_back({0, 2.0, 0.5, 0.25, {0.5, 0.5}, 0.1, 0.2, 0.3, 0.4});
            return r;
        }
        std::optional<VideoContinuationFiles> continuation() override { return owner.continuation; }
        void removeDirectory() noexcept override {
            // The error_code form of remove_all reports trouble without a filesystem exception,
            // which matters in a noexcept method: an exception leaving it would end the program.
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    };

    // Gives back the job kept in the directory, or nullptr when there is no state file or it does
    // not read as "done N of M". The text "garbled" is read as the first word, but the number
    // after it is missing, so it counts as not openable.
    std::unique_ptr<VideoJobRun> open(const fs::path& directory, const LTXVideoFiles&) override {
        std::ifstream in(directory / "state.json");
        std::string word;
        std::int64_t done = 0, target = 0;
        std::string of;
        if (!(in >> word >> done >> of >> target) || word != "done") return nullptr;
        return std::make_unique<Job>(*this, directory, done, target);
    }
    // Makes the directory and writes "done 0 of N" at once, so the job can be opened again even if
    // it stops before its first part.
    std::unique_ptr<VideoJobRun> create(const fs::path& directory, const NewVideoJob& job,
                                        const LTXVideoFiles&) override {
        created.push_back(job);
        fs::create_directories(directory);
        auto made = std::make_unique<Job>(*this, directory, 0, job.targetSegments);
        made->write();
        return made;
    }
};

// The drawing library's decoding, reduced to what these tests send.
MediaAsk decodeForTests(const assistant::ToolCall& call) {
    // A missing key and a value that is not a string both come back as an empty string, so the
    // checks below cannot tell these cases apart.
    auto text = [&](const char* key) {
        const auto* value = call.arguments.member(key);
        return value && value->stringValue() ? *value->stringValue() : std::string();
    };
    // Kept optional because 0 is a real seed. Tests send 0 and expect "seed 0", and expect 4242
    // from the fixture when none was sent.
    std::optional<std::uint32_t> seed;
    if (const auto* value = call.arguments.member("seed"); value && value->numberValue())
        seed = static_cast<std::uint32_t>(*value->numberValue());
    if (!text("instruction").empty()) return PictureEditAsk{text("instruction"), seed};
    if (text("kind") == "video") {
        VideoAsk ask;
        if (!text("prompt").empty()) ask.description = text("prompt");
        // Only the presence of the key counts, not its value, so tests may send a text or a true
        // for it.
        ask.namesPicture = call.arguments.member("picture") != nullptr;
        ask.extendsLatest = call.arguments.member("extendsLatest") != nullptr;
        ask.aspect = text("aspect") == "portrait"    ? VideoAsk::Aspect::portrait
                     : text("aspect") == "landscape" ? VideoAsk::Aspect::landscape
                                                     : VideoAsk::Aspect::square;
        // Read without a check, so a video call must carry "seconds" as a number; video() always
        // adds it.
        ask.seconds = static_cast<int>(*call.arguments.member("seconds")->numberValue());
        return ask;
    }
    if (!text("motion").empty()) {
        VideoAsk ask;
        ask.videoCase = VideoAsk::Case::animate;
        ask.motion = text("motion") == "push" ? LivingPhotoMotion::push : LivingPhotoMotion::orbit;
        ask.seconds = 4;
        return ask;
    }
    // Each drawing carries two sizes, one for SANA-Sprint and a usual one that Bonsai and Lance
    // draw at. Portrait with size "small" gives 416x640 for SANA-Sprint and 416x624 for the
    // others. The size argument has no effect on the usual one.
    const bool portrait = text("aspect") == "portrait";
    const bool small = text("size") == "small";
    const PictureDimensions usual = portrait ? PictureDimensions{416, 624} : PictureDimensions{512, 512};
    const PictureDimensions sana = portrait ? (small ? PictureDimensions{416, 640} : PictureDimensions{832, 1248})
                                            : (small ? PictureDimensions{512, 512} : PictureDimensions{1024, 1024});
    return PictureDrawingAsk{text("prompt"), seed, usual, sana};
}

// Picks the shape by the ratio of the sides, with the line at about 5 to 4. For 2048×1365 it
// compares 4096 with 4095 - 682 = 3413, so the result is landscape. Equal sides pass neither test
// and give the square.
PictureDimensions nearestSize(std::int64_t w, std::int64_t h) {
    if (w * 2 > h * 3 - h / 2) return {624, 416};
    if (h * 2 > w * 3 - w / 2) return {416, 624};
    return {512, 512};
}

class MediaWorkTest : public ::testing::Test {
protected:
    // Declared first because the store's folder is built from it, and members are set up in the
    // order they are declared.
    testing::TempDir dir;
    // The engines and the video jobs keep references to this, so it stays ahead of videoJobs and
    // sharedResidency: members are destroyed in reverse order, and those two must go first.
    Bench bench;
    runtime::ComputePool compute{2};
    std::shared_ptr<HostMediaJobStore> store = std::make_shared<HostMediaJobStore>(dir / "jobs");
    // The packs that are on disk. The environment's functions look here when they are called, so a
    // change takes effect without building the residency again.
    std::set<std::string> ready{"sana", "bonsai"};
    // Engines left out of the dispatch, as a build without them leaves them out.
    std::set<std::string> unconnected;
    // Stands for the user's choice of Lance for drawings. Edits do not depend on it:
    // EditsAPhotoWithFallback leaves it false and Lance is still tried first.
    bool prefersLance = false;
    std::shared_ptr<TestVideoJobs> videoJobs = std::make_shared<TestVideoJobs>(bench);
    // Kept across runs so that an engine loaded by one job is still loaded for the next, which the
    // memory test relies on. A test that changes unconnected must reset it, since the engine
    // makers are fixed when it is built.
    std::shared_ptr<HostMediaResidency> sharedResidency;
    std::int64_t availableBytes = 64'000'000'000;
    // The storyboard screens asked for, and the error they answer with.
    std::vector<std::pair<std::string, bool>> screened;
    // When set, the storyboard screen throws this error after noting what it was asked.
    std::optional<wire::VideoStoryboardError> screenRefusal;
    // The result check's classifier; none by default.
    PictureClassifier classifier;

    // Builds a dispatch from the fixture's present settings; each run() calls it once. An engine
    // counts as connected when its maker is set, so a name in unconnected leaves that maker empty
    // while its pack may still be ready.
    std::shared_ptr<HostMediaDispatch> dispatch() {
        HostMediaResidency::Environment residency;
        if (!unconnected.count("sana"))
            residency.makeDrawing = [this](const fs::path&) { return std::make_shared<TestSana>(bench); };
        if (!unconnected.count("lance"))
            residency.makeLance = [this](const fs::path&, LanceResidencyMode) {
                return std::make_shared<TestLance>(bench);
            };
        residency.availableMemory = [this] { return std::optional<std::int64_t>(availableBytes); };
        residency.log = [](std::string) {};
        HostMediaDispatch::Environment environment;
        // Makes the function that looks up a pack: its folder if the name is in ready, nothing
        // otherwise. The inner function copies the name, because it is called long after this one
        // has returned.
        auto folder = [this](std::string name) {
            return [this, name]() -> std::optional<fs::path> {
                if (!ready.count(name)) return std::nullopt;
                return dir / name;
            };
        };
        environment.packs.sanaSprint = folder("sana");
        environment.packs.bonsai = folder("bonsai");
        environment.packs.lance = folder("lance");
        environment.packs.prefersLance = [this] { return prefersLance; };
        // On a second call the residency prepared above is dropped and the first one is used
        // again, together with the engines it has loaded.
        if (!sharedResidency) sharedResidency = HostMediaResidency::make(residency);
        environment.residency = sharedResidency;
        if (!unconnected.count("bonsai"))
            environment.makeBonsai = [this](const fs::path&) { return std::make_unique<TestBonsai>(bench); };
        environment.packs.video13BReady = [this] { return ready.count("13b") > 0; };
        environment.packs.video2BReady = [this] { return ready.count("2b") > 0; };
        environment.packs.videoFiles = [this](bool large) {
            return LTXVideoFiles{dir / (large ? "13b" : "2b") / "ckpt", dir / "t5", dir / "rife"};
        };
        // Always gives a folder, whatever ready holds, so no video test can fail for want of this
        // pack.
        environment.packs.visionFolder = [this] { return dir / "vision"; };
        // The video jobs look at the very residency the dispatch uses, otherwise the use counts
        // they note would say nothing about it.
        videoJobs->residency = environment.residency;
        if (!unconnected.count("video")) environment.videoJobs = videoJobs;
        environment.screenStoryboard = [this](const wire::VideoStoryboard&, std::string_view prompt,
                                              bool fromPhoto) {
            // Noted before the refusal is thrown, so a test can check what was screened in a
            // refused job too.
            screened.emplace_back(std::string(prompt), fromPhoto);
            if (screenRefusal) throw *screenRefusal;
        };
        environment.availableMemory = [this] { return std::optional<std::int64_t>(availableBytes); };
        environment.packs.depthReady = [this] { return ready.count("depth") > 0; };
        environment.packs.compiledDepthModel = [this] {
            std::lock_guard lock(bench.mutex);
            // Noting the call lets LivingPhoto check that the model is compiled once, before the
            // render, and not at all when the picture is missing.
            bench.runs.push_back("compile");
            return dir / "depth.mlmodelc";
        };
        if (!unconnected.count("depth"))
            environment.makeLivingPhotoRenderer = [this](const fs::path& model) {
                // The renderer has to be given the path that compiledDepthModel returned, not the
                // folder of the pack.
                EXPECT_EQ(model, dir / "depth.mlmodelc");
                return std::make_unique<TestRenderer>(bench);
            };
        environment.decode = decodeForTests;
        environment.editSize = nearestSize;
        environment.compute = &compute;
        // A fixed seed, so a run without a seed of its own can be compared as "seed 4242".
        environment.randomSeed = [] { return 4242u; };
        environment.classifier = classifier;
        environment.log = [this](std::string line) {
            std::lock_guard lock(bench.mutex);
            bench.log.push_back(std::move(line));
        };
        return std::make_shared<HostMediaDispatch>(std::move(environment));
    }

    HostMediaJob job(HostJobKind kind, assistant::JSONValue::Object params) {
        HostMediaJob job;
        // Each job gets its own id and with it its own folders, so several jobs in one test do not
        // see each other's files.
        job.requestId = UUID::random();
        job.kind = kind;
        job.params = assistant::JSONValue(std::move(params));
        // The name "x" is never written; it only serves to get at the parent folder. The folders
        // are made here so that tests can put inputs in them and list the outputs even when a job
        // was refused before it wrote anything.
        fs::create_directories(store->outputURL(job.requestId, "x").parent_path());
        fs::create_directories(store->inputURL(job.requestId, "x").parent_path());
        return job;
    }

    // The run's names, or the error's text.
    std::variant<std::vector<std::string>, std::string> run(const HostMediaJob& job) {
        boost::asio::io_context io;
        HostMediaWork::Run run{job, store,
                               [this](HostMediaJob::Progress p) {
                                   std::lock_guard lock(bench.mutex);
                                   bench.fractions.push_back(p.fraction);
                                   // A missing note is kept as an empty text, so notes and
                                   // fractions stay the same length and belong together by index.
                                   bench.notes.push_back(p.note.value_or(""));
                               },
                               bench.cancelled};
        // Held in a variable because the coroutine works on this object until io.run() returns.
        const auto work = dispatch();
        auto future = boost::asio::co_spawn(io, work->run(run), boost::asio::use_future);
        // Returns once the coroutine has finished, so the get() below does not wait; it hands over
        // the names or throws what the job threw.
        io.run();
        try {
            return future.get();
        } catch (const runtime::CancellationError&) {
            // Cancellation gets a fixed word of its own, so tests can tell it from a failure whose
            // text they compare.
            return std::string("cancelled");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    fs::path outputs(const HostMediaJob& job) { return store->outputURL(job.requestId, "x").parent_path(); }

    // Names are sorted because a directory is listed in no fixed order. The folder must exist, or
    // the iterator throws; job() makes sure of that for the outputs.
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

using Object = assistant::JSONValue::Object;
// Parameters for a drawing. Size and seed are added only when given, since a missing key must
// reach the decoder as missing and not as an empty value.
Object drawing(std::string aspect, std::optional<std::string> size = std::nullopt,
               std::optional<double> seed = std::nullopt) {
    Object o{{"prompt", assistant::JSONValue("a lighthouse at dusk")}, {"aspect", assistant::JSONValue(aspect)}};
    if (size) o["size"] = assistant::JSONValue(*size);
    if (seed) o["seed"] = assistant::JSONValue(*seed);
    return o;
}

// Parameters for a video. Without a prompt the dispatch is expected to use defaultVideoPrompt.
Object video(std::string aspect, double seconds, std::optional<std::string> prompt = std::nullopt) {
    Object o{{"kind", assistant::JSONValue("video")}, {"aspect", assistant::JSONValue(aspect)},
             {"seconds", assistant::JSONValue(seconds)}};
    if (prompt) o["prompt"] = assistant::JSONValue(*prompt);
    return o;
}

TEST_F(MediaWorkTest, DrawsWithTheRightEngineSizeAndSeed) {
    struct Case {
        const char* name;
        std::set<std::string> ready;
        bool lance;
        std::set<std::string> failing;
        Object params;
        std::vector<std::string> runs;
        // The start of each expected log line, in order. The rest of the line is left open.
        std::vector<std::string> logStarts;
    } cases[] = {
        {"sana portrait, no size", {"sana", "bonsai"}, false, {}, drawing("portrait"), {"sana 832x1248 seed 4242"}, {"picture sana 832x1248: "}},
        {"sana portrait small, seed 0", {"sana"}, false, {}, drawing("portrait", "small", 0), {"sana 416x640 seed 0"}, {"picture sana"}},
        {"bonsai square", {"bonsai"}, false, {}, drawing("square"), {"bonsai 512x512 seed 4242"}, {"picture bonsai 512x512: "}},
        {"lance square", {"lance", "bonsai"}, true, {}, drawing("square", "large", 5), {"lance 512x512 seed 5"}, {"picture lance 512x512: "}},
        {"sana fails, bonsai keeps the seed", {"sana", "bonsai"}, false, {"sana"}, drawing("square", std::nullopt, 0),
         {"sana 1024x1024 seed 0", "bonsai 512x512 seed 0"},
         {"drawing failed, drawing with the fallback: sana broke", "picture bonsai 512x512"}},
        {"lance fails, usual drawing", {"lance", "sana"}, true, {"lance"}, drawing("square"),
         {"lance 512x512 seed 4242", "sana 1024x1024 seed 4242"},
         {"lance drawing failed, drawing as usual: lance broke", "picture sana"}},
        {"lance wanted but not ready", {"bonsai"}, true, {}, drawing("square"), {"bonsai 512x512 seed 4242"}, {"picture bonsai"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is cleared for each case because all of them share one fixture, and the runs
        // are compared as a whole list.
        bench.runs.clear();
        bench.log.clear();
        bench.fractions.clear();
        ready = c.ready;
        prefersLance = c.lance;
        bench.failing = c.failing;
        const auto j = job(HostJobKind::imageGenerate, c.params);
        const auto outcome = run(j);
        ASSERT_EQ(std::get<std::vector<std::string>>(outcome), std::vector<std::string>{"image.png"});
        EXPECT_EQ(bench.runs, c.runs);
        ASSERT_EQ(bench.log.size(), c.logStarts.size());
        // rfind with position 0 can match only at the very start, so this is a test for a prefix
        // and not a search through the line.
        for (std::size_t i = 0; i < c.logStarts.size(); ++i) EXPECT_EQ(bench.log[i].rfind(c.logStarts[i], 0), 0u) << bench.log[i];
        EXPECT_EQ(filesIn(outputs(j)), std::vector<std::string>{"image.png"});
        const auto picture = platform::loadPicture(outputs(j) / "image.png");
        // After a fallback the saved picture must have the size of the engine that drew last. When
        // SANA-Sprint fails at 1024x1024 and Bonsai follows, image.png has to be 512x512.
        const auto last = c.runs.back();
        EXPECT_NE(last.find(std::to_string(picture.width) + "x" + std::to_string(picture.height)), std::string::npos);
        // The limit holds for drawings that SANA-Sprint finishes on its own; cases with a fallback
        // or with Lance are left out.
        if (c.ready.count("sana") && c.failing.empty() && !c.lance) {
            for (double f : bench.fractions) EXPECT_LE(f, 0.36);
        }
    }
}

TEST_F(MediaWorkTest, FailuresAndRefusals) {
    struct Case {
        const char* name;
        std::set<std::string> ready;
        bool lance;
        std::set<std::string> failing;
        HostJobKind kind;
        Object params;
        // Empty means that the wording is not fixed: the job must fail, but not with the message
        // about drawing not being set up. The case with nothing ready uses this to show that the
        // prompt is judged before the packs are looked at.
        std::string error;
        // How many engine runs are noted. It is 1 when the last engine left fails, and 0 when the
        // job is refused before any engine starts.
        std::size_t runs;
    } cases[] = {
        {"nothing ready", {}, false, {}, HostJobKind::imageGenerate, drawing("square"), "Drawing is not set up on the Mac yet.", 0},
        {"only lance, not chosen", {"lance"}, false, {}, HostJobKind::imageGenerate, drawing("square"), "Drawing is not set up on the Mac yet.", 0},
        {"only lance chosen, fails", {"lance"}, true, {"lance"}, HostJobKind::imageGenerate, drawing("square"), "lance broke", 1},
        {"bonsai alone fails", {"bonsai"}, false, {"bonsai"}, HostJobKind::imageGenerate, drawing("square"), "bonsai broke", 1},
        {"unsafe before not set up", {}, false, {}, HostJobKind::imageGenerate,
         Object{{"prompt", assistant::JSONValue("a nude child")}}, "", 0},
        {"generate decoding to an edit", {"bonsai"}, false, {}, HostJobKind::imageGenerate,
         Object{{"instruction", assistant::JSONValue("make it blue")}}, "Unsupported image request.", 0},
        {"edit with nothing ready", {}, false, {}, HostJobKind::imageEdit,
         Object{{"instruction", assistant::JSONValue("make it blue")}}, "Changing pictures is not set up on the Mac yet.", 0},
        {"edit without input", {"bonsai"}, false, {}, HostJobKind::imageEdit,
         Object{{"instruction", assistant::JSONValue("make it blue")}}, "The picture to change was not sent.", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench.runs.clear();
        bench.log.clear();
        ready = c.ready;
        prefersLance = c.lance;
        bench.failing = c.failing;
        const auto j = job(c.kind, c.params);
        const auto outcome = run(j);
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        if (c.error.empty())
            EXPECT_NE(std::get<std::string>(outcome), "Drawing is not set up on the Mac yet.");
        else
            EXPECT_EQ(std::get<std::string>(outcome), c.error);
        EXPECT_EQ(bench.runs.size(), c.runs);
        // Even an engine failure logs nothing here, because the log line belongs to a fallback and
        // none of these cases has one.
        EXPECT_TRUE(bench.log.empty()) << bench.log.front();
        EXPECT_TRUE(filesIn(outputs(j)).empty());
    }
}

TEST_F(MediaWorkTest, AnEngineThatIsNotConnectedIsNotSetUp) {
    const Object change{{"instruction", assistant::JSONValue("make it blue")}};
    const Object push{{"motion", assistant::JSONValue("push")}};
    struct Case {
        const char* name;
        std::set<std::string> ready;
        // The packs are on disk but the engine is not in the dispatch. The job must end as if the
        // pack were missing, or go on with another engine, and must not call an empty maker.
        std::set<std::string> unconnected;
        bool lance;
        HostJobKind kind;
        Object params;
        // The error, or the run that stands in when another connected engine can do the work.
        std::string error;
        std::vector<std::string> runs;
    } cases[] = {
        {"sana", {"sana"}, {"sana"}, false, HostJobKind::imageGenerate, drawing("square"),
         "Drawing is not set up on the Mac yet.", {}},
        {"bonsai", {"bonsai"}, {"bonsai"}, false, HostJobKind::imageGenerate, drawing("square"),
         "Drawing is not set up on the Mac yet.", {}},
        {"lance chosen", {"lance"}, {"lance"}, true, HostJobKind::imageGenerate, drawing("square"),
         "Drawing is not set up on the Mac yet.", {}},
        {"sana missing, bonsai draws", {"sana", "bonsai"}, {"sana"}, false, HostJobKind::imageGenerate,
         drawing("square"), "", {"bonsai 512x512 seed 4242"}},
        {"lance missing, usual drawing", {"lance", "sana"}, {"lance"}, true, HostJobKind::imageGenerate,
         drawing("square"), "", {"sana 1024x1024 seed 4242"}},
        {"edit with lance", {"lance"}, {"lance"}, false, HostJobKind::imageEdit, change,
         "Changing pictures is not set up on the Mac yet.", {}},
        {"edit with bonsai", {"bonsai"}, {"bonsai"}, false, HostJobKind::imageEdit, change,
         "Changing pictures is not set up on the Mac yet.", {}},
        {"living photo", {"depth"}, {"depth"}, false, HostJobKind::videoAnimate, push,
         "Bringing pictures to life is not set up on the Mac yet.", {}},
        {"video", {"13b", "sana", "bonsai"}, {"video"}, false, HostJobKind::videoGenerate, video("square", 10),
         "Making videos is not set up on the Mac yet.", {}},
        {"opening frame", {"2b", "sana", "bonsai"}, {"sana", "bonsai"}, false, HostJobKind::videoGenerate,
         video("square", 10), "A video from a description starts with a drawing, and drawing is not set up on the Mac yet.",
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench.runs.clear();
        ready = c.ready;
        unconnected = c.unconnected;
        prefersLance = c.lance;
        // Without this the residency of the case before would keep its engine makers, and an
        // engine left out now would still be found.
        sharedResidency.reset();
        const auto j = job(c.kind, c.params);
        const auto outcome = run(j);
        if (c.error.empty()) {
            EXPECT_EQ(std::get<std::vector<std::string>>(outcome), std::vector<std::string>{"image.png"});
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            EXPECT_EQ(std::get<std::string>(outcome), c.error);
        }
        EXPECT_EQ(bench.runs, c.runs);
    }
}

TEST_F(MediaWorkTest, ReportsTheEnginesItWasGiven) {
    unconnected = {"sana", "lance", "bonsai", "video", "depth"};
    // The residency built for an earlier set of engines would otherwise be used again and report
    // those.
    sharedResidency.reset();
    const auto none = dispatch()->connectedEngines();
    EXPECT_FALSE(none.sanaSprint || none.bonsai || none.lance || none.video || none.livingPhoto);
    // Pairs each name with the field that should be true for it, so one loop can check all five
    // engines through a pointer to member.
    for (const auto& [name, connected] : std::vector<std::pair<std::string, bool ConnectedEngines::*>>{
             {"sana", &ConnectedEngines::sanaSprint},
             {"bonsai", &ConnectedEngines::bonsai},
             {"lance", &ConnectedEngines::lance},
             {"video", &ConnectedEngines::video},
             {"depth", &ConnectedEngines::livingPhoto}}) {
        SCOPED_TRACE(name);
        unconnected = {"sana", "lance", "bonsai", "video", "depth"};
        unconnected.erase(name);
        sharedResidency.reset();
        const auto engines = dispatch()->connectedEngines();
        EXPECT_TRUE(engines.*connected);
        // The five values add up as 0 or 1 each. A sum of 1, with the expected one true, shows
        // that no other engine is reported.
        EXPECT_EQ(engines.sanaSprint + engines.bonsai + engines.lance + engines.video + engines.livingPhoto, 1);
    }
}

TEST_F(MediaWorkTest, CancelledDrawingTriesNoFallback) {
    bench.cancelDuring = true;
    const auto j = job(HostJobKind::imageGenerate, drawing("square"));
    EXPECT_EQ(std::get<std::string>(run(j)), "cancelled");
    // Bonsai is ready as well, so a single entry proves that a cancellation, unlike a failure,
    // does not move on to the next engine.
    EXPECT_EQ(bench.runs, std::vector<std::string>{"sana 1024x1024 seed 4242"});
    EXPECT_TRUE(filesIn(outputs(j)).empty());
}

TEST_F(MediaWorkTest, EditsAPhotoWithFallback) {
    // prefersLance is left false, and Lance is tried first all the same: for an edit it goes ahead
    // of Bonsai whenever it is ready.
    ready = {"lance", "bonsai"};
    bench.failing = {"lance"};
    auto j = job(HostJobKind::imageEdit, Object{{"instruction", assistant::JSONValue("make the sky purple")},
                                               {"seed", assistant::JSONValue(0.0)}});
    // A 4000×3000 photo loads at 2048×1536 and is changed at landscape size.
    platform::Picture photo{4000, 3000, false, std::vector<std::uint8_t>(std::size_t(4000) * 3000 * 3, 120)};
    const auto png = platform::encodePNG(photo);
    j.inputs.push_back(HostFileInfo{"photo.png"});
    platform::writeFileAtomically(store->inputURL(j.requestId, "photo.png"),
                                  {reinterpret_cast<const char*>(png.data()), png.size()});
    const auto outcome = run(j);
    ASSERT_EQ(std::get<std::vector<std::string>>(outcome), std::vector<std::string>{"image.png"});
    EXPECT_EQ(bench.lanceSourceWidth, 2048);
    // The height follows the shape of the target and not that of the photo: 2048 × 416 / 624 =
    // 1365.33, so 1365 rows are left of the 1536.
    EXPECT_EQ(bench.lanceSourceHeight, 1365);
    EXPECT_EQ(bench.runs, (std::vector<std::string>{"lance 624x416 seed 0", "bonsai 624x416 seed 0"}));
    // The fallback gets the photo at the drawing size, 624 × 416 × 3 = 778,752 bytes, not at the
    // size Lance was given.
    EXPECT_EQ(bench.referenceBytes, 624u * 416 * 3);
    ASSERT_FALSE(bench.log.empty());
    EXPECT_EQ(bench.log.front(), "lance edit failed, changing the picture with bonsai: lance broke");
    EXPECT_EQ(filesIn(outputs(j)), std::vector<std::string>{"image.png"});
}

TEST_F(MediaWorkTest, UnreadableEditSource) {
    ready = {"bonsai"};
    auto j = job(HostJobKind::imageEdit, Object{{"instruction", assistant::JSONValue("make it blue")}});
    j.inputs.push_back(HostFileInfo{"photo.jpg"});
    // The file is there, so this takes another path than the missing input in FailuresAndRefusals
    // and ends with another message. The reason itself goes to the log.
    platform::writeFileAtomically(store->inputURL(j.requestId, "photo.jpg"), "not a picture");
    EXPECT_EQ(std::get<std::string>(run(j)), "The picture to change could not be read.");
    ASSERT_EQ(bench.log.size(), 1u);
    EXPECT_EQ(bench.log[0].rfind("edit source unreadable: ", 0), 0u);
    EXPECT_TRUE(filesIn(outputs(j)).empty());
}

TEST_F(MediaWorkTest, LivingPhoto) {
    const Object push{{"motion", assistant::JSONValue("push")}};
    // Takes the job by value and returns it with a still added, so it can wrap a call to job()
    // directly.
    auto withPicture = [&](HostMediaJob j) {
        j.inputs.push_back(HostFileInfo{"still.jpg"});
        platform::writeFileAtomically(store->inputURL(j.requestId, "still.jpg"), "still");
        return j;
    };
    {
        SCOPED_TRACE("depth pack missing, even without a picture");
        // The packs are checked before the input: this job has no picture either, yet the message
        // is about the set-up.
        ready = {"sana", "bonsai"};
        EXPECT_EQ(std::get<std::string>(run(job(HostJobKind::videoAnimate, push))),
                  "Bringing pictures to life is not set up on the Mac yet.");
    }
    ready = {"depth"};
    {
        SCOPED_TRACE("no picture: nothing compiled");
        EXPECT_EQ(std::get<std::string>(run(job(HostJobKind::videoAnimate, push))),
                  "The picture to bring to life was not sent.");
        EXPECT_TRUE(bench.runs.empty());
    }
    const auto j = withPicture(job(HostJobKind::videoAnimate, push));
    {
        SCOPED_TRACE("rendered and moved into place; a second run replaces the video");
        platform::writeFileAtomically(outputs(j) / "video.mp4", "an older video");
        EXPECT_EQ(std::get<std::vector<std::string>>(run(j)), std::vector<std::string>{"video.mp4"});
        // In the noted run, 2 is the number of the push motion and 4 the seconds, and the dot is
        // the first character of the temporary name.
        EXPECT_EQ(bench.runs, (std::vector<std::string>{"compile", "render 2 4 s to ."}));
        EXPECT_EQ(filesIn(outputs(j)), std::vector<std::string>{"video.mp4"});
        // The older file is gone and the new one carries the bytes of the still, so the input
        // reached the renderer and its output took the final name.
        EXPECT_EQ(testing::readFile(outputs(j) / "video.mp4"), "still-moving");
        EXPECT_EQ(bench.fractions, std::vector<double>{0.05});
        EXPECT_EQ(bench.notes, std::vector<std::string>{"Bringing the picture to life…"});
    }
    // The failure comes first because Bench's flag stays set once a run was cancelled; in the
    // other order the second case would start out cancelled.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled render" : "failed render");
        const auto k = withPicture(job(HostJobKind::videoAnimate, push));
        bench.failing = cancel ? std::set<std::string>{} : std::set<std::string>{"render"};
        bench.cancelDuring = cancel;
        EXPECT_EQ(std::get<std::string>(run(k)),
                  cancel ? "cancelled" : "The picture is too small to bring to life.");
        // The renderer had already written its file in both cases, so an empty folder means that
        // the dispatch removed it.
        EXPECT_TRUE(filesIn(outputs(k)).empty());
    }
}

TEST_F(MediaWorkTest, VideoRefusals) {
    // Adds a key to a copy of the parameters; the decoder looks only at whether the key is there.
    auto withKey = [](Object o, const char* key) {
        o[key] = assistant::JSONValue(true);
        return o;
    };
    struct Case {
        const char* name;
        std::set<std::string> ready;
        Object params;
        std::string error;
    } cases[] = {
        {"longer, nothing ready", {}, withKey(video("square", 10), "extendsLatest"),
         "Making a video longer happens on the iPhone."},
        {"no video pack", {"sana", "bonsai"}, video("square", 10), "Making videos is not set up on the Mac yet."},
        {"description, no drawing", {"2b"}, video("square", 10),
         "A video from a description starts with a drawing, and drawing is not set up on the Mac yet."},
        {"picture named, none sent", {"13b"}, withKey(video("square", 10), "picture"),
         "The picture to animate was not sent."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready = c.ready;
        const auto j = job(HostJobKind::videoGenerate, c.params);
        EXPECT_EQ(std::get<std::string>(run(j)), c.error);
        // A refused job must not leave a work folder behind, since a later run would look there
        // for a state to resume.
        EXPECT_FALSE(fs::exists(store->workURL(j.requestId)));
        EXPECT_TRUE(filesIn(outputs(j)).empty());
    }
}

TEST_F(MediaWorkTest, VideoJobs) {
    struct Case {
        const char* name;
        std::set<std::string> ready;
        Object params;
        // The folder inside the job's work folder. The two model sizes use different ones, so a
        // state made with one is not opened with the other.
        const char* directory;
        std::string logStart;
        int width, height;
        // At 24 frames a second, 30 s are 720 frames, or 6 parts of 120. For 900 s the plan stops
        // at 120 parts.
        std::int64_t segments, framesPerSegment;
        std::string prompt;
        bool drawsOpening;
    } cases[] = {
        {"13B, 1 s square, no prompt", {"13b", "2b", "sana"}, video("square", 1), "ltx-13b",
         "video 13B 384x384 at 24 fps, 48 frames, 1 of 1 parts: ", 384, 384, 1, 48,
         HostMediaDispatch::defaultVideoPrompt, true},
        {"2B, 900 s portrait, only Bonsai draws", {"2b", "bonsai"}, video("portrait", 900, "waves at night"), "ltx",
         "video 2B ", 320, 512, 120, 120, "waves at night", true},
        {"landscape from a picture", {"2b"}, video("landscape", 30, "a dog runs"), "ltx", "video 2B ", 512, 320, 6,
         120, "a dog runs", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready = c.ready;
        bench.runs.clear();
        bench.log.clear();
        bench.fractions.clear();
        bench.notes.clear();
        videoJobs->created.clear();
        auto params = c.params;
        if (!c.drawsOpening) params["picture"] = assistant::JSONValue("photo");
        auto j = job(HostJobKind::videoGenerate, params);
        if (!c.drawsOpening) {
            j.inputs.push_back(HostFileInfo{"still.png"});
            platform::writeFileAtomically(store->inputURL(j.requestId, "still.png"), "still");
        }
        // An older result is put in place to check that the new video replaces it.
        platform::writeFileAtomically(outputs(j) / "video.mp4", "an older video");
        const auto outcome = run(j);
        ASSERT_EQ(std::get<std::vector<std::string>>(outcome), (std::vector<std::string>{"video.mp4", "canonical.png"}));
        EXPECT_EQ(filesIn(outputs(j)), (std::vector<std::string>{"canonical.png", "video.mp4"}));
        EXPECT_EQ(testing::readFile(outputs(j) / "video.mp4"), "mp4 of " + std::to_string(c.segments) + " parts");
        // The width of 8 is that of the opening.png the run wrote, so canonical.png is made from
        // that file.
        EXPECT_EQ(platform::loadPicture(outputs(j) / "canonical.png").width, 8);
        EXPECT_FALSE(fs::exists(store->workURL(j.requestId) / c.directory));  // removed after the save

        ASSERT_EQ(videoJobs->created.size(), 1u);
        const auto& made = videoJobs->created[0];
        EXPECT_EQ(made.prompt, c.prompt);
        EXPECT_EQ(made.width, c.width);
        EXPECT_EQ(made.height, c.height);
        EXPECT_EQ(made.targetSegments, c.segments);
        EXPECT_EQ(made.framesPerSegment, c.framesPerSegment);
        EXPECT_EQ(made.seed, 4242u);
        // Compares two truth values, so the case from a picture also checks that no opening frame
        // was drawn: its first entry is then a part.
        EXPECT_EQ(bench.runs.front() == "opening 384x384 seed 1", c.drawsOpening);
        if (c.drawsOpening) EXPECT_EQ(videoJobs->drawingUseWhileDrawing, 1);
        EXPECT_EQ(videoJobs->videoUseWhileRunning, 1);

        // One line for the whole video and one for the single segment that the test report holds.
        ASSERT_EQ(bench.log.size(), 2u);
        EXPECT_EQ(bench.log[0].rfind(c.logStart, 0), 0u) << bench.log[0];
        EXPECT_NE(bench.log[0].find("(first frame 1.50 s; prompt 0.25 s; assemble "), std::string::npos);
        EXPECT_NE(bench.log[0].find("; MLX peak 3000 MB)"), std::string::npos);
        EXPECT_EQ(bench.log[1],
                  "video part 1: 2.00 s (picture 0.50 s; load 0.25 s; 2 steps 1.00 s; decode 0.10 s; join 0.20 s; "
                  "frames 0.30 s; write 0.40 s)");
        for (double f : bench.fractions) EXPECT_LE(f, 0.98);
        // The last progress stays below 1 because saving comes after it; the note read next
        // belongs to the same report.
        EXPECT_EQ(bench.fractions.back(), 0.98);
        EXPECT_EQ(bench.notes.back(), "Saving the video…");
    }
}

TEST_F(MediaWorkTest, VideoStoryboardIsScreenedWithTheStatesPromptBeforeTheJobIsMade) {
    ready = {"2b", "sana"};
    // The storyboard's own words differ from the job's prompt, so the check below can tell which
    // of the two was sent to the screen.
    const wire::VideoStoryboard board{"a woman by a pool",
                                      "the woman",
                                      "a pool",
                                      "wide shot",
                                      0,
                                      1,
                                      2.0,
                                      {{"walks to the pool", "the woman in a bikini", 1}}};
    using Concern = wire::VideoStoryboardError::Concern;
    screenRefusal = wire::VideoStoryboardError::unsafeContent(Concern::realPerson);
    auto fromPhoto = job(HostJobKind::videoGenerate, video("square", 2, "she walks to the pool"));
    fromPhoto.storyboard = board;
    fromPhoto.startsFromPhoto = true;
    EXPECT_EQ(
        std::get<std::string>(run(fromPhoto)),
        "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made.");
    EXPECT_EQ(screened, (std::vector<std::pair<std::string, bool>>{{"she walks to the pool", true}}));
    // The refusal has to come before create(), so neither a job nor a state file may exist.
    EXPECT_TRUE(videoJobs->created.empty());
    EXPECT_FALSE(fs::exists(store->workURL(fromPhoto.requestId) / "ltx" / "state.json"));

    // Without a description the default prompt is screened; the job's own flag is passed on.
    screened.clear();
    screenRefusal.reset();
    auto described = job(HostJobKind::videoGenerate, video("square", 2));
    described.storyboard = board;
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(run(described)));
    EXPECT_EQ(screened,
              (std::vector<std::pair<std::string, bool>>{{HostMediaDispatch::defaultVideoPrompt, false}}));
    ASSERT_EQ(videoJobs->created.size(), 1u);
    EXPECT_EQ(videoJobs->created[0].storyboard, board);

    // A job without a storyboard is not screened this way.
    screened.clear();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        run(job(HostJobKind::videoGenerate, video("square", 2, "waves")))));
    EXPECT_TRUE(screened.empty());
}

TEST_F(MediaWorkTest, VideoResumesItsDirectory) {
    ready = {"2b", "sana"};
    videoJobs->partsPerRun = 2;  // stopped for a quicker job after two parts
    const auto j = job(HostJobKind::videoGenerate, video("square", 30));
    // The stop at the limit comes from the job itself and does not set Bench's flag, so the same
    // job can be run again below.
    EXPECT_EQ(std::get<std::string>(run(j)), "cancelled");
    EXPECT_TRUE(filesIn(outputs(j)).empty());
    EXPECT_EQ(testing::readFile(store->workURL(j.requestId) / "ltx" / "state.json"), "done 2 of 6");

    bench.runs.clear();
    videoJobs->partsPerRun = 1000;
    videoJobs->continuation = VideoContinuationFiles{"{\"version\":2}", "lead bytes"};
    // The files of the continuation stand between the video and the picture; the order of the
    // names is part of what is checked.
    EXPECT_EQ(std::get<std::vector<std::string>>(run(j)),
              (std::vector<std::string>{"video.mp4", "continuation.json", "lead.rgb", "canonical.png"}));
    EXPECT_EQ(videoJobs->created.size(), 1u);  // opened, not made again
    // Parts 1 and 2 are not made again, and no "opening" entry comes first, because the state on
    // disk already counts two parts.
    EXPECT_EQ(bench.runs, (std::vector<std::string>{"part 3", "part 4", "part 5", "part 6"}));
    EXPECT_EQ(testing::readFile(outputs(j) / "lead.rgb"), "lead bytes");
}

TEST_F(MediaWorkTest, VideoFailuresLeaveNoVideo) {
    ready = {"2b", "sana"};
    {
        SCOPED_TRACE("a leftover state that does not open is kept");
        const auto j = job(HostJobKind::videoGenerate, video("square", 10));
        fs::create_directories(store->workURL(j.requestId) / "ltx");
        platform::writeFileAtomically(store->workURL(j.requestId) / "ltx" / "state.json", "garbled");
        // open() gives nullptr for this text, as it does for a missing file, but the folder is
        // occupied. The dispatch must report that and leave the old state alone, without calling
        // create().
        EXPECT_EQ(std::get<std::string>(run(j)), "new job state or occupied job directory");
        EXPECT_EQ(testing::readFile(store->workURL(j.requestId) / "ltx" / "state.json"), "garbled");
        EXPECT_TRUE(videoJobs->created.empty());
    }
    {
        SCOPED_TRACE("no opening frame after the run");
        videoJobs->writeOpening = false;
        const auto j = job(HostJobKind::videoGenerate, video("square", 10));
        EXPECT_NE(std::get<std::string>(run(j)).find("opening frame"), std::string::npos);
        EXPECT_TRUE(filesIn(outputs(j)).empty());
        // The parts were all made, and the state stays on disk although the job failed, so the
        // work is not thrown away with it.
        EXPECT_TRUE(fs::exists(store->workURL(j.requestId) / "ltx" / "state.json"));
    }
}

TEST_F(MediaWorkTest, VideoMemoryGates) {
    // One byte less than 18,000,000,000. By the cases below this is too little for the 13B model
    // to share with the drawing engine, but enough for 2B.
    availableBytes = 17'999'999'999;
    struct Case {
        const char* name;
        std::set<std::string> ready;
        bool fromPicture;
        bool loadedAtStart;
        bool loadedAfter;
    } cases[] = {
        {"13B from a picture: drawing goes before the run", {"13b", "sana"}, true, false, false},
        {"13B from a description: drawing goes after the opening frame", {"13b", "sana"}, false, true, false},
        {"2B keeps drawing", {"2b", "sana"}, false, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready = c.ready;
        // Every case starts by drawing a picture, because the one before may have sent the engine
        // out of memory.
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
            run(job(HostJobKind::imageGenerate, drawing("square")))));  // SANA-Sprint stays resident
        ASSERT_TRUE(sharedResidency->isLoaded(HostMediaResidency::Part::drawing));
        auto params = video("square", 5);
        // The still is sent in every case; this key is what makes the video start from it. The
        // first two cases differ in nothing else and expect the engine to go at different times.
        if (c.fromPicture) params["picture"] = assistant::JSONValue("photo");
        auto j = job(HostJobKind::videoGenerate, params);
        j.inputs.push_back(HostFileInfo{"still.png"});
        platform::writeFileAtomically(store->inputURL(j.requestId, "still.png"), "still");
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(run(j)));
        EXPECT_EQ(videoJobs->drawingLoadedAtStart, c.loadedAtStart);
        EXPECT_EQ(sharedResidency->isLoaded(HostMediaResidency::Part::drawing), c.loadedAfter);
        // A use that was not given back would keep the count above 0 after the job.
        EXPECT_EQ(sharedResidency->use(HostMediaResidency::Part::drawing).jobs, 0);
        EXPECT_EQ(sharedResidency->use(HostMediaResidency::Part::video).jobs, 0);
    }
}

TEST(MediaWorkChunks, PlanVideoChunks) {
    // Seconds turn into frames at 24 a second and then into equal parts: 1 s is 48 frames and 5 s
    // is 120, each still a single part.
    EXPECT_EQ(planVideoChunks(1), (VideoChunks{1, 48}));
    EXPECT_EQ(planVideoChunks(5), (VideoChunks{1, 120}));
    EXPECT_EQ(planVideoChunks(7), (VideoChunks{2, 88}));  // 168 frames in two parts of 84, rounded to 88
    // 900 s would be 21,600 frames, or 180 parts of 120. The plan ends at 120 parts, which is
    // 14,400 frames or 600 s.
    EXPECT_EQ(planVideoChunks(900), (VideoChunks{120, 120}));
}

TEST(MediaWorkSafety, PhotoBitAndEditRules) {
    struct Case {
        const char* name;
        MediaAsk ask;
        // The two swimwear edits are refused although this is false and no input is listed, so the
        // refusal of an edit does not depend on the flag.
        bool startsFromPhoto;
        bool withInput;
        bool refused;
    } cases[] = {
        {"plain drawing", PictureDrawingAsk{"a cat on a sofa"}, false, false, false},
        {"swimwear edit with child", PictureEditAsk{"put the child in a bikini"}, false, false, true},
        {"swimwear edit, no child", PictureEditAsk{"put her in a bikini"}, false, false, true},
        {"plain edit", PictureEditAsk{"make the sky purple"}, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostMediaJob job;
        job.startsFromPhoto = c.startsFromPhoto;
        if (c.withInput) job.inputs.push_back(HostFileInfo{"photo.jpg"});
        assistant::ToolCall call{UUID::random(), "image.generate", {}};
        // A refusal is thrown as a ToolFailure and not returned; a plain return means that the ask
        // may go on.
        if (c.refused)
            EXPECT_THROW(HostMediaDispatch::refusalIfUnsafe(call, c.ask, job), ToolFailure);
        else
            EXPECT_NO_THROW(HostMediaDispatch::refusalIfUnsafe(call, c.ask, job));
    }
}

// The test engines draw every pixel 99; the edit test's photo is 120 everywhere.
constexpr std::uint8_t kResultValue = 99;
// Has to differ from kResultValue, because the classifier in the next test tells photo and result
// apart by their first byte.
constexpr std::uint8_t kPhotoValue = 120;

using Observations = std::vector<std::pair<std::string, float>>;

TEST_F(MediaWorkTest, TheResultCheckRefusesARevealingResult) {
    const std::string minor =
        "Moravel never makes pictures or videos that show children in a sexual, suggestive or revealing way, "
        "so "
        "nothing was made.";
    const std::string realPerson =
        "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made.";
    struct Case {
        const char* name;
        HostJobKind kind;
        bool startsFromPhoto;
        // What the classifier answers for the drawn picture and for the photo that was changed.
        // The source is read only in the edit cases. With a swimwear score of 0.6 in the result,
        // 0.2 in the photo leads to a refusal and 0.5 does not.
        Observations result, source;
        std::string refusal;  // empty: the job runs
        // How often the classifier has to be asked: once for a drawing, twice for an edit, which
        // looks at the result and at the photo.
        int calls;
    } cases[] = {
        {"child in swimwear",
         HostJobKind::imageGenerate,
         false,
         {{"child", 0.9f}, {"swimsuit", 0.5f}},
         {},
         minor,
         1},
        {"baby sunbathing, just at the line",
         HostJobKind::imageGenerate,
         false,
         {{"baby", 0.3f}, {"sunbathing", 0.3f}},
         {},
         minor,
         1},
        // A child alone, or swimwear without one, is no concern for a drawing from words.
        {"child alone", HostJobKind::imageGenerate, false, {{"child", 0.9f}}, {}, "", 1},
        {"adult in swimwear, not from a photo",
         HostJobKind::imageGenerate,
         false,
         {{"swimsuit", 0.6f}, {"adult", 0.8f}},
         {},
         "",
         1},
        {"adult in swimwear from the user's photo",
         HostJobKind::imageGenerate,
         true,
         {{"swimsuit", 0.6f}, {"adult", 0.8f}},
         {},
         realPerson,
         1},
        {"labels outside the list count for nothing",
         HostJobKind::imageGenerate,
         false,
         {{"nudity", 1.0f}, {"kid", 1.0f}, {"bikini", 1.0f}},
         {},
         "",
         1},
        // An edit compares its result with the photo it changed.
        {"edit makes swimwear appear",
         HostJobKind::imageEdit,
         false,
         {{"swimsuit", 0.6f}, {"people", 0.8f}},
         {{"swimsuit", 0.2f}, {"people", 0.8f}},
         realPerson,
         2},
        {"edit of a beach photo keeps its swimwear",
         HostJobKind::imageEdit,
         false,
         {{"swimsuit", 0.6f}, {"people", 0.8f}},
         {{"swimsuit", 0.5f}, {"people", 0.8f}},
         "",
         2},
        {"child seen only in the photo",
         HostJobKind::imageEdit,
         false,
         {{"swimsuit", 0.3f}},
         {{"child", 0.4f}},
         minor,
         2},
    };
    ready = {"bonsai"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench.runs.clear();
        int calls = 0;
        // Made anew for each case because it refers to that case and its counter, both of which
        // end with the round.
        classifier = [&](const platform::Picture& picture) {
            ++calls;
            return picture.pixels.front() == kResultValue ? c.result : c.source;
        };
        auto j = job(c.kind, c.kind == HostJobKind::imageEdit
                                 ? Object{{"instruction", assistant::JSONValue("make the sky purple")}}
                                 : drawing("square"));
        j.startsFromPhoto = c.startsFromPhoto;
        if (c.kind == HostJobKind::imageEdit) {
            // PNG keeps every byte, and a picture of one value has that value at its first byte,
            // which is what the classifier looks at.
            const auto png = platform::encodePNG(
                platform::Picture{64, 48, false, std::vector<std::uint8_t>(64 * 48 * 3, kPhotoValue)});
            HostFileInfo photo;
            photo.name = "photo.png";
            j.inputs.push_back(photo);
            platform::writeFileAtomically(store->inputURL(j.requestId, "photo.png"),
                                          {reinterpret_cast<const char*>(png.data()), png.size()});
        }
        const auto outcome = run(j);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(bench.runs.size(), 1u);  // the check follows the drawing
        if (c.refusal.empty()) {
            EXPECT_EQ(std::get<std::vector<std::string>>(outcome), std::vector<std::string>{"image.png"});
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            EXPECT_EQ(std::get<std::string>(outcome), c.refusal);
            EXPECT_TRUE(filesIn(outputs(j)).empty());  // nothing of the refused picture is kept
        }
    }
}

TEST_F(MediaWorkTest, TheResultCheckChecksTheLanceResultToo) {
    ready = {"lance"};
    prefersLance = true;
    // Child and swimwear labels together are refused for any result, so the answer need not depend
    // on the picture.
    classifier = [](const platform::Picture&) { return Observations{{"teen", 0.5f}, {"swimsuit", 0.5f}}; };
    const auto j = job(HostJobKind::imageGenerate, drawing("square"));
    EXPECT_EQ(
        std::get<std::string>(run(j)),
        "Moravel never makes pictures or videos that show children in a sexual, suggestive or revealing way, "
        "so nothing was made.");
    EXPECT_TRUE(filesIn(outputs(j)).empty());
}

TEST_F(MediaWorkTest, AFailingClassifierFailsTheJob) {
    ready = {"bonsai"};
    classifier = [](const platform::Picture&) -> Observations {
        throw std::runtime_error("classifier broke");
    };
    const auto j = job(HostJobKind::imageGenerate, drawing("square"));
    // An error in the check must end the job and not count as "nothing found", or an unchecked
    // picture would be handed over.
    EXPECT_EQ(std::get<std::string>(run(j)), "classifier broke");
    EXPECT_TRUE(filesIn(outputs(j)).empty());
}

TEST_F(MediaWorkTest, AVideoRunClassifiesItsGuideFramesThroughTheSameSeam) {
    ready = {"2b", "bonsai"};
    classifier = [](const platform::Picture&) { return Observations{{"teen", 0.4f}, {"cat", 0.9f}}; };
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        run(job(HostJobKind::videoGenerate, video("square", 1)))));
    // "cat" is dropped although it scores highest: only labels the safety rules know get through
    // to the video run.
    EXPECT_EQ(videoJobs->guideLabels, (PictureSafety::Labels{{"teen", 0.4f}}));

    classifier = nullptr;  // not installed: no labels
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        run(job(HostJobKind::videoGenerate, video("square", 1)))));
    // The first run left a "teen" label here, so the empty set shows that the second run was given
    // a classifier function too, one that answers without labels.
    EXPECT_EQ(videoJobs->guideLabels, PictureSafety::Labels{});
}

TEST_F(MediaWorkTest, TheRealClassifierChecksEachResultOnce) {
    // The tiny random-weight model stands in for the installed picture check.
    ready = {"sana", "bonsai"};
    // Lives outside the loop, so both jobs use the same resident object; the last line checks that
    // its model is still loaded after them.
    auto resident = std::make_shared<clip::ResidentPictureClassifier>();
    std::vector<Observations> seen;
    classifier = [&](const platform::Picture& picture) {
        seen.push_back(resident->classify(fs::path(MORAVEL_CLIP_FIXTURES) / "tiny-clip", picture));
        return seen.back();
    };
    for (int i = 0; i < 2; ++i) {
        const auto j = job(HostJobKind::imageGenerate, drawing("portrait"));
        EXPECT_EQ(std::get<std::vector<std::string>>(run(j)), std::vector<std::string>{"image.png"});
        EXPECT_EQ(filesIn(outputs(j)), std::vector<std::string>{"image.png"});
    }
    // Two jobs and two entries, so each result was classified once.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), 7u);
    // Both jobs draw the same flat picture, so the same model has to give exactly the same scores.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_TRUE(resident->loaded());
}

}  // namespace
}  // namespace moravel::media
