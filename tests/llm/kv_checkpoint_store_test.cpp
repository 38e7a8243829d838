/*
 * Exercises the on-disk checkpoint store, which keeps a state file and a JSON manifest under one
 * stem for each key. A test writes a staged file, save turns it into a stored pair, and lookup
 * answers with a hit, a miss, or a refusal that carries its reason. Times are passed in by the
 * caller, so the order of use is set by the test and not by the clock. The tests share one folder,
 * which is emptied before each of them, and a new store on that folder takes over what an earlier
 * one left.
 */
#include "llm/kv_checkpoint_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "assistant/assistant_error.h"
#include "platform/paths.h"

namespace moravel::llm {
namespace {

namespace fs = std::filesystem;
using Kind = KVCheckpointStore::LookupResult::Kind;
using namespace std::chrono_literals;

// Only the engine text varies between tests, which gives a key for the same conversation under
// another identity.
CheckpointIdentity identity(std::string engine = "llama.cpp-b1") {
    return {"model-a", std::move(engine), "ctx=512;kv=f16;fa=1", std::string(64, 'a')};
}

// The id must be a well-formed UUID, because the parse result is dereferenced unchecked. The
// engine does not affect the file stem, so keys that differ only there meet the same files.
CheckpointKey conversationKey(const char* id, std::string engine = "llama.cpp-b1") {
    return {CheckpointKey::Kind::conversationOf(*platform::UUID::parse(id)), identity(std::move(engine)), "",
            ""};
}

const char* uuidA = "0B2F6C5E-6D41-4C3A-9E0B-1A2B3C4D5E6F";
const char* uuidB = "1B2F6C5E-6D41-4C3A-9E0B-1A2B3C4D5E6F";

class StoreTest : public ::testing::Test {
protected:
    fs::path dir = platform::dataDirectory() / "KVCheckpoints" / "model-a";
    // Small limits keep the files small: 1,000,000 bytes in all, 10,000 for one checkpoint, 48
    // entries and no free-space reserve. Tests that need a tighter limit change it before making
    // their store.
    KVCheckpointStore::Configuration config{dir, 1'000'000, 10'000, 48, 0};
    KVCheckpointStore::Date t0 = std::chrono::system_clock::time_point(1'700'000'000'000ms);

    // Tests of one process share the data folder: each starts from an empty store.
    void SetUp() override { fs::remove_all(dir); }

    fs::path staged(KVCheckpointStore& store, std::size_t bytes, char fill = 's') {
        const fs::path file = store.stagingURL();
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is handed to save.
        std::ofstream(file, std::ios::binary) << std::string(bytes, fill);
        return file;
    }
    void corrupt(const fs::path& file, bool truncate) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        if (truncate) {
            fs::resize_file(file, fs::file_size(file) - 1);
        } else {
            // Overwriting one byte keeps the size, so only the checksum can notice; the default
            // fill is 's', so 'X' is a real change.
            f.seekp(3);
            f.put('X');
        }
    }
};

TEST_F(StoreTest, CreationSweepsStraysAndKeepsCompletePairsAndForeignFiles) {
    {
        // The inner scope ends this store before the strays are planted, so the sweep seen below
        // belongs to the next one's construction.
        KVCheckpointStore store(config);
        store.save(staged(store, 100), conversationKey(uuidA), 300, t0);
    }
    // A state file with no manifest beside it counts as a stray even though its name starts like a
    // conversation's.
    std::ofstream(dir / ("conv-" + std::string(64, 'z').substr(0, 8) + ".kvstate")) << "orphan";
    std::ofstream(dir / "staging-ABC.tmp") << "half";
    std::ofstream(dir / "notes.txt") << "foreign";
    KVCheckpointStore store(config);
    const std::string stem = conversationKey(uuidA).fileStem();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{stem + ".json", stem + ".kvstate", "notes.txt"}));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask drops the file type bits. Folder and files must be open to their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / (stem + ".kvstate")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / (stem + ".json")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, CanStoreChecksSizeLimitsAndTheFreeSpaceReserve) {
    KVCheckpointStore store(config);
    EXPECT_FALSE(store.canStore(0));
    EXPECT_TRUE(store.canStore(10'000));
    EXPECT_FALSE(store.canStore(10'001));
    auto tight = config;
    // No disk has this much free, so even one byte must be refused.
    tight.freeSpaceReserveBytes = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(KVCheckpointStore(tight).canStore(1));
}

TEST_F(StoreTest, SavingAnEmptyOrOversizedFileThrowsAndDeletesTheStagedFile) {
    KVCheckpointStore store(config);
    // One size on each side of the accepted range of 1 to 10,000 bytes; both give the same
    // message.
    for (std::size_t size : {std::size_t{0}, std::size_t{10'001}}) {
        const fs::path file = staged(store, size);
        try {
            store.save(file, conversationKey(uuidA), 1, t0);
            ADD_FAILURE() << "saved " << size;
        } catch (const assistant::AssistantError& error) {
            EXPECT_EQ(error.errorDescription(), "The context checkpoint exceeds its size limit.");
        }
        // A failed save still consumes the staged file, so the caller has nothing to clean up.
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(store.lookup(conversationKey(uuidA), t0).kind, Kind::miss);
}

TEST_F(StoreTest, HitRefreshesLastUseAndReplacingASaveRenewsTheRecord) {
    KVCheckpointStore store(config);
    store.save(staged(store, 100, 'a'), conversationKey(uuidA), 300, t0);
    const auto second = store.save(staged(store, 50, 'b'), conversationKey(uuidA), 310, t0 + 5s);
    // Replacing starts a new record: the creation date moves to the second save instead of staying
    // at the first.
    EXPECT_EQ(second.createdAt, t0 + 5s);
    EXPECT_EQ(second.bytes, 50u);

    // A conversation key looks up without its content hash.
    const auto hit = store.lookup(conversationKey(uuidA), t0 + 9s);
    ASSERT_EQ(hit.kind, Kind::hit);
    EXPECT_EQ(hit.record->lastUsedAt, t0 + 9s);
    EXPECT_EQ(hit.record->tokenCount, 310);
    EXPECT_EQ(fs::file_size(hit.stateFile), 50u);
    // The records are read while holding the store's lock.
    std::lock_guard guard(store.lock());
    const auto listed = store.records();
    ASSERT_EQ(listed.size(), 1u);
    // The new date must be in the store's own record, not just in the one lookup returned.
    EXPECT_EQ(listed[0].second->lastUsedAt, t0 + 9s);
}

TEST_F(StoreTest, ManifestKeysAreSortedAndDatesInMilliseconds) {
    KVCheckpointStore::Record record{conversationKey(uuidA), 7, std::string(64, 'f'), 3, t0 + 1500us, t0};
    const std::string text = KVCheckpointStore::manifestText(record);
    // The quotes are part of the search, so a name cannot match inside a longer one.
    EXPECT_LT(text.find("\"bytes\""), text.find("\"createdAt\""));
    EXPECT_LT(text.find("\"key\""), text.find("\"lastUsedAt\""));
    EXPECT_LT(text.find("\"sha256\""), text.find("\"tokenCount\""));
    // 1500 microseconds after the base time is 1.5 ms, so the fraction must survive in the text
    // and in the round trip below.
    EXPECT_NE(text.find("1700000000001.5"), std::string::npos);
    EXPECT_EQ(KVCheckpointStore::decodeManifest(text), record);
    // A wrongly typed field gives an empty result, not an exception.
    EXPECT_FALSE(KVCheckpointStore::decodeManifest(R"({"bytes":"7"})"));
}

TEST_F(StoreTest, EvictionRemovesTheLeastRecentlyUsedButNeverTheJustSaved) {
    config.maximumEntries = 3;
    KVCheckpointStore store(config);
    const char* ids[] = {uuidA, uuidB, "2B2F6C5E-6D41-4C3A-9E0B-1A2B3C4D5E6F",
                         "3B2F6C5E-6D41-4C3A-9E0B-1A2B3C4D5E6F"};
    store.save(staged(store, 10), conversationKey(ids[0]), 1, t0 + 3s);
    store.save(staged(store, 10), conversationKey(ids[1]), 1, t0 + 1s);
    store.save(staged(store, 10), conversationKey(ids[2]), 1, t0 + 2s);
    // The newest save is dated oldest of all; the oldest other entry goes instead.
    store.save(staged(store, 10), conversationKey(ids[3]), 1, t0);
    // With four entries and room for three, plain age order would drop the entry just saved at t0.
    // It is exempt, so the one dated t0 + 1s goes.
    EXPECT_EQ(store.lookup(conversationKey(ids[1]), t0).kind, Kind::miss);
    for (const char* id : {ids[0], ids[2], ids[3]})
        EXPECT_EQ(store.lookup(conversationKey(id), t0).kind, Kind::hit);

    // Over the quota: oldest first until within bounds, and no further.
    config.quotaBytes = 25;
    KVCheckpointStore small(config);
    // Three kept entries and this one make 40 bytes; two must go to reach 20, within the quota of
    // 25. Manifest text is not counted, or only the new entry would remain.
    small.save(staged(small, 10), conversationKey(ids[1]), 1, t0 + 9s);
    std::lock_guard guard(small.lock());
    EXPECT_EQ(small.records().size(), 2u);
}

TEST_F(StoreTest, LookupRefusesDamagedOrForeignEntriesWithTheirReasons) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& state, const fs::path& manifest)> damage;
        CheckpointKey asked;
        Kind kind;
        const char* reason;
    };
    // The cases also fix the order of checks: a truncated file fails its checksum too, but the
    // size is what gets reported. In the last case the files are intact and the identity differs,
    // which is an invalidation and not corruption.
    const Case cases[] = {
        {"truncated", [&](auto& s, auto&) { corrupt(s, true); }, conversationKey(uuidA), Kind::corrupt,
         "Checkpoint size does not match its manifest."},
        {"flipped byte", [&](auto& s, auto&) { corrupt(s, false); }, conversationKey(uuidA), Kind::corrupt,
         "Checkpoint checksum mismatch."},
        {"state deleted", [](auto& s, auto&) { fs::remove(s); }, conversationKey(uuidA), Kind::corrupt,
         "Checkpoint state file is missing."},
        {"manifest garbled", [](auto&, auto& m) { std::ofstream(m) << "{"; }, conversationKey(uuidA),
         Kind::corrupt, "Checkpoint manifest is unreadable."},
        {"other engine", [](auto&, auto&) {}, conversationKey(uuidA, "llama.cpp-b2"), Kind::invalidated,
         "Model, engine, profile, template or tools changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVCheckpointStore store(config);
        store.save(staged(store, 100), conversationKey(uuidA), 300, t0);
        const std::string stem = conversationKey(uuidA).fileStem();
        c.damage(dir / (stem + ".kvstate"), dir / (stem + ".json"));
        const auto result = store.lookup(c.asked, t0);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.reason, c.reason);
        // A refusal removes both files, whichever was damaged, so asking again is a plain miss and
        // the next round starts clean.
        EXPECT_FALSE(fs::exists(dir / (stem + ".json")));
        EXPECT_FALSE(fs::exists(dir / (stem + ".kvstate")));
        EXPECT_EQ(store.lookup(c.asked, t0).kind, Kind::miss);
    }
}

TEST_F(StoreTest, ModelIdsAndStemsFromOutsideAreChecked) {
    EXPECT_TRUE(checkpointDirectory("gemma-3n.E4B_q4"));
    // Ids become folder names, so separators, dot folders, spaces and the empty name are refused,
    // while dots inside a name are fine.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a b"})
        EXPECT_FALSE(checkpointDirectory(bad)) << bad;
    EXPECT_TRUE(KVCheckpointStore::isCheckpointStem(conversationKey(uuidA).fileStem()));
    EXPECT_FALSE(KVCheckpointStore::isCheckpointStem("conv-../../etc"));
    // The id as usually written, in capitals with dashes, is not the form a stem uses.
    EXPECT_FALSE(KVCheckpointStore::isCheckpointStem("conv-0B2F6C5E-6D41-4C3A-9E0B-1A2B3C4D5E6F"));
    // One character short of the 40 accepted on the next line.
    EXPECT_FALSE(KVCheckpointStore::isCheckpointStem("prefix-" + std::string(39, 'a')));
    EXPECT_TRUE(KVCheckpointStore::isCheckpointStem("prefix-" + std::string(40, 'a')));
}

}  // namespace
}  // namespace moravel::llm
