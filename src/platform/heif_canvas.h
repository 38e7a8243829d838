#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The sizes that libheif allocates for a HEIF file's images before it decodes a pixel: the
// canvas of a derived image (grid or overlay), stated in the item's own data, with the
// pictures it is made of, and the coded picture of an HEVC item, stated in its sequence
// parameter set. The size box (`ispe`) may say
// something else entirely, so a decoder has to read these first.
namespace moravel::platform {

struct HeifCanvas {
    std::uint32_t item = 0;
    bool primary = false;
    bool coded = false;  // an HEVC picture, else a grid or overlay canvas
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The item's size box, when it has one.
    std::optional<std::int64_t> statedWidth;
    std::optional<std::int64_t> statedHeight;
    // A grid's tiles or an overlay's pictures, one entry per reference (a tile may be referred
    // to again and is then decoded again); empty for an HEVC picture.
    std::vector<std::uint32_t> inputs;
    bool overlay = false;

    friend bool operator==(const HeifCanvas&, const HeifCanvas&) = default;
};

// Every grid, overlay and HEVC item of the file's meta box with its size; nothing when such an
// item's data or parameter set cannot be found or read.
std::optional<std::vector<HeifCanvas>> heifCanvases(std::span<const std::uint8_t> file);

}  // namespace moravel::platform
