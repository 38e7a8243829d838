// The paired-phone store on a real backend: the fallback file, or (built with
// MORAVEL_TEST_KEYRING) the Secret Service that scripts/test starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/host_log.h"
#include "app/paired_phone.h"
#include "wire/base64.h"
#include "support/temp_dir.h"

#ifdef MORAVEL_TEST_KEYRING
// GIO keeps a few bytes of each asynchronously made D-Bus proxy of a secret item for good;
// glib has no frame pointers, so the trace often ends at g_malloc0. Not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so\nleak:g_malloc0\n";
}
#endif

namespace moravel::app {
namespace {

namespace fs = std::filesystem;
using wire::UUID;

using moravel::testing::readFile;

std::string logText() {
    flushHostLog();
    return readFile(hostLogFilePath());
}

PairedPhone phone(double pairedAt, char keyByte) {
    return PairedPhone{UUID::random(), std::string(32, keyByte), pairedAt, std::nullopt, std::nullopt};
}

class PairedPhoneStoreBackend : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef MORAVEL_TEST_KEYRING
        MORAVEL_REQUIRE_SERVICE("keyring");
#else
        file_ = dir_ / "keys" / "paired-phones.json";
#endif
        store_ = std::make_unique<PairedPhoneStore>(backend());
    }

    // Another handle on the same items as `store_`.
    std::unique_ptr<platform::SecretStore> backend() const {
#ifdef MORAVEL_TEST_KEYRING
        return platform::makeSecretServiceStore(schema_);
#else
        return platform::makeFileSecretStore(file_);
#endif
    }

    void TearDown() override {
        if (!store_) return;
        for (const auto& item : store_->secrets().list().items) store_->secrets().remove(item.account);
    }

    // Every file below the test's own HOME and temporary folders that holds `text`.
    std::vector<fs::path> filesHolding(const std::string& text) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(testing::testRoot())) {
            if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos)
                found.push_back(entry.path());
        }
        return found;
    }

    testing::TempDir dir_;
    fs::path file_;
    // A schema of this test's own: test processes share one keyring.
    const std::string schema_ = std::string(PairedPhoneStore::schemaName) + ".test-" + UUID::random().uuidString();
    std::unique_ptr<PairedPhoneStore> store_;
};

// Each backend's cases carry their own suite name.
using PairedPhoneFileStore = PairedPhoneStoreBackend;
using PairedPhoneKeyringStore = PairedPhoneStoreBackend;
#ifdef MORAVEL_TEST_KEYRING
#define STORE_SUITE PairedPhoneKeyringStore
#else
#define STORE_SUITE PairedPhoneFileStore
#endif

TEST_F(STORE_SUITE, EmptyStoreLoadsNothingQuietly) {
    const std::string before = logText();
    EXPECT_TRUE(store_->loadAll().empty());
    EXPECT_EQ(store_->loadOne(UUID::random().uuidString()), std::nullopt);
    EXPECT_EQ(logText(), before);
}

TEST_F(STORE_SUITE, PhonesLoadOldestPairingFirstAndDamagedItemsAreSkipped) {
    const PairedPhone middle = phone(200.5, 'b'), newest = phone(300, 'c'), oldest = phone(100, 'a');
    for (const PairedPhone& p : {middle, newest, oldest}) store_->save(p);
    ASSERT_EQ(
        store_->secrets().store(UUID::random().uuidString(), PairedPhoneStore::itemLabel, "not a record"),
        platform::SecretStatus::ok);

    const std::string before = logText();
    EXPECT_EQ(store_->loadAll(), (std::vector<PairedPhone>{oldest, middle, newest}));
    EXPECT_EQ(logText(), before);
    EXPECT_EQ(store_->loadOne(middle.id.uuidString()), middle);
}

TEST_F(STORE_SUITE, SecondSaveUpdatesTheItemInPlace) {
    PairedPhone p = phone(100, 'k');
    store_->save(p);
    p.appBuild = "418";
    p.lastSeen = 150.25;
    store_->save(p);

    const auto items = store_->secrets().list().items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, p.id.uuidString());
    EXPECT_EQ(store_->loadAll(), std::vector<PairedPhone>{p});
    EXPECT_EQ(store_->loadOne(p.id.uuidString()), p);
}

TEST_F(STORE_SUITE, DeletingIsQuietAlsoWhenTheItemIsGone) {
    const PairedPhone kept = phone(1, 'x'), removed = phone(2, 'y');
    store_->save(kept);
    store_->save(removed);
    const std::string before = logText();
    EXPECT_TRUE(store_->deleteItem(removed.id));
    EXPECT_TRUE(store_->deleteItem(removed.id));
    EXPECT_TRUE(store_->deleteItem(UUID::random()));
    EXPECT_EQ(logText(), before);
    EXPECT_EQ(store_->loadAll(), std::vector<PairedPhone>{kept});
    EXPECT_EQ(store_->loadOne(removed.id.uuidString()), std::nullopt);
}

TEST_F(STORE_SUITE, KeysStayOutOfTheLogAndOfEveryFileButTheFallback) {
    const PairedPhone p = phone(1, 'Q');
    store_->save(p);
    store_->loadAll();
    store_->deleteItem(UUID::random());
    flushHostLog();
    const std::string encoded = wire::base64Encode(p.key);
    const auto holders = filesHolding(encoded);
#ifdef MORAVEL_TEST_KEYRING
    EXPECT_TRUE(holders.empty()) << holders.front();
#else
    EXPECT_EQ(holders, std::vector<fs::path>{file_});
#endif
}

// A phone paired while the Secret Service was not up is in the fallback file; the next run
// that has the Secret Service moves it in and lists it with the others.
TEST_F(STORE_SUITE, PhonesAnEarlierRunKeptInTheFileMoveIn) {
    const fs::path earlierFile = dir_ / "earlier" / "paired-phones.json";
    const PairedPhone early = phone(100, 'e');
    const PairedPhone later = phone(200, 'l');
    PairedPhoneStore(platform::makeFileSecretStore(earlierFile)).save(early);
    store_->save(later);
    // A write cut short by a killed run left its temporary copy, keys and all.
    const fs::path leftover = earlierFile.parent_path() / ".paired-phones.json.tmp-abcdef";
    std::ofstream(leftover) << early.jsonText();

    PairedPhoneStore next(backend(), platform::makeFileSecretStore(earlierFile));
    EXPECT_FALSE(fs::exists(leftover));
    const auto phones = next.loadAll();
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0], early);
    EXPECT_EQ(phones[1], later);
    EXPECT_TRUE(platform::makeFileSecretStore(earlierFile)->list().items.empty());
    EXPECT_EQ(PairedPhoneStore(backend()).loadAll(), phones);
    EXPECT_NE(logText().find("moved 1 paired phone(s) from the file " + earlierFile.string() + " into "),
              std::string::npos);

    // Loading again moves nothing more and still lists both.
    EXPECT_EQ(PairedPhoneStore(backend(), platform::makeFileSecretStore(earlierFile)).loadAll(), phones);
}

#ifdef MORAVEL_TEST_KEYRING
TEST(SecretStoreChoice, SecretServiceIsUsedWhenItAnswers) {
    MORAVEL_REQUIRE_SERVICE("keyring");
    testing::TempDir dir;
    const auto choice = platform::openSecretStore(
        std::string(PairedPhoneStore::schemaName) + ".test-" + UUID::random().uuidString(),
        dir / "unused.json");
    EXPECT_EQ(choice.fallbackReason, "");
    EXPECT_EQ(choice.store->description(), "the Secret Service");
}
#else
TEST(SecretStoreChoice, BusWithoutAnyoneAnsweringFallsBackToTheFile) {
    testing::TempDir dir;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    const auto choice =
        platform::openSecretStore(std::string(PairedPhoneStore::schemaName), dir / "keys.json");
    if (old != nullptr)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_NE(choice.fallbackReason, "");
    EXPECT_EQ(choice.store->description(), "the file " + (dir / "keys.json").string());
}
#endif

}  // namespace
}  // namespace moravel::app
