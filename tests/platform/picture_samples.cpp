/*
 * Makes picture files in memory for the decoder tests. quadrants gives raw pixels, and the
 * encoders turn a Picture into JPEG, PNG or HEIC bytes through libjpeg, libpng and libheif. Two
 * helpers make files whose header claims a size unrelated to the image data, and one adds extra
 * chunks to a finished PNG. The hand-built PNG parts share appendChunk, which keeps lengths and
 * checksums consistent. Each call returns its own vector and keeps no state for the next.
 */
#include "platform/picture_samples.h"

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace moravel::platform::testing {

namespace {

// Most significant byte first, as PNG stores its integers: 1024 is appended as 0, 0, 4, 0.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The CRC that PNG puts at the end of a chunk, worked out bit by bit without a table. It starts
// from all ones and is inverted at the end; empty input gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Exactly four characters of `type` are read. An empty body still makes 12 bytes: length, type and
// checksum.
void appendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    appendBigEndian(out, static_cast<std::uint32_t>(body.size()));
    // The length counts the body alone, but the checksum covers type and body, so the start is
    // taken after the length. It is an index because the inserts may move the vector's storage.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    appendBigEndian(out, crc32(&out[start], out.size() - start));
}

// Turns a libheif error code into an exception, so the calls in heicFile can be written one after
// another.
heif_error check(heif_error error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
    return error;
}

// libheif calls this with the encoded bytes; `userdata` is the vector given to heif_context_write.
// Appending keeps the result right if the data comes in several pieces.
heif_error writeToVector(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(userdata);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data),
                static_cast<const std::uint8_t*>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

Picture quadrants(std::int32_t width, std::int32_t height) {
    // No alpha, so three bytes a pixel with no padding between rows.
    Picture picture{width, height, false,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    static constexpr std::uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            // The lower half adds 2 and the right half adds 1, giving the index into `colours`.
            // With an odd size the extra row or column goes to the lower or right half: at width
            // 5, columns 0 and 1 are left, 2 to 4 right. A 1x1 picture is white.
            const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
            std::memcpy(&picture.pixels[(static_cast<std::size_t>(y) * width + x) * 3], colours[quadrant], 3);
        }
    }
    return picture;
}

std::vector<std::uint8_t> jpegFile(const Picture& picture, int orientation, int quality, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The standard handler ends the process on a fatal libjpeg error, which is why no call below
    // has its result checked.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer with size 0 makes jpeg_mem_dest allocate and grow its own memory, which then
    // belongs to this function.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. Quality and progression change
    // what the defaults filled in, so they come after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Extra markers must be written after jpeg_start_compress and before the first scanline.
    if (orientation != 0) {
        // Exif header, little-endian TIFF header, one IFD entry: orientation (SHORT, 1).
        const std::uint8_t exif[] = {'E', 'x',  'i',  'f', 0,
                                     0,   'I',  'I',  42,  0,
                                     8,   0,    0,    0,   1,
                                     0,   0x12, 0x01, 3,   0,
                                     1,   0,    0,    0,   static_cast<std::uint8_t>(orientation),
                                     0,   0,    0,    0,   0,
                                     0,   0};
        // 32 bytes: 6 of Exif header, 8 of TIFF header, 2 for the entry count, 12 for the entry
        // and 4 for the offset of a next IFD, here none. The 8 in the TIFF header is the offset at
        // which the IFD starts.
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
    }
    // The compressor was told three components a pixel, so a picture with alpha has to lose it
    // before its rows are handed over.
    std::vector<std::uint8_t> rgb = flattenedOnWhite(picture).pixels;
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &rgb[static_cast<std::size_t>(info.next_scanline) * picture.width * 3];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // `buffer` and `size` are final only after jpeg_finish_compress. Destroying the compressor
    // does not release the buffer, hence the separate free.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

std::vector<std::uint8_t> pngFile(const Picture& picture) {
    return encodePNG(picture);
}

// Rearranges the pixels into rows of the chosen layout first and calls libpng afterwards, since
// the palette has to be complete before the header part of the file is written.
std::vector<std::uint8_t> pngFile(const Picture& picture, PngLayout layout) {
    const int channels = picture.channels();
    int colourType = picture.hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    int depth = 8;
    std::vector<png_color> palette;
    std::vector<png_byte> opacity;
    std::vector<std::vector<png_byte>> rows(picture.height);
    std::map<std::uint32_t, png_byte> indices;
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * channels;
    for (std::int32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = &picture.pixels[static_cast<std::size_t>(y) * rowBytes];
        // Whole rows at once: the sanitizer builds write multi-megapixel samples in seconds.
        if (layout == PngLayout::interlaced) {
            rows[y].assign(row, row + rowBytes);
            continue;
        }
        for (std::int32_t x = 0; x < picture.width; ++x) {
            const std::uint8_t* p = row + static_cast<std::size_t>(x) * channels;
            // Pictures without alpha count as opaque, so their palette entries get opacity 255.
            const std::uint8_t alpha = channels == 4 ? p[3] : 255;
            switch (layout) {
                case PngLayout::interlaced:
                    break;
                case PngLayout::gray:
                    rows[y].push_back(p[0]);
                    break;
                case PngLayout::palette: {
                    // Alpha is part of the key, so one colour at two opacities takes two palette
                    // entries. Opaque red becomes 0xFF0000FF.
                    const std::uint32_t key = std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | alpha;
                    // The index offered is the palette size before the colour is added. For a
                    // known colour emplace changes nothing and `found` points at the earlier
                    // index.
                    auto [found, added] = indices.emplace(key, static_cast<png_byte>(palette.size()));
                    if (added) {
                        palette.push_back({p[0], p[1], p[2]});
                        opacity.push_back(alpha);
                    }
                    rows[y].push_back(found->second);
                    break;
                }
                case PngLayout::sixteenBit:
                    // Writing the byte twice scales 8 bits to the full 16-bit range: 0x80 becomes
                    // 0x8080 and 255 becomes 65535. Equal halves also make the byte order
                    // irrelevant.
                    for (int c = 0; c < channels; ++c) rows[y].insert(rows[y].end(), {p[c], p[c]});
                    break;
            }
        }
    }
    if (layout == PngLayout::gray) colourType = PNG_COLOR_TYPE_GRAY;
    if (layout == PngLayout::palette) colourType = PNG_COLOR_TYPE_PALETTE;
    if (layout == PngLayout::sixteenBit) depth = 16;
    // An index is one byte and would wrap at the 257th colour, so such a picture is refused before
    // libpng is involved. Other layouts leave the palette empty.
    if (palette.size() > 256) throw std::runtime_error("more than 256 colours");

    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, where setjmp then returns nonzero and the
    // failure becomes an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG writing failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, std::size_t size) {
            auto* to = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            to->insert(to->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
                 depth, colourType,
                 layout == PngLayout::interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        // One opacity per palette entry in the same order; the two vectors grow together above.
        png_set_tRNS(png, info, opacity.data(), static_cast<int>(opacity.size()), nullptr);
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // libpng keeps these pointers and does not copy the rows, so `rows` and `pointers` must live
    // until png_write_png returns.
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<std::uint8_t> heicFile(const Picture& picture, const char* chroma) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // Only this failure gives an empty result, so a test can tell a missing encoder from a broken
    // one; later errors throw through check.
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return {};
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    if (chroma) check(heif_encoder_set_parameter_string(encoder, "chroma", chroma));
    heif_image* image = nullptr;
    check(heif_image_create(picture.width, picture.height, heif_colorspace_RGB,
                            picture.hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            &image));
    check(heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * picture.channels();
    for (std::int32_t y = 0; y < picture.height; ++y) {
        // The plane's stride may be larger than the row, while the picture's rows are packed, so
        // each row is copied to its own offset.
        std::memcpy(plane + static_cast<std::size_t>(y) * stride, &picture.pixels[y * rowBytes], rowBytes);
    }
    check(heif_context_encode_image(context, image, encoder, nullptr, nullptr));
    std::vector<std::uint8_t> out;
    heif_writer writer{1, writeToVector};
    // The context holds the encoded image by now; writing it out calls writeToVector with `out`.
    check(heif_context_write(context, &writer, &out));
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

std::vector<std::uint8_t> pngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    // Sizes are not checked here, and the checksum is computed over the claimed values, so a
    // decoder cannot turn the file down for a bad CRC.
    appendChunk(out, "IHDR", header);
    appendChunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00});
    appendChunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> jpegClaiming(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                       std::uint16_t height) {
    // Starts after the two-byte start marker and takes the first baseline (0xC0) or progressive
    // (0xC2) frame header. The bound keeps the writes below inside the vector.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // Two bytes of marker, two of length and one of precision come first, then height
            // before width. A width of 1024 is stored as 4, 0.
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8),
                     jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8),
                     jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    throw std::runtime_error("no frame header");
}

std::vector<std::uint8_t> withPngChunks(std::vector<std::uint8_t> png, const char* type,
                                        const std::vector<std::uint8_t>& body, int copies) {
    std::vector<std::uint8_t> chunks;
    for (int i = 0; i < copies; ++i) appendChunk(chunks, type, body);
    // 8 bytes of signature, 12 of length, type and checksum, and 13 of IHDR body: the chunks go in
    // at offset 33. The PNG must be at least that long and begin with its IHDR.
    constexpr std::size_t afterHeader = 8 + 12 + 13;
    png.insert(png.begin() + afterHeader, chunks.begin(), chunks.end());
    return png;
}

}  // namespace moravel::platform::testing
