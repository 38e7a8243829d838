// Arbitrary bytes through the signature test and the header readers of each format.
#include <cstdint>

#include "platform/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto format = moravel::platform::detectPictureFormat(bytes);
    const auto pictureSize = moravel::platform::readPictureSize(bytes);
    if (pictureSize && !format) __builtin_trap();
    return 0;
}
