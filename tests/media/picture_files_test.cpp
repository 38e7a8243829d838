/*
 * Runs the picture helpers on made-up pictures whose results can be worked out by hand. Several
 * tests build their input with halves, whose two colours show which part of a picture survived
 * scaling. The crop helpers are tested as a pair: the rectangle from centeredCropRect goes into
 * croppedPicture. The removal test works on the disk, inside a temporary folder.
 */
#include "media/picture_files.h"

#include <gtest/gtest.h>

#include "media/media_tool_failure.h"
#include "support/temp_dir.h"

namespace moravel::media {
namespace {

// Left half red, right half blue; a middle column of green marks the centre.
platform::Picture halves(int width, int height) {
    // Width is widened to std::size_t before the products, so large sizes are not multiplied as
    // int.
    platform::Picture picture{width, height, false, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &picture.pixels[(std::size_t(y) * width + x) * 3];
            p[0] = x < width / 2 ? 255 : 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    return picture;
}

TEST(PictureFiles, ReferenceFillsAndKeepsTheMiddle) {
    // 1000×500 at 512² scales by 1.024 to 1024×512 and keeps the middle 512 columns.
    const auto reference = rgbReferencePixels(halves(1000, 500), 512, 512);
    EXPECT_EQ(reference.width, 512);
    EXPECT_EQ(reference.height, 512);
    EXPECT_FALSE(reference.restyle);
    ASSERT_EQ(reference.rgb.size(), 786'432u);
    auto at = [&](int x, int y, int c) { return reference.rgb[(std::size_t(y) * 512 + x) * 3 + c]; };
    // Source column 500, where the colours meet, lands on 512 after scaling and on 256 once 256
    // columns are cut from the left. Columns 10 and 500 therefore lie far from any blended edge.
    EXPECT_EQ(at(10, 256, 0), 255);   // left of the centre stays red
    EXPECT_EQ(at(500, 256, 2), 255);  // right of it stays blue
    EXPECT_THROW(rgbReferencePixels(platform::Picture{}, 512, 512), ToolFailure);
}

TEST(PictureFiles, ProgressTexts) {
    struct Case {
        int note;
        bool editing;
        const char* text;
    } cases[] = {{0, false, "Reading the description…"}, {1, true, "Reading your words…"},
                 {2, false, "Looking at your photo…"},   {3, false, "Getting ready to draw…"},
                 {3, true, "Editing your photo…"},       {4, true, "Finishing the picture…"},
                 {9, false, "Finishing the picture…"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(pictureProgressText(c.note, c.editing), c.text);
    }
    EXPECT_EQ(pictureProgressText(3, 12, true), "Editing your photo… step 3 of 12");
    EXPECT_EQ(pictureProgressText(1, 2, false), "Drawing… step 1 of 2");
}

TEST(PictureFiles, ClassificationKeepsOnlyTheCheckedLabels) {
    const PictureClassifier classifier = [](const platform::Picture&) {
        return std::vector<std::pair<std::string, float>>{{"people", 0.25f}, {"tree", 0.9f}, {"people", 0.5f}};
    };
    const auto labels = classifyPicture(halves(4, 4), classifier);
    ASSERT_EQ(labels.size(), 1u);
    // "people" comes twice and gives one entry with 0.5, while "tree" is dropped in spite of its
    // high score.
    EXPECT_DOUBLE_EQ(labels.at("people"), 0.5);
    EXPECT_TRUE(classifyPicture(halves(4, 4), {}).empty());  // no classifier: no labels
}

// For 2048×1536 at 624:416 the ratio is 1.5, so the height is 2048 / 1.5 = 1365.3, cut to 1365,
// and the top is (1536 − 1365) / 2 = 85.5, cut to 85.
TEST(PictureFiles, CenteredCrop) {
    struct Case {
        std::int64_t w, h, tw, th;
        PixelRect rect;
    } cases[] = {
        {2048, 1536, 624, 416, {0, 85, 2048, 1365}},
        {1000, 1000, 512, 512, {0, 0, 1000, 1000}},
        {1080, 1920, 416, 624, {0, 150, 1080, 1620}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(centeredCropRect(c.w, c.h, c.tw, c.th), c.rect);
    }
    const auto cropped = croppedPicture(halves(2048, 1536), centeredCropRect(2048, 1536, 624, 416));
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->width, 2048);
    EXPECT_EQ(cropped->height, 1365);
    // The rectangle reaches to 15 in a picture of 10 by 10; the result is empty, not a clipped
    // crop.
    EXPECT_FALSE(croppedPicture(halves(10, 10), {5, 5, 10, 10}));
}

TEST(PictureFiles, RemoveItemQuietly) {
    testing::TempDir dir;
    // Nothing is asserted here, but an exception for the missing path would fail the test.
    removeItemQuietly(dir / "missing");
    std::filesystem::create_directories(dir / "folder" / "inner");
    removeItemQuietly(dir / "folder");
    EXPECT_FALSE(std::filesystem::exists(dir / "folder"));
}

TEST(PictureFiles, EncodesPNG) {
    const RGB8Picture picture(3, 2, std::vector<std::uint8_t>(18, 7));
    const auto png = encodePNG(picture);
    const auto back = platform::decodePicture(png, 0);
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.pixels, picture.bytes());
}

}  // namespace
}  // namespace moravel::media
