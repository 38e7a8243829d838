/*
 * Checks two parsers that turn short text into an optional value, a UUID from a media file name
 * and a small number from a found-photo reference. Both tests walk a table that pairs an input
 * with its expected result, and nullopt stands for refused text. SCOPED_TRACE attaches the input
 * to a failure, so a broken row can be told from its neighbours.
 */
#include "tools/media_references.h"

#include <gtest/gtest.h>

#include <string>

namespace moravel::tools {
namespace {

TEST(UuidFromMediaFileName, StripsEachSuffixOnceInItsOrder) {
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const auto expected = platform::UUID::parse(id);
    struct Case {
        std::string text;
        bool found;
    };
    // The extension order shows in two rows: ".jpg.png" loses .png and then .jpg, leaving the bare
    // id, while ".png.jpg" has .jpg removed after .png was already tried, so ".png" remains and
    // the parse fails.
    const Case cases[] = {
        {"  " + id + ".PNG \n", true},
        {"\xE3\x80\x80" + id + ".png\xC2\xA0", true},  // ideographic and no-break spaces
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301.jpg", true},
        {id + ".jpeg", true},
        {id + ".mp4", true},
        {id, true},
        {id + ".jpg.png", true},
        {id + ".png.jpg", false},
        {id + ".png.png", false},
        {id + ".heic", false},
        {id + ".gif", false},
        {id + " .png", false},
        {"{" + id + "}.png", false},
        {"3F2504E04F8911D39A0C0305E82C3301.png", false},
        {".png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uuidFromMediaFileName(c.text), c.found ? expected : std::nullopt);
    }
}

TEST(ParseFoundPhotoReference, ReadsOneOrTwoDigitsAfterFound) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Surrounding whitespace and letter case don't matter, but the whole text must match:
    // "found07" gives 7, while zero, a third digit or trailing characters give nullopt.
    const Case cases[] = {
        {"found1", 1},
        {"Found 3", 3},
        {"FOUND#12", 12},
        {"found-_ 5", 5},
        {"found07", 7},
        {" found99\n", 99},
        {"found", std::nullopt},
        {"found0", std::nullopt},
        {"found00", std::nullopt},
        {"found100", std::nullopt},
        {"found+3", std::nullopt},
        {"found1 2", std::nullopt},
        {"found3a", std::nullopt},
        {"photo1", std::nullopt},
        {"fou", std::nullopt},
        {"found\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {"found1\xCC\x81", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseFoundPhotoReference(c.text), c.value);
    }
}

}  // namespace
}  // namespace moravel::tools
