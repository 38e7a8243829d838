// The record's JSON form, what the store logs, and the standard store's fallback file.
#include "app/paired_phone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/host_log.h"
#include "wire/base64.h"
#include "wire/host_message.h"
#include "support/temp_dir.h"

namespace moravel::app {
namespace {

namespace fs = std::filesystem;
using wire::UUID;

using moravel::testing::readFile;

// Flushing first puts lines still waiting into the file, so the returned text holds what was
// logged up to this call.
std::string logText() {
    flushHostLog();
    return readFile(hostLogFilePath());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". A text without the part gives 0.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The mask 07777 drops the file-type bits and keeps the permission bits with setuid, setgid and
// sticky, so an extra bit of either kind breaks a comparison with 0600. A failed stat is reported
// and yields 0, because the struct starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

const UUID phoneId = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const std::string key32(32, '\x7f');

TEST(PairedPhone, JsonRoundTripLeavesAbsentOptionalsOut) {
    // The fractions .25 and .5 are exact in a double, so equality after the round trip needs no
    // tolerance.
    const PairedPhone full{phoneId, key32, 787000000.25, "412", 787100000.5};
    const PairedPhone bare{phoneId, key32, 787000000.25, std::nullopt, std::nullopt};
    for (const PairedPhone& phone : {full, bare}) {
        const std::string text = phone.jsonText();
        SCOPED_TRACE(text);
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(json.at("id"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
        EXPECT_EQ(json.at("key"), wire::base64Encode(key32));
        // An absent optional must have no key at all. Written as null it would still read back as
        // absent, so the equality check below wouldn't notice.
        EXPECT_EQ(json.contains("appBuild"), phone.appBuild.has_value());
        EXPECT_EQ(json.contains("lastSeen"), phone.lastSeen.has_value());
        EXPECT_EQ(text.find(' '), std::string::npos);  // compact
        EXPECT_EQ(PairedPhone::fromJSON(text), phone);
    }
}

TEST(PairedPhone, ReadingAcceptsWhatThePhoneLinkAllowsAndRefusesTheRest) {
    const std::string key = wire::base64Encode(key32);
    struct Case {
        const char* name;
        std::string json;
        bool reads;
    };
    // Accepted rows share one id, one key and the date 5, because the loop checks them against a
    // single set of values; a new accepted row must do the same. The first row shows that a
    // lower-case id, null optionals and an unknown key are read. The base64 text "f" is refused:
    // one character carries six bits, too few for a byte.
    const Case cases[] = {
        {"null optionals",
         R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","key":")" + key +
             R"(","pairedAt":5,"appBuild":null,"lastSeen":null,"extra":[1]})",
         true},
        {"whole-number date",
         R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","key":")" + key + R"(","pairedAt":5})", true},
        {"missing id", R"({"key":")" + key + R"(","pairedAt":5})", false},
        {"missing key", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","pairedAt":5})", false},
        {"missing date", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","key":")" + key + R"("})", false},
        {"date as text",
         R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","key":")" + key + R"(","pairedAt":"5"})", false},
        {"build as number",
         R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","key":")" + key +
             R"(","pairedAt":5,"appBuild":412})",
         false},
        {"bad uuid", R"({"id":"6F9619FF","key":")" + key + R"(","pairedAt":5})", false},
        {"bad base64", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","key":"f","pairedAt":5})", false},
        {"not an object", R"([1,2])", false},
        {"not JSON", "\x01\x02garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal is an empty optional, not an exception, even when the text isn't JSON.
        const auto phone = PairedPhone::fromJSON(c.json);
        EXPECT_EQ(phone.has_value(), c.reads);
        if (phone) {
            EXPECT_EQ(phone->id, phoneId);
            EXPECT_EQ(phone->key, key32);
            EXPECT_EQ(phone->pairedAt, 5.0);
            EXPECT_EQ(phone->appBuild, std::nullopt);
            EXPECT_EQ(phone->lastSeen, std::nullopt);
        }
    }
}

// JSON has no number for NaN or infinity, so jsonText has to throw for them, in the required date
// and in the optional one.
TEST(PairedPhone, DateThatIsNotFiniteIsAnEncodingError) {
    PairedPhone phone{phoneId, key32, std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt};
    EXPECT_THROW(phone.jsonText(), wire::HostEncodingError);
    // The date is made finite again so that the second throw can come from lastSeen alone.
    phone.pairedAt = 1;
    phone.lastSeen = std::numeric_limits<double>::infinity();
    EXPECT_THROW(phone.jsonText(), wire::HostEncodingError);
}

TEST(PairedPhone, ReferenceDateIsTheStartOf2001) {
    using namespace std::chrono;
    // This is midnight UTC, as sys_days carries no local time zone. Adding 1500 ms must give 1.5,
    // so fractions of a second survive.
    const auto start2001 = system_clock::time_point(sys_days(year(2001) / January / 1));
    EXPECT_EQ(referenceDateSeconds(start2001), 0.0);
    EXPECT_EQ(referenceDateSeconds(start2001 + milliseconds(1500)), 1.5);
}

// A store that answers every call with a fixed status, to see what the phone store says.
class FailingSecrets final : public platform::SecretStore {
public:
    explicit FailingSecrets(int status) : status_(status) {}
    std::string description() const override { return "a failing store"; }
    platform::SecretListing list() override { return {status_, {}}; }
    std::optional<std::string> lookup(std::string_view) override { return std::nullopt; }
    int store(std::string_view, std::string_view, std::string_view) override { return status_; }
    int remove(std::string_view) override { return status_; }

private:
    int status_;
};

TEST(PairedPhoneStore, FailuresAreLoggedWithTheirStatusAndMissingItemsAreQuiet) {
    struct Case {
        int status;
        const char* readLine;    // nullptr: no line
        const char* deleteLine;  // nullptr: no line
    };
    // Deleting an item that isn't there counts as success, so itemNotFound expects a true result
    // and no line. The other statuses expect one line for the read and one for the delete.
    const Case cases[] = {
        {platform::SecretStatus::itemNotFound, nullptr, nullptr},
        {platform::SecretStatus::interactionNotAllowed, "keychain read failed: -25308",
         "keychain delete failed: -25308"},
        {platform::SecretStatus::ioError, "keychain read failed: -36", "keychain delete failed: -36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        PairedPhoneStore store(std::make_unique<FailingSecrets>(c.status));
        // The log grows by appending, so the text past this length is what loadAll and deleteItem
        // added.
        const std::string before = logText();
        EXPECT_TRUE(store.loadAll().empty());
        const bool deleted = store.deleteItem(phoneId);
        const std::string added = logText().substr(before.size());
        EXPECT_EQ(deleted, c.deleteLine == nullptr);
        if (c.readLine == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            // The space before and the line break after pin the message to the end of its line, so
            // -361 wouldn't pass for -36.
            EXPECT_EQ(count(added, std::string(" ") + c.readLine + "\n"), 1) << added;
            EXPECT_EQ(count(added, std::string(" ") + c.deleteLine + "\n"), 1) << added;
        }
        try {
            // If save returned normally, FAIL would leave the test at once and the remaining
            // statuses wouldn't be tried.
            store.save(PairedPhone{phoneId, key32, 1, std::nullopt, std::nullopt});
            FAIL() << "saved into a failing store";
        } catch (const platform::SecretStoreError& error) {
            EXPECT_EQ(error.code(), c.status);
            // The description must not reveal the key that was being saved, looked for here in its
            // base64 form.
            EXPECT_EQ(error.description().find(wire::base64Encode(key32)), std::string::npos);
        }
        // Saving logs nothing: its callers decide.
        EXPECT_EQ(logText().size(), before.size() + added.size());
    }
}

TEST(PairedPhoneStore, WithoutSessionBusTheStandardStoreIsAPrivateFileAndSaysSoOnce) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const PairedPhone phone{phoneId, key32, 10, "7", std::nullopt};
    PairedPhone::save(phone);
    EXPECT_EQ(PairedPhone::loadAll(), std::vector<PairedPhone>{phone});
    EXPECT_EQ(PairedPhone::loadOne(phoneId.uuidString()), phone);

    const fs::path file = PairedPhoneStore::fallbackFile();
    // The file sits in a subfolder of MoravelHost, and that subfolder is the one held to 0700.
    // XDG_DATA_HOME must be set when this test runs, since a path can't be built from a null
    // pointer.
    EXPECT_EQ(file.parent_path().parent_path(), fs::path(std::getenv("XDG_DATA_HOME")) / "MoravelHost");
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_NE(readFile(file).find(wire::base64Encode(key32)), std::string::npos);

    EXPECT_TRUE(PairedPhone::deleteItem(phoneId));
    EXPECT_TRUE(PairedPhone::loadAll().empty());
    const std::string log = logText();
    // Five static calls have used the store by now, yet the notice may appear only once in the
    // whole log.
    EXPECT_EQ(count(log, "paired phones are kept in the file " + file.string()), 1) << log;
    EXPECT_EQ(log.find(wire::base64Encode(key32)), std::string::npos);
}

TEST(FileSecretStore, DamagedFileIsReportedAndNeverOverwritten) {
    testing::TempDir dir;
    const fs::path file = dir / "keys" / "paired-phones.json";
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << "{not json"; }
    PairedPhoneStore store(platform::makeFileSecretStore(file));
    const std::string before = logText();
    EXPECT_TRUE(store.loadAll().empty());
    // The message starts at offset 21, behind a 20-character prefix and a space, so it must also
    // be on the first line added.
    EXPECT_EQ(logText().substr(before.size()).find("keychain read failed: -26275"), 20u + 1);
    // loadAll has just returned an empty list, but save must not treat that as an empty store:
    // writing then would replace the damaged content with a single record.
    EXPECT_THROW(store.save(PairedPhone{phoneId, key32, 1, std::nullopt, std::nullopt}),
                 platform::SecretStoreError);
    EXPECT_EQ(readFile(file), "{not json");
}

}  // namespace
}  // namespace moravel::app
