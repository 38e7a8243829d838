/*
 * Checks that a pixel buffer matches its stated size and turns it into a PNG in memory through
 * libpng's simplified API. The constructor rejects a mismatch, so encodePNG can hand the buffer to
 * libpng without measuring it again.
 */
#include "platform/rgb8_picture.h"

#include <png.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace moravel::platform {

RGB8Picture::RGB8Picture(int width, int height, std::vector<std::uint8_t> bytes)
    : width_(width), height_(height), bytes_(std::move(bytes)) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("RGB8Picture: " + std::to_string(width) + "x" + std::to_string(height) +
                                    " has no pixels");
    // The product is taken in 64 bits because it can pass the int range: 40000 x 40000 x 3 is
    // 4,800,000,000.
    const auto expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3;
    if (bytes_.size() != expected)
        throw std::invalid_argument("RGB8Picture: " + std::to_string(bytes_.size()) + " bytes for " +
                                    std::to_string(width) + "x" + std::to_string(height));
}

std::vector<std::uint8_t> RGB8Picture::encodePNG() const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width_);
    image.height = static_cast<png_uint_32>(height_);
    image.format = PNG_FORMAT_RGB;  // 8-bit, not linear: written with an sRGB chunk
    const png_int_32 stride = static_cast<png_int_32>(width_) * 3;

    // With no buffer, the first call just stores in size the bytes the PNG needs; the second
    // writes into a buffer of that size and sets size to the bytes written.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, bytes_.data(), stride, nullptr))
        throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, bytes_.data(), stride, nullptr))
        throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    png.resize(size);
    png_image_free(&image);
    return png;
}

}  // namespace moravel::platform
