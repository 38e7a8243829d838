#include "llm/picture_bitmap.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/picture_codec.h"

namespace moravel::llm {

namespace {

// What the share inbox accepts of a photo; a bitmap is never made of more.
constexpr platform::PictureLimits photoLimits{
    .maximumBytes = 20'971'520, .maximumPixels = 50'000'000, .maximumDimension = 16'384};

using Kind = PictureBitmap::Failure::Kind;

}  // namespace

const char* PictureBitmap::Failure::what() const noexcept {
    return kind_ == Kind::tooLarge ? "The photo is too large to look at." : "The photo could not be read.";
}

PictureBitmap::PictureBitmap(std::span<const std::uint8_t> file, int maximumEdge) {
    if (file.size() > static_cast<std::uint64_t>(photoLimits.maximumBytes)) throw Failure(Kind::tooLarge);
    if (!platform::detectPictureFormat(file)) throw Failure(Kind::unreadable);
    const auto size = platform::readPictureSize(file);
    if (!size || size->width <= 0 || size->height <= 0) throw Failure(Kind::unreadable);
    const bool overflows = size->width > std::numeric_limits<std::int64_t>::max() / size->height;
    if (overflows || size->width * size->height > photoLimits.maximumPixels ||
        std::max(size->width, size->height) > photoLimits.maximumDimension)
        throw Failure(Kind::tooLarge);

    platform::Picture picture;
    try {
        picture =
            platform::flattenedOnWhite(platform::decodePicture(file, std::max(maximumEdge, 0), photoLimits));
    } catch (const platform::PictureError& e) {
        throw Failure(e.kind() == platform::PictureError::Kind::tooLarge ? Kind::tooLarge : Kind::unreadable);
    } catch (const std::bad_alloc&) {
        throw Failure(Kind::unreadable);
    }
    if (picture.width <= 0 || picture.height <= 0 || picture.hasAlpha ||
        picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        throw Failure(Kind::unreadable);
    width = picture.width;
    height = picture.height;
    rgb = std::move(picture.pixels);
}

}  // namespace moravel::llm
