#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The canvas sizes that a HEIF file's derived images (grids and overlays) state in their own
// data. libheif allocates such a canvas before it decodes a tile, and its size box may say
// something else entirely, so a decoder has to read them first.
namespace moravel::platform {

struct HeifCanvas {
    std::uint32_t item = 0;
    bool primary = false;
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const HeifCanvas&, const HeifCanvas&) = default;
};

// Every grid and overlay item of the file's meta box with its canvas; nothing when such an
// item's data cannot be found or read. A file without derived images gives an empty list.
std::optional<std::vector<HeifCanvas>> heifCanvases(std::span<const std::uint8_t> file);

}  // namespace moravel::platform
