// Arbitrary bytes through the JPEG, PNG and HEIC decoders, the resampler and orientation,
// within limits small enough that every accepted picture decodes quickly.
#include <cstdint>

#include "platform/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moravel::platform;
    PictureLimits limits;
    limits.maximumBytes = 1 << 20;
    limits.maximumPixels = 4'000'000;
    limits.maximumDimension = 4096;
    try {
        const Picture picture = decodePicture(std::span<const std::uint8_t>(data, size), 64, limits);
        if (std::max(picture.width, picture.height) > 64 || picture.width <= 0 || picture.height <= 0 ||
            picture.pixels.size() !=
                static_cast<std::size_t>(picture.width) * picture.height * picture.channels()) {
            __builtin_trap();
        }
    } catch (const PictureError&) {
    }
    return 0;
}
