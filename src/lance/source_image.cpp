/*
 * Turns a decoded picture into packed RGB bytes, resizes such bytes with a Lanczos filter and maps
 * them to floats for the encoder. loadFile decodes a file and ends in rgbPixels, whose bytes,
 * width and height are what resize and pixelArray take; both of these check the byte count before
 * they read. No state is kept between calls, so the order is set by the data alone.
 */
#include "lance/source_image.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "lance/lance_error.h"

namespace moravel::lance::SourceImage {
namespace {

// At 0 the quotient would be 0 / 0 and make the centre weight NaN, so its limit is returned
// directly.
double sinc(double t) {
    if (t == 0) return 1;
    t *= M_PI;
    return std::sin(t) / t;
}

// The wider sinc(t / 3) fades the filter out towards ±3: at t = 1.5 the weight is −0.212 · 0.637 =
// −0.135.
double lanczos(double t) {
    return -3 <= t && t < 3 ? sinc(t) * sinc(t / 3) : 0;
}

void checkSizes(std::size_t bytes, int width, int height, const char* operation) {
    // The sign tests run before the cast, which would turn a negative side into a huge count. The
    // cast widens the whole product, so large sides do not overflow int.
    if (width < 1 || height < 1 || bytes != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(bytes) + " bytes for a " +
                                    std::to_string(width) + "x" + std::to_string(height) + " picture");
}

}  // namespace

RGBPixels rgbPixels(const platform::Picture& picture) {
    const auto refuse = [&] {
        return LanceError::unsupported("cannot draw a " + std::to_string(picture.width) + "x" +
                                       std::to_string(picture.height) + " picture");
    };
    if (picture.width < 0 || picture.height < 0) throw refuse();
    const std::size_t count =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    // The copy and the loop below read the pixels without bounds checks, so a wrong size has to be
    // refused here.
    if (picture.pixels.size() != count * picture.channels()) throw refuse();
    RGBPixels out;
    out.width = picture.width;
    out.height = picture.height;
    try {
        out.bytes.resize(count * 3);
    } catch (const std::bad_alloc&) {
        throw refuse();
    }
    const std::uint8_t* in = picture.pixels.data();
    if (!picture.hasAlpha) {
        std::copy(in, in + count * 3, out.bytes.begin());
        return out;
    }
    // Straight alpha drawn over the cleared (black) bitmap.
    for (std::size_t i = 0; i < count; ++i) {
        const int alpha = in[4 * i + 3];
        // Adding 127 rounds to nearest: 201 at alpha 128 gives (25728 + 127) / 255 = 101, where
        // plain division gives 100. Alpha 255 keeps the value and alpha 0 gives black.
        for (int c = 0; c < 3; ++c)
            out.bytes[3 * i + c] = static_cast<std::uint8_t>((in[4 * i + c] * alpha + 127) / 255);
    }
    return out;
}

RGBPixels loadFile(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code error;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is reported as missing too.
    if (!std::filesystem::exists(file, error)) throw LanceError::missingFile(name);
    platform::Picture picture;
    try {
        const platform::PictureLimits limits;
        const platform::PictureFile data(file, limits.maximumBytes);
        picture = platform::decodePicture(data.bytes(), 2048, limits);
    } catch (const platform::PictureError&) {
        throw LanceError::unsupported("cannot decode the picture " + name);
    }
    return rgbPixels(picture);
}

ResampleWeights lanczosWeights(int inputSize, int outputSize) {
    return detail::resampleWeights(inputSize, outputSize, 3.0, lanczos);
}

std::vector<std::uint8_t> resize(std::span<const std::uint8_t> rgb, int width, int height, int targetWidth,
                                 int targetHeight) {
    checkSizes(rgb.size(), width, height, "SourceImage::resize");
    if (targetWidth < 1 || targetHeight < 1)
        throw std::invalid_argument("SourceImage::resize: target " + std::to_string(targetWidth) + "x" +
                                    std::to_string(targetHeight));
    // Only a picture more than 100 times taller than wide that gets shorter goes down first.
    const bool verticalFirst = static_cast<std::int64_t>(width) * 100 < height && targetHeight < height;
    // A 10 × 2000 picture halved in height goes down first, since 1000 < 2000; a 20 × 2000 one
    // does not, since 2000 < 2000 fails.
    return detail::resampleRGB(rgb, width, height, targetWidth, targetHeight, verticalFirst, lanczosWeights);
}

mx::array pixelArray(std::span<const std::uint8_t> rgb, int width, int height) {
    checkSizes(rgb.size(), width, height, "SourceImage::pixelArray");
    // One entry per byte value, so the division runs 256 times however large the picture is: 0
    // becomes −1, 127 about −0.004 and 255 exactly 1.
    float table[256];
    for (int b = 0; b < 256; ++b) table[b] = static_cast<float>(b) / 127.5f - 1.0f;
    std::vector<float> values(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) values[i] = table[rgb[i]];
    return mx::array(values.begin(), {1, 1, height, width, 3}, mx::float32);
}

}  // namespace moravel::lance::SourceImage
