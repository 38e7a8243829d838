#pragma once

// Small picture and file helpers of the media work: PNG results, the Bonsai reference
// buffer, the progress notes of drawing and editing, the labels that the result check
// compares and a quiet removal. Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "media/media_engines.h"
#include "media/picture_safety.h"
#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"

namespace moravel::media {

// PNG data of a result picture; ToolFailure "The picture could not be encoded." on failure.
std::vector<std::uint8_t> encodePNG(const RGB8Picture& picture);

// The picture scaled to fill width × height and centre-cropped, as Bonsai's reference.
// ToolFailure "The picture could not be read." for an empty picture or size.
BonsaiImagePipeline::Reference rgbReferencePixels(const platform::Picture& picture, int width, int height);

// The picture stretched over width × height (RGB, three bytes a pixel), averaging what each
// pixel covers; nothing for an empty picture or size.
std::optional<platform::Picture> stretchedPicture(const platform::Picture& picture, int width, int height);

// The note of a stage by its index: 0 loading the text encoder, 1 reading the prompt,
// 2 reading the photo, 3 loading the drawing model, 4 (and above) decoding.
std::string pictureProgressText(int noteIndex, bool editing);
// The note of step `step` of `of`.
std::string pictureProgressText(int step, int of, bool editing);

// An image classifier: (identifier, confidence) observations in order.
using PictureClassifier =
    std::function<std::vector<std::pair<std::string, float>>(const platform::Picture&)>;

// The labels that the result check compares (swimwear, child and person labels); a later
// equal identifier replaces an earlier one. No classifier gives no labels. The classifier's
// error is thrown.
PictureSafety::Labels classifyPicture(const platform::Picture& picture, const PictureClassifier& classifier);

// Removes the file or folder; every error, a missing item included, is ignored.
void removeItemQuietly(const std::filesystem::path& item) noexcept;

struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The largest centred rectangle of a width × height picture with the target's ratio.
PixelRect centeredCropRect(std::int64_t width, std::int64_t height, std::int64_t targetWidth,
                           std::int64_t targetHeight);

// The pixels of `rect`; nothing when the rectangle is empty or leaves the picture.
std::optional<platform::Picture> croppedPicture(const platform::Picture& picture, const PixelRect& rect);

}  // namespace moravel::media
