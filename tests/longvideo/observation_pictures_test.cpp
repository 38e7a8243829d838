// The observer's pictures: the describe picture's size and the comparison canvas's panels,
// labels and anti-aliased edges, read back from the PNG the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "longvideo/video_continuity_observer.h"
#include "platform/picture_codec.h"

namespace moravel::longvideo::VideoContinuityObserver {
namespace {

using platform::Picture;

struct RGB {
    int r, g, b;
};

Picture solid(int width, int height, RGB colour) {
    Picture p{width, height, false, {}};
    p.pixels.reserve(static_cast<std::size_t>(width) * height * 3);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(width) * height; ++i) {
        p.pixels.push_back(static_cast<std::uint8_t>(colour.r));
        p.pixels.push_back(static_cast<std::uint8_t>(colour.g));
        p.pixels.push_back(static_cast<std::uint8_t>(colour.b));
    }
    return p;
}

RGB at(const Picture& p, int x, int y) {
    const auto* px = &p.pixels[(static_cast<std::size_t>(y) * p.width + x) * p.channels()];
    return {px[0], px[1], px[2]};
}

RGB at(const llm::PictureBitmap& b, int x, int y) {
    const auto* px = &b.rgb[(static_cast<std::size_t>(y) * b.width + x) * 3];
    return {px[0], px[1], px[2]};
}

constexpr int ground = 217;  // 0.85 grey

bool isGround(RGB c) {
    return std::abs(c.r - ground) <= 1 && c.g == c.r && c.b == c.r;
}

Failure::Kind failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Failure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no Failure raised";
    return Failure::Kind::backgroundThreadRequired;
}

TEST(ObservationPictures, DescribePictureShrinksToTheEdgeAndNeverEnlarges) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    } cases[] = {{4000, 3000, 1024, 768}, {10, 3000, 3, 1024},      {1, 5000, 1, 1024},
                 {640, 480, 640, 480},    {1024, 1024, 1024, 1024}, {3000, 10, 1024, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto bitmap = describePicture(solid(c.width, c.height, {200, 30, 40}), 1024);
        EXPECT_EQ(bitmap.width, c.expectedWidth);
        EXPECT_EQ(bitmap.height, c.expectedHeight);
        ASSERT_EQ(bitmap.rgb.size(), static_cast<std::size_t>(c.expectedWidth) * c.expectedHeight * 3);
        // The frame covers the whole picture, corners included.
        for (const auto [x, y] : {std::pair{0, 0}, std::pair{c.expectedWidth - 1, c.expectedHeight - 1}}) {
            const auto px = at(bitmap, x, y);
            EXPECT_EQ(px.r, 200);
            EXPECT_EQ(px.g, 30);
            EXPECT_EQ(px.b, 40);
        }
    }
}

TEST(ObservationPictures, BitmapKeepsColoursAndShowsTheGroundThroughTransparency) {
    // Left half opaque blue, right half fully transparent red.
    Picture picture{4, 2, true, {}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            picture.pixels.insert(picture.pixels.end(),
                                  x < 2 ? std::initializer_list<std::uint8_t>{0, 0, 255, 255}
                                        : std::initializer_list<std::uint8_t>{255, 0, 0, 0});
    const auto bitmap = rgbBitmap(picture, 4, 2);
    const auto blue = at(bitmap, 0, 1);
    EXPECT_EQ(blue.r, 0);
    EXPECT_EQ(blue.b, 255);
    EXPECT_TRUE(isGround(at(bitmap, 3, 0)));

    // A downscale filters the picture: fine stripes average out rather than alias.
    Picture stripes{400, 400, false, {}};
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x)
            for (int k = 0; k < 3; ++k) stripes.pixels.push_back(x % 2 == 0 ? 0 : 255);
    const auto small = rgbBitmap(stripes, 40, 40);
    const auto mid = at(small, 20, 20);
    EXPECT_NEAR(mid.r, 128, 12);
}

TEST(ObservationPictures, PicturesWithoutPixelsAreUnreadable) {
    const auto good = solid(8, 8, {1, 2, 3});
    const Picture empty{0, 8, false, {}};
    Picture short_ = solid(8, 8, {1, 2, 3});
    short_.pixels.pop_back();
    EXPECT_EQ(failureOf([&] { comparisonImage(1024, empty, good, good); }), Failure::Kind::unreadableImage);
    EXPECT_EQ(failureOf([&] { comparisonImage(1024, good, empty, good); }), Failure::Kind::unreadableImage);
    EXPECT_EQ(failureOf([&] { comparisonImage(1024, good, good, empty); }), Failure::Kind::unreadableImage);
    EXPECT_EQ(failureOf([&] { comparisonImage(1024, good, good, short_); }), Failure::Kind::unreadableImage);
    EXPECT_EQ(failureOf([&] { describePicture(empty, 1024); }), Failure::Kind::unreadableImage);
    EXPECT_EQ(failureOf([&] { rgbBitmap(good, 0, 4); }), Failure::Kind::unreadableImage);
}

// The bounding box of the pixels darker than `limit` inside [x0, x1) × [y0, y1).
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};
Box darkBox(const Picture& p, int x0, int y0, int x1, int y1, int limit = 120) {
    Box box;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (const auto c = at(p, x, y); c.r < limit && c.g < limit && c.b < limit) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

TEST(ObservationPictures, ComparisonCanvasPanelsAndLabels) {
    const RGB red{230, 20, 20}, green{20, 200, 40}, blue{30, 40, 220};
    const auto bitmap =
        comparisonImage(1024, solid(500, 500, red), solid(300, 300, green), solid(400, 200, blue));
    ASSERT_EQ(bitmap.width, 1024);
    ASSERT_EQ(bitmap.height, 1024);

    // Written as a PNG beside the test's other output and read back from there.
    const auto folder = std::filesystem::path(MORAVEL_TEST_OUTPUT_DIR);
    std::filesystem::create_directories(folder);
    const auto file = folder / "comparison-canvas.png";
    {
        const Picture written{1024, 1024, false, bitmap.rgb};
        const auto png = platform::encodePNG(written);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    const auto canvas = platform::decodePicture(data, 0);
    ASSERT_EQ(canvas.width, 1024);
    ASSERT_EQ(canvas.height, 1024);
    ASSERT_FALSE(canvas.hasAlpha);

    // Rows and columns below are counted from the top left. A channel between the ground and
    // the picture's value marks an edge that falls inside the pixel.
    const auto between = [](int value, int a, int b) {
        return value > std::min(a, b) + 8 && value < std::max(a, b) - 8;
    };
    struct Probe {
        const char* what;
        int x, y;
        std::optional<RGB> exactly;  // else an anti-aliased edge pixel of `edgeOf`
        RGB edgeOf;
    };
    const RGB none{0, 0, 0};
    const RGB grey{ground, ground, ground};
    // Candidate: a square of 619.36 (the panel's 655.36 less the 36 of label band and margin),
    // centred across 1024: columns 202.32 to 821.68, rows 32 to 651.36.
    // Original: 332.64 square in the left half: columns 89.68 to 422.32, rows 687.36 to 1020.
    // Previous: 400 × 200 scaled by 1.26 to 504 × 252: columns 516 to 1020, rows 727.68 to 979.68.
    const Probe probes[] = {
        {"candidate centre", 512, 340, red, none},
        {"candidate first full column", 203, 340, red, none},
        {"candidate left edge", 202, 340, std::nullopt, red},
        {"left of candidate", 201, 340, grey, none},
        {"candidate right edge", 821, 340, std::nullopt, red},
        {"right of candidate", 822, 340, grey, none},
        {"candidate top row", 512, 32, red, none},
        {"above candidate", 512, 31, grey, none},
        {"candidate bottom edge", 512, 651, std::nullopt, red},
        {"below candidate", 512, 652, grey, none},
        {"original centre", 256, 850, green, none},
        {"original top edge", 256, 687, std::nullopt, green},
        {"original first full row", 256, 688, green, none},
        {"original last row", 256, 1019, green, none},
        {"below original", 256, 1020, grey, none},
        {"original left edge", 89, 850, std::nullopt, green},
        {"original right edge", 422, 850, std::nullopt, green},
        {"previous centre", 768, 850, blue, none},
        {"previous first column", 516, 850, blue, none},
        {"left of previous", 515, 850, grey, none},
        {"previous last column", 1019, 850, blue, none},
        {"previous top edge", 768, 727, std::nullopt, blue},
        {"previous bottom edge", 768, 979, std::nullopt, blue},
        {"below previous", 768, 980, grey, none},
        {"between the bottom panels", 512, 850, grey, none},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.what);
        const auto c = at(canvas, probe.x, probe.y);
        if (probe.exactly) {
            EXPECT_NEAR(c.r, probe.exactly->r, 1);
            EXPECT_NEAR(c.g, probe.exactly->g, 1);
            EXPECT_NEAR(c.b, probe.exactly->b, 1);
        } else {
            EXPECT_TRUE(between(c.r, ground, probe.edgeOf.r) || between(c.g, ground, probe.edgeOf.g) ||
                        between(c.b, ground, probe.edgeOf.b))
                << c.r << "," << c.g << "," << c.b;
        }
    }

    // Labels: dark text whose baseline starts 8 in from the panel's left and 23 below its top,
    // in a bold face of size 20 (capitals about 14 high); nothing else dark in the label bands.
    struct Label {
        const char* text;
        int panelLeft, panelTop, bandRight;
    } labels[] = {{"CANDIDATE", 0, 0, 1024}, {"ORIGINAL", 0, 656, 512}, {"PREVIOUS", 512, 656, 1024}};
    for (const auto& label : labels) {
        SCOPED_TRACE(label.text);
        const auto box =
            darkBox(canvas, label.panelLeft, label.panelTop, label.bandRight, label.panelTop + 31);
        ASSERT_FALSE(box.empty());
        const double baseline = label.panelTop == 0 ? 23 : 1024 - 368.64 + 23;
        EXPECT_NEAR(box.left, label.panelLeft + 8, 2);
        EXPECT_NEAR(box.bottom, baseline, 1.5);
        EXPECT_GE(box.bottom - box.top + 1, 12);
        EXPECT_LE(box.bottom - box.top + 1, 17);
        // Eight or nine capitals of about 13 each.
        EXPECT_GT(box.right - box.left, 90);
        EXPECT_LT(box.right - box.left, 150);
        // Pixels that are neither ground nor text only sit next to the glyphs.
        for (int y = label.panelTop; y < label.panelTop + 31; ++y)
            for (int x = label.panelLeft; x < label.bandRight; ++x)
                if (x < box.left - 1 || x > box.right + 1 || y < box.top - 1 || y > box.bottom + 1)
                    ASSERT_TRUE(isGround(at(canvas, x, y))) << x << "," << y;
    }
    EXPECT_TRUE(isGround(at(canvas, 1000, 5)));
}

}  // namespace
}  // namespace moravel::longvideo::VideoContinuityObserver
