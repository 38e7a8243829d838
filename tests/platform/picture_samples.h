#pragma once

#include <cstdint>
#include <vector>

#include "platform/picture_codec.h"

// Picture files made in the test, through the codec libraries themselves.
namespace moravel::platform::testing {

// Four flat quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
Picture quadrants(std::int32_t width, std::int32_t height);
// A JPEG, with an EXIF orientation tag when `orientation` is not 0.
std::vector<std::uint8_t> jpegFile(const Picture& picture, int orientation = 0, int quality = 92,
                                   bool progressive = false);
// The JPEG with its frame header's size replaced.
std::vector<std::uint8_t> jpegClaiming(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                       std::uint16_t height);
std::vector<std::uint8_t> pngFile(const Picture& picture);
// PNG layouts beyond 8-bit RGB(A): Adam7 interlacing, gray (the red channel), a palette with
// a transparency chunk (at most 256 colours), 16 bits a channel.
enum class PngLayout { interlaced, gray, palette, sixteenBit };
std::vector<std::uint8_t> pngFile(const Picture& picture, PngLayout layout);
// Empty when this libheif has no HEVC encoder.
// `chroma` is the encoder's subsampling ("420", "422", "444"); its default without.
std::vector<std::uint8_t> heicFile(const Picture& picture, const char* chroma = nullptr);
// A PNG whose header claims the size, with a few bytes of image data.
std::vector<std::uint8_t> pngHeaderClaiming(std::uint32_t width, std::uint32_t height);
// The PNG with `copies` chunks of `type` and `body` inserted after its header.
std::vector<std::uint8_t> withPngChunks(std::vector<std::uint8_t> png, const char* type,
                                        const std::vector<std::uint8_t>& body, int copies);

}  // namespace moravel::platform::testing
