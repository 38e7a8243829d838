// The living photo's costs for living_photo.sh, in seconds on standard output:
//   video_living_photo depth FOLDER ITERATIONS THREADS   median of warm runs on one 518 × 392 picture
//   video_living_photo warp OUTPUT THREADS               "warp encode codec" for 90 frames at 1280 × 960
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "video/depth_anything.h"
#include "video/living_photo_renderer.h"

using namespace moravel::video;

namespace {

// The clock's starting point is arbitrary, so only the difference of two calls means something. A
// steady clock is not moved by changes to the system time.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Red rises from left to right and green from top to bottom, while blue is a checkerboard of
// 16-pixel squares under noise. Smooth areas, hard edges and grain thus all occur. The fixed seed
// repeats the same picture on each run.
RGBImage noisePicture(int width, int height) {
    std::mt19937 random(7);
    RGBImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            // The largest value is 160 + 63 = 223, so the sum fits in a byte.
            p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) * 160 + random() % 64);
        }
    return image;
}

int depth(const char* folder, int iterations) {
    const auto model = depthAnything(folder);
    const RGBImage picture = noisePicture(518, 392);
    // An untimed run first, so that one-time costs stay out of the median.
    model(picture);
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        const double start = now();
        model(picture);
        times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("%.4f\n", times[times.size() / 2]);
    return 0;
}

// The depth map is smaller than the picture, 518 × 392 against 1280 × 960, so warping also has to
// bring the two grids together.
int warp(const char* output, int threads) {
    const RGBImage picture = noisePicture(1280, 960);
    // A smooth depth: a ramp with a raised disc, filtered as the renderer does.
    DepthMap depth{518, 392, {}};
    // The values are appended row by row, so y must be the outer loop. The disc has a radius of
    // about 89 cells; at its centre the value is 0.5 + 1 = 1.5 before normalizing.
    for (int y = 0; y < 392; ++y)
        for (int x = 0; x < 518; ++x)
            depth.values.push_back(static_cast<float>(x) / 518 + ((x - 259) * (x - 259) + (y - 196) * (y - 196) < 8000 ? 1.0f : 0.0f));
    LivingPhotoRenderer::normalizeDepth(depth.values);
    LivingPhotoRenderer::dilate(depth);
    LivingPhotoRenderer::blur(depth);
    const auto plan = LivingPhotoRenderer::plan(1280, 960, moravel::media::LivingPhotoMotion::orbit, 3,
                                                LivingPhotoRenderer::preferredCodec());
    // Apart, so that neither is timed while the other's threads run: every frame warped into
    // memory, then the same frames encoded.
    const std::size_t frameBytes = static_cast<std::size_t>(plan.width) * plan.height * 3;
    // Holds the whole clip at once. At 1280 × 960 a frame takes 3,686,400 bytes, so 90 frames need
    // about 332 MB.
    std::vector<std::uint8_t> frames(frameBytes * plan.frames);
    RGBImage frame{plan.width, plan.height, std::vector<std::uint8_t>(frameBytes)};
    double start = now();
    for (int i = 0; i < plan.frames; ++i) {
        LivingPhotoRenderer::warp(picture, depth, LivingPhotoRenderer::cameraAt(i, plan), frame, threads);
        // The single frame buffer is overwritten by the next warp, so each result is copied out.
        // This copy is part of the warp time.
        std::copy(frame.pixels.begin(), frame.pixels.end(), frames.begin() + static_cast<std::ptrdiff_t>(frameBytes * i));
    }
    const double warpSeconds = now() - start;
    start = now();
    // Opening and finishing the video both lie inside the encoding time, so work the encoder puts
    // off until the end is counted.
    auto sink = openLivingPhotoVideo(output, plan);
    for (int i = 0; i < plan.frames; ++i) sink->append(frames.data() + frameBytes * i, i);
    sink->finish();
    const double encodeSeconds = now() - start;
    std::printf("%.4f %.4f %s\n", warpSeconds, encodeSeconds,
                plan.codec == LivingPhotoRenderer::Codec::hevc ? "hevc" : "h264");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "depth" && argc == 5) return depth(argv[2], std::stoi(argv[3]));
    if (mode == "warp" && argc == 4) return warp(argv[2], std::stoi(argv[3]));
    std::fprintf(stderr, "usage: video_living_photo depth FOLDER ITERATIONS THREADS | warp OUTPUT THREADS\n");
    return 2;
}
