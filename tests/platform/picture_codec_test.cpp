/*
 * Checks decoding, size reading, format detection, file loading and PNG encoding of pictures
 * against files built in memory or, for loading, written to a temporary folder. Most pictures are
 * four coloured quadrants, so a few sampled points show whether a result was shrunk, turned or
 * mixed up. Some helpers build or patch HEIC files byte by byte, so that their headers disagree
 * with their contents. Tests of memory cost build their input first, then reset the
 * largest-allocation counter, decode, and read the counter; any other order would count the
 * building too. Cases that need an HEVC encoder are skipped when the sample file comes back empty.
 */
#include "platform/picture_codec.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/picture_samples.h"
#include "support/largest_allocation.h"
#include "support/temp_dir.h"

namespace moravel::platform {
namespace {

using testing::quadrants;
using Kind = PictureError::Kind;

// Taking int lets character literals and values such as 0xFF share one brace list without
// narrowing errors. Each value is cut to its low eight bits, so callers keep to 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    return std::vector<std::uint8_t>(values.begin(), values.end());
}

// The colour at a point, as the nearest of the four quadrant colours.
std::string colourAt(const Picture& picture, double fx, double fy) {
    // The fractions must stay below 1, or the index runs past the row or the last line. For a
    // width of 2048, 0.25 gives column 512, the middle of the left half.
    const auto x = static_cast<std::int32_t>(fx * picture.width);
    const auto y = static_cast<std::int32_t>(fy * picture.height);
    const std::uint8_t* p =
        &picture.pixels[(static_cast<std::size_t>(y) * picture.width + x) * picture.channels()];
    // The gap between 60 and 200 leaves room for the errors of lossy coding, while a blend of two
    // quadrants falls through to "other".
    if (p[0] > 200 && p[1] > 200 && p[2] > 200) return "white";
    if (p[0] > 200 && p[1] < 60 && p[2] < 60) return "red";
    if (p[1] > 200 && p[0] < 60 && p[2] < 60) return "green";
    if (p[2] > 200 && p[0] < 60 && p[1] < 60) return "blue";
    return "other";
}

// A 454-byte HEIC whose size box says 16 by 16 while its one-tile grid asks for a picture of
// 26,742 by 25,393 (found by the decoder's fuzzer).
std::vector<std::uint8_t> heicGridClaimingMore() {
    const std::string hex =
        "0000001c6674797068656963000000006d696631686569636d696166000001aa6d657461000000000000002168646c72"
        "000000000000000070696374000000000000000000000000000000000e7069746d000000000002000000106964617400"
        "0000006876633100000038696c6f630100000044400002000100000002000000ce0001000000000000004e0002000100"
        "0000000000000100000000000000080000003869696e6600000000000200000015696e66650200000100010000687663"
        "310000000015696e666502000000000200006772696400000000d569707270000000b36970636f000000736876634301"
        "03700000000000000000001ef000fcfdf8f800000f03200001001840010c01ffff03700000030090000003000003001e"
        "ba0240210001002742010103700000030090000003000003001ea020810596eaae9ae6c0800000030080000003008422"
        "000100064401c173c1890000001469737065000000000000004000000040000000146973706500000000000000100000"
        "0010000000107069786900000000030808080000001a69706d610000000000000002000102810200020203840000001a"
        "69726566000000000000000e64696d67000200010001";
    std::vector<std::uint8_t> data;
    // Two hex digits make one byte, and the bound i + 1 keeps substr from taking half a pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return data;
}

// The same file with a size box of 16,384 by 16 for the grid, while the grid claims 16,384 by
// 16,384: the size box passes the pixel limit, and libheif's limit is per side.
std::vector<std::uint8_t> heicGridSquaringItsSizeBox() {
    auto data = heicGridClaimingMore();
    // Both offsets count from the start of the fixed bytes above. The 12 skips the size box's
    // length, type, version and flags to reach its width; the 4 skips the grid record's version,
    // flags, row count and column count to reach its canvas.
    const std::size_t gridSizeBox = 366 + 12, gridData = 95 + 4;
    // Numbers are big-endian: the size box holds two 32-bit values, 0x00004000 = 16,384 and 16,
    // while the grid holds two 16-bit values, 0x4000 each. Only bytes are overwritten, so the box
    // lengths and offsets stay right.
    const std::uint8_t sizeBox[] = {0, 0, 0x40, 0, 0, 0, 0, 16}, canvas[] = {0x40, 0, 0x40, 0};
    std::copy(std::begin(sizeBox), std::end(sizeBox), data.begin() + gridSizeBox);
    std::copy(std::begin(canvas), std::end(canvas), data.begin() + gridData);
    return data;
}

// A coded picture of 1024 by 1024 whose size box says 1024 by 16; empty without an encoder.
std::vector<std::uint8_t> heicCodedLargerThanItsSizeBox() {
    auto data = testing::heicFile(quadrants(1024, 1024));
    // The index stands on the box type, with its four length bytes before it. An empty file fails
    // the bound at once and is returned empty.
    for (std::size_t i = 4; i + 16 <= data.size(); ++i) {
        // From the type on, 4 bytes are the name, 4 the version and flags, 4 the width and 4 the
        // height. Height 1024 is 00 00 04 00, so setting its last two bytes to 0 and 16 makes it
        // 16. Every size box found is patched.
        if (std::memcmp(&data[i], "ispe", 4) == 0) data[i + 14] = 0, data[i + 15] = 16;
    }
    return data;
}

// Writes a big-endian length that counts its own 8 header bytes, then the type and the body: a
// 6-byte body gets length 14. Since the length comes first, a nested box is built by finishing the
// inner bodies before the outer one is appended.
void appendBox(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    const auto size = static_cast<std::uint32_t>(body.size() + 8);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
}

// Writes the lowest `bytes` bytes, highest first, and drops the rest: 130 in two bytes is 0, 130.
// A value for a 2-byte field must therefore stay below 65,536.
void appendNumber(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A grid HEIC of `rows` × `columns` references to one HEVC tile of `tile`'s size, on a canvas
// of `width` × `height`; empty without an encoder. The tile's configuration and data are
// taken from a file libheif wrote.
std::vector<std::uint8_t> heicGrid(const Picture& tile, int rows, int columns, std::uint32_t width,
                                   std::uint32_t height) {
    const auto coded = testing::heicFile(tile);
    if (coded.empty()) return {};
    std::vector<std::uint8_t> hvcC, data;
    for (std::size_t i = 4; i + 4 <= coded.size(); ++i) {
        // Only the first match is taken. The copy starts four bytes before the type, so it holds
        // the whole box with its header and can go into the property list as it is.
        if (hvcC.empty() && std::memcmp(&coded[i], "hvcC", 4) == 0) {
            const std::size_t size = coded[i - 4] << 24 | coded[i - 3] << 16 | coded[i - 2] << 8 | coded[i - 1];
            hvcC.assign(coded.begin() + i - 4, coded.begin() + i - 4 + size);
        }
        // Takes all bytes from behind the type to the end of the file, which relies on mdat being
        // the last box. A later match would replace an earlier one.
        if (std::memcmp(&coded[i], "mdat", 4) == 0) data.assign(coded.begin() + i + 4, coded.end());
    }
    const auto w = static_cast<std::uint32_t>(tile.width), h = static_cast<std::uint32_t>(tile.height);
    // The meta box is a full box: its body opens with one version byte and three flag bytes, here
    // zero, before the first child box.
    std::vector<std::uint8_t> meta = {0, 0, 0, 0};
    appendBox(meta, "hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Item 1, the grid, is the primary picture; item 2 is the tile. The entries, locations,
    // property links and references below all use these two numbers.
    appendBox(meta, "pitm", {0, 0, 0, 0, 0, 1});
    std::vector<std::uint8_t> entries = {0, 0, 0, 0, 0, 2};
    appendBox(entries, "infe", {2, 0, 0, 0, 0, 1, 0, 0, 'g', 'r', 'i', 'd', 0});
    // The flag value 1 marks the tile as hidden, so that it counts as a part of the grid and not
    // as a picture of its own.
    appendBox(entries, "infe", {2, 0, 0, 1, 0, 2, 0, 0, 'h', 'v', 'c', '1', 0});
    appendBox(meta, "iinf", entries);
    // Version 1, 4-byte offsets and lengths: the grid's data in idat, the tile's in mdat.
    std::vector<std::uint8_t> iloc = {1, 0, 0, 0, 0x44, 0x00, 0, 2, 0, 1, 0, 1, 0, 0, 0, 1};
    appendNumber(iloc, 0, 4);
    // The grid's data is 8 bytes long: four single bytes and two 16-bit canvas sides, as built for
    // idat below. Its offset 0 counts from the start of idat because the item's construction
    // method is 1.
    appendNumber(iloc, 8, 4);
    iloc.insert(iloc.end(), {0, 2, 0, 0, 0, 0, 0, 1});
    // Remembers where the tile's offset field will lie within meta's body: what is already there,
    // the 8 header bytes of iloc, and the iloc bytes so far. It must be taken before the next
    // append, which writes zero into that field until the place of mdat is known.
    const std::size_t tileOffsetAt = meta.size() + 8 + iloc.size();
    appendNumber(iloc, 0, 4);
    appendNumber(iloc, static_cast<std::uint32_t>(data.size()), 4);
    appendBox(meta, "iloc", iloc);
    // Rows and columns are stored less one in a byte each, so both must be 1 to 256: 64 rows
    // become 63. The zero flags mean that the canvas sides are 16 bits wide.
    std::vector<std::uint8_t> grid = {0, 0, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
    appendNumber(grid, width, 2);
    appendNumber(grid, height, 2);
    appendBox(meta, "idat", grid);
    // The order in this list matters, because properties are linked by their position counted from
    // 1: the tile's configuration is 1, the tile's size 2 and the canvas size 3.
    std::vector<std::uint8_t> ipco = hvcC, tileSize = {0, 0, 0, 0}, canvasSize = {0, 0, 0, 0};
    appendNumber(tileSize, w, 4);
    appendNumber(tileSize, h, 4);
    appendNumber(canvasSize, width, 4);
    appendNumber(canvasSize, height, 4);
    appendBox(ipco, "ispe", tileSize);
    appendBox(ipco, "ispe", canvasSize);
    std::vector<std::uint8_t> iprp;
    appendBox(iprp, "ipco", ipco);
    // Item 1 gets one property, 0x83, which is number 3 with the top bit for essential. Item 2
    // gets two: 0x81, the essential configuration, and 0x02, its size. Reordering the property
    // list would break these numbers.
    appendBox(iprp, "ipma", {0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 1, 0x83, 0, 2, 2, 0x81, 0x02});
    appendBox(meta, "iprp", iprp);
    std::vector<std::uint8_t> dimg = {0, 1};
    appendNumber(dimg, static_cast<std::uint32_t>(rows * columns), 2);
    // Each reference names the same item 2, so the file grows by only two bytes per tile. The
    // count is a 16-bit field, which 64 by 64 = 4096 fits.
    for (int i = 0; i < rows * columns; ++i) appendNumber(dimg, 2, 2);
    std::vector<std::uint8_t> iref = {0, 0, 0, 0};
    appendBox(iref, "dimg", dimg);
    appendBox(meta, "iref", iref);

    std::vector<std::uint8_t> file;
    appendBox(file, "ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
    const std::size_t metaAt = file.size();
    appendBox(file, "meta", meta);
    // The tile's bytes begin 8 bytes after the current end, behind the header of the mdat box
    // still to be appended.
    const auto tileAt = static_cast<std::uint32_t>(file.size() + 8);
    // The 8 skips meta's own header, as the remembered position counts from its body. Four bytes
    // are overwritten in place, so no box changes length and the offset just computed stays true.
    for (int i = 0; i < 4; ++i) file[metaAt + 8 + tileOffsetAt + i] = static_cast<std::uint8_t>(tileAt >> (24 - 8 * i));
    appendBox(file, "mdat", data);
    return file;
}

// Gives the kind of PictureError that decoding throws. If decoding succeeds it records a test
// failure and returns `unencodable`, which no caller here expects, so the comparison fails as
// well. Any other exception passes through to the test.
Kind failureOf(const std::vector<std::uint8_t>& data, std::int32_t edge = 0, PictureLimits limits = {}) {
    try {
        decodePicture(data, edge, limits);
    } catch (const PictureError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded";
    return Kind::unencodable;
}

// The data is little more than the signature itself, so detection must not need the rest of the
// file. An ISO file is known by its brand in bytes 8 to 11: eleven bytes are one too few, and a
// brand other than the HEIC ones is no match even though the box is the same.
TEST(PictureFormat, BySignature) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::optional<PictureFormat> format;
    } cases[] = {
        {"three JPEG bytes", bytes({0xFF, 0xD8, 0xFF}), PictureFormat::jpeg},
        {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), PictureFormat::png},
        {"heic brand", bytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}), PictureFormat::heic},
        {"mif1 brand", bytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0}), PictureFormat::heic},
        {"avif brand", bytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}), std::nullopt},
        {"short ftyp", bytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i'}), std::nullopt},
        {"GIF", bytes({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectPictureFormat(c.data), c.format);
    }
}

TEST(PictureSize, ReadsTheHeaderOfEachFormat) {
    const Picture picture = quadrants(40, 30);
    // Orientation 6 would swap the sides on decoding, but the size read is that of the stored
    // picture, still 40 by 30.
    EXPECT_EQ(readPictureSize(testing::jpegFile(picture, 6)), (PictureSize{40, 30}));
    EXPECT_EQ(readPictureSize(testing::pngFile(picture)), (PictureSize{40, 30}));
    const auto heic = testing::heicFile(picture);
    if (!heic.empty()) EXPECT_EQ(readPictureSize(heic), (PictureSize{40, 30}));
    // This size is refused by decodePicture as too large, yet it is reported here: reading the
    // size applies no limit.
    EXPECT_EQ(readPictureSize(testing::pngHeaderClaiming(16'384, 16'384)), (PictureSize{16'384, 16'384}));
    // A matching signature with no readable header behind it gives an empty result, not an
    // exception.
    EXPECT_FALSE(readPictureSize(bytes({0xFF, 0xD8, 0xFF})));
    EXPECT_FALSE(readPictureSize(bytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0})));
}

TEST(PictureDecode, ShrinksToTheLongestEdgeAndKeepsSmallPictures) {
    const auto large = testing::jpegFile(quadrants(4000, 3000));
    const Picture loaded = decodePicture(large, 2048);
    EXPECT_EQ(loaded.width, 2048);
    // The shorter side follows the longer one: 3000 × 2048 / 4000 = 1536.
    EXPECT_EQ(loaded.height, 1536);
    EXPECT_FALSE(loaded.hasAlpha);
    EXPECT_EQ(colourAt(loaded, 0.25, 0.25), "red");
    EXPECT_EQ(colourAt(loaded, 0.75, 0.75), "white");
    const Picture small = decodePicture(testing::pngFile(quadrants(300, 200)), 2048);
    EXPECT_EQ(small.width, 300);
    EXPECT_EQ(small.height, 200);
    // PNG is lossless and 300 is below the edge of 2048, so the pixels must come back byte for
    // byte, without a pass through the scaler.
    EXPECT_EQ(small, quadrants(300, 200));
    const auto heic = testing::heicFile(quadrants(640, 480));
    if (heic.empty()) GTEST_SKIP() << "no HEVC encoder";
    const Picture fromHeic = decodePicture(heic, 320);
    EXPECT_EQ(fromHeic.width, 320);
    EXPECT_EQ(fromHeic.height, 240);
    EXPECT_EQ(colourAt(fromHeic, 0.75, 0.25), "green");
}

TEST(PictureDecode, FiltersWhenItShrinks) {
    // A one-pixel checkerboard halves to grey, not to one of its two colours.
    Picture board{64, 64, false, std::vector<std::uint8_t>(64 * 64 * 3)};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::memset(&board.pixels[(y * 64 + x) * 3], (x + y) % 2 ? 255 : 0, 3);
        }
    }
    const Picture half = decodePicture(testing::pngFile(board), 32);
    ASSERT_EQ(half.width, 32);
    // Each 2 by 2 block holds two black and two white pixels, with a mean of 127.5. Picking one
    // nearest pixel would give 0 or 255 instead, far outside the tolerance of 8.
    for (std::size_t i = 0; i < half.pixels.size(); ++i) ASSERT_NEAR(half.pixels[i], 128, 8) << i;
}

TEST(PictureDecode, TurnsJpegsUprightByTheirOrientation) {
    // The stored picture has red and green on top, blue and white below. The pair of upper corners
    // differs in all eight rows, so two samples are enough to tell every orientation apart. For 6,
    // a quarter turn clockwise, the lower left blue comes to the upper left and red moves to the
    // right.
    struct Case {
        int orientation;
        bool swaps;
        const char* topLeft;
        const char* topRight;
    } cases[] = {
        {1, false, "red", "green"},  {2, false, "green", "red"},  {3, false, "white", "blue"},
        {4, false, "blue", "white"}, {5, true, "red", "blue"},    {6, true, "blue", "red"},
        {7, true, "white", "green"}, {8, true, "green", "white"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        // An edge of 0 asks for the full size, so the sides are either kept or swapped, never
        // scaled.
        const Picture upright = decodePicture(testing::jpegFile(quadrants(64, 32), c.orientation), 0);
        EXPECT_EQ(upright.width, c.swaps ? 32 : 64);
        EXPECT_EQ(upright.height, c.swaps ? 64 : 32);
        EXPECT_EQ(colourAt(upright, 0.25, 0.25), c.topLeft);
        EXPECT_EQ(colourAt(upright, 0.75, 0.25), c.topRight);
    }
}

// Every PNG layout comes out as 8-bit RGB or RGBA with the same pixels, whole or shrunk
// (interlaced pictures are decoded whole first, the others row by row).
TEST(PictureDecode, ReadsEveryPngLayout) {
    // Green and blue are set to the red value, so that a gray file can hold this picture without
    // loss and the comparison can be exact. The sides of 37 and 23 are no multiples of 8, which
    // leaves the interlacing passes with partial blocks at the edges.
    Picture gray = quadrants(37, 23);
    for (std::size_t i = 0; i < gray.pixels.size(); i += 3)
        gray.pixels[i + 1] = gray.pixels[i + 2] = gray.pixels[i];
    const Picture opaque = quadrants(37, 23);
    Picture clear{37, 23, true, {}};  // the blue quadrant half transparent, the white one clear
    for (std::int32_t y = 0; y < 23; ++y) {
        for (std::int32_t x = 0; x < 37; ++x) {
            const std::uint8_t* p = &opaque.pixels[(y * 37 + x) * 3];
            const std::uint8_t alpha = y < 11 ? 255 : x < 18 ? 128 : 0;
            clear.pixels.insert(clear.pixels.end(), {p[0], p[1], p[2], alpha});
        }
    }
    using testing::PngLayout;
    struct Case {
        const char* name;
        Picture picture;
        PngLayout layout;
    } cases[] = {
        {"interlaced", quadrants(37, 23), PngLayout::interlaced},
        {"interlaced with alpha", clear, PngLayout::interlaced},
        {"gray", gray, PngLayout::gray},
        {"palette with transparency", clear, PngLayout::palette},
        {"16 bits", clear, PngLayout::sixteenBit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = testing::pngFile(c.picture, c.layout);
        EXPECT_EQ(decodePicture(file, 0), c.picture);
        // The shrunk picture is compared with the shrunk plain PNG of the same pixels, not with
        // fixed values: the layouts must agree exactly, whichever way their rows reach the scaler.
        EXPECT_EQ(decodePicture(file, 16), decodePicture(testing::pngFile(c.picture), 16));
    }
}

// Interlaced rows come in seven passes out of order; a large one shrunk for a photo question
// may cost memory for what comes out, never a buffer for the whole picture.
TEST(PictureDecode, AnInterlacedPngShrinksWithoutHoldingTheWholePicture) {
    const auto file = testing::pngFile(quadrants(4000, 3000), testing::PngLayout::interlaced);
    // The counter is reset only after the file is built, since building it needs buffers for the
    // whole picture.
    moravel::testing::resetLargestAllocation();
    const Picture shrunk = decodePicture(file, 1024);
    // The whole picture takes 36,000,000 bytes and the output 2,359,296. The bounds below are thus
    // 9,437,184 and 12,000,000 bytes, both well under one full copy.
    const std::size_t whole = std::size_t{4000} * 3000 * 3, output = std::size_t{1024} * 768 * 3;
    EXPECT_LE(moravel::testing::largestAllocation(), 4 * output);
    EXPECT_LT(moravel::testing::largestAllocation(), whole / 3);
    ASSERT_EQ(shrunk.width, 1024);
    ASSERT_EQ(shrunk.height, 768);
    EXPECT_EQ(colourAt(shrunk, 0.25, 0.25), "red");
    EXPECT_EQ(colourAt(shrunk, 0.75, 0.25), "green");
    EXPECT_EQ(colourAt(shrunk, 0.25, 0.75), "blue");
    EXPECT_EQ(colourAt(shrunk, 0.75, 0.75), "white");
}

// libheif decodes a grid's tiles once per reference: a small canvas that refers to one tile
// thousands of times would cost thousands of decodes; a grid whose tiles cover its canvas, as
// a camera writes it, is read.
TEST(PictureDecode, AHeicGridMayNotReferToFarMoreTilesThanItsCanvasHolds) {
    const Picture tile = quadrants(64, 64);
    const auto covered = heicGrid(tile, 2, 2, 128, 128);
    if (covered.empty()) GTEST_SKIP() << "no HEVC encoder";
    const Picture read = decodePicture(covered, 0);
    ASSERT_EQ(read.width, 128);
    ASSERT_EQ(read.height, 128);
    EXPECT_EQ(colourAt(read, 0.1, 0.1), "red");
    EXPECT_EQ(colourAt(read, 0.4, 0.4), "white");
    // The point at 0.6 is column 76, which is column 12 of the second tile and so red again. This
    // shows that the tile was repeated and not stretched over the canvas.
    EXPECT_EQ(colourAt(read, 0.6, 0.1), "red");
    EXPECT_EQ(colourAt(read, 0.9, 0.9), "white");
    // One more tile each way than the canvas needs is what a padded grid may have.
    EXPECT_NO_THROW(decodePicture(heicGrid(tile, 3, 3, 130, 130), 64));

    // Four tiles cover this canvas, but the grid refers to 4096.
    const auto repeated = heicGrid(tile, 64, 64, 128, 128);
    moravel::testing::resetLargestAllocation();
    EXPECT_EQ(failureOf(repeated, 1024), Kind::unreadable);
    EXPECT_LT(moravel::testing::largestAllocation(), 1u << 20);
}

// libheif's own RGB of a HEIC, for comparison.
Picture libheifRGB(const std::vector<std::uint8_t>& file) {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    Picture picture;
    // The steps run in order and stop at the first failure, which leaves the picture as it was
    // constructed; the caller then sees the sizes differ. The context reads `file` without copying
    // it, so the bytes must outlive the context, which is freed before the return.
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
            heif_error_Ok) {
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        picture.width = heif_image_get_width(image, heif_channel_interleaved);
        picture.height = heif_image_get_height(image, heif_channel_interleaved);
        // Rows lie `stride` bytes apart, which may be more than width × 3, so each row is copied
        // alone to leave out the padding.
        for (std::int32_t y = 0; y < picture.height; ++y)
            picture.pixels.insert(picture.pixels.end(), plane + y * stride, plane + y * stride + picture.width * 3);
        heif_image_release(image);
    }
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    return picture;
}

// A HEIC is decoded whole, but its colours are turned into RGB row by row as it is shrunk:
// the largest buffer is the luma plane, not an RGB copy of the whole picture. The colours are
// libheif's own, give or take rounding.
TEST(PictureDecode, AHeicIsTurnedIntoRgbRowByRow) {
    // Odd sides make the halved colour planes round up, 101 to 51 and 67 to 34, which tests the
    // last column and row. Red rises with x and green with y over the full range, while blue jumps
    // between neighbouring pixels.
    Picture colours{101, 67, false, {}};
    for (std::int32_t y = 0; y < colours.height; ++y)
        for (std::int32_t x = 0; x < colours.width; ++x)
            colours.pixels.insert(colours.pixels.end(), {static_cast<std::uint8_t>(x * 255 / 100),
                                                         static_cast<std::uint8_t>(y * 255 / 66),
                                                         static_cast<std::uint8_t>((x + y) % 2 ? 40 : 220)});
    for (const char* chroma : {"420", "422", "444"}) {
        SCOPED_TRACE(chroma);
        const auto small = testing::heicFile(colours, chroma);
        if (small.empty()) GTEST_SKIP() << "no HEVC encoder";
        // HEVC coding is lossy, so the result is measured against libheif's decoding of the same
        // file and not against `colours`.
        const Picture reference = libheifRGB(small);
        const Picture read = decodePicture(small, 0);
        ASSERT_EQ(read.width, reference.width);
        ASSERT_EQ(read.height, reference.height);
        ASSERT_EQ(read.pixels.size(), reference.pixels.size());
        for (std::size_t i = 0; i < read.pixels.size(); ++i)
            ASSERT_NEAR(read.pixels[i], reference.pixels[i], 2) << "byte " << i;
    }

    const auto large = testing::heicFile(quadrants(3000, 2000), "420");
    moravel::testing::resetLargestAllocation();
    const Picture shrunk = decodePicture(large, 1024);
    // The bound is 9,000,000 bytes. It lies between the luma plane of about 6,000,000 and a full
    // RGB copy of 18,000,000, so it fails as soon as such a copy is made.
    EXPECT_LT(moravel::testing::largestAllocation(), std::size_t{3000} * 2000 * 3 / 2);
    ASSERT_EQ(shrunk.width, 1024);
    EXPECT_EQ(colourAt(shrunk, 0.25, 0.25), "red");
    EXPECT_EQ(colourAt(shrunk, 0.75, 0.25), "green");
    EXPECT_EQ(colourAt(shrunk, 0.25, 0.75), "blue");
    EXPECT_EQ(colourAt(shrunk, 0.75, 0.75), "white");
}

TEST(PictureDecode, KeepsTransparencyAndFlattensItOnWhite) {
    Picture picture{4, 2, true, std::vector<std::uint8_t>(4 * 2 * 4, 0)};
    for (int i = 0; i < 4; ++i) {
        std::uint8_t* opaque = &picture.pixels[i * 4];
        opaque[2] = 255;
        opaque[3] = 255;  // blue top row; the bottom row is transparent black
    }
    const Picture decoded = decodePicture(encodePNG(picture), 0);
    EXPECT_EQ(decoded, picture);
    const Picture flat = flattenedOnWhite(decoded);
    EXPECT_FALSE(flat.hasAlpha);
    ASSERT_EQ(flat.pixels.size(), 4u * 2 * 3);
    EXPECT_EQ(std::vector<std::uint8_t>(flat.pixels.begin(), flat.pixels.begin() + 3), bytes({0, 0, 255}));
    // The last pixel is black with alpha 0. Its own colour must not show: only the white behind it
    // remains.
    EXPECT_EQ(std::vector<std::uint8_t>(flat.pixels.end() - 3, flat.pixels.end()), bytes({255, 255, 255}));
}

TEST(PictureDecode, LimitsComeFromTheHeaderBeforeAnyPixelBuffer) {
    // The rows test separate limits: 16,385 by 1 has few pixels but too long a side, while 7072 by
    // 7072 (50,013,184) and 16,384 by 3052 (50,003,968) have too many pixels in all.
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
    } tooLarge[] = {{16'384, 16'384}, {16'385, 1}, {7072, 7072}, {16'384, 3052}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& c : tooLarge) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        moravel::testing::resetLargestAllocation();
        // PNG allows sides of up to 31 bits, so 0xFFFFFFFF makes the header itself invalid and the
        // file unreadable, not too large.
        EXPECT_EQ(failureOf(testing::pngHeaderClaiming(c.width, c.height)),
                  c.width > 0x7FFFFFFF ? Kind::unreadable : Kind::tooLarge);
        EXPECT_LT(moravel::testing::largestAllocation(), 1u << 20);
    }
    // A JPEG whose frame header claims 16384 by 16384.
    const auto jpeg = testing::jpegClaiming(testing::jpegFile(quadrants(16, 16)), 16'384, 16'384);
    EXPECT_EQ(readPictureSize(jpeg), (PictureSize{16'384, 16'384}));
    moravel::testing::resetLargestAllocation();
    EXPECT_EQ(failureOf(jpeg), Kind::tooLarge);
    EXPECT_LT(moravel::testing::largestAllocation(), 1u << 20);
    // The size box is within the limits, the grid behind it is not.
    moravel::testing::resetLargestAllocation();
    EXPECT_EQ(failureOf(heicGridClaimingMore()), Kind::unreadable);
    EXPECT_LT(moravel::testing::largestAllocation(), 1u << 20);
    // These 21 MiB match no known signature, yet the answer is `tooLarge`: the length of the data
    // is judged before its format.
    EXPECT_EQ(failureOf(std::vector<std::uint8_t>(21 * 1024 * 1024, 0xFF)), Kind::tooLarge);
}

// Files whose headers claim pictures within the limits that their data cannot hold, and
// compressed chunks that libpng would inflate before the first row: none may cost more
// memory than its few bytes could decode to.
TEST(PictureDecode, ClaimsBeyondTheDataCostNothing) {
    // A compressed text chunk that inflates to 7 MB, three times, before the rows.
    std::vector<std::uint8_t> text = {'c', 0, 0};
    {
        const std::vector<std::uint8_t> zeros(7'000'000);
        // On input `size` is the room in the buffer; compress2 sets it to the length written, and
        // only that many bytes are appended below. The text already holds a one-letter keyword,
        // its closing zero and the compression method 0.
        uLongf size = compressBound(zeros.size());
        std::vector<std::uint8_t> deflated(size);
        ASSERT_EQ(compress2(deflated.data(), &size, zeros.data(), zeros.size(), 9), Z_OK);
        text.insert(text.end(), deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(size));
    }
    const Picture small = quadrants(16, 16);
    // 7000 by 7000 is 49,000,000 pixels, which passes the pixel limit, so these files must be
    // refused for what their data holds. As RGB they would take 147,000,000 bytes.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::optional<Kind> failure;  // none: decodes to `small`
    } cases[] = {
        {"compressed text", testing::withPngChunks(testing::pngFile(small), "zTXt", text, 3), std::nullopt},
        {"PNG of 7000 by 7000 in 69 bytes", testing::pngHeaderClaiming(7000, 7000), Kind::unreadable},
        {"baseline JPEG of 7000 by 7000", testing::jpegClaiming(testing::jpegFile(small), 7000, 7000),
         Kind::unreadable},
        {"progressive JPEG of 7000 by 7000",
         testing::jpegClaiming(testing::jpegFile(small, 0, 92, true), 7000, 7000), Kind::unreadable},
        {"HEIC grid squaring its size box", heicGridSquaringItsSizeBox(), Kind::unreadable},
        {"HEIC coded larger than its size box", heicCodedLargerThanItsSizeBox(), Kind::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.data.empty()) continue;  // no HEVC encoder
        moravel::testing::resetLargestAllocation();
        // The header has to be readable, so that a refusal below comes from comparing it with the
        // data and not from a broken header.
        EXPECT_TRUE(readPictureSize(c.data));
        if (c.failure) {
            EXPECT_EQ(failureOf(c.data, 1024), *c.failure);
        } else {
            EXPECT_EQ(decodePicture(c.data, 1024), small);
        }
        EXPECT_LT(moravel::testing::largestAllocation(), 1u << 20);
    }
}

TEST(PictureDecode, BadPicturesAreUnreadable) {
    const auto jpeg = testing::jpegFile(quadrants(64, 64));
    const auto png = testing::pngFile(quadrants(64, 64));
    // The frame header claims more rows than the data holds.
    const auto lyingJpeg = testing::jpegClaiming(jpeg, 64, 64 + 0x800);
    // libpng would allocate what the text chunk claims before finding the file short.
    auto chunkLongerThanFile = testing::pngHeaderClaiming(8, 8);
    // Position 33 is just behind the 8-byte signature and the 25 bytes of the IHDR chunk. The
    // inserted length 0x40000000 claims 1 GiB of text, of which two bytes are there.
    chunkLongerThanFile.insert(chunkLongerThanFile.begin() + 33, {0x40, 0, 0, 0, 't', 'E', 'X', 't', 'a', 0});
    EXPECT_EQ(readPictureSize(chunkLongerThanFile), std::nullopt);
    auto jpegSignatureOverPng = png;
    // These three bytes are all that detection looks at for a JPEG, so the file goes to the JPEG
    // decoder, which must fail on the PNG data behind them.
    jpegSignatureOverPng[0] = 0xFF, jpegSignatureOverPng[1] = 0xD8, jpegSignatureOverPng[2] = 0xFF;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"truncated JPEG", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)},
        {"truncated PNG", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2)},
        {"lying JPEG header", lyingJpeg},
        {"JPEG signature over a PNG", jpegSignatureOverPng},
        {"PNG chunk longer than the file", chunkLongerThanFile},
        {"GIF",
         bytes({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x3B})},
        {"zero by zero PNG", testing::pngHeaderClaiming(0, 0)},
        {"empty", {}},
        {"HEIC brand without boxes", bytes({0, 0, 0, 12, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All these cases give one kind, whether the format is unknown, the header is invalid or
        // the data ends early.
        EXPECT_EQ(failureOf(c.data, 256), Kind::unreadable);
    }
}

TEST(PictureFiles, LoadPictureReadsUprightWithinItsEdge) {
    moravel::testing::TempDir folder;
    const auto path = folder.path() / "photo.jpg";
    {
        const auto data = testing::jpegFile(quadrants(3000, 1000), 8);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before loadPicture opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    const Picture picture = loadPicture(path);
    // Orientation 8 swaps the sides to 1000 by 3000. The default edge then gives a height of 2048
    // and a width of 1000 × 2048 / 3000 = 682.7, rounded to 683.
    EXPECT_EQ(picture.width, 683);
    EXPECT_EQ(picture.height, 2048);
    EXPECT_EQ(colourAt(picture, 0.25, 0.25), "green");
    // A path with no file and a path that is a folder must both end in the same PictureError with
    // the same text.
    for (const auto& missing : {folder.path() / "none.png", folder.path()}) {
        try {
            loadPicture(missing);
            ADD_FAILURE() << "loaded " << missing;
        } catch (const PictureError& error) {
            EXPECT_STREQ(error.what(), "The picture could not be read.");
        }
    }
}

TEST(PictureFiles, EncodePNGRoundTripsAndRefusesBrokenBitmaps) {
    const Picture picture = quadrants(33, 17);
    EXPECT_EQ(decodePicture(encodePNG(picture), 0), picture);
    try {
        // A 2 by 2 picture without alpha needs 12 bytes and has 3; encoding must notice this
        // before it reads rows past the end of the buffer.
        encodePNG(Picture{2, 2, false, {1, 2, 3}});
        ADD_FAILURE() << "encoded";
    } catch (const PictureError& error) {
        EXPECT_EQ(error.kind(), Kind::unencodable);
        EXPECT_STREQ(error.what(), "The picture could not be encoded.");
    }
}

}  // namespace
}  // namespace moravel::platform
