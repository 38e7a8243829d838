// The RGB8 picture record and its PNG encoding, read back with libpng.
#include "platform/rgb8_picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

namespace moravel::platform {
namespace {

TEST(RGB8Picture, EncodesPngThatDecodesToTheSameRows) {
    const int width = 5, height = 3;
    std::vector<std::uint8_t> bytes;
    // 17 is odd, so the 45 values are all different modulo 256: index 0 gives 3, and index 15
    // gives 258, stored as 2. Swapped rows, columns or channels therefore show up in the
    // comparison.
    for (int i = 0; i < width * height * 3; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 17 + 3));
    const RGB8Picture picture(width, height, bytes);
    const auto png = picture.encodePNG();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    // The chunk's type name is stored as plain letters, so a search of the raw bytes finds it.
    EXPECT_NE(std::string(png.begin(), png.end()).find("sRGB"), std::string::npos);

    png_image image;
    // libpng's simplified API requires a zeroed structure with the version set before reading
    // begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
    // The output format must be chosen before the buffer is sized, because PNG_IMAGE_SIZE depends
    // on it: 5 × 3 × 3 = 45 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, so the result can be compared directly with the
    // input.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(decoded, bytes);  // first row first
}

TEST(RGB8Picture, RefusesBytesThatDoNotFitTheSize) {
    struct Case {
        int width, height;
        std::size_t bytes;
    };
    // A 2x2 picture needs 12 bytes. 11 and 13 miss by one on either side, and 16 is what four
    // channels would take. The first two rows carry no bytes, so it is the size itself that has to
    // be refused.
    const Case cases[] = {{0, 4, 0}, {4, -1, 0}, {2, 2, 11}, {2, 2, 13}, {2, 2, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::to_string(c.bytes));
        EXPECT_THROW(RGB8Picture(c.width, c.height, std::vector<std::uint8_t>(c.bytes)),
                     std::invalid_argument);
    }
    EXPECT_NO_THROW(RGB8Picture(2, 2, std::vector<std::uint8_t>(12)));
}

}  // namespace
}  // namespace moravel::platform
