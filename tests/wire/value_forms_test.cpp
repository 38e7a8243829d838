/*
 * Pins down the text and number forms the wire layer accepts: identifiers, padded Base64, JSON
 * numbers and JSON objects. Literal text goes to a parser, and the tests check both the value read
 * and the forms refused. Refusal shows in two ways: the UUID and Base64 readers return an empty
 * optional, while the JSON readers throw HostDecodingError on a value of the wrong kind. The tests
 * share no state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire/base64.h"
#include "wire/uuid.h"
#include "wire/wire_json.h"

namespace moravel::wire {
namespace {

TEST(UUIDText, ReadsEitherCaseAndWritesUpperCase) {
    const auto upper = UUID::parse("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
    const auto lower = UUID::parse("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
    // ASSERT stops the test here on a failed parse, because the lines below dereference both
    // optionals.
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->uuidString(), "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
    EXPECT_EQ(upper->bytes()[0], 0x0A);
    EXPECT_EQ(upper->bytes()[15], 0xF3);
}

TEST(UUIDText, RefusesEveryOtherForm) {
    // From the fourth text on, each one is exactly 36 characters long, so a length check alone
    // can't refuse it; the position of the hyphens and every digit must be checked too.
    const char* cases[] = {
        "",
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F",     // 35 characters
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F30",   // 37 characters
        "0A1B2C3D4E5F-6A7B-8C9D-AEBFC0D1E2F3-",    // hyphen moved
        "0A1B2C3D-4E5F-6A7B-8C9D_AEBFC0D1E2F3",    // wrong separator
        "0A1B2C3G-4E5F-6A7B-8C9D-AEBFC0D1E2F3",    // not hex
        "{A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F}",
        "0A1B2C3D04E5F06A7B08C9D0AEBFC0D1E2F3",
        " A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UUID::parse(text).has_value());
    }
}

TEST(UUIDText, RandomIdsAreVersionFourAndDistinct) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    EXPECT_NE(a, b);
    // The high half of byte 6 holds the version, 4. The top two bits of byte 8 hold the variant,
    // binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    EXPECT_EQ(a.bytes()[8] >> 6, 2);
    EXPECT_EQ(UUID::parse(a.uuidString()), a);
}

// The last row gives its length explicitly because a plain literal would end at the zero byte. FB
// FF 00 splits into the six-bit values 62, 63, 60 and 0, which are '+', '/', '8' and 'A', so it
// covers both non-alphanumeric characters.
TEST(Base64, EncodesPaddedStandardAndReadsItBack) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
    // 32 bytes make 11 groups of three, the last one padded, and 11 * 4 = 44 characters.
    const std::string key(32, '\x5A');
    EXPECT_EQ(base64Encode(key).size(), 44u);
}

TEST(Base64, RefusesIllFormedText) {
    // Padding must be complete and may stand only at the very end; whitespace and the URL
    // alphabet's '-' and '_' are refused rather than skipped or translated.
    const char* cases[] = {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_",
                           "Zm8=Zm9v"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decode(text).has_value());
    }
}

TEST(WireNumbers, WholeNumbersMustBeWholeAndWithin64Bits) {
    // An integer literal below INT64_MIN is parsed by nlohmann::json as a double, and
    // -9223372036854775809 rounds to exactly -2^63. It then looks the same as
    // -9223372036854775808.0, so both are refused, while the plain integer INT64_MIN is read. The
    // lowest double accepted is the next one up, -2^63 + 1024 = -9223372036854774784.
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"3", 3},
        {"-3", -3},
        {"3.0", 3},
        {"3.5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", std::nullopt},
        {"-9223372036854775808.0", std::nullopt},
        {"-9223372036854774784.0", -9223372036854774784},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"true", std::nullopt},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = nlohmann::json::parse(c.json);
        if (c.value) {
            EXPECT_EQ(wireInt64(value, "n"), *c.value);
        } else {
            EXPECT_THROW(wireInt64(value, "n"), HostDecodingError);
        }
    }
}

TEST(WireNumbers, FloatingValuesReadIntegersAndRefuseOtherKinds) {
    EXPECT_EQ(wireNumber(nlohmann::json::parse("7"), "x"), 7.0);
    EXPECT_EQ(wireNumber(nlohmann::json::parse("0.25"), "x"), 0.25);
    EXPECT_THROW(wireNumber(nlohmann::json::parse("false"), "x"), HostDecodingError);
    EXPECT_THROW(wireNumber(nlohmann::json::parse("\"1\""), "x"), HostDecodingError);
    // JSON has no form for infinity, so writing fails with the encoding error, not the decoding
    // one.
    EXPECT_THROW(wireJSON(std::numeric_limits<double>::infinity()), HostEncodingError);
}

TEST(WireObject, NullReadsAsAbsent) {
    const auto json = nlohmann::json::parse(R"({"a":null,"b":"x"})");
    const WireObject object(json);
    // The key "a" is present with a null value, yet has() denies it; the optional reader gives
    // nullopt and the required reader throws, just as for a missing key.
    EXPECT_FALSE(object.has("a"));
    EXPECT_EQ(object.optionalString("a"), std::nullopt);
    EXPECT_THROW(object.string("a"), HostDecodingError);
    EXPECT_EQ(object.optionalString("b"), "x");
    EXPECT_THROW((void)WireObject(nlohmann::json::array()), HostDecodingError);
}

}  // namespace
}  // namespace moravel::wire
