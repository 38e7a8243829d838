#include "video/living_photo_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "../longvideo/video_probe.h"
#include "../platform/picture_samples.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::video {
namespace {

namespace fs = std::filesystem;
using moravel::testing::TempDir;
using Motion = LivingPhotoMotion;
using Codec = LivingPhotoRenderer::Codec;
using Failure = LivingPhotoFailure;
namespace probe = longvideo::testing;

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A picture with structure everywhere: smooth colour ramps and a checker of 10-pixel cells.
platform::Picture texturedPicture(int width, int height) {
    platform::Picture picture{width, height, false, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool cell = ((x / 10) + (y / 10)) % 2 == 0;
            picture.pixels.push_back(static_cast<std::uint8_t>(255 * x / width));
            picture.pixels.push_back(static_cast<std::uint8_t>(255 * y / height));
            picture.pixels.push_back(cell ? 200 : 40);
        }
    return picture;
}

// A depth model that answers a left-to-right ramp (near on the right), or one value everywhere.
LivingPhotoRenderer::DepthModel fakeModel(std::optional<float> flat, std::atomic<int>* calls = nullptr) {
    return [flat, calls](const RGBImage& image) {
        EXPECT_EQ(image.width, 518);
        EXPECT_EQ(image.height, 392);
        if (calls) ++*calls;
        DepthMap map{image.width, image.height, {}};
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) map.values.push_back(flat ? *flat : static_cast<float>(x));
        return map;
    };
}

LivingPhotoRenderer renderer(std::optional<float> flat = std::nullopt) {
    LivingPhotoRenderer r;
    r.compiledModelURL = "/nonexistent/depth";
    r.loadDepthModel = [flat](const fs::path&) { return fakeModel(flat); };
    r.threads = 3;
    return r;
}

std::vector<std::uint8_t> frameOf(const std::vector<std::uint8_t>& frames, std::int64_t index, std::int64_t size) {
    return {frames.begin() + index * size, frames.begin() + (index + 1) * size};
}

// What every video the renderer writes must show ffprobe: the preferred codec, 30 frames a
// second, every frame, BT.709 tags.
void expectPlayable(const fs::path& file, int width, int height, int frames) {
    const auto video = probe::probeVideo(file);
    ASSERT_TRUE(video) << file;
    EXPECT_EQ(video->codec, LivingPhotoRenderer::preferredCodec() == Codec::hevc ? "hevc" : "h264");
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_EQ(video->frames, frames);
    EXPECT_EQ(video->frameRate, "30/1");
    EXPECT_EQ(video->colorPrimaries, "bt709");
    EXPECT_EQ(video->colorTransfer, "bt709");
    EXPECT_EQ(video->colorSpace, "bt709");
}

TEST(LivingPhotoPlan, SizesFramesAndBitRates) {
    struct Case {
        std::int64_t width, height;
        int seconds;
        Codec codec;
        int outWidth, outHeight, frames;
        std::int64_t bitRate;
    };
    const Case cases[] = {
        {4032, 3024, 3, Codec::hevc, 1280, 960, 90, 3'686'400},
        {3024, 4032, 3, Codec::h264, 960, 1280, 90, 5'529'600},
        {200, 150, 2, Codec::hevc, 200, 148, 60, 88'800},
        {64, 64, 1, Codec::h264, 64, 64, 30, 18'432},
        {1281, 1281, 4, Codec::hevc, 1280, 1280, 120, 4'915'200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto plan = LivingPhotoRenderer::plan(c.width, c.height, Motion::push, c.seconds, c.codec);
        EXPECT_EQ(plan.width, c.outWidth);
        EXPECT_EQ(plan.height, c.outHeight);
        EXPECT_EQ(plan.framesPerSecond, 30);
        EXPECT_EQ(plan.frames, c.frames);
        EXPECT_EQ(plan.averageBitRate, c.bitRate);
        EXPECT_EQ(plan.motion, Motion::push);
    }
}

TEST(LivingPhotoPlan, RefusesPicturesTooSmallToBringToLife) {
    // 64 × 2000 would scale to 40.96 × 1280: refused rather than stretched back up to 64.
    const std::pair<std::int64_t, std::int64_t> sizes[] = {{200, 63}, {63, 63}, {64, 2000}, {2000, 64}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        try {
            LivingPhotoRenderer::plan(w, h, Motion::orbit, 3, Codec::hevc);
            ADD_FAILURE() << "planned";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.failureCase(), Failure::Case::pictureTooSmall);
            EXPECT_STREQ(failure.what(), "The picture is too small to bring to life.");
        }
    }
}

TEST(LivingPhotoPlan, QuarterTurnOrientationsSwapTheSides) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const auto [w, h] = LivingPhotoRenderer::orientedSize(4032, 3024, orientation);
        const bool turned = orientation >= 5;
        EXPECT_EQ(w, turned ? 3024 : 4032) << orientation;
        EXPECT_EQ(h, turned ? 4032 : 3024) << orientation;
    }
}

TEST(LivingPhotoCamera, PathsAtKeyFrames) {
    auto plan = LivingPhotoRenderer::plan(1600, 1000, Motion::orbit, 3, Codec::hevc);  // 1280 × 800
    ASSERT_EQ(plan.width, 1280);
    const double m = 800;
    struct Case {
        Motion motion;
        std::int64_t frame;
        LivingPhotoRenderer::CameraPose pose;
    };
    const Case cases[] = {
        {Motion::orbit, 0, {0.03 * m / 1280, 0, 0, 1.03}},
        {Motion::orbit, 90, {0.03 * m / 1280, 0, 0, 1.03}},  // frame n is frame 0: the loop
        {Motion::orbit, 22, {std::cos(2 * M_PI * 22 / 90) * 0.03 * m / 1280, std::sin(2 * M_PI * 22 / 90) * 0.018, 0, 1.03}},
        {Motion::sway, 0, {0, 0, 0, 1.03}},
        {Motion::sway, 45, {0, 0, 0, 1.03}},
        {Motion::push, 0, {0, 0, 0, 1.03}},
        {Motion::push, 45, {0, 0.006, 0.075, 1.08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.motion)) + " frame " + std::to_string(c.frame));
        plan.motion = c.motion;
        const auto pose = LivingPhotoRenderer::cameraAt(c.frame, plan);
        EXPECT_NEAR(pose.shiftX, c.pose.shiftX, 1e-12);
        EXPECT_NEAR(pose.shiftY, c.pose.shiftY, 1e-12);
        EXPECT_NEAR(pose.dolly, c.pose.dolly, 1e-12);
        EXPECT_NEAR(pose.zoom, c.pose.zoom, 1e-12);
    }
    plan.motion = Motion::sway;
    EXPECT_NEAR(LivingPhotoRenderer::cameraAt(22, plan).shiftX, std::sin(2 * M_PI * 22 / 90) * 0.03 * m / 1280, 1e-12);
}

TEST(LivingPhotoDepth, NormalisesBetweenThePercentiles) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<float> out;
    };
    std::vector<float> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[i] = static_cast<float>(i);
    // 100 values: lo is the value at index ⌊99·0.02⌋ = 1, hi at ⌊99·0.98⌋ = 97.
    std::vector<float> rampOut(100);
    for (int i = 0; i < 100; ++i) rampOut[i] = std::clamp((i - 1.0f) / 96.0f, 0.0f, 1.0f);
    const Case cases[] = {
        {"no finite value", {nan, inf, -inf}, {0.5f, 0.5f, 0.5f}},
        {"one finite value", {nan, 3.0f}, {0.5f, 0.5f}},
        {"all equal", {2.0f, 2.0f, 2.0f, 2.0f}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"ramp", ramp, rampOut},
        // Three samples: lo at index 0, hi at index ⌊2·0.98⌋ = 1; above hi clamps to 1.
        {"non-finite among finite", {0.0f, nan, 5.0f, inf, 10.0f}, {0.0f, 0.0f, 1.0f, 0.0f, 1.0f}},
        // Two samples: lo and hi are both the first, so no spread.
        {"two finite values", {0.0f, 10.0f}, {0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = c.in;
        LivingPhotoRenderer::normalizeDepth(values);
        ASSERT_EQ(values.size(), c.out.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.out[i], 1e-6) << i;
    }
}

TEST(LivingPhotoDepth, TakesThePercentilesFromAStridedSample) {
    // 40,000 values, stride 2: the samples are the even values 0, 2, …, 39998 (20,000 of them);
    // lo = sample ⌊19999·0.02⌋ = 399 → 798, hi = sample ⌊19999·0.98⌋ = 19599 → 39198.
    std::vector<float> values(40000);
    for (int i = 0; i < 40000; ++i) values[i] = static_cast<float>(i);
    LivingPhotoRenderer::normalizeDepth(values);
    EXPECT_EQ(values[798], 0.0f);
    EXPECT_GT(values[799], 0.0f);
    EXPECT_EQ(values[39198], 1.0f);
    EXPECT_LT(values[39197], 1.0f);
    EXPECT_NEAR(values[20000], (20000.0f - 798.0f) / (39198.0f - 798.0f), 1e-6);
}

TEST(LivingPhotoDepth, DilatesBySevenAndBlursTwiceByNine) {
    DepthMap map{41, 41, std::vector<float>(41 * 41, 0.0f)};
    map.values[20 * 41 + 20] = 1.0f;
    LivingPhotoRenderer::dilate(map);
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x)
            ASSERT_EQ(map.values[y * 41 + x], (std::abs(x - 20) <= 3 && std::abs(y - 20) <= 3) ? 1.0f : 0.0f);
    LivingPhotoRenderer::blur(map);
    // Away from the edges a mean filter keeps the mass; two passes of 9 spread 7 to 23.
    double sum = 0;
    for (const float v : map.values) sum += v;
    EXPECT_NEAR(sum, 49.0, 1e-3);
    EXPECT_GT(map.values[20 * 41 + 20 + 11], 0.0f);
    EXPECT_EQ(map.values[20 * 41 + 20 + 12], 0.0f);
    // Per axis the centre is Σ_k (overlap of the first pass at k)/81 = 51/81.
    EXPECT_NEAR(map.values[20 * 41 + 20], (51.0 / 81) * (51.0 / 81), 1e-5);

    // At an edge the clamped indices count the edge value again: a step stays within 0 … 1
    // and a constant map stays constant.
    DepthMap edge{12, 3, std::vector<float>(36, 0.25f)};
    LivingPhotoRenderer::blur(edge);
    for (const float v : edge.values) EXPECT_NEAR(v, 0.25f, 1e-6);
    DepthMap corner{10, 10, std::vector<float>(100, 0.0f)};
    corner.values[0] = 1.0f;
    LivingPhotoRenderer::blur(corner);
    // The corner value stands for the 5 clamped positions at or beyond it on each axis, twice.
    EXPECT_GT(corner.values[0], 0.1f);
    EXPECT_LE(corner.values[0], 1.0f);
}

RGBImage columnRamp(int width, int height) {
    RGBImage image{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) image.pixels.push_back(static_cast<std::uint8_t>(2 * x + c));
    return image;
}

TEST(LivingPhotoWarp, DisplacesByDepthAroundTheFocus) {
    const RGBImage picture = columnRamp(100, 20);
    const auto run = [&](float depthValue, LivingPhotoRenderer::CameraPose camera) {
        DepthMap depth{50, 10, std::vector<float>(500, depthValue)};
        RGBImage out{100, 20, std::vector<std::uint8_t>(100 * 20 * 3)};
        LivingPhotoRenderer::warp(picture, depth, camera, out, 4);
        return out;
    };
    // At the focus depth the shift does nothing and zoom 1 is the picture itself.
    EXPECT_EQ(run(0.5f, {0.2, 0.1, 0.3, 1.0}).pixels, picture.pixels);
    // Near (1) and far (0) move by shift × ±0.5 in opposite directions: 0.1 × 0.5 × 100 = 5 px.
    const auto near = run(1.0f, {0.1, 0, 0, 1.0});
    const auto far = run(0.0f, {0.1, 0, 0, 1.0});
    for (int x = 10; x < 90; ++x) {
        EXPECT_EQ(near.pixels[(10 * 100 + x) * 3], 2 * (x - 5)) << x;
        EXPECT_EQ(far.pixels[(10 * 100 + x) * 3], 2 * (x + 5)) << x;
    }
    // Zoom 1.25 at the focus shows the middle 80 % of the picture: output x samples 10 + 0.8·x.
    const auto zoomed = run(0.5f, {0.3, 0.3, 0, 1.25});
    for (int x = 0; x < 100; x += 7) EXPECT_NEAR(zoomed.pixels[(5 * 100 + x) * 3], 2 * (10 + 0.8 * x + 0.4 - 0.5), 1.01) << x;
}

TEST(LivingPhotoRender, WritesALoopingVideoThatFFprobeReads) {
    TempDir dir;
    writeBytes(dir / "photo.jpg", platform::testing::jpegFile(texturedPicture(200, 150)));
    const auto output = dir / "out.mp4";
    const auto report = renderer().render(dir / "photo.jpg", Motion::orbit, 1, output);

    const Codec codec = LivingPhotoRenderer::preferredCodec();
    EXPECT_EQ(report.sourceWidth, 200);
    EXPECT_EQ(report.sourceHeight, 150);
    EXPECT_EQ(report.width, 200);
    EXPECT_EQ(report.height, 148);
    EXPECT_EQ(report.frames, 30);
    EXPECT_EQ(report.codec, codec == Codec::hevc ? "hevc" : "h264");
    EXPECT_EQ(report.bytes, static_cast<std::int64_t>(fs::file_size(output)));
    EXPECT_EQ(report.peakFootprintBytes, 0u);
    EXPECT_GE(report.loadSeconds, 0);
    EXPECT_GE(report.depthSeconds, 0);
    EXPECT_GE(report.renderSeconds, 0);
    EXPECT_NEAR(report.totalSeconds, report.loadSeconds + report.depthSeconds + report.renderSeconds, 1e-9);

    const auto video = probe::probeVideo(output);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, report.codec);
    EXPECT_EQ(video->width, 200);
    EXPECT_EQ(video->height, 148);
    EXPECT_EQ(video->frames, 30);
    EXPECT_EQ(video->frameRate, "30/1");
    EXPECT_EQ(video->colorPrimaries, "bt709");
    EXPECT_EQ(video->colorTransfer, "bt709");
    EXPECT_EQ(video->colorSpace, "bt709");
    ASSERT_EQ(video->keyFrames.size(), 30u);
    EXPECT_TRUE(video->keyFrames[0]);

    // A loop: the last frame is one step of the path before the first. Neighbouring frames
    // differ by under a pixel of motion, frames half a turn apart visibly.
    const auto frames = probe::decodeRGB(output);
    const std::int64_t size = 200 * 148 * 3;
    ASSERT_EQ(static_cast<std::int64_t>(frames.size()), 30 * size);
    EXPECT_GT(probe::psnr(frameOf(frames, 0, size), frameOf(frames, 29, size)), 30.0);
    EXPECT_LT(probe::psnr(frameOf(frames, 0, size), frameOf(frames, 15, size)), 25.0);
    // Nothing left beside the video.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(LivingPhotoRender, FlatDepthOnlyZooms) {
    TempDir dir;
    writeBytes(dir / "photo.jpg", platform::testing::jpegFile(texturedPicture(200, 150)));
    const auto output = dir / "out.mp4";
    renderer(0.7f).render(dir / "photo.jpg", Motion::orbit, 1, output);
    expectPlayable(output, 200, 148, 30);
    const auto frames = probe::decodeRGB(output);
    const std::int64_t size = 200 * 148 * 3;
    ASSERT_EQ(static_cast<std::int64_t>(frames.size()), 30 * size);
    // The orbit keeps its zoom of 1.03, so without parallax every frame is the same picture and
    // only the coding differs (the ramp's parallax keeps frames half a turn apart under 25 dB).
    EXPECT_GT(probe::psnr(frameOf(frames, 0, size), frameOf(frames, 15, size)), 33.0);
}

TEST(LivingPhotoRender, TurnsAQuarterTurnedPhotoUpright) {
    TempDir dir;
    // Stored 160 × 120 with orientation 6: shown 120 × 160, turned a quarter clockwise.
    writeBytes(dir / "photo.jpg", platform::testing::jpegFile(platform::testing::quadrants(160, 120), 6));
    const auto output = dir / "out.mp4";
    const auto report = renderer(0.5f).render(dir / "photo.jpg", Motion::sway, 1, output);
    EXPECT_EQ(report.sourceWidth, 120);
    EXPECT_EQ(report.sourceHeight, 160);
    EXPECT_EQ(report.width, 120);
    EXPECT_EQ(report.height, 160);
    expectPlayable(output, 120, 160, 30);
    const auto frames = probe::decodeRGB(output);
    ASSERT_GE(frames.size(), 120u * 160 * 3);
    const auto at = [&](int x, int y) {
        const auto* p = &frames[(static_cast<std::size_t>(y) * 120 + x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The stored top-left (red) is at the top right once turned, blue (bottom-left) at the
    // top left, green at the bottom right, white at the bottom left.
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(got[c] - want[c]) > 40) return false;
        return true;
    };
    EXPECT_TRUE(near(at(90, 40), {255, 0, 0}));
    EXPECT_TRUE(near(at(30, 40), {0, 0, 255}));
    EXPECT_TRUE(near(at(90, 120), {0, 255, 0}));
    EXPECT_TRUE(near(at(30, 120), {255, 255, 255}));
}

TEST(LivingPhotoRender, RefusesUnreadableAndTooSmallPictures) {
    TempDir dir;
    writeBytes(dir / "garbage.jpg", {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02});
    writeBytes(dir / "small.jpg", platform::testing::jpegFile(texturedPicture(200, 63)));
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"missing.jpg", "The picture could not be opened."},
        {"garbage.jpg", "The picture could not be opened."},
        {"small.jpg", "The picture is too small to bring to life."},
    };
    std::atomic<int> loads = 0;
    auto r = renderer();
    r.loadDepthModel = [&loads](const fs::path&) {
        ++loads;
        return fakeModel(std::nullopt);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            r.render(dir / c.file, Motion::orbit, 1, dir / "out.mp4");
            ADD_FAILURE() << "rendered";
        } catch (const Failure& failure) {
            EXPECT_STREQ(failure.what(), c.text);
        }
    }
    EXPECT_EQ(loads, 0);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

// Lists what is in a folder besides the picture.
std::vector<std::string> othersIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "photo.jpg") names.push_back(entry.path().filename().string());
    return names;
}

TEST(LivingPhotoRender, ACancelDuringTheFramesLeavesNoFile) {
    TempDir dir;
    writeBytes(dir / "photo.jpg", platform::testing::jpegFile(texturedPicture(200, 150)));
    // Two checks before the frames (after the picture, after the model), then one a frame.
    std::atomic<int> polls = 0;
    EXPECT_THROW(renderer().render(dir / "photo.jpg", Motion::push, 1, dir / "out.mp4",
                                   [&polls] { return ++polls > 12; }),
                 runtime::CancellationError);
    EXPECT_EQ(polls, 13);
    EXPECT_TRUE(othersIn(dir.path()).empty());

    // An older video stays as it was.
    writeBytes(dir / "out.mp4", {1, 2, 3});
    EXPECT_THROW(renderer().render(dir / "photo.jpg", Motion::push, 1, dir / "out.mp4",
                                   [&polls] { return ++polls > 20; }),
                 runtime::CancellationError);
    EXPECT_EQ(othersIn(dir.path()), std::vector<std::string>{"out.mp4"});
    EXPECT_EQ(fs::file_size(dir / "out.mp4"), 3u);
}

TEST(LivingPhotoRender, AFailingWriterEndsTheRenderWithAnError) {
    TempDir dir;
    writeBytes(dir / "photo.jpg", platform::testing::jpegFile(texturedPicture(200, 150)));

    // A writer that refuses its fourth frame.
    struct Refusing : LivingPhotoVideoSink {
        int* appended;
        explicit Refusing(int* a) : appended(a) {}
        void append(const std::uint8_t*, std::int64_t index) override {
            if (index == 3) throw Failure(Failure::Case::exportFailed, "the disk is full");
            ++*appended;
        }
        void finish() override { ADD_FAILURE() << "finished"; }
    };
    int appended = 0;
    auto r = renderer();
    r.openVideo = [&appended](const fs::path&, const LivingPhotoRenderer::Plan&) {
        return std::make_unique<Refusing>(&appended);
    };
    try {
        r.render(dir / "photo.jpg", Motion::orbit, 1, dir / "out.mp4");
        ADD_FAILURE() << "rendered";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.failureCase(), Failure::Case::exportFailed);
        EXPECT_STREQ(failure.what(), "The video could not be saved: the disk is full");
    }
    EXPECT_EQ(appended, 3);

    // The real writer into a folder that does not exist.
    try {
        renderer().render(dir / "photo.jpg", Motion::orbit, 1, dir / "gone" / "out.mp4");
        ADD_FAILURE() << "rendered";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.failureCase(), Failure::Case::exportFailed);
        EXPECT_EQ(std::string(failure.what()).rfind("The video could not be saved: ", 0), 0u) << failure.what();
    }
    EXPECT_EQ(othersIn(dir.path()), std::vector<std::string>{});
}

TEST(LivingPhotoReport, ReadsBackWithEveryKeyRequired) {
    LivingPhotoRenderer::Report report{4032, 3024, 1280, 960, 90, "hevc", 0.5, 0.25, 3.5, 4.25, 123456789012, 0};
    const nlohmann::json json = report;
    EXPECT_EQ(json.size(), 12u);
    EXPECT_EQ(json.get<LivingPhotoRenderer::Report>(), report);
    for (const auto& [key, value] : json.items()) {
        auto partial = json;
        partial.erase(key);
        EXPECT_THROW(partial.get<LivingPhotoRenderer::Report>(), nlohmann::json::exception) << key;
    }
}

}  // namespace
}  // namespace moravel::video
