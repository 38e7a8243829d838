#include "longvideo/opening_frame.h"

#include <algorithm>
#include <cmath>

namespace moravel::longvideo {

namespace {

constexpr double kOpeningFramePixels = 1048576;  // 2^20
// Far beyond any size the pipeline accepts; keeps the conversion defined for absurd input.
constexpr double kLargestOpeningSideCells = 1e9;

std::int64_t openingFrameSide(double scaled) {
    const double cells = std::round(std::clamp(scaled / 32, 0.0, kLargestOpeningSideCells));
    return std::max<std::int64_t>(32, 32 * static_cast<std::int64_t>(cells));
}

}  // namespace

OpeningFrameSize sanaSprintOpeningFrameSize(std::int64_t width, std::int64_t height) {
    const double area = std::max(static_cast<double>(width) * static_cast<double>(height), 1.0);
    const double scale = std::sqrt(kOpeningFramePixels / area);
    return {openingFrameSide(scale * static_cast<double>(width)),
            openingFrameSide(scale * static_cast<double>(height))};
}

}  // namespace moravel::longvideo
