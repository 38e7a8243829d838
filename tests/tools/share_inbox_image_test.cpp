/*
 * Covers the pieces of a share inbox that need no real share: cutting text to a byte limit, the
 * wording of errors, the format names, and the header check that accepts or refuses an image.
 * Image bytes come from the platform sample builders or are written out by hand. The image tests
 * follow the order of the check itself: byte count, then signature, then dimensions. Errors are
 * compared as whole values, so the name or text they carry counts too.
 */
#include "tools/share_inbox_image.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/picture_samples.h"

namespace moravel::tools {
namespace {

// std::string counts bytes, the unit of the limit, so the expected sizes are byte counts and not
// character counts.
std::vector<std::size_t> pieceSizes(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> sizes;
    for (const auto& piece : pieces) sizes.push_back(piece.size());
    return sizes;
}

TEST(SplitByUTF8Limit, CutsBetweenCharactersWithinTheLimit) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one character
    std::string longCluster = "a";
    // Each mark takes two bytes, so 1 + 250 * 2 = 501. That is above the largest limit used below
    // and forces a cut inside a single character.
    for (int i = 0; i < 250; ++i) longCluster += "\u0301";  // 501 bytes, one character
    // Limits under 4 are raised to 4, the longest UTF-8 form of one code point, so each piece can
    // hold at least one. A character that fits is moved whole: "aaa" stops at 3 bytes because the
    // accented e needs 3 more. One that cannot fit is cut between code points: the family gives 4
    // + 3 = 7, as the next 4 would pass 8. In the long row 4 + 1 + 197 * 2 = 399 bytes fit into
    // 400, and the other 53 marks make 106.
    struct Case {
        const char* name;
        std::string text;
        std::int64_t limit;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"empty", "", 400, {}},
        {"precomposed letter", "abcd\u00E9", 4, {4, 2}},
        {"limit 0 counts as 4", "abcd\u00E9", 0, {4, 2}},
        {"limit 3 counts as 4", "abcdef", 3, {4, 2}},
        {"exactly the limit", "abcdefgh", 8, {8}},
        {"one byte more", "abcdefghi", 8, {8, 1}},
        {"long character by its scalars", family, 8, {7, 7, 4}},
        {"whole character", family, 400, {18}},
        {"spaces", "       ", 4, {4, 3}},
        {"whole characters before a long one", "ab x" + longCluster, 400, {399, 106}},
        {"combining marks stay with their letter", "aaae\u0301", 4, {3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = splitByUTF8Limit(c.text, c.limit);
        EXPECT_EQ(pieceSizes(pieces), c.sizes);
        std::string joined;
        // Joining the pieces must give back the input, which shows that nothing is dropped at a
        // cut, spaces included.
        for (const auto& piece : pieces) joined += piece;
        EXPECT_EQ(joined, c.text);
    }
    EXPECT_EQ(splitByUTF8Limit("abcd\u00E9", 1), (std::vector<std::string>{"abcd", "\u00E9"}));
}

TEST(ShareInboxError, DescriptionsAreWholeSentences) {
    EXPECT_EQ(ShareInboxError::tooManyItems(5).description(), "Share at most 5 items at once.");
    EXPECT_EQ(ShareInboxError::itemTooLarge("Notes").description(),
              "\u201CNotes\u201D is too large to save to Moravel.");
    // The argument is the first half of a sentence and has to end in "and", because the
    // description goes on with "can't be saved" and the accepted kinds.
    EXPECT_EQ(ShareInboxError::unsupported("\u201Cphoto.webp\u201D is not a JPEG, PNG or HEIC image and")
                  .description(),
              "\u201Cphoto.webp\u201D is not a JPEG, PNG or HEIC image and can't be saved. Moravel accepts "
              "text, web "
              "links, text files, PDFs and JPEG, PNG or HEIC images.");
    EXPECT_EQ(ShareInboxError::writeFailed("Disk full").description(),
              "Could not save to the Moravel inbox: Disk full");
    EXPECT_EQ(ShareInboxError(ShareInboxError::Case::timedOut).description(),
              "The shared item did not finish loading. Nothing was saved.");
    EXPECT_EQ(ShareInboxError::itemTooLarge("a"), ShareInboxError::itemTooLarge("a"));
    EXPECT_FALSE(ShareInboxError::itemTooLarge("a") == ShareInboxError::itemTooLarge("b"));
}

TEST(ShareInboxImageFormat, RawValuesAndExtensions) {
    EXPECT_EQ(nlohmann::json(ShareInboxImageFormat::heic), "heic");
    EXPECT_EQ(nlohmann::json("png").get<ShareInboxImageFormat>(), ShareInboxImageFormat::png);
    // An unknown name has to throw, not fall back to one of the known formats.
    EXPECT_THROW(nlohmann::json("gif").get<ShareInboxImageFormat>(), nlohmann::json::exception);
    // The extension differs from the raw name, jpeg against .jpg, so neither can be derived from
    // the other.
    EXPECT_EQ(fileExtension(ShareInboxImageFormat::jpeg), ".jpg");
    EXPECT_FALSE(shareInboxImageFormat("JPEG"));
}

// Turns the expected exception into a value for comparison. If the check passes, the failure is
// recorded and an error of a case that no caller expects is returned.
ShareInboxError inspectFailure(const std::vector<std::uint8_t>& data, const ShareInboxLimits& limits = {}) {
    try {
        ShareInboxImage::inspect(data, "Photo", limits);
    } catch (const ShareInboxError& error) {
        return error;
    }
    ADD_FAILURE() << "passed";
    return ShareInboxError(ShareInboxError::Case::empty);
}

TEST(ShareInboxImage, InspectsHeadersWithinTheLimits) {
    const auto png = platform::testing::pngFile(platform::testing::quadrants(30, 20));
    EXPECT_EQ(ShareInboxImage::inspect(png, "Photo", {}),
              (ShareInboxImage::Info{ShareInboxImageFormat::png, 30, 20}));
    const auto jpeg = platform::testing::jpegFile(platform::testing::quadrants(30, 20), 6);
    EXPECT_EQ(ShareInboxImage::inspect(jpeg, "Photo", {}),
              (ShareInboxImage::Info{ShareInboxImageFormat::jpeg, 30, 20}));

    // The limit is inclusive: a file of exactly that many bytes passes, and lowering the limit by
    // one refuses the same file.
    ShareInboxLimits exact;
    exact.maximumFileBytes = static_cast<std::int64_t>(png.size());
    EXPECT_NO_THROW(ShareInboxImage::inspect(png, "Photo", exact));
    exact.maximumFileBytes -= 1;
    EXPECT_EQ(inspectFailure(png, exact), ShareInboxError::itemTooLarge("Photo"));
    // The byte count is checked before the signature.
    EXPECT_EQ(inspectFailure(std::vector<std::uint8_t>(png.size(), 'x'), exact),
              ShareInboxError::itemTooLarge("Photo"));

    // The rows lie on both sides of 50 million pixels: 16,384 x 3051 is 49,987,584 and passes,
    // 16,384 x 3052 is 50,003,968 and fails, and so do 7071 and 7072 squared. The row 16,385 x 1
    // has a tiny area and still fails, so each side has a limit as well.
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool passes;
    } sizes[] = {{16'384, 3051, true},
                 {16'384, 3052, false},
                 {16'385, 1, false},
                 {7071, 7071, true},
                 {7072, 7072, false}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto header = platform::testing::pngHeaderClaiming(c.width, c.height);
        if (c.passes) {
            EXPECT_EQ(ShareInboxImage::inspect(header, "Photo", {}).width, c.width);
        } else {
            EXPECT_EQ(inspectFailure(header), ShareInboxError::itemTooLarge("Photo"));
        }
    }
}

TEST(ShareInboxImage, RefusesWhatIsNoUsablePicture) {
    const auto notAPicture =
        ShareInboxError::unsupported("\u201CPhoto\u201D is not a JPEG, PNG or HEIC image and");
    const auto damaged = ShareInboxError::unsupported("\u201CPhoto\u201D is a damaged image and");
    // Bytes with a known signature but no usable dimensions count as damaged, such as a bare JPEG
    // start or a PNG of zero by zero. An unknown signature counts as no picture. The short ftyp
    // row ends after 11 bytes, one short of its four-letter brand, and avif shares that box layout
    // with HEIC but is not accepted.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        ShareInboxError error;
    } cases[] = {
        {"three JPEG bytes", {0xFF, 0xD8, 0xFF}, damaged},
        {"short ftyp", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i'}, notAPicture},
        {"avif", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, notAPicture},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}, notAPicture},
        {"zero by zero", platform::testing::pngHeaderClaiming(0, 0), damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspectFailure(c.data), c.error);
    }
    // Detection looks at the signature alone, so the bytes that inspect() calls damaged are still
    // named as JPEG here.
    EXPECT_EQ(ShareInboxImage::detectFormat(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}),
              ShareInboxImageFormat::jpeg);
}

}  // namespace
}  // namespace moravel::tools
