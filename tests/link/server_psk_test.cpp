/*
 * Checks how the pre-shared keys for the phone link are derived, drawn and looked up. A pairing
 * code and the host's UUID go through pairingKey to give a 32-byte key, and PreSharedKeyTable
 * holds that key under "pair" beside the key of a paired phone. The derivation is deterministic,
 * so it is held against fixed values; the drawing functions are random, so only range, length and
 * spread can be tested.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/paired_phone.h"
#include "wire/host_file.h"
#include "link/psk.h"

namespace moravel::link {
namespace {

const UUID hostID = *UUID::parse("11111111-2222-4333-8444-555555555555");

// Reference values from an independent HKDF-SHA256 (RFC 5869) over the same salt and label.
TEST(PairingKey, MatchesIndependentDerivation) {
    struct Case {
        const char* code;
        const char* hex;
    };
    const Case cases[] = {
        {"832587", "ac56bfccbbefb1ed067042e70d3d5eea92b4a74cf1ce0c5568412396c71e59aa"},
        {"012345", "0118df232672d1631340b4ef38a30a83ee9921a7b86e4aeb9f68ff8e387f5a00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // pairingKey returns raw bytes, so the 32 bytes are spelled as 64 hex digits before the
        // comparison.
        EXPECT_EQ(wire::lowercaseHex(pairingKey(c.code, hostID)), c.hex);
    }
}

TEST(PairingKey, DependsOnEveryDigitAndTheHost) {
    const auto key = pairingKey("012345", hostID);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, pairingKey("12345", hostID));  // a dropped leading zero is another key
    EXPECT_NE(key, pairingKey("012346", hostID));
    EXPECT_NE(key, pairingKey("012345", *UUID::parse("11111111-2222-4333-8444-555555555556")));
}

TEST(PairingCode, SixDigitsWithLeadingZeros) {
    struct Case {
        std::uint32_t number;
        const char* text;
    };
    const Case cases[] = {
        {0, "000000"}, {7, "000007"}, {99'999, "099999"}, {100'000, "100000"}, {999'999, "999999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(formatPairingCode(c.number), c.text);
    }
}

TEST(PairingCode, DrawsStayInRangeAndVary) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        const auto number = drawPairingNumber();
        ASSERT_LT(number, 1'000'000u);
        seen.insert(number);
    }
    // Among 200 draws from a million numbers the expected count of repeats is about 0.02, so ten
    // repeats, which would fail this, point to a broken source and not to bad luck.
    EXPECT_GT(seen.size(), 190u);
    const auto code = issuePairingCode();
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(randomPreSharedKey(), randomPreSharedKey());
}

TEST(PreSharedKeyTable, ExactCaseSensitiveIdentities) {
    app::PairedPhone phone;
    phone.id = *UUID::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    phone.key = std::string(32, 'k');
    const auto table = PreSharedKeyTable::make("123456", hostID, {phone});
    EXPECT_EQ(table.size(), 2u);
    ASSERT_NE(table.keyFor("pair"), nullptr);
    EXPECT_EQ(*table.keyFor("pair"), pairingKey("123456", hostID));
    // The id was parsed from lower case, yet the table knows the phone only by the upper-case
    // spelling; the lower-case one is refused below.
    ASSERT_NE(table.keyFor("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), nullptr);
    EXPECT_EQ(*table.keyFor("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), phone.key);
    for (const char* other : {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "PAIR", "pair ", "", "AAAAAAAA"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(table.keyFor(other), nullptr);
    }
}

}  // namespace
}  // namespace moravel::link
