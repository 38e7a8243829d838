#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <vector>

#include "platform/picture_codec.h"

namespace moravel::clip {

// CLIP's preprocessing of one picture: the shorter side scaled to `side` with the bicubic filter
// widened when shrinking (the 8-bit two-pass resampling of the common imaging library, so the
// bytes match), the middle side × side square cut out, then each channel taken to 0–1 and
// normalised with CLIP's mean and deviation. Transparent pictures are laid on white first.
// Returns [1, side, side, 3] float32, channels last. Throws std::invalid_argument for an empty
// or malformed picture.
mlx::core::array clipPixels(const platform::Picture& picture, int side);

// The resampling alone: 8-bit RGB width × height → outWidth × outHeight.
std::vector<std::uint8_t> resampleBicubic(const std::vector<std::uint8_t>& rgb, int width, int height,
                                          int outWidth, int outHeight);

}  // namespace moravel::clip
