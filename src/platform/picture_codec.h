#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Our stand-in for the system image codecs: JPEG (libjpeg-turbo), PNG (libpng) and HEIC
// (libheif) pictures read into 8-bit sRGB bitmaps, upright and downscaled, and PNG writing.
namespace moravel::platform {

enum class PictureFormat { jpeg, png, heic };

// The format by the file signature: FF D8 FF, the PNG signature, or an ISO base-media file
// whose major brand is one of HEIC's.
std::optional<PictureFormat> detectPictureFormat(std::span<const std::uint8_t> data);

struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The pixel size that the header states for the first image (before any orientation is
// applied), read without decoding a pixel; nothing when the header cannot be read.
std::optional<PictureSize> readPictureSize(std::span<const std::uint8_t> data);

// Rows top to bottom, 8-bit sRGB; RGBA with straight alpha when `hasAlpha`, else RGB.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool hasAlpha = false;
    std::vector<std::uint8_t> pixels;

    int channels() const { return hasAlpha ? 4 : 3; }
    friend bool operator==(const Picture&, const Picture&) = default;
};

// What a picture from outside may claim before anything is decoded.
struct PictureLimits {
    std::int64_t maximumBytes = 20'971'520;
    std::int64_t maximumPixels = 50'000'000;
    std::int64_t maximumDimension = 16'384;
};

class PictureError : public std::exception {
public:
    enum class Kind { tooLarge, unreadable, unencodable };

    explicit PictureError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "The picture could not be read." or "The picture could not be encoded."
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// Decodes a JPEG, PNG or HEIC picture upright (EXIF orientation for JPEG, the file's own
// transforms for HEIC) with its longer side at most `maximumEdge` (0 keeps the size). The
// limits are checked from the header before any pixel buffer is made. Throws PictureError
// `tooLarge` or `unreadable`.
Picture decodePicture(std::span<const std::uint8_t> data, std::int32_t maximumEdge,
                      const PictureLimits& limits = {});

// The picture as RGB with its transparent parts over white.
Picture flattenedOnWhite(Picture picture);

// A picture file's bytes, mapped read-only: the kernel pages them in as a decoder reads them
// and may drop them again, so no copy of the file is held. A file over `maximumBytes` is
// refused (PictureError `tooLarge`) without being mapped; one that cannot be opened as a
// regular file (symbolic links are not followed) is `unreadable`. An empty file has no bytes.
class PictureFile {
public:
    PictureFile(const std::filesystem::path& path, std::int64_t maximumBytes);
    ~PictureFile();
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
};

// The picture file, upright, at most 2048 pixels on its longer side; every failure is
// PictureError "The picture could not be read.".
Picture loadPicture(const std::filesystem::path& file);

// PNG data of the picture; PictureError `unencodable` when it cannot be written.
std::vector<std::uint8_t> encodePNG(const Picture& picture);

}  // namespace moravel::platform
