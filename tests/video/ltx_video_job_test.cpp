/*
 * Tests the on-disk chain of a segmented video job: how its folder is created and reopened, how a
 * segment is generated, joined, encoded and stored, and how the finished video is assembled. Most
 * tests keep a scripted pipeline with predictable frames and tails inside the job, so file
 * contents and frame counts can be worked out by hand. Each segment holds its last frames back in
 * a lead file and a tail video, and the next segment joins onto them and replaces both. The state
 * file ties the steps together, so failures are checked by comparing it and the folder listing
 * before and after. The last group calls the joining function directly on flat-coloured frames.
 */
#include "video/ltx_video_job.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "longvideo/video_probe.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"
#include "videobase/video_frame_writer.h"

namespace moravel::video {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using longvideo::VideoJobState;
using longvideo::testing::probeVideo;
using longvideo::testing::testFrames;
using moravel::testing::readFile;
using moravel::testing::TempDir;

// A stand-in for the segment pipeline: frames from the test pattern, tails that name their
// segment, doubling by inserting the average of neighbours. It records what it was asked.
class FakePipeline : public LTXSegmentPipeline {
public:
    // One recorded generateSegment call. The latents are copied out as plain floats, so a test can
    // compare them byte for byte with the tail stored in the state.
    struct Call {
        std::int64_t segment = 0;
        LTXVideoPipeline::Request request;
        bool pictureConditioning = false;
        std::vector<float> latents;
        bool hasTarget = false;
        std::int64_t targetFrame = 0;
        float targetStrength = 0;
        std::optional<std::string> carriedDecodeNoise;
    };

    // The counters and calls are read through a raw pointer or reference after the job has taken
    // ownership of the pipeline.
    std::vector<Call> calls;
    int releases = 0;
    int resets = 0;
    int interpolations = 0;
    bool failGeneration = false;

    LTXVideoPipeline::PreparedPicture prepareFirstSegment(
        const Request&, const std::function<platform::RGB8Picture()>& produce) override {
        // The 0.5 is the preparation's text encoder time, which the job adds to the 0.25 of
        // generateSegment to report 0.75.
        return {produce(), 0.5};
    }

    Result generateSegment(const Request& request, std::int64_t segment, const Conditioning& conditioning,
                           const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame,
                                     float targetStrength, const std::optional<std::string>& carried,
                                     const Progress&, const IsCancelled&) override {
        Call call{segment, request, std::holds_alternative<platform::RGB8Picture>(conditioning), {}, target.has_value(),
                  targetFrame, targetStrength, carried};
        // Later segments are conditioned on latents and the first on a picture. MLX arrays are
        // lazy, so the values must be evaluated before their buffer is read.
        if (const auto* latents = std::get_if<mx::array>(&conditioning)) {
            mx::array values = mx::astype(*latents, mx::float32);
            mx::eval(values);
            call.latents.assign(values.data<float>(), values.data<float>() + values.size());
        }
        calls.push_back(call);
        if (failGeneration) throw std::runtime_error("generation failed");
        const auto p = request.plan.prefixLatentFrames;
        const auto f = request.plan.framesPerSegment;
        // The first segment decodes F + 1 frames and a later one F + 8p − 7, the surplus
        // overlapping the segment before. With p = 2 and F = 120 that is 121, then 16 + 120 − 7 =
        // 129.
        const int count = static_cast<int>(segment == 0 ? f + 1 : 8 * p + f - 7);
        const int w = static_cast<int>(request.width), h = static_cast<int>(request.height);
        // Seeding the pattern with the segment number plus one lets a test rebuild the same
        // frames, as testFrames(121, 64, 32, 1) does for segment 0.
        const auto bytes = testFrames(count, w, h, static_cast<std::uint32_t>(segment + 1));
        // One token per 32 × 32 block and prefix latent frame: 2 × 2 × 1 = 4 tokens at 64 × 32
        // with p = 2, so a tail has 4 × 128 = 512 floats, or 2048 bytes.
        const int tokens = static_cast<int>(p * (w / 32) * (h / 32));
        // The two tails have the same shape but differ by 0.5 in each value, so passing one where
        // the other belongs would fail a comparison rather than go unnoticed.
        return Result{mx::array(bytes.data(), {count, h, w, 3}, mx::uint8),
                                tailOf(segment, tokens, 0.0f),
                                tailOf(segment, tokens, 0.5f),
                                7, 0.25, 0.0, 0.0, 0.0, {1.0, 1.0}, 0, 10, 30, 20};
    }

    // Turns n frames into 2n − 1, because no frame is inserted after the last one: 25 become 49.
    LTXVideoPipeline::Interpolation interpolate(const mx::array& frames, const IsCancelled&) override {
        ++interpolations;
        const int n = frames.shape(0);
        std::vector<mx::array> parts;
        // Averaging is done in float because uint8 sums wrap: 200 + 100 would become 44 before the
        // halving.
        const mx::array values = mx::astype(frames, mx::float32);
        for (int i = 0; i < n; ++i) {
            parts.push_back(frame(values, i));
            if (i + 1 < n) parts.push_back(mx::multiply(mx::add(frame(values, i), frame(values, i + 1)), mx::array(0.5f)));
        }
        // Rounding comes before the cast, which would otherwise truncate: levels 11 and 12 average
        // 11.5 and give 12, not 11.
        return {mx::astype(mx::round(mx::concatenate(parts, 0)), mx::uint8), 40, 0.1};
    }

    void releaseResident() override { ++releases; }
    void resetSampling() override { ++resets; }

    // Each value encodes its segment, position and shift: segment 1, index 3, shift 0.5 gives
    // 1003.5. With 512 values the ranges of two segments do not overlap, so a tail from the wrong
    // segment is recognisable.
    static mx::array tailOf(std::int64_t segment, int tokens, float shift) {
        std::vector<float> values(static_cast<std::size_t>(tokens) * 128);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(segment) * 1000.0f + static_cast<float>(i) + shift;
        return mx::array(values.data(), {1, tokens, 128}, mx::float32);
    }

    // The slice keeps the leading frame axis at length 1, which lets interpolate concatenate the
    // pieces along axis 0.
    static mx::array frame(const mx::array& frames, int i) {
        return mx::slice(frames, {i, 0, 0, 0}, {i + 1, frames.shape(1), frames.shape(2), frames.shape(3)});
    }
};

// The defaults give five-second segments of 120 frames at 24 fps. Passing nullopt for both the
// rate and the frame count selects the job's own values, which the doubling test relies on.
VideoJobState newState(std::int64_t p = 2, std::optional<std::int64_t> fps = 24,
                       std::optional<std::int64_t> framesPerSegment = 120, std::int64_t target = 3) {
    VideoJobState state;
    state.prompt = "a fox runs through snow";
    state.seed = 42;
    state.width = 64;
    state.height = 32;
    state.prefixLatentFrames = p;
    state.crossfadeFrames = 9;
    state.targetSegments = target;
    state.generatedFrameRate = fps;
    state.framesPerSegment = framesPerSegment;
    return state;
}

// A state as the job stores it after `done` segments (tails of the right size).
VideoJobState doneState(std::int64_t done, std::int64_t base = 0) {
    VideoJobState state = newState();
    state.doneSegments = done;
    state.baseSegments = base;
    if (base) state.baseVideo = platform::UUID::random();
    // A finished segment leaves a tail and a colour reference for the next one to continue from. A
    // job with no finished segment has neither.
    if (done) {
        state.tail.assign(static_cast<std::size_t>(*VideoJobState::tailByteCount(64, 32, 2)), '\1');
        state.reference = longvideo::VideoColorMatch::Stats{{0.5f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.1f}};
    }
    return state;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the next statement can read it.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Writes the state without going through the job, so a test can plant one that create would refuse
// or one that claims segments which were not generated here.
void storeState(const fs::path& directory, const VideoJobState& state) {
    fs::create_directories(directory);
    writeText(directory / "state.json", nlohmann::json(state).dump());
}

// Comparing complete listings also catches leftovers such as a temporary file, which a check for
// expected names would miss.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Other exception types pass through and fail the test. The returned marker text covers an action
// that did not throw at all.
std::string jobErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const LTXVideoJob::JobError& error) {
        return error.text();
    }
    return "no JobError";
}

platform::RGB8Picture openingPicture() { return platform::RGB8Picture(64, 32, std::vector<std::uint8_t>(64 * 32 * 3, 128)); }

// Every MP4 the job writes: H.264, the frame count, 24 fps, no B-frames.
void expectSegmentFile(const fs::path& file, std::int64_t frames) {
    SCOPED_TRACE(file.filename().string());
    const auto video = probeVideo(file);
    // In a helper, ASSERT returns from the helper alone. The calling test carries on, but is
    // already marked as failed.
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->frames, frames);
    EXPECT_EQ(video->frameRate, "24/1");
    for (const auto& type : video->pictureTypes) EXPECT_NE(type, "B");
}

std::vector<std::uint8_t> bytesOf(const mx::array& frames) {
    // A sliced or transposed MLX array may share a larger buffer with strides, so it is made
    // contiguous before its bytes are read in row order.
    mx::array values = mx::contiguous(frames);
    mx::eval(values);
    return {values.data<std::uint8_t>(), values.data<std::uint8_t>() + values.size()};
}

std::vector<std::uint8_t> lastFrames(const std::vector<std::uint8_t>& frames, std::size_t count) {
    const std::size_t size = count * 64 * 32 * 3;
    return {frames.end() - static_cast<std::ptrdiff_t>(size), frames.end()};
}

// ----- The job directory -----

TEST(LTXVideoJob, OpenNeedsEveryFileTheStateNames) {
    struct Case {
        std::int64_t done, base;
        std::vector<std::string> files;
    };
    // No finished segment needs no files. Two finished segments need both bodies plus the tail and
    // lead numbered 2. When all three segments come from a base video, the lead alone is required,
    // since the job made no bodies of its own.
    const Case cases[] = {
        {0, 0, {}},
        {2, 0, {"body-0000.mp4", "body-0001.mp4", "tail-0002.mp4", "lead-0002.rgb"}},
        {3, 3, {"lead-0003.rgb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        TempDir dir;
        const auto folder = dir / "job";
        storeState(folder, doneState(c.done, c.base));
        // A single byte is enough here because open checks that the files exist, not that they can
        // be decoded.
        for (const auto& name : c.files) writeText(folder / name, "x");
        EXPECT_TRUE(LTXVideoJob::open(folder, std::make_unique<FakePipeline>()).has_value());
        for (const auto& missing : c.files) {
            SCOPED_TRACE(missing);
            // Each file is moved aside alone and then restored, so a refusal can be traced to that
            // one file.
            fs::rename(folder / missing, folder / "aside");
            EXPECT_FALSE(LTXVideoJob::open(folder, std::make_unique<FakePipeline>()).has_value());
            fs::rename(folder / "aside", folder / missing);
        }
    }
}

TEST(LTXVideoJob, OpenRefusesUnreadableOrInconsistentStates) {
    TempDir dir;
    EXPECT_FALSE(LTXVideoJob::open(dir / "none", std::make_unique<FakePipeline>()).has_value());
    // Empty text, a cut-off object, the wrong JSON type and an object without most of its fields
    // must all end in an empty optional, not an exception.
    const std::string texts[] = {"", "{", "[]", R"({"version": 1})"};
    for (const auto& text : texts) {
        writeText(dir / "state.json", text);
        EXPECT_FALSE(LTXVideoJob::open(dir.path(), std::make_unique<FakePipeline>()).has_value()) << text;
    }
    VideoJobState state = newState();
    // The width is the one change from a state that is otherwise accepted, so it alone causes the
    // refusal: valid JSON is not enough.
    state.width = 1000;
    storeState(dir.path(), state);
    EXPECT_FALSE(LTXVideoJob::open(dir.path(), std::make_unique<FakePipeline>()).has_value());
}

// Builds two beats, the first ending at segment 1 and the second at the target, so the storyboard
// reaches exactly as far as the job is meant to run.
wire::VideoStoryboard storyboardFor(std::int64_t target, double seconds) {
    return {"a fox sits in snow", "a red fox", "a snowy forest", "wide shot", 0, target, seconds,
            {{"the fox runs", "the fox at the log", 1}, {"the fox jumps", "the fox on the log", target}}};
}

TEST(LTXVideoJob, OpenFitsTheStoredStoryboardToTheSegmentLength) {
    TempDir dir;
    VideoJobState state = newState();  // 120 frames at 24 fps: five seconds a segment
    state.storyboard = storyboardFor(3, 2.0);
    storeState(dir.path(), state);
    const auto job = LTXVideoJob::open(dir.path(), std::make_unique<FakePipeline>());
    ASSERT_TRUE(job.has_value());
    // The length is derived from the state as 120 / 24 = 5.0 and replaces the stored 2.0 in
    // memory.
    EXPECT_EQ(job->state().storyboard->segmentSeconds, 5.0);
    EXPECT_NE(readFile(dir / "state.json").find("2.0"), std::string::npos);  // not rewritten
}

TEST(LTXVideoJob, CreateWritesTheStateOnlyIntoAFreeDirectory) {
    TempDir dir;
    // The parent folder does not exist yet either, so create has to make the whole path.
    const auto folder = dir / "jobs" / "one";
    const auto job = LTXVideoJob::create(folder, newState(), std::make_unique<FakePipeline>());
    EXPECT_EQ(nlohmann::json::parse(readFile(folder / "state.json")).get<VideoJobState>(), newState());
    EXPECT_EQ(entries(folder), std::set<std::string>{"state.json"});
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits. What remains must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An occupied directory keeps what it holds.
    VideoJobState other = newState();
    // The different prompt makes an overwrite visible in the file comparison below.
    other.prompt = "another video";
    const std::string before = readFile(folder / "state.json");
    EXPECT_EQ(jobErrorText([&] { LTXVideoJob::create(folder, other, std::make_unique<FakePipeline>()); }),
              "new job state or occupied job directory");
    EXPECT_EQ(readFile(folder / "state.json"), before);
    EXPECT_EQ(entries(folder), std::set<std::string>{"state.json"});

    VideoJobState broken = newState();
    // An invalid state gives the same error text as an occupied folder. That no folder appears
    // shows the state is checked before anything is created.
    broken.targetSegments = 0;
    EXPECT_EQ(jobErrorText([&] { LTXVideoJob::create(dir / "two", broken, std::make_unique<FakePipeline>()); }),
              "new job state or occupied job directory");
    EXPECT_FALSE(fs::exists(dir / "two"));
}

TEST(LTXVideoJob, LeadFilesHoldTheHeldBackFrames) {
    VideoJobState state = newState();
    state.width = 768;
    state.height = 512;
    // The lead holds 8p − 6 frames of raw RGB: for p = 2 that is 10 × 768 × 512 × 3 = 11,796,480
    // bytes, and p = 1 and p = 3 give 2 and 18 frames.
    EXPECT_EQ(LTXVideoJob::leadByteCount(state), 11'796'480);
    state.prefixLatentFrames = 1;
    EXPECT_EQ(LTXVideoJob::leadByteCount(state), 2 * 768 * 512 * 3);
    state.prefixLatentFrames = 3;
    EXPECT_EQ(LTXVideoJob::leadByteCount(state), 18 * 768 * 512 * 3);
}

TEST(LTXVideoJob, LastFrameImageReadsTheLastFrameOfTheLead) {
    TempDir dir;
    VideoJobState state = doneState(1);
    state.width = 768;
    state.height = 512;
    // doneState sized the tail for 64 × 32, so it has to grow along with the picture to keep the
    // state consistent.
    state.tail.assign(static_cast<std::size_t>(*VideoJobState::tailByteCount(768, 512, 2)), '\1');
    storeState(dir.path(), state);
    std::string lead(11'796'480, '\x10');
    // The tenth frame starts at byte 9 × 768 × 512 × 3 = 10,616,832. The pattern's period of 251
    // does not divide the row length of 2304 bytes, so rows differ and a shifted read would show.
    for (std::size_t i = 10'616'832; i < lead.size(); ++i) lead[i] = static_cast<char>(i % 251);
    // This marks the last byte of the ninth frame, so a read starting one byte early would return
    // it.
    lead[10'616'831] = '\x7f';
    writeText(dir / "lead-0001.rgb", lead);
    writeText(dir / "body-0000.mp4", "x");
    writeText(dir / "tail-0001.mp4", "x");
    auto job = LTXVideoJob::open(dir.path(), std::make_unique<FakePipeline>());
    ASSERT_TRUE(job.has_value());
    const auto picture = job->lastFrameImage();
    EXPECT_EQ(picture.width, 768);
    EXPECT_EQ(picture.height, 512);
    EXPECT_FALSE(picture.hasAlpha);
    EXPECT_EQ(picture.pixels, std::vector<std::uint8_t>(lead.begin() + 10'616'832, lead.end()));

    writeText(dir / "lead-0001.rgb", "");  // still opens, but has no frame
    job = LTXVideoJob::open(dir.path(), std::make_unique<FakePipeline>());
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(jobErrorText([&] { job->lastFrameImage(); }), "last frame");
}

TEST(LTXVideoJob, LastFrameImageBeforeTheFirstSegmentIsTheOpening) {
    TempDir dir;
    auto job = LTXVideoJob::create(dir / "job", newState(), std::make_unique<FakePipeline>());
    platform::Picture opening{64, 32, false, std::vector<std::uint8_t>(64 * 32 * 3, 128)};
    // One odd pixel distinguishes the picture read from the file from a plain grey one.
    opening.pixels[0] = 9;
    const auto png = platform::encodePNG(opening);
    writeText(dir / "job" / "opening.png", std::string(png.begin(), png.end()));
    EXPECT_EQ(job.lastFrameImage(), opening);
    // The second call throws although the first one succeeded, so the opening is read from disk
    // each time and not kept in memory.
    fs::remove(dir / "job" / "opening.png");
    EXPECT_THROW(job.lastFrameImage(), platform::PictureError);
}

TEST(LTXVideoJob, AdoptStoryboardKeepsOnlyAFittingOne) {
    TempDir dir;
    auto job = LTXVideoJob::create(dir / "job", newState(), std::make_unique<FakePipeline>());
    const std::string before = readFile(dir / "job" / "state.json");
    // The first storyboard has the wrong number of segments and the second the wrong length, since
    // the job has 3 segments of 120 / 24 = 5 seconds. Either mismatch must leave both the file and
    // the state in memory as they were.
    for (const auto& storyboard : {storyboardFor(2, 5.0), storyboardFor(3, 2.0)}) {
        EXPECT_EQ(jobErrorText([&] { job.adoptStoryboard(storyboard, true); }), "storyboard segment range");
        EXPECT_EQ(readFile(dir / "job" / "state.json"), before);
        EXPECT_FALSE(job.state().storyboard.has_value());
    }
    job.adoptStoryboard(storyboardFor(3, 5.0), true);
    const auto stored = nlohmann::json::parse(readFile(dir / "job" / "state.json")).get<VideoJobState>();
    EXPECT_EQ(stored, job.state());
    EXPECT_EQ(stored.storyboard, storyboardFor(3, 5.0));
    EXPECT_EQ(stored.sourceIsPhoto, true);
}

TEST(LTXVideoJob, RecordContinuityNeverGoesBackAndResetsOnlyOnChange) {
    TempDir dir;
    auto owned = std::make_unique<FakePipeline>();
    // The reference is taken before ownership moves to the job. It stays valid because moving a
    // unique_ptr does not move the object it points to.
    FakePipeline& pipeline = *owned;
    auto job = LTXVideoJob::create(dir / "job", newState(), std::move(owned));
    longvideo::VideoContinuityProgress progress;
    // The progress must name the segment the job will make next, which is 0 while none is
    // finished.
    progress.segment = 0;
    progress.segmentCorrections = 1;
    progress.correction = "keep the fox red";
    job.recordContinuity(progress);
    EXPECT_EQ(pipeline.resets, 1);
    // Recording an equal progress is accepted but must not reset sampling a second time.
    job.recordContinuity(progress);  // the same decision again
    EXPECT_EQ(pipeline.resets, 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(dir / "job" / "state.json")).get<VideoJobState>().continuity, progress);

    auto backwards = progress;
    // Within one segment the correction count may not fall, and the progress may not name another
    // segment. Both are refused before the state or the sampling changes.
    backwards.segmentCorrections = 0;
    EXPECT_EQ(jobErrorText([&] { job.recordContinuity(backwards); }), "continuity attempt");
    auto elsewhere = progress;
    elsewhere.segment = 1;
    EXPECT_EQ(jobErrorText([&] { job.recordContinuity(elsewhere); }), "continuity attempt");
    EXPECT_EQ(job.state().continuity, progress);
    EXPECT_EQ(pipeline.resets, 1);
}

TEST(LTXVideoJob, WriteFramesReplacesOnlyWhenComplete) {
    TempDir dir;
    auto job = LTXVideoJob::create(dir / "job", newState(), std::make_unique<FakePipeline>());
    const auto target = dir / "job" / "body-0000.mp4";
    const auto frames = testFrames(12, 64, 32);
    job.writeFrames(mx::array(frames.data(), {12, 32, 64, 3}, mx::uint8), target);
    expectSegmentFile(target, 12);
    // The shorter second write proves that the earlier file is replaced as a whole: 5 frames
    // remain, not 12.
    job.writeFrames(mx::array(frames.data(), {5, 32, 64, 3}, mx::uint8), target);
    expectSegmentFile(target, 5);

    const std::string before = readFile(target);
    std::vector<std::uint8_t> odd(2 * 31 * 64 * 3, 0);  // the codec refuses an odd height
    EXPECT_THROW(job.writeFrames(mx::array(odd.data(), {2, 31, 64, 3}, mx::uint8), target),
                 longvideo::VideoFrameWriter::WriterError);
    // A failed write leaves the earlier video byte for byte, and the listing below shows that no
    // partial file stays behind.
    EXPECT_EQ(readFile(target), before);
    EXPECT_EQ(entries(dir / "job"), (std::set<std::string>{"body-0000.mp4", "state.json"}));
}

TEST(LTXVideoJob, SaveVideoCutsTheBaseVideoAndEndsWithTheTail) {
    TempDir dir;
    VideoJobState state = doneState(3, 2);  // F is 120 here: set 24 for the Part's case
    // With both values unset the job uses 12 fps and F = 24, so its segments are doubled to reach
    // 24 fps.
    state.framesPerSegment.reset();
    state.generatedFrameRate.reset();
    storeState(dir / "job", state);
    const auto write = [&](const fs::path& file, int count) {
        const auto frames = testFrames(count, 64, 32);
        longvideo::VideoFrameWriter::write(frames, count, 64, 32, 24, file);
    };
    // The base is longer than the 78 frames that will be used, so the result shows whether it was
    // cut.
    write(dir / "base.mp4", 100);
    write(dir / "job" / "body-0002.mp4", 24);
    write(dir / "job" / "tail-0003.mp4", 10);
    // The lead has to exist for open to succeed, but its content does not enter the saved video.
    writeText(dir / "job" / "lead-0003.rgb", "x");
    auto job = LTXVideoJob::open(dir / "job", std::make_unique<FakePipeline>());
    ASSERT_TRUE(job.has_value());
    // A state that counts base segments cannot be saved without the path of the base video.
    EXPECT_EQ(jobErrorText([&] { job->saveVideo(std::nullopt, dir / "out.mp4"); }), "base video");
    // 2 × (2 × 24 + 1 − 10) = 78 frames of the base, then the body and the tail.
    EXPECT_EQ(job->saveVideo(dir / "base.mp4", dir / "out.mp4"), 78 + 24 + 10);
    expectSegmentFile(dir / "out.mp4", 112);
}

// ----- The segment step -----

struct StepJob {
    // The folder is declared before the job, so it is destroyed after it and outlives whatever the
    // job still has open.
    TempDir dir;
    // Points into the pipeline owned by the job. It dangles as soon as the job is replaced, so
    // tests that reopen the job set it to null.
    FakePipeline* pipeline = nullptr;
    std::optional<LTXVideoJob> job;

    explicit StepJob(VideoJobState state) {
        auto owned = std::make_unique<FakePipeline>();
        // The pointer must be taken before the unique_ptr is moved into create.
        pipeline = owned.get();
        job.emplace(LTXVideoJob::create(dir / "job", std::move(state), std::move(owned)));
    }
    fs::path operator/(const std::string& name) const { return dir / "job" / name; }

    // By default the check and the cancel function are empty, so generateNextSegment has to work
    // without calling them. The opening is passed as a function and not as a finished picture.
    LTXVideoJob::SegmentReport next(const LTXVideoJob::CandidateCheck& check = {},
                                    const std::function<bool()>& isCancelled = {},
                                    const std::optional<platform::RGB8Picture>& target = std::nullopt) {
        return job->generateNextSegment(target, 8, 8, check, isCancelled, {}, openingPicture);
    }
};

TEST(LTXVideoSegmentStep, ChainsSegmentsAt24FramesPerSecond) {
    StepJob step(newState());  // p = 2, F = 120, 24 fps, crossfade 9
    const auto first = step.next();
    ASSERT_EQ(step.pipeline->calls.size(), 1u);
    EXPECT_TRUE(step.pipeline->calls[0].pictureConditioning);
    EXPECT_FALSE(step.pipeline->calls[0].carriedDecodeNoise.has_value());
    EXPECT_EQ(step.pipeline->calls[0].request.seed, 42u);
    EXPECT_EQ(step.pipeline->calls[0].request.frameRate, 24);
    EXPECT_EQ(step.pipeline->interpolations, 0);
    // Of the 121 decoded frames the last 10 are held back for the next seam, which leaves 111 for
    // the body.
    expectSegmentFile(step / "body-0000.mp4", 111);
    expectSegmentFile(step / "tail-0001.mp4", 10);
    const auto decoded0 = testFrames(121, 64, 32, 1);
    // The lead keeps the raw decoded pixels, so the next join does not start from frames that went
    // through the video codec.
    EXPECT_EQ(readFile(step / "lead-0001.rgb"), std::string(decoded0.end() - 10 * 64 * 32 * 3, decoded0.end()));
    // The colour reference comes from all 121 frames of the first segment, including those held
    // back.
    const auto reference = LTXVideoJob::colorStats(mx::array(decoded0.data(), {121, 32, 64, 3}, mx::uint8));
    EXPECT_EQ(step.job->state().reference, reference);
    EXPECT_EQ(first.seamDelta, 0);
    EXPECT_EQ(first.mean, reference.mean);
    EXPECT_EQ(first.textEncoderSeconds, 0.75);  // the pipeline's and the preparation's
    EXPECT_EQ(first.peakMLXBytes, 30);

    const auto stored = nlohmann::json::parse(readFile(step / "state.json")).get<VideoJobState>();
    EXPECT_EQ(stored, step.job->state());
    EXPECT_EQ(stored.doneSegments, 1);
    EXPECT_EQ(stored.segmentSeconds.size(), 1u);
    EXPECT_FALSE(stored.continuity.has_value());
    const std::string tail0 = stored.tail;

    step.next();
    ASSERT_EQ(step.pipeline->calls.size(), 2u);
    const auto& second = step.pipeline->calls[1];
    EXPECT_FALSE(second.pictureConditioning);
    // The state stores the tail as the raw bytes of float32 values, hence the factor 4. It must
    // reach the pipeline bit for bit, or a continued job would drift from one that ran through.
    ASSERT_EQ(second.latents.size() * 4, tail0.size());
    EXPECT_EQ(std::memcmp(second.latents.data(), tail0.data(), tail0.size()), 0);
    EXPECT_EQ(second.carriedDecodeNoise, stored.decodeNoiseTail);
    ASSERT_TRUE(stored.decodeNoiseTail.has_value());
    EXPECT_EQ(stored.decodeNoiseTail->size(), tail0.size());
    // The join yields 130 frames, the oldest lead frame plus the 129 decoded ones. Holding back 10
    // again leaves 120 for this body.
    expectSegmentFile(step / "body-0001.mp4", 120);
    expectSegmentFile(step / "tail-0002.mp4", 10);
    EXPECT_EQ(fs::file_size(step / "lead-0002.rgb"), 10u * 64 * 32 * 3);
    // The lead and tail of segment 1 are gone once their successors are in place, while the bodies
    // stay because the final video needs them.
    EXPECT_EQ(entries(step.dir / "job"),
              (std::set<std::string>{"body-0000.mp4", "body-0001.mp4", "lead-0002.rgb", "state.json", "tail-0002.mp4"}));
    EXPECT_EQ(step.job->state().segmentSeconds.size(), 2u);

    // 111 + 120 + 10 = 241 frames, the same as 2 × F + 1.
    EXPECT_EQ(step.job->saveVideo(std::nullopt, step.dir / "video.mp4"), 241);
    expectSegmentFile(step.dir / "video.mp4", 241);
    EXPECT_TRUE(LTXVideoJob::open(step.dir / "job", std::make_unique<FakePipeline>()).has_value());
}

TEST(LTXVideoSegmentStep, DoublesSegmentsMadeBelow24FramesPerSecond) {
    StepJob step(newState(2, std::nullopt, std::nullopt));  // 12 fps, F = 24
    step.next();
    // A single pass doubles all 25 frames to 49, which are then split into 30 for the body and 19
    // for the tail.
    EXPECT_EQ(step.pipeline->interpolations, 1);
    expectSegmentFile(step / "body-0000.mp4", 30);
    expectSegmentFile(step / "tail-0001.mp4", 19);
    const auto decoded = testFrames(25, 64, 32, 1);
    // The lead holds the 10 frames from before the doubling, because the next segment is joined at
    // the generated rate.
    EXPECT_EQ(readFile(step / "lead-0001.rgb"), std::string(decoded.end() - 10 * 64 * 32 * 3, decoded.end()));
}

TEST(LTXVideoSegmentStep, TargetsTheLastDecodedFrame) {
    StepJob step(newState());
    const auto target = openingPicture();
    step.next({}, {}, target);
    step.next({}, {}, target);
    EXPECT_EQ(step.pipeline->calls[0].targetFrame, 120);        // F + 1 − 1
    EXPECT_EQ(step.pipeline->calls[1].targetFrame, 120 + 9 - 1);  // F + K − 1
    EXPECT_EQ(step.pipeline->calls[1].targetStrength, 1.0f);
    // A target applies to the one call it was given to and does not carry over to the next
    // segment.
    step.next();
    EXPECT_FALSE(step.pipeline->calls[2].hasTarget);
}

TEST(LTXVideoSegmentStep, ARejectedCandidateChangesNothing) {
    StepJob step(newState());
    step.next();
    const auto files = entries(step.dir / "job");
    const std::string state = readFile(step / "state.json");
    int seen = 0;
    // The check receives the candidate picture before the segment is committed, so throwing from
    // it is how a caller rejects a segment.
    EXPECT_THROW(step.next([&](const platform::Picture& candidate) -> std::optional<longvideo::VideoSceneState> {
        ++seen;
        EXPECT_EQ(candidate.width, 64);
        EXPECT_EQ(candidate.pixels.size(), 64u * 32 * 3);
        throw std::runtime_error("the fox changed colour");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(step.pipeline->releases, 1);
    // The folder, the state file and the state in memory all stay at one finished segment, so the
    // same segment can be tried again right away.
    EXPECT_EQ(entries(step.dir / "job"), files);
    EXPECT_EQ(readFile(step / "state.json"), state);
    EXPECT_EQ(step.job->state().doneSegments, 1);

    // An accepted candidate's scene becomes the next progress's, with the counters at 0.
    const longvideo::VideoSceneState scene{"a red fox", "snowy forest", "running", "a log", "reached the log"};
    // This makes segment 1 again, this time accepted. Two segments are then finished, so the new
    // progress names segment 2.
    step.next([&](const platform::Picture&) { return std::optional(scene); });
    ASSERT_TRUE(step.job->state().continuity.has_value());
    EXPECT_EQ(step.job->state().continuity->observed, scene);
    EXPECT_EQ(step.job->state().continuity->segment, 2);
    EXPECT_EQ(step.job->state().continuity->segmentCorrections, 0);
}

TEST(LTXVideoSegmentStep, ACancelDuringTheTailWriteKeepsThePreviousSegment) {
    StepJob step(newState());
    step.next();
    // Leftovers under the names the next segment will use. They must not survive the cancelled
    // step as if they belonged to it.
    writeText(step / "lead-0002.rgb", "stale");
    writeText(step / "tail-0002.mp4", "stale");
    const std::string state = readFile(step / "state.json");
    int polls = 0;
    // Polls count only once the new body has its final name, which places the cancel after the
    // body and during the tail. The fourth such poll returns true.
    const auto cancelInTail = [&] { return fs::exists(step / "body-0001.mp4") && ++polls > 3; };
    EXPECT_THROW(step.next({}, cancelInTail), runtime::CancellationError);
    EXPECT_GT(polls, 3);
    // The finished body is removed as well, and the old lead and tail are still there because they
    // are not replaced before the new segment is complete.
    EXPECT_EQ(entries(step.dir / "job"),
              (std::set<std::string>{"body-0000.mp4", "lead-0001.rgb", "state.json", "tail-0001.mp4"}));
    EXPECT_EQ(readFile(step / "state.json"), state);
    EXPECT_EQ(step.job->state().doneSegments, 1);
    EXPECT_TRUE(LTXVideoJob::open(step.dir / "job", std::make_unique<FakePipeline>()).has_value());
}

TEST(LTXVideoSegmentStep, MissingLeadFramesStopBeforeAnythingIsWritten) {
    // Three ways to lose what a join needs: no colour reference in the state, no lead file, and a
    // lead one byte short of its 61,440. All must give the same error.
    const std::vector<std::function<void(StepJob&)>> damage = {
        [](StepJob& step) {
            VideoJobState state = step.job->state();
            state.reference.reset();
            // The changed state is written to disk and the job reopened from it, so the step runs
            // on a state without a reference.
            step.job->writeState(state);
            step.job = LTXVideoJob::open(step.dir / "job", std::make_unique<FakePipeline>());
            step.pipeline = nullptr;
        },
        [](StepJob& step) { fs::remove(step / "lead-0001.rgb"); },
        [](StepJob& step) { fs::resize_file(step / "lead-0001.rgb", 10 * 64 * 32 * 3 - 1); },
    };
    for (std::size_t i = 0; i < damage.size(); ++i) {
        SCOPED_TRACE(i);
        // Each kind of damage gets a new job with one finished segment, so the cases cannot affect
        // one another.
        StepJob step(newState());
        step.next();
        damage[i](step);
        const auto files = entries(step.dir / "job");
        EXPECT_EQ(jobErrorText([&] { step.next(); }), "lead frames");
        EXPECT_EQ(entries(step.dir / "job"), files);
    }
}

TEST(LTXVideoSegmentStep, AStoryboardThatEndsStopsBeforeThePipeline) {
    StepJob step(newState());
    auto storyboard = storyboardFor(3, 5.0);
    step.job->adoptStoryboard(storyboard, false);
    step.next();
    // With a storyboard the request carries the prompt in parts, and its plain prompt must be the
    // text of those same parts.
    EXPECT_EQ(step.pipeline->calls[0].request.promptParts.has_value(), true);
    EXPECT_EQ(step.pipeline->calls[0].request.prompt, step.pipeline->calls[0].request.promptParts->text());

    VideoJobState state = step.job->state();
    // The storyboard now ends after the one segment already made. adoptStoryboard would refuse the
    // mismatch with the job's target of 3, so the state is written directly.
    state.storyboard->targetSegments = 1;
    state.storyboard->beats = {{"the fox runs", "the fox at the log", 1}};
    step.job->writeState(state);
    auto reopened = LTXVideoJob::open(step.dir / "job", std::make_unique<FakePipeline>());
    // Opening still succeeds. The shortfall is reported when the next segment is asked for.
    ASSERT_TRUE(reopened.has_value());
    step.job = std::move(reopened);
    step.pipeline = nullptr;
    EXPECT_EQ(jobErrorText([&] { step.next(); }), "storyboard horizon for the next segment");
}

// ----- Joining at the seam -----

mx::array constantFrames(const std::vector<int>& values, int width = 8, int height = 4) {
    std::vector<std::uint8_t> bytes;
    for (int v : values) bytes.insert(bytes.end(), static_cast<std::size_t>(width * height * 3), static_cast<std::uint8_t>(v));
    return mx::array(bytes.data(), {static_cast<int>(values.size()), height, width, 3}, mx::uint8);
}

// Prefix 2 and F = 24 give an overlap of 9, so a later piece has 24 + 9 = 33 frames.
longvideo::VideoChainPlan chainPlan(std::int64_t crossfade) { return {3, 2, crossfade, 24}; }

TEST(LTXVideoJoinFrames, TheFirstSegmentIsItsOwnReference) {
    std::vector<int> ramp;
    // F + 1 = 25 frames, each 10 levels above the one before. The highest is 240, which still fits
    // a byte.
    for (int i = 0; i < 25; ++i) ramp.push_back(10 * i);
    const auto piece = constantFrames(ramp);
    // Without a lead and a reference there is nothing to match or blend, so the frames pass
    // through unchanged and their own statistics become the reference.
    const auto joined = LTXVideoJob::joinFrames({piece}, chainPlan(9), std::nullopt, std::nullopt);
    EXPECT_EQ(bytesOf(joined.frames), bytesOf(piece));
    EXPECT_EQ(joined.reference, LTXVideoJob::colorStats(piece));
    EXPECT_EQ(joined.seamDelta, 0);
    EXPECT_NEAR(joined.withinDelta, 10, 1e-4);
    ASSERT_EQ(joined.means.size(), 1u);
    EXPECT_EQ(joined.means[0], joined.reference.mean);
}

TEST(LTXVideoJoinFrames, MatchesTheNewFramesToTheLeadAndMeasuresTheSeam) {
    // Lead: a jump from 40 to 100 at its first transition, a seam transition; the new frames
    // (one level brighter) are pulled to the lead's level, so nothing changes after it.
    const auto lead = constantFrames({40, 100, 100, 100, 100, 100, 100, 100, 100, 100});
    const auto piece = constantFrames(std::vector<int>(33, 120));
    // Statistics are on a scale of 0 to 1, so level 100 is 100 / 255, and flat frames have no
    // deviation.
    const longvideo::VideoColorMatch::Stats reference{{100 / 255.0f, 100 / 255.0f, 100 / 255.0f}, {0, 0, 0}};
    const auto joined = LTXVideoJob::joinFrames({piece}, chainPlan(9), lead, reference);
    // The lead's first frame is kept in front of the 33 new ones, whose first nine cover the same
    // moments as the other nine lead frames.
    ASSERT_EQ(joined.frames.shape(0), 1 + 9 + 24);
    const auto bytes = bytesOf(joined.frames);
    const std::size_t frame = 8 * 4 * 3;
    EXPECT_EQ(bytes[0], 40);
    // Colour matching brings the new frames from 120 to 100 before the blend, so mixing them with
    // lead frames of 100 changes nothing.
    for (std::size_t i = frame; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 100) << i;
    EXPECT_NEAR(joined.seamDelta, 60.0 / 10.0, 1e-3);  // ten seam transitions, one of 60
    EXPECT_NEAR(joined.withinDelta, 0, 1e-3);
    // The reference is handed on as it came, so later segments are matched to the first one and
    // small errors do not add up along the chain.
    EXPECT_EQ(joined.reference, reference);
    ASSERT_EQ(joined.means.size(), 1u);
    // The mean is taken after matching: without it the result would be near 120 / 255.
    EXPECT_NEAR(joined.means[0][0], 100 / 255.0f, 1e-3);
}

TEST(LTXVideoJoinFrames, WithoutACrossfadeTheLeadFramesStay) {
    const std::vector<int> leadValues = {50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
    const auto lead = constantFrames(leadValues);
    const auto piece = constantFrames(std::vector<int>(33, 200));
    // The mean of 0.2 is level 51, so the new frames land within the lead's range of 50 to 59 but
    // do not follow its rise.
    const longvideo::VideoColorMatch::Stats reference{{0.2f, 0.2f, 0.2f}, {0.01f, 0.01f, 0.01f}};
    for (const std::int64_t crossfade : {0, 9}) {
        SCOPED_TRACE(crossfade);
        const auto joined = LTXVideoJob::joinFrames({piece}, chainPlan(crossfade), lead, reference);
        const auto bytes = bytesOf(joined.frames);
        const std::size_t frame = 8 * 4 * 3;
        bool overlapKept = true;
        // Frames are flat, so the first byte stands for the whole frame. With a crossfade of 0 all
        // ten lead frames must be intact, while with 9 it is enough that the blend changed at
        // least one.
        for (std::size_t f = 0; f < 10; ++f) overlapKept = overlapKept && bytes[f * frame] == leadValues[f];
        EXPECT_EQ(overlapKept, crossfade == 0);
    }
}

}  // namespace
}  // namespace moravel::video
