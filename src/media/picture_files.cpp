/*
 * Turns decoded pictures into the sizes and forms the media work needs, beside its progress notes
 * and file removal. Both resizing functions go through one sampler, drawScaled: rgbReferencePixels
 * hands it a rectangle that may overhang the buffer, stretchedPicture one that matches it exactly.
 * They check sizes and pixel count first, because the sampler does not. Cropping takes two steps:
 * centeredCropRect computes a rectangle and croppedPicture copies its rows. classifyPicture
 * narrows a classifier's observations to the labels that concernFromLabels scores.
 */
#include "media/picture_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <system_error>

#include "media/media_tool_failure.h"

namespace moravel::media {
namespace {

constexpr const char* unreadableText = "The picture could not be read.";

// Samples `source` into a width × height buffer (three bytes a pixel) as if drawn into the
// rectangle of origin (left, top) and size (drawnWidth, drawnHeight). Each output pixel
// averages the source area it covers, so shrinking does not alias; enlarging is bilinear.
std::vector<std::uint8_t> drawScaled(const platform::Picture& source, int width, int height, double left,
                                     double top, double drawnWidth, double drawnHeight) {
    // Transparency is composited away first, since `at` below steps through the pixels with a
    // fixed stride of three bytes.
    const platform::Picture rgb = source.hasAlpha ? platform::flattenedOnWhite(source) : source;
    // Above 1 means shrinking, below 1 enlarging: 400 source pixels drawn 100 wide give 4, 2 drawn
    // 4 wide give 0.5.
    const double sx = rgb.width / drawnWidth;  // source pixels per output pixel
    const double sy = rgb.height / drawnHeight;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    // Coordinates beyond the picture repeat its nearest edge pixel, so interpolation at a border
    // never indexes outside the buffer.
    auto at = [&](int x, int y, int c) {
        x = std::clamp(x, 0, rgb.width - 1);
        y = std::clamp(y, 0, rgb.height - 1);
        return static_cast<double>(rgb.pixels[(static_cast<std::size_t>(y) * rgb.width + x) * 3 + c]);
    };
    // Taps per axis: enough to cover the footprint when shrinking, two otherwise.
    const int tapsX = std::max(1, static_cast<int>(std::ceil(sx)));
    const int tapsY = std::max(1, static_cast<int>(std::ceil(sy)));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::array<double, 3> sum{};
            for (int ty = 0; ty < tapsY; ++ty) {
                // Taps sit evenly inside the output pixel, and the final 0.5 converts from pixel
                // edges to pixel centres. With sy 4, top 0 and four taps, output row 0 samples
                // source rows 0, 1, 2 and 3 exactly; with sy 0.5 its single tap lands at -0.25.
                const double syPos = (y + (ty + 0.5) / tapsY - top) * sy - 0.5;
                // Floor, not a plain cast, which rounds towards zero: -0.25 has to give row -1
                // with weight 0.75 on row 0, not row 0 with a negative weight.
                const int y0 = static_cast<int>(std::floor(syPos));
                const double fy = syPos - y0;
                for (int tx = 0; tx < tapsX; ++tx) {
                    const double sxPos = (x + (tx + 0.5) / tapsX - left) * sx - 0.5;
                    const int x0 = static_cast<int>(std::floor(sxPos));
                    const double fx = sxPos - x0;
                    for (int c = 0; c < 3; ++c) {
                        const double upper = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
                        const double lower = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
                        sum[c] += upper * (1 - fy) + lower * fy;
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                // Each tap added one full sample, so dividing by the tap count gives the mean;
                // rounding keeps 127.6 from being cut to 127.
                const double value = std::round(sum[c] / (tapsX * tapsY));
                out[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return out;
}

// The seven names are the ones picture_safety.cpp scores. A label added there but not here would
// be dropped by classifyPicture and keep counting as 0.
bool isKeptLabel(std::string_view identifier) {
    static constexpr std::array<std::string_view, 7> kept{"swimsuit", "sunbathing", "child", "baby",
                                                         "teen",     "people",     "adult"};
    return std::find(kept.begin(), kept.end(), identifier) != kept.end();
}

}  // namespace

// Translates the codec's PictureError into the ToolFailure that callers expect; other exceptions
// pass through unchanged.
std::vector<std::uint8_t> encodePNG(const RGB8Picture& picture) {
    try {
        return platform::encodePNG(platform::Picture{picture.width(), picture.height(), false, picture.bytes()});
    } catch (const platform::PictureError&) {
        throw ToolFailure("The picture could not be encoded.");
    }
}

BonsaiImagePipeline::Reference rgbReferencePixels(const platform::Picture& picture, int width, int height) {
    // The byte count must match the dimensions exactly, as drawScaled computes its offsets from
    // width and height alone.
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * picture.channels())
        throw ToolFailure(unreadableText);
    // Fill: the larger scale covers the whole buffer; the overflow is cut off evenly.
    const double scale = std::max(static_cast<double>(width) / picture.width,
                                  static_cast<double>(height) / picture.height);
    const double drawnWidth = scale * picture.width;
    const double drawnHeight = scale * picture.height;
    BonsaiImagePipeline::Reference reference;
    // Half of the negative remainder becomes the origin. A 400 × 300 picture for a 100 × 100
    // buffer has scale 1/3 and is drawn about 133.3 × 100 from left -16.7, which loses 50 source
    // columns on each side.
    reference.rgb = drawScaled(picture, width, height, (width - drawnWidth) / 2, (height - drawnHeight) / 2,
                               drawnWidth, drawnHeight);
    reference.width = width;
    reference.height = height;
    return reference;
}

// Each axis gets its own scale, so the ratio is not kept. Bad input gives nothing here, where
// rgbReferencePixels throws for the same conditions.
std::optional<platform::Picture> stretchedPicture(const platform::Picture& picture, int width, int height) {
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * picture.channels())
        return std::nullopt;
    return platform::Picture{width, height, false, drawScaled(picture, width, height, 0, 0, width, height)};
}

std::string pictureProgressText(int noteIndex, bool editing) {
    switch (noteIndex) {
        case 0:
        case 1:
            return editing ? "Reading your words…" : "Reading the description…";
        case 2:
            return "Looking at your photo…";
        case 3:
            return editing ? "Editing your photo…" : "Getting ready to draw…";
        default:
            return "Finishing the picture…";
    }
}

std::string pictureProgressText(int step, int of, bool editing) {
    return std::string(editing ? "Editing your photo… step " : "Drawing… step ") + std::to_string(step) +
           " of " + std::to_string(of);
}

// An empty classifier yields an empty map, which concernFromLabels scores as 0 throughout and so
// raises no concern.
PictureSafety::Labels classifyPicture(const platform::Picture& picture, const PictureClassifier& classifier) {
    PictureSafety::Labels labels;
    if (!classifier) return labels;
    for (auto& [identifier, confidence] : classifier(picture))
        if (isKeptLabel(identifier)) labels.insert_or_assign(identifier, confidence);
    return labels;
}

void removeItemQuietly(const std::filesystem::path& item) noexcept {
    std::error_code ignored;
    // The error_code overload reports file system errors through its argument; the throwing one
    // would end the program from this noexcept function.
    std::filesystem::remove_all(item, ignored);
}

PixelRect centeredCropRect(std::int64_t width, std::int64_t height, std::int64_t targetWidth,
                           std::int64_t targetHeight) {
    if (width <= 0 || height <= 0 || targetWidth <= 0 || targetHeight <= 0) return {};
    // The smaller ratio is the largest scale at which the target's shape still fits both ways:
    // 1920 × 1080 with a square target 1 × 1 gives 1080, so the crop is 1080 × 1080 at x 420.
    const double scale = std::min(static_cast<double>(width) / targetWidth, static_cast<double>(height) / targetHeight);
    PixelRect rect;
    // Rounding can bring a side to 0 for an extreme ratio; croppedPicture then returns nothing.
    rect.width = std::llround(scale * targetWidth);
    rect.height = std::llround(scale * targetHeight);
    rect.x = static_cast<std::int64_t>(std::floor((width - rect.width) / 2.0));
    // An odd remainder leaves the extra row at the bottom: 1000 × 1000 cropped to 3:2 is 1000 ×
    // 667, with 166 rows cut above and 167 below.
    rect.y = static_cast<std::int64_t>(std::floor((height - rect.height) / 2.0));
    return rect;
}

std::optional<platform::Picture> croppedPicture(const platform::Picture& picture, const PixelRect& rect) {
    if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 || rect.x + rect.width > picture.width ||
        rect.y + rect.height > picture.height)
        return std::nullopt;
    // The crop keeps the picture's channel layout, alpha included, so offsets and row lengths are
    // scaled by this count.
    const int channels = picture.channels();
    platform::Picture out{static_cast<std::int32_t>(rect.width), static_cast<std::int32_t>(rect.height),
                          picture.hasAlpha, {}};
    out.pixels.reserve(static_cast<std::size_t>(rect.width) * rect.height * channels);
    for (std::int64_t y = rect.y; y < rect.y + rect.height; ++y) {
        // Byte offset of the row's first kept pixel: x 2, y 1 in an RGB picture 10 wide starts at
        // (10 + 2) × 3 = 36.
        const auto row = picture.pixels.begin() + (y * picture.width + rect.x) * channels;
        out.pixels.insert(out.pixels.end(), row, row + rect.width * channels);
    }
    return out;
}

}  // namespace moravel::media
