/*
 * Checks an interpolator that puts a computed middle frame between neighbouring frames of a clip,
 * from whole clips down to the backward warp inside it. Most tests share one small network, loaded
 * on first use. Some rebuild by hand the path a pair takes (bytes to [0, 1], zero padding to
 * multiples of 64, the network, crop, clamp, round) and compare it with middleFrame or
 * interpolate. The loading tests build their own models from temporary folders, and the warp tests
 * call rife::backwardWarp directly with flows whose result is known.
 */
#include "video/rife_interpolator.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fixtures/tiny_rife.h"
#include "nn/module.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace moravel::video {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using Error = RIFEInterpolator::InterpolatorError;
using moravel::testing::TempDir;

const fs::path fixtures = fs::path(MORAVEL_VIDEO_FIXTURES);
// The widths of the committed reference network (reference/make_rife_fixture.py).
constexpr RIFEFlowNetwork::Widths kTiny{24, 16, 16, 8, 8};

const RIFEInterpolator& tiny() {
    // A local static is loaded once, at the first call, and shared as const. Should loading throw,
    // the next test that calls this tries again.
    static const RIFEInterpolator model(fixtures / "rife_tiny", kTiny);
    return model;
}

mx::array randomFrames(int count, int height, int width, std::uint64_t seed) {
    // The upper bound of randint is exclusive, so the values cover 0 to 255 and fit the cast to
    // uint8.
    mx::array f = mx::astype(
        mx::random::randint(0, 256, {count, height, width, 3}, mx::int32, mx::random::key(seed)), mx::uint8);
    mx::eval(f);
    return f;
}

float maxDifference(const mx::array& a, const mx::array& b) {
    // The cast comes before the subtraction because uint8 arithmetic wraps: 3 − 5 would give 254
    // instead of a difference of 2.
    mx::array d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
    return d.item<float>();
}

mx::array item(const mx::array& x, int i) {
    // Takes the range [i, i + 1) on axis 0 and drops that axis, so a {3, 70, 130, 3} clip yields a
    // {70, 130, 3} frame.
    mx::Shape stop = x.shape();
    stop[0] = i + 1;
    mx::Shape start(x.ndim(), 0);
    start[0] = i;
    return mx::squeeze(mx::slice(x, start, stop), 0);
}

TEST(RIFE, MatchesThePyTorchNetworkOnTheSameWeights) {
    auto io = mx::load_safetensors((fixtures / "rife_tiny_io.safetensors").string(), mx::Device::cpu).first;
    const mx::array frames = io.at("frames"), output = io.at("output"), middle = io.at("middle");
    ASSERT_EQ(frames.shape(), (mx::Shape{2, 70, 130, 3}));
    ASSERT_EQ(output.shape(), (mx::Shape{128, 192, 3}));

    // The network on the zero-padded pair, in float32 on both sides: only the order of sums and
    // torch's own grid and resampling arithmetic differ. Values lie in [0, 1].
    mx::array x = mx::divide(mx::astype(frames, mx::float32), mx::array(255.0f));
    // 70 + 58 = 128 and 130 + 62 = 192, the next multiples of 64. The reference output has this
    // padded size, so it is compared without a crop.
    x = mx::pad(x, {{0, 0}, {0, 58}, {0, 62}, {0, 0}}, mx::array(0.0f));
    const mx::array ours = mx::squeeze(tiny().network()(x), 0);
    const float worst = maxDifference(ours, output),
                mean = mx::mean(mx::abs(mx::subtract(ours, output))).item<float>();
    EXPECT_LT(worst, 1e-4f);
    EXPECT_LT(mean, 1e-5f);
    std::printf("float32 against PyTorch: largest difference %.3g, mean %.3g\n", worst, mean);

    // The uint8 middle frame: a value that lands next to a rounding boundary may go either way.
    const mx::array clip = tiny().interpolate(frames, nullptr);
    ASSERT_EQ(clip.shape(), (mx::Shape{3, 70, 130, 3}));
    EXPECT_LE(maxDifference(item(clip, 1), middle), 1.0f);
    // The frame has 70 × 130 × 3 = 27300 values, so at most 27 of them may differ, and by the line
    // above each by one level at most.
    EXPECT_GT(mx::mean(mx::equal(item(clip, 1), middle)).item<float>(), 0.999f);
    // The input frames must come through bit for bit, not by way of floats.
    EXPECT_TRUE(mx::array_equal(item(clip, 0), item(frames, 0)).item<bool>());
    EXPECT_TRUE(mx::array_equal(item(clip, 2), item(frames, 1)).item<bool>());
}

TEST(RIFE, DoublesTheFrameRateKeepingTheInputFrames) {
    struct Case {
        int in, out;
    };
    // n frames give 2n − 1, as 24 give 47. An empty clip is the exception: it stays empty instead
    // of reaching −1.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{24, 47}, Case{25, 49}}) {
        SCOPED_TRACE(c.in);
        const mx::array frames = randomFrames(c.in, 12, 20, c.in);
        const mx::array clip = tiny().interpolate(frames, nullptr);
        ASSERT_EQ(clip.shape(), (mx::Shape{c.out, 12, 20, 3}));
        ASSERT_EQ(clip.dtype(), mx::uint8);
        // Input frame i lands at index 2i, and the odd indexes hold the new frames.
        for (int i = 0; i < c.in; ++i) {
            ASSERT_TRUE(mx::array_equal(item(clip, 2 * i), item(frames, i)).item<bool>()) << "frame " << i;
        }
        // Each new frame is the middle frame of its own neighbours.
        if (c.in > 2) {
            // Index 3 lies between inputs 1 and 2, the second pair. The first pair alone would not
            // show an interpolator that reuses the same neighbours throughout.
            EXPECT_TRUE(mx::array_equal(item(clip, 3), tiny().middleFrame(item(frames, 1), item(frames, 2)))
                            .item<bool>());
        }
    }
}

TEST(RIFE, PadsToMultiplesOf64AndCropsBack) {
    struct Case {
        int side, padded;
    };
    for (const Case c : {Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{720, 768}, Case{1280, 1280}}) {
        // Rounds up to whole blocks of 64: 65 needs two blocks and gives 128, while 1280 is
        // already 20 blocks and stays.
        EXPECT_EQ(rife::paddedSide(c.side), c.padded) << c.side;
    }

    // 720 rows (to 768) by 72 columns (to 128): the network sees the pair with zeros below and
    // to the right, and the middle frame is its top-left 720 × 72 corner.
    const mx::array frames = randomFrames(2, 720, 72, 7);
    const mx::array middle = tiny().middleFrame(item(frames, 0), item(frames, 1));
    ASSERT_EQ(middle.shape(), (mx::Shape{720, 72, 3}));
    mx::array x = mx::divide(mx::astype(frames, mx::float32), mx::array(255.0f));
    // 720 + 48 = 768 rows and 72 + 56 = 128 columns.
    x = mx::pad(x, {{0, 0}, {0, 48}, {0, 56}, {0, 0}}, mx::array(0.0f));
    mx::array expected = mx::slice(tiny().network()(x), {0, 0, 0, 0}, {1, 720, 72, 3});
    // Clamping has to precede the cast, since a value outside 0 to 255 has no proper uint8.
    // Scaling and rounding follow in the order the exact comparison below depends on.
    expected =
        mx::round(mx::multiply(mx::clip(expected, mx::array(0.0f), mx::array(1.0f)), mx::array(255.0f)));
    EXPECT_TRUE(mx::array_equal(middle, mx::squeeze(mx::astype(expected, mx::uint8), 0)).item<bool>());
}

TEST(RIFE, LoadsAWrittenFolderAtTheShippedWidths) {
    TempDir dir;
    // Before "::" only namespaces and types are looked up, so the path variable of the same name
    // does not get in the way.
    fixtures::writeTinyRIFE(dir.path() / "rife");
    // No widths are passed, so the constructor's default ones must fit the weights just written.
    const RIFEInterpolator model(dir.path() / "rife");
    const mx::array clip = model.interpolate(randomFrames(3, 30, 50, 3), nullptr);
    EXPECT_EQ(clip.shape(), (mx::Shape{5, 30, 50, 3}));
}

TEST(RIFE, RefusesWhatIsNotAClipOfRGBBytes) {
    const mx::array shapes[] = {
        mx::zeros({2, 8, 8, 3}, mx::float32),  // not bytes
        mx::zeros({2, 8, 8, 4}, mx::uint8),    // four channels
        mx::zeros({8, 8, 3}, mx::uint8),       // one frame without the frame axis
        mx::zeros({1, 8, 8, 3}, mx::int8),     // signed bytes, even a single frame
    };
    for (const mx::array& frames : shapes) {
        SCOPED_TRACE(nn::shapeText(frames.shape()));
        try {
            // The single int8 frame has no pair to interpolate and must still be refused, so the
            // type is checked even when there is no work to do.
            tiny().interpolate(frames, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e, Error(Error::Case::invalidFrames));
        }
    }
}

TEST(RIFE, ChecksForCancellationBeforeEachPair) {
    int asked = 0;
    // Six frames make five pairs; the third question is answered with yes, after two pairs.
    EXPECT_THROW(tiny().interpolate(randomFrames(6, 8, 8, 1), [&] { return ++asked == 3; }),
                 runtime::CancellationError);
    EXPECT_EQ(asked, 3);
}

TEST(RIFE, LoadsStrictlyAndNamesTheKey) {
    TempDir dir;
    try {
        // A folder without the weight file gives the interpolator's own error, whereas a file with
        // wrong keys gives nn::UpdateError below.
        RIFEInterpolator model(dir.path(), kTiny);
        ADD_FAILURE() << "loaded without a weight file";
    } catch (const Error& e) {
        EXPECT_EQ(e, Error(Error::Case::missingWeights));
    }

    const auto weights = mx::load_safetensors((fixtures / "rife_tiny" / "model.safetensors").string()).first;
    struct Case {
        const char* name;
        // An empty string means that nothing is added or nothing is removed.
        std::string added, removed;
        nn::UpdateError::Kind kind;
        std::string key;
    };
    const Case cases[] = {
        {"unknown key", "block2.convblock.8.beta", "", nn::UpdateError::Kind::unusedKey,
         "block2.convblock.8.beta"},
        {"missing key", "", "block3.convblock.7.beta", nn::UpdateError::Kind::missingParameter,
         "block3.convblock.7.beta"},
        {"missing transposed bias", "", "encode.cnn3.bias", nn::UpdateError::Kind::missingParameter,
         "encode.cnn3.bias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy of the map, so each case departs from the complete weights by a single
        // key.
        auto changed = weights;
        if (!c.added.empty()) changed.insert_or_assign(c.added, mx::ones({1, 1, 1, 16}));
        if (!c.removed.empty()) changed.erase(c.removed);
        const fs::path folder = dir.path() / c.name;
        // Saving does not create folders, so the case's own folder has to exist first.
        fs::create_directories(folder);
        mx::save_safetensors((folder / "model.safetensors").string(), changed);
        try {
            RIFEInterpolator model(folder, kTiny);
            ADD_FAILURE() << "loaded";
        } catch (const nn::UpdateError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.key(), c.key);
        }
    }
}

// --- the backward warp --------------------------------------------------------------------------

mx::array flowOf(int height, int width, float x0, float y0, float x1, float y1) {
    // Channels 0 and 1 are the x and y flow of the first item, 2 and 3 those of the second. One
    // flow field thus serves a batch of two.
    return mx::broadcast_to(mx::array({x0, y0, x1, y1}, {1, 1, 1, 4}), {1, height, width, 4});
}

TEST(RIFEWarp, ZeroFlowIsTheIdentity) {
    for (const int channels : {7, 3}) {
        // The values lie in [0, 1), so 2^-16 of a neighbour is at most about 1.5e-5, within the
        // 3e-5 allowed.
        const mx::array src =
            mx::random::uniform({2, 64, 128, channels}, mx::float32, mx::random::key(channels));
        // The position goes through the [−1, 1] grid and back in float32: column 127 comes back
        // within a few ulps of 127, so a sample may carry 2^-16 of its neighbour.
        for (const bool portable : {false, true})
            EXPECT_LT(maxDifference(rife::backwardWarp(src, flowOf(64, 128, 0, 0, 0, 0), portable), src),
                      3e-5f);
    }
}

TEST(RIFEWarp, SamplesBilinearlyWithEachItemsOwnFlow) {
    const int h = 6, w = 9;
    const mx::array src = mx::random::uniform({2, h, w, 3}, mx::float32, mx::random::key(4));
    // Item 0 moves half a pixel right (channels 0–1), item 1 one pixel up (channels 2–3).
    const mx::array out = rife::backwardWarp(src, flowOf(h, w, 0.5f, 0, 0, -1));
    const mx::array s0 = item(src, 0), s1 = item(src, 1), o0 = item(out, 0), o1 = item(out, 1);
    // Each pixel's right neighbour, with the last column repeated because sampling beyond the
    // border gives the border pixel. Half a pixel to the right is then the mean of this and the
    // source.
    const mx::array right =
        mx::concatenate({mx::slice(s0, {0, 1, 0}, {h, w, 3}), mx::slice(s0, {0, w - 1, 0}, {h, w, 3})}, 1);
    EXPECT_LT(maxDifference(o0, mx::multiply(mx::add(s0, right), mx::array(0.5f))), 1e-5f);
    // A flow of −1 in y reads one row higher: row 3 gets row 2, and row 0 gets itself through the
    // clamp.
    const mx::array up =
        mx::concatenate({mx::slice(s1, {0, 0, 0}, {1, w, 3}), mx::slice(s1, {0, 0, 0}, {h - 1, w, 3})}, 0);
    EXPECT_LT(maxDifference(o1, up), 1e-5f);
}

TEST(RIFEWarp, ClampsToTheBorder) {
    const int h = 64, w = 128;
    const mx::array src = mx::random::uniform({2, h, w, 7}, mx::float32, mx::random::key(5));
    for (const bool portable : {false, true}) {
        // Far right and up for item 0, far left and down for item 1, NaN never escapes the frame.
        const mx::array out = rife::backwardWarp(src, flowOf(h, w, 1e4f, -1e4f, -1e4f, 1e4f), portable);
        // The flow is far larger than the frame, so each position is clamped to the same corner.
        // The whole output is that one pixel, with no blending, hence the exact comparison.
        const mx::array topRight = mx::slice(src, {0, 0, w - 1, 0}, {1, 1, w, 7});
        const mx::array bottomLeft = mx::slice(src, {1, h - 1, 0, 0}, {2, h, 1, 7});
        EXPECT_TRUE(mx::array_equal(item(out, 0), mx::broadcast_to(mx::squeeze(topRight, 0), {h, w, 7}))
                        .item<bool>());
        EXPECT_TRUE(mx::array_equal(item(out, 1), mx::broadcast_to(mx::squeeze(bottomLeft, 0), {h, w, 7}))
                        .item<bool>());
        const mx::array nan = rife::backwardWarp(src, flowOf(h, w, NAN, NAN, NAN, NAN), portable);
        // Only finite results are required; which pixel a NaN flow picks is left open.
        EXPECT_TRUE(mx::all(mx::isfinite(nan)).item<bool>());
    }
}

TEST(RIFEWarp, TheVectorPathAgreesWithThePortableOne) {
    // An odd width leaves a tail for the plain loop; flows reach past every border.
    const int h = 67, w = 101;
    const mx::array src = mx::random::uniform({2, h, w, 7}, mx::float32, mx::random::key(8));
    // Flows of up to 40 pixels on a 67 × 101 frame carry many samples outside it, so the clamp is
    // compared as well as the blending.
    const mx::array flow = mx::random::uniform(-40.0f, 40.0f, {1, h, w, 4}, mx::float32, mx::random::key(9));
    // The last argument forces the portable loop; leaving it out takes the default path.
    EXPECT_LT(maxDifference(rife::backwardWarp(src, flow), rife::backwardWarp(src, flow, true)), 1e-5f);
}

}  // namespace
}  // namespace moravel::video
