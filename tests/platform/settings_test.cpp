/*
 * Tests the settings store through its JSON file: what it writes, how it converts stored values on
 * reading, and what it does with damaged files, refused values and several writers. Many tests
 * open a second Settings on the same path or change the file directly, because instances are
 * expected to share state through the file alone. Apart from the standard store, each test works
 * in its own temporary folder.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace moravel::platform {
namespace {
namespace fs = std::filesystem;
using moravel::testing::TempDir;

using moravel::testing::readFile;

// Writes around Settings, so a test can put in text that the store itself would not produce.
void writePlainFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PlatformSettings, StandardStoreIsSettingsJsonInThePrivateConfigFolder) {
    Settings& store = Settings::standard();
    EXPECT_EQ(store.file(), configDirectory() / "settings.json");
    // This write also makes sure that the file and its folder exist before their modes are read.
    store.setString(settings_keys::hostID, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    // A default-constructed Settings must use the same file, and the literal key pins the stored
    // spelling of settings_keys::hostID.
    EXPECT_EQ(Settings().string("HostID"), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    struct stat st {};
    ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly owner read
    // and write.
    EXPECT_EQ(st.st_mode & 07777, 0600);
    ASSERT_EQ(::stat(store.file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
}

TEST(PlatformSettings, ValuesRoundTripAndSurviveANewInstance) {
    TempDir dir("settings");
    Settings store(dir / "settings.json");
    store.setString("ModelsDirectory", "/srv/models/ü");
    store.setInteger("Port", 47901);
    store.setBoolean("ExposePairingCode", true);
    store.setNumber("Scale", 1.5);

    Settings again(dir / "settings.json");
    EXPECT_EQ(again.string("ModelsDirectory"), "/srv/models/ü");
    EXPECT_EQ(again.integer("Port"), 47901);
    EXPECT_TRUE(again.boolean("ExposePairingCode"));
    EXPECT_DOUBLE_EQ(again.number("Scale"), 1.5);

    // A write replaces the value, whatever its type was.
    again.setString("Port", "47902");
    // `store` was opened before `again` wrote, so an instance must not keep answering from what it
    // read earlier.
    EXPECT_EQ(store.string("Port"), "47902");
    EXPECT_EQ(store.integer("Port"), 47902);

    store.remove("ModelsDirectory");
    EXPECT_FALSE(again.contains("ModelsDirectory"));
    EXPECT_EQ(again.string("ModelsDirectory"), std::nullopt);
    // Removing an absent key must not throw or disturb the other values.
    store.remove("NeverThere");
    EXPECT_EQ(again.integer("Port"), 47902);

    // The file stays a plain JSON object with the same keys, readable by other tools.
    auto json = nlohmann::json::parse(readFile(dir / "settings.json"));
    EXPECT_EQ(json["ExposePairingCode"], true);
    EXPECT_EQ(json["Port"], "47902");
}

TEST(PlatformSettings, AbsentKeysReadAsAbsentZeroAndFalse) {
    TempDir dir("settings");
    Settings missingFile(dir / "none.json");
    EXPECT_EQ(missingFile.string("HostID"), std::nullopt);
    EXPECT_EQ(missingFile.integer("Port"), 0);
    EXPECT_FALSE(missingFile.boolean("ExposePairingCode"));
    EXPECT_EQ(missingFile.number("Scale"), 0.0);
    EXPECT_FALSE(missingFile.contains("HostID"));
    EXPECT_FALSE(fs::exists(dir / "none.json"));  // reading creates nothing
}

TEST(PlatformSettings, ReadsConvertBetweenTypesLikeUserDefaults) {
    TempDir dir("settings");
    const fs::path file = dir / "settings.json";
    struct Case {
        const char* json;  // the stored value of "K"
        std::optional<std::string> asString;
        long long asInteger;
        bool asBoolean;
    };
    // The rules behind the table: only stored strings read as strings. A string is an integer only
    // if the whole of it is a number, spaces around it aside, so " 42 " gives 42 and "42abc" gives
    // 0. Fractions are cut towards zero, and numbers too large stop at the long long maximum. The
    // boolean looks at the stored number, not the integer: 0.25 reads as 0 and yet as true.
    const Case cases[] = {
        {R"("text")", "text", 0, false},
        {R"("")", "", 0, false},
        {R"(" 42 ")", " 42 ", 42, true},
        {R"("-7")", "-7", -7, true},
        {R"("0")", "0", 0, false},
        {R"("42abc")", "42abc", 0, false},
        {R"("YES")", "YES", 0, true},
        {R"("true")", "true", 0, true},
        {R"("no")", "no", 0, false},
        {"true", std::nullopt, 1, true},
        {"false", std::nullopt, 0, false},
        {"47900", std::nullopt, 47900, true},
        {"-1", std::nullopt, -1, true},
        {"0", std::nullopt, 0, false},
        {"2.9", std::nullopt, 2, true},
        {"0.25", std::nullopt, 0, true},
        {"1e300", std::nullopt, std::numeric_limits<long long>::max(), true},
        {"18446744073709551615", std::nullopt, std::numeric_limits<long long>::max(), true},
        {"null", std::nullopt, 0, false},
        {"[1]", std::nullopt, 0, false},
        {R"({"a":1})", std::nullopt, 0, false},
    };
    // One store serves the whole table and is made before the file exists, so it has to notice
    // each rewrite from outside.
    Settings store(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        writePlainFile(file, std::string(R"({"K":)") + c.json + "}");
        // A stored null counts as present, even though it reads as nothing, 0 and false.
        EXPECT_TRUE(store.contains("K"));
        EXPECT_EQ(store.string("K"), c.asString);
        EXPECT_EQ(store.integer("K"), c.asInteger);
        EXPECT_EQ(store.boolean("K"), c.asBoolean);
    }
}

TEST(PlatformSettings, ADamagedFileReadsAsEmptyAndTheNextWriteReplacesIt) {
    TempDir dir("settings");
    const fs::path file = dir / "settings.json";
    // The case with the NUL gives its length, 12, because a plain literal would end at the NUL.
    // The 100000 brackets would exhaust the stack of a parser that recursed once for each level.
    const std::string cases[] = {
        "",
        "{\"Port\": 47901",   // cut short
        "[\"Port\", 47901]",  // not an object
        "\"Port\"",
        "{\"Port\": 47901} trailing",
        std::string("{\"Port\"\0: 1}", 12),  // NUL inside
        "{\"HostID\": \"\xff\xfe\"}",        // not UTF-8
        std::string(100000, '['),            // deep nesting
    };
    for (const std::string& damaged : cases) {
        // Shortened because the nesting case would put 100000 characters into a failure message.
        SCOPED_TRACE(damaged.substr(0, 40));
        // Damages the file afresh, since the write at the end of the previous round repaired it.
        writePlainFile(file, damaged);
        Settings store(file);
        EXPECT_EQ(store.integer("Port"), 0);
        EXPECT_EQ(store.string("HostID"), std::nullopt);
        EXPECT_FALSE(store.boolean("ExposePairingCode"));

        store.setInteger("Port", 47903);
        EXPECT_EQ(store.integer("Port"), 47903);
        // parse throws on invalid text, so this checks both that the file is JSON again and that
        // its top level is an object.
        EXPECT_TRUE(nlohmann::json::parse(readFile(file)).is_object());
    }

    // A folder where the file should be: reads are empty and writes fail loudly.
    fs::remove(file);
    // The file has to go first, as a folder cannot be created under a name in use. Setting a value
    // must then throw and leave the folder in place.
    fs::create_directory(file);
    Settings blocked(file);
    EXPECT_EQ(blocked.integer("Port"), 0);
    EXPECT_THROW(blocked.setInteger("Port", 1), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(PlatformSettings, RefusedValuesLeaveTheFileAsItWas) {
    TempDir dir("settings");
    Settings store(dir / "settings.json");
    store.setString("ModelsDirectory", "/ok");
    const std::string before = readFile(store.file());
    // The byte 0xFF never occurs in UTF-8 and JSON has no infinity, so neither value could be
    // stored. Comparing the whole file shows that the refusal comes before anything is written.
    EXPECT_THROW(store.setString("ModelsDirectory", "/bad\xff"), std::invalid_argument);
    EXPECT_THROW(store.setNumber("Scale", std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_EQ(readFile(store.file()), before);
}

// Setting one key rewrites a file that holds the others too. If two instances could read the same
// old contents and then both write, the later write would drop the other's key; the counts at the
// end would show it.
TEST(PlatformSettings, ConcurrentWritersKeepEveryKeyAndValidJson) {
    TempDir dir("settings");
    const fs::path file = dir / "settings.json";
    constexpr int kThreads = 8;
    constexpr int kWrites = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            Settings own(file);  // separate instances share the file
            for (int i = 0; i < kWrites; ++i) {
                own.setInteger("k" + std::to_string(t), i);
                // The eight threads all fight over this key, so only its type is certain at the
                // end, while each "k" key has a single writer.
                own.setString("shared", "writer " + std::to_string(t));
                (void)own.integer("k" + std::to_string((t + 1) % kThreads));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    auto json = nlohmann::json::parse(readFile(file));
    ASSERT_TRUE(json.is_object());
    // The last value each thread wrote is 49; a smaller one means an older state of the file
    // overwrote a newer one.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(json["k" + std::to_string(t)], kWrites - 1) << t;
    EXPECT_TRUE(json["shared"].is_string());
    size_t entries = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // The one entry is settings.json itself, so a leftover lock file would fail this as well.
    EXPECT_EQ(entries, 1u);  // no temporaries left behind
}

}  // namespace
}  // namespace moravel::platform
