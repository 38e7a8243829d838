#include "platform/picture_codec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

// libjpeg's headers need size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <png.h>

#include "platform/heif_canvas.h"

namespace moravel::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fail(PictureError::Kind kind) {
    throw PictureError(kind);
}

void checkSize(std::int64_t width, std::int64_t height, const PictureLimits& limits) {
    if (width <= 0 || height <= 0) fail(PictureError::Kind::unreadable);
    if (std::max(width, height) > limits.maximumDimension || width > limits.maximumPixels / height) {
        fail(PictureError::Kind::tooLarge);
    }
}

// The size after fitting the longer side into `maximumEdge`; smaller pictures keep theirs.
PictureSize fitted(std::int64_t width, std::int64_t height, std::int32_t maximumEdge) {
    const std::int64_t longer = std::max(width, height);
    if (maximumEdge <= 0 || longer <= maximumEdge) return {width, height};
    auto scaled = [&](std::int64_t side) {
        return std::max<std::int64_t>(1, std::llround(static_cast<double>(side) * maximumEdge / longer));
    };
    return {width == longer ? maximumEdge : scaled(width), height == longer ? maximumEdge : scaled(height)};
}

// ---- Resampling: a separable triangle filter as wide as the reduction, so that every
// source pixel counts; alpha is premultiplied while filtering.

struct Taps {
    std::vector<std::int32_t> start;
    std::vector<std::int32_t> count;
    std::vector<float> weights;  // `width` per output
    std::int32_t width = 0;
};

Taps tapsFor(std::int32_t source, std::int32_t target) {
    const double scale = static_cast<double>(source) / target;
    const double radius = std::max(1.0, scale);
    Taps taps;
    taps.width = static_cast<std::int32_t>(std::ceil(radius)) * 2 + 1;
    taps.start.resize(target);
    taps.count.resize(target);
    taps.weights.assign(static_cast<std::size_t>(target) * taps.width, 0.0f);
    for (std::int32_t out = 0; out < target; ++out) {
        const double centre = (out + 0.5) * scale - 0.5;
        const auto first =
            std::max<std::int32_t>(0, static_cast<std::int32_t>(std::floor(centre - radius)) + 1);
        const auto last =
            std::min<std::int32_t>(source - 1, static_cast<std::int32_t>(std::ceil(centre + radius)) - 1);
        float* weights = &taps.weights[static_cast<std::size_t>(out) * taps.width];
        double sum = 0;
        std::int32_t n = 0;
        for (std::int32_t i = first; i <= last && n < taps.width; ++i, ++n) {
            const double weight = std::max(0.0, 1.0 - std::abs(i - centre) / radius);
            weights[n] = static_cast<float>(weight);
            sum += weight;
        }
        if (sum <= 0) {  // a centre between pixels at the very edge
            weights[0] = 1;
            n = 1;
            sum = 1;
        }
        for (std::int32_t k = 0; k < n; ++k) weights[k] = static_cast<float>(weights[k] / sum);
        taps.start[out] = std::min(first, source - 1);
        taps.count[out] = n;
    }
    return taps;
}

// Source rows, top to bottom, `channels` bytes a pixel; each row is asked for once and in
// order, so a decoder can hand them over as it makes them. Throws PictureError.
using RowSource = std::function<const std::uint8_t*(std::int32_t y)>;

// The picture made from `rows` at `width` × `height`. Only the output and a few filtered rows
// are held, never the whole source; every source row is taken, so a decoder sees its end.
Picture resampled(std::int32_t sourceWidth, std::int32_t sourceHeight, bool hasAlpha, std::int32_t width,
                  std::int32_t height, const RowSource& rows) {
    const int channels = hasAlpha ? 4 : 3;
    Picture result{width, height, hasAlpha, {}};
    result.pixels.resize(static_cast<std::size_t>(width) * height * channels);
    if (sourceWidth == width && sourceHeight == height) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
        for (std::int32_t y = 0; y < height; ++y)
            std::memcpy(&result.pixels[y * rowBytes], rows(y), rowBytes);
        return result;
    }
    const Taps across = tapsFor(sourceWidth, width);
    const Taps down = tapsFor(sourceHeight, height);
    // Rows filtered across, kept for as long as the rows below need them.
    const std::int32_t ringRows = down.width;
    std::vector<float> ring(static_cast<std::size_t>(ringRows) * width * channels);
    std::vector<float> row(static_cast<std::size_t>(sourceWidth) * channels);
    std::int32_t nextRow = 0;
    auto filterRow = [&](std::int32_t y) {
        const std::uint8_t* in = rows(y);
        for (std::int32_t x = 0; x < sourceWidth; ++x) {
            const std::uint8_t* pixel = in + static_cast<std::size_t>(x) * channels;
            float* out = &row[static_cast<std::size_t>(x) * channels];
            if (channels == 4) {
                const float alpha = pixel[3] * (1.0f / 255);
                out[0] = pixel[0] * alpha;
                out[1] = pixel[1] * alpha;
                out[2] = pixel[2] * alpha;
                out[3] = pixel[3];
            } else {
                out[0] = pixel[0];
                out[1] = pixel[1];
                out[2] = pixel[2];
            }
        }
        float* target = &ring[static_cast<std::size_t>(y % ringRows) * width * channels];
        for (std::int32_t x = 0; x < width; ++x) {
            const float* weights = &across.weights[static_cast<std::size_t>(x) * across.width];
            const float* from = &row[static_cast<std::size_t>(across.start[x]) * channels];
            float sum[4] = {0, 0, 0, 0};
            for (std::int32_t k = 0; k < across.count[x]; ++k) {
                for (int c = 0; c < channels; ++c) sum[c] += weights[k] * from[k * channels + c];
            }
            for (int c = 0; c < channels; ++c) target[static_cast<std::size_t>(x) * channels + c] = sum[c];
        }
    };
    std::vector<float> sums(static_cast<std::size_t>(width) * channels);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::int32_t first = down.start[y];
        const std::int32_t count = down.count[y];
        for (; nextRow < first + count; ++nextRow) filterRow(nextRow);
        std::fill(sums.begin(), sums.end(), 0.0f);
        const float* weights = &down.weights[static_cast<std::size_t>(y) * down.width];
        for (std::int32_t k = 0; k < count; ++k) {
            const float* from = &ring[static_cast<std::size_t>((first + k) % ringRows) * width * channels];
            for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += weights[k] * from[i];
        }
        std::uint8_t* out = &result.pixels[static_cast<std::size_t>(y) * width * channels];
        auto toByte = [](float value) {
            return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
        };
        for (std::int32_t x = 0; x < width; ++x) {
            const float* sum = &sums[static_cast<std::size_t>(x) * channels];
            std::uint8_t* pixel = out + static_cast<std::size_t>(x) * channels;
            if (channels == 4) {
                const float alpha = sum[3];
                const float unpremultiply = alpha > 0 ? 255.0f / alpha : 0.0f;
                for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum[c] * unpremultiply);
                pixel[3] = toByte(alpha);
            } else {
                for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum[c]);
            }
        }
    }
    for (; nextRow < sourceHeight; ++nextRow) rows(nextRow);
    return result;
}

// Where each source column (or row) goes in a reduction: `tapsFor` turned around, so that
// pixels that come in any order can be added straight into the output.
struct Spread {
    std::vector<std::int32_t> first;  // entries of source i: first[i] to first[i + 1]
    std::vector<std::pair<std::int32_t, float>> entries;  // output index, weight
};

Spread spreadOf(const Taps& taps, std::int32_t source) {
    Spread spread;
    spread.first.assign(static_cast<std::size_t>(source) + 1, 0);
    const auto outputs = static_cast<std::int32_t>(taps.start.size());
    for (std::int32_t out = 0; out < outputs; ++out)
        for (std::int32_t k = 0; k < taps.count[out]; ++k) ++spread.first[taps.start[out] + k + 1];
    for (std::int32_t i = 0; i < source; ++i) spread.first[i + 1] += spread.first[i];
    spread.entries.resize(spread.first[source]);
    std::vector<std::int32_t> filled(spread.first.begin(), spread.first.end() - 1);
    for (std::int32_t out = 0; out < outputs; ++out) {
        for (std::int32_t k = 0; k < taps.count[out]; ++k) {
            const float weight = taps.weights[static_cast<std::size_t>(out) * taps.width + k];
            spread.entries[filled[taps.start[out] + k]++] = {out, weight};
        }
    }
    return spread;
}

// A picture whose pixels come one by one in any order, each exactly once, made at `width` ×
// `height` with the filter of `resampled`: only the output and its sums are held.
class ScatteredPicture {
public:
    ScatteredPicture(std::int32_t sourceWidth, std::int32_t sourceHeight, bool hasAlpha, std::int32_t width,
                     std::int32_t height)
        : picture_{width, height, hasAlpha, {}},
          whole_(sourceWidth == width && sourceHeight == height),
          channels_(hasAlpha ? 4 : 3) {
        picture_.pixels.resize(static_cast<std::size_t>(width) * height * channels_);
        if (whole_) return;
        across_ = spreadOf(tapsFor(sourceWidth, width), sourceWidth);
        down_ = spreadOf(tapsFor(sourceHeight, height), sourceHeight);
        sums_.assign(picture_.pixels.size(), 0.0f);
    }

    void add(std::int32_t x, std::int32_t y, const std::uint8_t* pixel) {
        if (whole_) {
            std::memcpy(&picture_.pixels[(static_cast<std::size_t>(y) * picture_.width + x) * channels_], pixel,
                        channels_);
            return;
        }
        float value[4] = {static_cast<float>(pixel[0]), static_cast<float>(pixel[1]),
                          static_cast<float>(pixel[2]), 0};
        if (channels_ == 4) {
            const float alpha = pixel[3] * (1.0f / 255);
            for (int c = 0; c < 3; ++c) value[c] *= alpha;
            value[3] = pixel[3];
        }
        for (std::int32_t i = down_.first[y]; i < down_.first[y + 1]; ++i) {
            const auto [row, rowWeight] = down_.entries[i];
            float* sums = &sums_[static_cast<std::size_t>(row) * picture_.width * channels_];
            for (std::int32_t j = across_.first[x]; j < across_.first[x + 1]; ++j) {
                const auto [column, columnWeight] = across_.entries[j];
                const float weight = rowWeight * columnWeight;
                float* sum = sums + static_cast<std::size_t>(column) * channels_;
                for (int c = 0; c < channels_; ++c) sum[c] += weight * value[c];
            }
        }
    }

    Picture finish() {
        if (!whole_) {
            auto toByte = [](float value) {
                return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
            };
            for (std::size_t at = 0; at < sums_.size(); at += channels_) {
                const float* sum = &sums_[at];
                std::uint8_t* pixel = &picture_.pixels[at];
                if (channels_ == 4) {
                    const float unpremultiply = sum[3] > 0 ? 255.0f / sum[3] : 0.0f;
                    for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum[c] * unpremultiply);
                    pixel[3] = toByte(sum[3]);
                } else {
                    for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum[c]);
                }
            }
            sums_ = {};
        }
        return std::move(picture_);
    }

private:
    Picture picture_;
    bool whole_;
    int channels_;
    Spread across_;
    Spread down_;
    std::vector<float> sums_;
};

// The rows fitted into `maximumEdge`, as `resampled` makes them.
Picture fittedFromRows(std::int32_t width, std::int32_t height, bool hasAlpha, std::int32_t maximumEdge,
                       const RowSource& rows) {
    const PictureSize target = fitted(width, height, maximumEdge);
    return resampled(width, height, hasAlpha, static_cast<std::int32_t>(target.width),
                     static_cast<std::int32_t>(target.height), rows);
}

// EXIF orientation 1 to 8, applied to make the picture upright.
Picture oriented(Picture source, int orientation) {
    if (orientation < 2 || orientation > 8) return source;
    const std::int32_t w = source.width;
    const std::int32_t h = source.height;
    const bool swaps = orientation >= 5;
    Picture result{swaps ? h : w, swaps ? w : h, source.hasAlpha, {}};
    const int channels = source.channels();
    result.pixels.resize(source.pixels.size());
    for (std::int32_t y = 0; y < result.height; ++y) {
        for (std::int32_t x = 0; x < result.width; ++x) {
            std::int32_t sx = x, sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            std::memcpy(&result.pixels[(static_cast<std::size_t>(y) * result.width + x) * channels],
                        &source.pixels[(static_cast<std::size_t>(sy) * w + sx) * channels], channels);
        }
    }
    return result;
}

// ---- JPEG

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool truncated;
};

void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void onJpegMessage(j_common_ptr info, int level) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    // The data ran out before the picture did: what follows would be made-up grey.
    const int code = error->manager.msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) error->truncated = true;
}

// Many-scan progressive files cost time out of all proportion to their size.
void onJpegProgress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > 500) std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// All that the JPEG decoder touches between its set-jump point and a jump lives here, on the
// heap, so that no automatic object of the jumping frames needs a destructor.
struct JpegDecoder {
    jpeg_decompress_struct info{};
    JpegError error{};
    jpeg_progress_mgr progress{};
    bool created = false;
    std::vector<std::uint8_t> pixels;  // one output row
    std::vector<std::uint8_t> exif;
    std::int32_t width = 0;
    std::int32_t height = 0;

    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

// Reads the header into `decoder`; false when it cannot.
bool readJpegHeader(JpegDecoder& decoder, Bytes data, bool keepExif) {
    decoder.info.err = jpeg_std_error(&decoder.error.manager);
    decoder.error.manager.error_exit = onJpegError;
    decoder.error.manager.emit_message = onJpegMessage;
    if (setjmp(decoder.error.jump)) return false;
    jpeg_create_decompress(&decoder.info);
    decoder.created = true;
    decoder.info.mem->max_memory_to_use = 512L * 1024 * 1024;
    decoder.progress.progress_monitor = onJpegProgress;
    decoder.info.progress = &decoder.progress;
    jpeg_mem_src(&decoder.info, data.data(), static_cast<unsigned long>(data.size()));
    if (keepExif) jpeg_save_markers(&decoder.info, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&decoder.info, TRUE) != JPEG_HEADER_OK) return false;
    for (jpeg_saved_marker_ptr marker = decoder.info.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 &&
            std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            decoder.exif.assign(marker->data, marker->data + marker->data_length);
            break;
        }
    }
    return true;
}

// Each block of every component costs a Huffman-coded file at least one bit, so a file
// cannot hold more blocks than eight times its bytes; a header that claims more describes a
// picture that is not there, and libjpeg would still allocate for all of it.
bool jpegBlocksFitData(const jpeg_decompress_struct& info, std::size_t bytes) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < info.num_components; ++c) {
        blocks += std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
    }
    return info.arith_code || blocks <= std::uint64_t{bytes} * 8;
}

// Arithmetic coding has no such floor; its multi-scan files, which keep every block's
// coefficients, get this much memory.
constexpr long jpegArithmeticMemory = 64L * 1024 * 1024;

// Starts decompression at `denominator` scale (1, 2, 4 or 8) into RGB or CMYK; false on a
// broken stream.
bool startJpeg(JpegDecoder& decoder, unsigned denominator) {
    if (setjmp(decoder.error.jump)) return false;
    decoder.info.scale_num = 1;
    decoder.info.scale_denom = denominator;
    const bool cmyk = decoder.info.jpeg_color_space == JCS_CMYK || decoder.info.jpeg_color_space == JCS_YCCK;
    decoder.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
    decoder.info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&decoder.info);
    decoder.width = static_cast<std::int32_t>(decoder.info.output_width);
    decoder.height = static_cast<std::int32_t>(decoder.info.output_height);
    decoder.pixels.resize(static_cast<std::size_t>(decoder.width) * decoder.info.output_components);
    return true;
}

bool readJpegRow(JpegDecoder& decoder) {
    if (setjmp(decoder.error.jump)) return false;
    JSAMPROW row = decoder.pixels.data();
    return jpeg_read_scanlines(&decoder.info, &row, 1) == 1;
}

bool finishJpeg(JpegDecoder& decoder) {
    if (setjmp(decoder.error.jump)) return false;
    jpeg_finish_decompress(&decoder.info);
    return true;
}

// The next output row as RGB, in `decoder.pixels`.
const std::uint8_t* nextJpegRow(JpegDecoder& decoder) {
    if (!readJpegRow(decoder) || decoder.error.truncated) fail(PictureError::Kind::unreadable);
    if (decoder.info.out_color_space == JCS_CMYK) {
        // Adobe writes inverted CMYK; the ink is taken out of white.
        const bool inverted = decoder.info.saw_Adobe_marker;
        std::size_t to = 0;
        for (std::size_t from = 0; from < decoder.pixels.size(); from += 4) {
            int ink[4];
            for (int c = 0; c < 4; ++c)
                ink[c] = inverted ? decoder.pixels[from + c] : 255 - decoder.pixels[from + c];
            for (int c = 0; c < 3; ++c)
                decoder.pixels[to++] = static_cast<std::uint8_t>(ink[c] * ink[3] / 255);
        }
    }
    return decoder.pixels.data();
}

int exifOrientation(const std::vector<std::uint8_t>& exif) {
    if (exif.empty()) return 1;
    ExifData* data = exif_data_new_from_data(exif.data(), static_cast<unsigned>(exif.size()));
    if (!data) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
        entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
        orientation = exif_get_short(entry->data, exif_data_get_byte_order(data));
    }
    exif_data_unref(data);
    return orientation;
}

Picture decodeJpeg(Bytes data, std::int32_t maximumEdge, const PictureLimits& limits) {
    auto decoder = std::make_unique<JpegDecoder>();
    if (!readJpegHeader(*decoder, data, true)) fail(PictureError::Kind::unreadable);
    const std::int64_t width = decoder->info.image_width;
    const std::int64_t height = decoder->info.image_height;
    checkSize(width, height, limits);
    if (!jpegBlocksFitData(decoder->info, data.size())) fail(PictureError::Kind::unreadable);
    const bool keepsAllCoefficients =
        decoder->info.progressive_mode || decoder->info.comps_in_scan < decoder->info.num_components;
    if (decoder->info.arith_code && keepsAllCoefficients)
        decoder->info.mem->max_memory_to_use = jpegArithmeticMemory;
    const PictureSize target = fitted(width, height, maximumEdge);
    // The largest DCT reduction that still leaves at least the target size.
    unsigned denominator = 1;
    while (denominator < 8 && (width + 2 * denominator - 1) / (2 * denominator) >= target.width &&
           (height + 2 * denominator - 1) / (2 * denominator) >= target.height) {
        denominator *= 2;
    }
    if (!startJpeg(*decoder, denominator)) fail(PictureError::Kind::unreadable);
    // The reduced picture is never smaller than the target.
    Picture picture = resampled(
        decoder->width, decoder->height, false, static_cast<std::int32_t>(target.width),
        static_cast<std::int32_t>(target.height), [&](std::int32_t) { return nextJpegRow(*decoder); });
    if (!finishJpeg(*decoder) || decoder->error.truncated) fail(PictureError::Kind::unreadable);
    const int orientation = exifOrientation(decoder->exif);
    decoder.reset();
    return oriented(std::move(picture), orientation);
}

// ---- PNG

struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
};

// The chunk layout, walked before libpng sees the data: every chunk must lie within the file
// (libpng would allocate a chunk's declared length before it found the data short), and the
// compressed image data is counted.
struct PngLayout {
    bool intact = false;
    std::uint64_t imageDataBytes = 0;
};

PngLayout pngLayout(Bytes data) {
    constexpr std::size_t signature = 8;
    constexpr std::size_t framing = 12;  // length, type, CRC
    PngLayout layout;
    std::size_t at = signature;
    while (at < data.size()) {
        if (data.size() - at < framing) return layout;
        const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                   (std::size_t{data[at + 2]} << 8) | data[at + 3];
        if (length > data.size() - at - framing) return layout;
        if (std::memcmp(data.data() + at + 4, "IDAT", 4) == 0) layout.imageDataBytes += length;
        if (std::memcmp(data.data() + at + 4, "IEND", 4) == 0) break;
        at += framing + length;
    }
    layout.intact = true;
    return layout;
}

// Deflate turns one byte into at most 1032.
constexpr std::uint64_t deflateMaximumRatio = 1032;

// Ancillary chunks that do not change the pixels; libpng would read them, inflating the
// compressed ones, before the first row. Skipped unread.
constexpr png_byte ignoredPngChunks[] =
    "bKGD\0cHRM\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0tEXt\0tIME\0zTXt";

void onPngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// As for JPEG: what the decoder touches between a set-jump point and a jump lives here.
struct PngDecoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes data;
    std::size_t at = 0;
    PngLayout layout;
    std::vector<std::uint8_t> pixels;  // one row
    bool interlaced = false;

    explicit PngDecoder(Bytes bytes) : data(bytes) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~PngDecoder() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void readPngData(png_structp png, png_bytep out, std::size_t size) {
    auto* decoder = static_cast<PngDecoder*>(png_get_io_ptr(png));
    if (decoder->data.size() - decoder->at < size) png_error(png, "truncated");
    std::memcpy(out, decoder->data.data() + decoder->at, size);
    decoder->at += size;
}

// Reads the chunks up to the image data; false when they cannot be read.
bool readPngHeader(PngDecoder& decoder) {
    decoder.layout = pngLayout(decoder.data);
    if (!decoder.info || !decoder.layout.intact) return false;
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_set_read_fn(decoder.png, &decoder, readPngData);
    png_set_keep_unknown_chunks(decoder.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(decoder.png, PNG_HANDLE_CHUNK_NEVER, ignoredPngChunks,
                                static_cast<int>(sizeof ignoredPngChunks / 5));
    png_read_info(decoder.png, decoder.info);
    return true;
}

// Sets the output to 8-bit RGB or RGBA (straight alpha) in sRGB; false on a broken stream.
bool startPng(PngDecoder& decoder) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_set_expand(decoder.png);
    png_set_scale_16(decoder.png);
    png_set_gray_to_rgb(decoder.png);
    png_set_alpha_mode(decoder.png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    // No interlace handling: an interlaced picture's passes come as their own small rows.
    decoder.interlaced = png_get_interlace_type(decoder.png, decoder.info) != PNG_INTERLACE_NONE;
    png_read_update_info(decoder.png, decoder.info);
    return true;
}

bool readPngRows(PngDecoder& decoder, png_bytepp rows, std::uint32_t count) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_read_rows(decoder.png, rows, nullptr, count);
    return true;
}

Picture decodePng(Bytes data, std::int32_t maximumEdge, const PictureLimits& limits) {
    auto decoder = std::make_unique<PngDecoder>(data);
    if (!readPngHeader(*decoder)) fail(PictureError::Kind::unreadable);
    const std::int64_t width = png_get_image_width(decoder->png, decoder->info);
    const std::int64_t height = png_get_image_height(decoder->png, decoder->info);
    checkSize(width, height, limits);
    // Every row must come out of the compressed data; a header claiming more than it can hold
    // would otherwise cost its pixel buffer before the data is found short.
    const std::uint64_t filteredBytes =
        static_cast<std::uint64_t>(height) * (png_get_rowbytes(decoder->png, decoder->info) + 1);
    if (filteredBytes > (decoder->layout.imageDataBytes + 1) * deflateMaximumRatio)
        fail(PictureError::Kind::unreadable);
    if (!startPng(*decoder)) fail(PictureError::Kind::unreadable);
    const int channels = png_get_channels(decoder->png, decoder->info);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    if ((channels != 3 && channels != 4) || png_get_rowbytes(decoder->png, decoder->info) != rowBytes)
        fail(PictureError::Kind::unreadable);
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    decoder->pixels.resize(rowBytes);
    if (!decoder->interlaced) {
        return fittedFromRows(w, h, channels == 4, maximumEdge, [&](std::int32_t) {
            png_bytep row = decoder->pixels.data();
            if (!readPngRows(*decoder, &row, 1)) fail(PictureError::Kind::unreadable);
            return decoder->pixels.data();
        });
    }
    // Adam7's seven passes each hold every few pixels of every few rows; every pixel comes
    // once, so each goes straight into the output and the whole picture is never held.
    const PictureSize target = fitted(width, height, maximumEdge);
    ScatteredPicture picture(w, h, channels == 4, static_cast<std::int32_t>(target.width),
                             static_cast<std::int32_t>(target.height));
    for (int pass = 0; pass < 7; ++pass) {
        const std::uint32_t columns = PNG_PASS_COLS(static_cast<std::uint32_t>(w), pass);
        const std::uint32_t rows = PNG_PASS_ROWS(static_cast<std::uint32_t>(h), pass);
        if (columns == 0 || rows == 0) continue;  // libpng skips an empty pass
        for (std::uint32_t r = 0; r < rows; ++r) {
            png_bytep row = decoder->pixels.data();
            if (!readPngRows(*decoder, &row, 1)) fail(PictureError::Kind::unreadable);
            const auto y = static_cast<std::int32_t>(PNG_ROW_FROM_PASS_ROW(r, pass));
            for (std::uint32_t i = 0; i < columns; ++i) {
                picture.add(static_cast<std::int32_t>(PNG_COL_FROM_PASS_COL(i, pass)), y,
                            row + static_cast<std::size_t>(i) * channels);
            }
        }
    }
    return picture.finish();
}

// ---- HEIC

struct HeifFile {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;

    ~HeifFile() {
        if (image) heif_image_release(image);
        if (handle) heif_image_handle_release(handle);
        if (context) heif_context_free(context);
    }
};

// Parses the boxes only; no image is decoded.
bool readHeifHeader(HeifFile& file, Bytes data) {
    if (!file.context) return false;
    if (heif_context_read_from_memory_without_copy(file.context, data.data(), data.size(), nullptr).code !=
        heif_error_Ok) {
        return false;
    }
    return heif_context_get_primary_image_handle(file.context, &file.handle).code == heif_error_Ok;
}

// The luma and colour-difference weights of an nclx matrix, as libheif takes them; nothing for
// matrices that are not a plain weighting (identity, YCgCo, chromaticity-derived and others).
std::optional<std::pair<float, float>> heifLumaWeights(int matrix) {
    switch (matrix) {
        case 1:
            return std::pair{0.2126f, 0.0722f};
        case 4:
            return std::pair{0.30f, 0.11f};
        case 7:
            return std::pair{0.212f, 0.087f};
        case 9:
        case 10:
            return std::pair{0.2627f, 0.0593f};
        case 2:  // unspecified: libheif's default
        case 5:
        case 6:
            return std::pair{0.299f, 0.114f};
        default:
            return std::nullopt;
    }
}

// A decoded 8-bit YCbCr or monochrome picture fitted into `maximumEdge`, each row turned into
// RGB as the resampler asks for it (chroma taken from its nearest sample, as libheif does);
// nothing for a layout this does not read, which libheif then converts itself.
std::optional<Picture> fittedFromYCbCr(const heif_image* image, std::int64_t width, std::int64_t height,
                                       std::int32_t maximumEdge) {
    const heif_colorspace space = heif_image_get_colorspace(image);
    const heif_chroma chroma = heif_image_get_chroma_format(image);
    const bool gray = space == heif_colorspace_monochrome && chroma == heif_chroma_monochrome;
    if (!gray && (space != heif_colorspace_YCbCr ||
                  (chroma != heif_chroma_420 && chroma != heif_chroma_422 && chroma != heif_chroma_444)))
        return std::nullopt;
    const int xShift = chroma == heif_chroma_444 || gray ? 0 : 1;
    const int yShift = chroma == heif_chroma_420 ? 1 : 0;
    float kr = 0.299f, kb = 0.114f;
    bool fullRange = true;
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_get_nclx_color_profile(image, &nclx).code == heif_error_Ok && nclx) {
        const auto weights = heifLumaWeights(nclx->matrix_coefficients);
        fullRange = nclx->full_range_flag != 0;
        heif_nclx_color_profile_free(nclx);
        if (!weights) return std::nullopt;
        std::tie(kr, kb) = *weights;
    }
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
    };
    auto plane = [&](heif_channel channel, std::int64_t w, std::int64_t h) -> std::optional<Plane> {
        Plane p;
        p.data = heif_image_get_plane_readonly(image, channel, &p.stride);
        if (!p.data || heif_image_get_bits_per_pixel(image, channel) != 8 || p.stride < w ||
            heif_image_get_width(image, channel) < w || heif_image_get_height(image, channel) < h)
            return std::nullopt;
        return p;
    };
    if (heif_image_get_width(image, heif_channel_Y) != width || heif_image_get_height(image, heif_channel_Y) != height)
        return std::nullopt;
    const auto luma = plane(heif_channel_Y, width, height);
    const std::int64_t chromaWidth = (width + xShift) >> xShift, chromaHeight = (height + yShift) >> yShift;
    const auto cb = gray ? std::optional<Plane>(Plane{}) : plane(heif_channel_Cb, chromaWidth, chromaHeight);
    const auto cr = gray ? std::optional<Plane>(Plane{}) : plane(heif_channel_Cr, chromaWidth, chromaHeight);
    if (!luma || !cb || !cr) return std::nullopt;

    const float kg = 1.0f - kr - kb;
    const float lumaScale = fullRange ? 1.0f : 255.0f / 219.0f, chromaScale = fullRange ? 1.0f : 255.0f / 224.0f;
    const float lumaOffset = fullRange ? 0.0f : 16.0f;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    auto toByte = [](float value) { return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f)); };
    auto rgbRow = [&](std::int32_t y) -> const std::uint8_t* {
        const std::uint8_t* ys = luma->data + static_cast<std::size_t>(y) * luma->stride;
        const std::size_t chromaRow = static_cast<std::size_t>(y >> yShift);
        for (std::int64_t x = 0; x < width; ++x) {
            const float l = (ys[x] - lumaOffset) * lumaScale;
            std::uint8_t* out = &row[static_cast<std::size_t>(x) * 3];
            if (gray) {
                out[0] = out[1] = out[2] = toByte(l);
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(x >> xShift);
            const float u = (cb->data[chromaRow * cb->stride + at] - 128.0f) * chromaScale;
            const float v = (cr->data[chromaRow * cr->stride + at] - 128.0f) * chromaScale;
            out[0] = toByte(l + 2 * (1 - kr) * v);
            out[1] = toByte(l - (2 * kb * (1 - kb) / kg) * u - (2 * kr * (1 - kr) / kg) * v);
            out[2] = toByte(l + 2 * (1 - kb) * u);
        }
        return row.data();
    };
    return fittedFromRows(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), false, maximumEdge,
                          rgbRow);
}

Picture decodeHeic(Bytes data, std::int32_t maximumEdge, const PictureLimits& limits) {
    HeifFile file;
    if (!readHeifHeader(file, data)) fail(PictureError::Kind::unreadable);
    // Both the stored size and the size after rotation must be within the limits.
    checkSize(heif_image_handle_get_ispe_width(file.handle), heif_image_handle_get_ispe_height(file.handle),
              limits);
    const std::int64_t width = heif_image_handle_get_width(file.handle);
    const std::int64_t height = heif_image_handle_get_height(file.handle);
    checkSize(width, height, limits);
    // libheif allocates a grid or overlay canvas whole before it decodes a tile, and a coded
    // picture at the size of its parameter set, whatever the size boxes say: a primary canvas
    // must be what its size box says, a coded picture no larger than its size box padded to
    // whole coding blocks (64 pixels at most), and each within the limits.
    const auto canvases = heifCanvases(data);
    if (!canvases) fail(PictureError::Kind::unreadable);
    auto padded = [](std::int64_t side) { return (side + 63) / 64 * 64; };
    for (const HeifCanvas& canvas : *canvases) {
        const bool lies =
            canvas.coded
                ? !canvas.statedWidth || canvas.width > padded(*canvas.statedWidth) ||
                      canvas.height > padded(*canvas.statedHeight)
                : canvas.primary && (canvas.width != heif_image_handle_get_ispe_width(file.handle) ||
                                     canvas.height != heif_image_handle_get_ispe_height(file.handle));
        if (lies) fail(PictureError::Kind::unreadable);
        checkSize(canvas.width, canvas.height, limits);
    }
    // libheif decodes every picture a grid or overlay refers to, once per reference, even a
    // tile referred to many times: a grid's tiles may overhang its canvas by less than one
    // tile each way, and an overlay's pictures together stay within the pixel limit.
    std::map<std::uint32_t, const HeifCanvas*> byItem;
    for (const HeifCanvas& canvas : *canvases) byItem.emplace(canvas.item, &canvas);
    for (const HeifCanvas& canvas : *canvases) {
        if (canvas.coded) continue;
        std::int64_t decoded = 0, widest = 0, tallest = 0;
        for (const std::uint32_t input : canvas.inputs) {
            const auto found = byItem.find(input);
            // Only HEVC pictures are read here; anything else has no size known beforehand.
            if (found == byItem.end() || !found->second->coded) fail(PictureError::Kind::unreadable);
            decoded += found->second->width * found->second->height;
            widest = std::max(widest, found->second->width);
            tallest = std::max(tallest, found->second->height);
        }
        if (canvas.overlay ? decoded > limits.maximumPixels
                           : decoded > (canvas.width + widest) * (canvas.height + tallest))
            fail(canvas.overlay ? PictureError::Kind::tooLarge : PictureError::Kind::unreadable);
    }
    // libheif's own side limit (which refuses sides equal to it) stays as a second guard; the
    // tiles of a small picture may be larger than the picture, hence the floor.
    const std::int64_t side =
        std::max({width, height, std::int64_t{heif_image_handle_get_ispe_width(file.handle)},
                  std::int64_t{heif_image_handle_get_ispe_height(file.handle)}});
    heif_context_set_maximum_image_size_limit(
        file.context, static_cast<int>(std::max<std::int64_t>(padded(side), 4096) + 1));
    const bool alpha = heif_image_handle_has_alpha_channel(file.handle) != 0;
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    // An 8-bit picture without alpha is taken as the decoder made it and turned into RGB row by
    // row: libheif's own conversion would hold a second, larger copy of the whole picture.
    if (!alpha && heif_image_handle_get_luma_bits_per_pixel(file.handle) == 8) {
        if (heif_decode_image(file.handle, &file.image, heif_colorspace_YCbCr, heif_chroma_undefined,
                              options.get())
                .code != heif_error_Ok) {
            fail(PictureError::Kind::unreadable);
        }
        if (auto picture = fittedFromYCbCr(file.image, width, height, maximumEdge)) return std::move(*picture);
        heif_image_release(file.image);
        file.image = nullptr;
    }
    if (heif_decode_image(file.handle, &file.image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get())
            .code != heif_error_Ok) {
        fail(PictureError::Kind::unreadable);
    }
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(file.image, heif_channel_interleaved, &stride);
    const int decodedWidth = heif_image_get_width(file.image, heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(file.image, heif_channel_interleaved);
    if (!plane || decodedWidth != width || decodedHeight != height) fail(PictureError::Kind::unreadable);
    const std::size_t rowBytes = static_cast<std::size_t>(decodedWidth) * (alpha ? 4 : 3);
    if (stride < 0 || static_cast<std::size_t>(stride) < rowBytes) fail(PictureError::Kind::unreadable);
    return fittedFromRows(decodedWidth, decodedHeight, alpha, maximumEdge,
                          [&](std::int32_t y) { return plane + static_cast<std::size_t>(y) * stride; });
}

}  // namespace

const char* PictureError::what() const noexcept {
    return kind_ == Kind::unencodable ? "The picture could not be encoded."
                                      : "The picture could not be read.";
}

std::optional<PictureFormat> detectPictureFormat(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const auto head = data.first(std::min<std::size_t>(data.size(), 12));
    auto startsWith = [&](std::span<const std::uint8_t> signature) {
        return head.size() >= signature.size() &&
               std::equal(signature.begin(), signature.end(), head.begin());
    };
    if (startsWith(jpeg)) return PictureFormat::jpeg;
    if (startsWith(png)) return PictureFormat::png;
    if (head.size() == 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
        const std::string brand(reinterpret_cast<const char*>(head.data() + 8), 4);
        for (const char* heic : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"}) {
            if (brand == heic) return PictureFormat::heic;
        }
    }
    return std::nullopt;
}

std::optional<PictureSize> readPictureSize(std::span<const std::uint8_t> data) {
    const auto format = detectPictureFormat(data);
    if (!format) return std::nullopt;
    switch (*format) {
        case PictureFormat::jpeg: {
            auto decoder = std::make_unique<JpegDecoder>();
            if (!readJpegHeader(*decoder, data, false)) return std::nullopt;
            return PictureSize{decoder->info.image_width, decoder->info.image_height};
        }
        case PictureFormat::png: {
            auto decoder = std::make_unique<PngDecoder>(data);
            if (!readPngHeader(*decoder)) return std::nullopt;
            return PictureSize{png_get_image_width(decoder->png, decoder->info),
                               png_get_image_height(decoder->png, decoder->info)};
        }
        case PictureFormat::heic: {
            HeifFile file;
            if (!readHeifHeader(file, data)) return std::nullopt;
            return PictureSize{heif_image_handle_get_ispe_width(file.handle),
                               heif_image_handle_get_ispe_height(file.handle)};
        }
    }
    return std::nullopt;
}

Picture decodePicture(std::span<const std::uint8_t> data, std::int32_t maximumEdge,
                      const PictureLimits& limits) {
    if (static_cast<std::int64_t>(data.size()) > limits.maximumBytes) fail(PictureError::Kind::tooLarge);
    const auto format = detectPictureFormat(data);
    if (!format) fail(PictureError::Kind::unreadable);
    switch (*format) {
        case PictureFormat::jpeg:
            return decodeJpeg(data, maximumEdge, limits);
        case PictureFormat::png:
            return decodePng(data, maximumEdge, limits);
        case PictureFormat::heic:
            return decodeHeic(data, maximumEdge, limits);
    }
    fail(PictureError::Kind::unreadable);
}

Picture flattenedOnWhite(Picture picture) {
    if (!picture.hasAlpha) return picture;
    std::size_t to = 0;
    for (std::size_t from = 0; from < picture.pixels.size(); from += 4) {
        const int alpha = picture.pixels[from + 3];
        for (int c = 0; c < 3; ++c) {
            picture.pixels[to++] = static_cast<std::uint8_t>(
                (picture.pixels[from + c] * alpha + 255 * (255 - alpha) + 127) / 255);
        }
    }
    picture.pixels.resize(to);
    picture.hasAlpha = false;
    return picture;
}

PictureFile::PictureFile(const std::filesystem::path& path, std::int64_t maximumBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(PictureError::Kind::unreadable);
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && status.st_size > maximumBytes) {
        ::close(fd);
        fail(PictureError::Kind::tooLarge);
    }
    void* mapped = MAP_FAILED;
    if (regular && status.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (!regular) fail(PictureError::Kind::unreadable);
    if (status.st_size == 0) return;
    if (mapped == MAP_FAILED) fail(PictureError::Kind::unreadable);
    bytes_ = {static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(status.st_size)};
}

PictureFile::~PictureFile() {
    if (!bytes_.empty()) ::munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
}

Picture loadPicture(const std::filesystem::path& file) {
    const PictureLimits limits;
    try {
        const PictureFile picture(file, limits.maximumBytes);
        return decodePicture(picture.bytes(), 2048, limits);
    } catch (const PictureError&) {
        fail(PictureError::Kind::unreadable);
    }
}

std::vector<std::uint8_t> encodePNG(const Picture& picture) {
    const std::size_t expected =
        static_cast<std::size_t>(picture.width) * picture.height * picture.channels();
    if (picture.width <= 0 || picture.height <= 0 || picture.pixels.size() != expected) {
        fail(PictureError::Kind::unencodable);
    }
    PngImage png;
    png.image.width = static_cast<png_uint_32>(picture.width);
    png.image.height = static_cast<png_uint_32>(picture.height);
    png.image.format = picture.hasAlpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png.image);
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, picture.pixels.data(), 0, nullptr)) {
        fail(PictureError::Kind::unencodable);
    }
    out.resize(size);
    return out;
}

}  // namespace moravel::platform
