/*
 * Pins the exact messages users see for storage errors, how those errors compare, and how byte
 * counts are written in them. The messages shorten sizes through the same style that
 * `formatFileSize` is tested for, so text alone cannot identify an error, and equality looks at
 * the kind and the stored values instead.
 */
#include "models/model_storage_error.h"

#include <gtest/gtest.h>

namespace moravel::models {
namespace {

TEST(ModelStorageError, UserTexts) {
    using E = ModelStorageError;
    struct Case {
        E error;
        std::string text;
    };
    // `sizeMismatch` takes the actual size, then the expected one. `insufficientDisk` takes the
    // available space first, although its sentence states the needed space first. Details and
    // status numbers are inserted unchanged, even an empty text or -1.
    const Case cases[] = {
        {E::unreadableSource("no access"), "The file could not be read: no access"},
        {E::sizeMismatch(1000, 2'500'000), "Wrong file size (1 KB; expected 2.5 MB). It was not installed."},
        {E::insufficientDisk(5'000'000'000, 7'000'000'000),
         "Not enough free storage: 7 GB needed, 5 GB available."},
        {E::network(""), "Download failed: "},
        {E::httpStatus(416), "Download failed: server returned HTTP 416."},
        {E::httpStatus(-1), "Download failed: server returned HTTP -1."},
        {E::installFailed("disk full"), "Installation failed: disk full"},
        {E::missingSource(), "The selected file could not be found."},
        {E::checksumMismatch(),
         "The file failed its check (it is damaged or not the expected file) and was not installed."},
        {E::busy(), "Another download or install is in progress."},
        {E::cancelled(), "The download or install was cancelled."},
        {E::notDownloadable(), "This one has no download; import its file from Files."},
        {E::packUnavailable(),
         "This one can't be downloaded right now. Check your connection and try again."},
        {E::stalled(), "The download stopped moving. Check your connection and try again."},
        {E::notOnSecondSource(), "Source 2 doesn't have this file yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // Code that catches a plain `std::exception` must see the same text as code that asks for
        // the description.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(ModelStorageError, Equality) {
    using E = ModelStorageError;
    EXPECT_NE(E::busy(), E::cancelled());
    EXPECT_EQ(E::installFailed("x"), E::installFailed("x"));
    EXPECT_NE(E::installFailed("x"), E::installFailed("y"));
    // The two sizes have separate roles, so swapping them makes another error.
    EXPECT_NE(E::sizeMismatch(1, 2), E::sizeMismatch(2, 1));
    // The same detail under a different kind is not equal.
    EXPECT_NE(E::network("x"), E::installFailed("x"));
    // Counts that format alike still make two different errors.
    EXPECT_EQ(E::sizeMismatch(1'000'001, 1'000'002).errorDescription(),
              "Wrong file size (1 MB; expected 1 MB). It was not installed.");
    EXPECT_NE(E::sizeMismatch(1'000'001, 1'000'002), E::sizeMismatch(1'000'002, 1'000'001));
}

TEST(FormatFileSize, FileStyle) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // Units step by 1000. KB has no decimals, MB has one and GB has two, with trailing zeros
    // dropped, so 2,497,280,256 gives 2.5 GB. Rounding can carry into the next unit: 999,500 bytes
    // would round to 1000 KB and becomes 1 MB. `INT64_MIN` has no positive counterpart in 64 bits,
    // so its size cannot be found by plain negation.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {2'500'000, "2.5 MB"},
        {999'960'000, "1 GB"},
        {2'497'280'256, "2.5 GB"},
        {5'027'783'488, "5.03 GB"},
        {1'000'000'000'000, "1 TB"},
        {-2'000, "-2 KB"},
        {INT64_MAX, "9.22 EB"},
        {INT64_MIN, "-9.22 EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatFileSize(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace moravel::models
