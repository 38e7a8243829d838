// Arbitrary bytes through the JPEG, PNG and HEIC decoders, the resampler and orientation, with
// the limits and the edge of a photo question: whatever a file claims, it may cost no more
// than the fuzzer's memory limit.
#include <cstdint>

#include "platform/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moravel::platform;
    constexpr std::int32_t edge = 1024;
    try {
        const Picture picture =
            decodePicture(std::span<const std::uint8_t>(data, size), edge, PictureLimits{});
        if (std::max(picture.width, picture.height) > edge || picture.width <= 0 || picture.height <= 0 ||
            picture.pixels.size() !=
                static_cast<std::size_t>(picture.width) * picture.height * picture.channels()) {
            __builtin_trap();
        }
    } catch (const PictureError&) {
    }
    return 0;
}
