/*
 * Checks that phone credentials survive saving and loading, that loading bad ones throws
 * PhoneClientError, and how TextRoute values compare.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cli/host_client_types.h"
#include "cli/phone_client.h"
#include "support/temp_dir.h"

namespace moravel::cli {
namespace {

TEST(PhoneState, CredentialsRoundTripInAPrivateFile) {
    testing::TempDir dir("phone");
    // The key is raw bytes, not text. The leading zero would cut it short if it were handled as a
    // C string, and 0xFF never occurs in UTF-8, so the key cannot stand in JSON unencoded.
    std::string key(32, 'k');
    key[0] = '\0';
    key[1] = '\xff';
    const PhoneCredentials phone{wire::UUID::random(), key};
    saveCredentials(dir / "state", phone);
    EXPECT_EQ(loadCredentials(dir / "state"), phone);
    namespace fs = std::filesystem;
    // Compares the full permission bits, so access for group or others fails the test: 0700 for
    // the directory, 0600 for the file.
    EXPECT_EQ(fs::status(dir / "state").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "state" / "phone.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PhoneState, MissingOrDamagedRecordsAreErrors) {
    testing::TempDir dir("phone");
    EXPECT_THROW(loadCredentials(dir / "nothing"), PhoneClientError);
    const char* damaged[] = {"", "[]", R"({"clientId":"x","key":"AAAA"})",
                             R"({"clientId":"11111111-2222-4333-8444-555555555555"})",
                             R"({"clientId":"11111111-2222-4333-8444-555555555555","key":"@@@"})"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        // The temporary stream truncates the file and closes at the end of the statement, so the
        // text is on disk before the load.
        std::ofstream(dir / "phone.json") << text;
        EXPECT_THROW(loadCredentials(dir.path()), PhoneClientError);
    }
}

TEST(TextRoute, EqualWhenSameCaseAndReason) {
    using Reason = TextRoute::PhoneReason;
    EXPECT_EQ(TextRoute::mac(), TextRoute::mac());
    EXPECT_EQ(TextRoute::phone(Reason::noAnswer), TextRoute::phone(Reason::noAnswer));
    EXPECT_NE(TextRoute::phone(Reason::noAnswer), TextRoute::phone(Reason::off));
    EXPECT_NE(TextRoute::phone(Reason::off), TextRoute::mac());
    EXPECT_EQ(TextRoute::phone(Reason::failedOver).phoneReason(), Reason::failedOver);
    EXPECT_FALSE(TextRoute::mac().phoneReason().has_value());
}

}  // namespace
}  // namespace moravel::cli
