/*
 * Turns photo bytes, or a photo file, into a flat RGB bitmap under one set of limits. The path
 * constructor only opens the file and delegates to the span constructor, which decodes, flattens
 * onto white and checks the result. Both turn the codec's PictureError into Failure.
 */
#include "llm/picture_bitmap.h"

#include <algorithm>
#include <new>
#include <optional>

#include "platform/picture_codec.h"

namespace moravel::llm {

namespace {

// What the share inbox accepts of a photo; a bitmap is never made of more.
constexpr platform::PictureLimits photoLimits{
    .maximumBytes = 20'971'520, .maximumPixels = 50'000'000, .maximumDimension = 16'384};

using Kind = PictureBitmap::Failure::Kind;

PictureBitmap::Failure failureOf(const platform::PictureError& error) {
    return PictureBitmap::Failure(error.kind() == platform::PictureError::Kind::tooLarge ? Kind::tooLarge
                                                                                         : Kind::unreadable);
}

}  // namespace

const char* PictureBitmap::Failure::what() const noexcept {
    return kind_ == Kind::tooLarge ? "The photo is too large to look at." : "The photo could not be read.";
}

PictureBitmap::PictureBitmap(std::span<const std::uint8_t> file, int maximumEdge) {
    // The decoder checks the header's claims against the same limits before it decodes.
    platform::Picture picture;
    try {
        picture =
            platform::flattenedOnWhite(platform::decodePicture(file, std::max(maximumEdge, 0), photoLimits));
    } catch (const platform::PictureError& e) {
        throw failureOf(e);
    } catch (const std::bad_alloc&) {
        // Running out of memory while decoding is reported like a photo that cannot be read.
        throw Failure(Kind::unreadable);
    }
    // Nothing is stored until the pixel count agrees with the sides: 2 x 2 needs exactly 12 bytes.
    if (picture.width <= 0 || picture.height <= 0 || picture.hasAlpha ||
        picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        throw Failure(Kind::unreadable);
    width = picture.width;
    height = picture.height;
    rgb = std::move(picture.pixels);
}

PictureBitmap::PictureBitmap(const std::filesystem::path& path, int maximumEdge) {
    // Declared outside the try block because the bytes are decoded from it further down.
    std::optional<platform::PictureFile> file;
    try {
        file.emplace(path, photoLimits.maximumBytes);
    } catch (const platform::PictureError& e) {
        throw failureOf(e);
    }
    *this = PictureBitmap(file->bytes(), maximumEdge);
}

}  // namespace moravel::llm
