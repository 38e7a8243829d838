/*
 * Checks how job records and their files are kept on disk. A job is a folder named by its id, with
 * job.json beside inputs and outputs; create builds it, save replaces the record, loadAll reads
 * the folders back and purge removes old or unreadable ones. The tests go through these calls and
 * then look at the file system itself, since much of what matters is what remains there after a
 * refusal or a failed move. Several tests damage or plant files by hand to reach states that the
 * store does not produce by itself.
 */
#include "media/host_media_job_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "media_job_fixtures.h"
#include "support/temp_dir.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using testing::makeJob;

// Creates missing parent folders and replaces a file that is already there, so a test can prepare
// an upload of the same name twice.
void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Gives the permission bits of the entry itself, without following a symbolic link. The struct
// starts zeroed, so a path that cannot be read gives 0 and fails a comparison with 0700 or 0600.
unsigned mode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Returns the store error thrown by the operation, so that it can be compared by value. If nothing
// is thrown, the test is marked as failed and the returned error is only there to have something
// to return; an exception of another type passes through.
HostMediaJobStoreError storeError(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const HostMediaJobStoreError& error) {
        return error;
    }
    ADD_FAILURE() << "no store error";
    return HostMediaJobStoreError::unknown(UUID());
}

class JobStoreTest : public ::testing::Test {
protected:
    // Prepares an upload as it would lie before a job is created: a real file in the incoming
    // folder, with the size taken from its contents. A store that takes the file over moves it
    // away from there.
    link::HostReceivedFile received(const std::string& name, const std::string& contents) {
        const fs::path path = incoming / name;
        writeFile(path, contents);
        return {HostFileInfo{name, "image/png", static_cast<std::int64_t>(contents.size()), "00"}, path};
    }

    moravel::testing::TempDir dir{"store"};
    fs::path incoming = dir / "incoming";
    // The fixture creates none of these nested folders, so the store has to make the whole path.
    HostMediaJobStore store{dir / "Data" / "MoravelHost" / "MediaJobs"};
    const UUID phone = UUID::random();
};

// Lengths of 128 and 129 lie on either side of the limit. Letters, digits, dots, hyphens and
// underscores pass; a leading dot, a slash, a space, bytes beyond ASCII and a null byte do not.
// The null case is given its length of 3, as the literal alone would end after the "a".
TEST(JobFileName, FollowsTheNameRule) {
    struct Case {
        std::string name;
        bool allowed;
    };
    const Case cases[] = {
        {std::string(128, 'a'), true},
        {"image.png", true},
        {"A-b_c.9", true},
        {std::string(129, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xC3\xA9.png", false},
        {std::string("a\0b", 3), false},
    };
    HostMediaJobStore store{moravel::testing::testRoot() / "names"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isAllowedJobFileName(c.name), c.allowed);
        if (!c.allowed) {
            // Building a path checks the name as well, so a refused name cannot lead out of a
            // job's outputs folder.
            EXPECT_EQ(storeError([&] { store.outputURL(UUID::random(), c.name); }),
                      HostMediaJobStoreError::badName(c.name));
        }
    }
}

TEST_F(JobStoreTest, RecordsReadBackEqualWithAndWithoutOptionalFields) {
    auto plain = makeJob(HostJobKind::imageGenerate, phone);
    // A fraction of 0.125 has an exact binary form, so the comparison tests the record's text and
    // not a rounding.
    plain.createdAt = assistant::Date{800'000'000.125};
    auto full = makeJob(HostJobKind::videoGenerate, phone,
                        assistant::JSONValue::object({{"prompt", "a/b <c>"}, {"n", 3}}));
    full.instruction = "make it blue";
    full.startsFromPhoto = true;
    full.inputs = {HostFileInfo{"in.png", "image/png", 5, std::string(64, 'a')}};
    full.phase = HostMediaJob::Phase::failed;
    full.progress = {0.5, 2, 4, "segment 2"};
    full.files = {HostFileInfo{"video.mp4", "video/mp4", 9, std::string(64, 'b')}};
    full.error = "cancelled";
    full.attempts = 2;
    full.interruptions = 1;
    for (const auto& job : {plain, full}) {
        const auto text = encodeJobRecord(job);
        EXPECT_EQ(decodeJobRecord(text), job) << text;
    }
    const auto text = encodeJobRecord(plain);
    // Unset fields are left out altogether, not written as null: even the key must be missing.
    for (const char* absent : {"\"instruction\"", "\"storyboard\"", "\"error\"", "\"part\"", "\"note\""})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// The upload is moved, not copied, and its permissions are narrowed to the owner, whatever it was
// created with. The work folder is not made at this stage.
TEST_F(JobStoreTest, CreateMovesInputsAndKeepsFoldersPrivate) {
    auto job = makeJob(HostJobKind::imageEdit, phone);
    const auto first = received("photo.jpg", "jpeg bytes");
    store.create(job, {first});

    const fs::path folder = store.root() / job.requestId.uuidString();
    EXPECT_FALSE(fs::exists(first.url));
    EXPECT_EQ(moravel::testing::readFile(folder / "inputs" / "photo.jpg"), "jpeg bytes");
    EXPECT_TRUE(fs::is_directory(folder / "outputs"));
    EXPECT_FALSE(fs::exists(folder / "work"));
    for (const auto& path : {folder, folder / "inputs", folder / "outputs"})
        EXPECT_EQ(mode(path), 0700u) << path;
    EXPECT_EQ(mode(folder / "job.json"), 0600u);
    EXPECT_EQ(mode(folder / "inputs" / "photo.jpg"), 0600u);
    EXPECT_EQ(store.loadAll(), std::vector<HostMediaJob>{job});

    // A second create of the same id changes nothing, the existing job included.
    auto again = job;
    // A changed value makes an overwrite visible: if the refused create wrote anything, loadAll
    // would return 7 attempts.
    again.attempts = 7;
    EXPECT_EQ(storeError([&] { store.create(again, {}); }), HostMediaJobStoreError::exists(job.requestId));
    EXPECT_EQ(store.loadAll(), std::vector<HostMediaJob>{job});
}

TEST_F(JobStoreTest, CreateIsAllOrNothing) {
    // A bad third name: refused before anything moves.
    auto job = makeJob(HostJobKind::imageEdit, phone);
    std::vector files{received("a.png", "a"), received("b.png", "b"), received("c d.png", "c")};
    // Names are checked for all files before the first move, so the two good uploads are still in
    // place for another try.
    EXPECT_EQ(storeError([&] { store.create(job, files); }), HostMediaJobStoreError::badName("c d.png"));
    EXPECT_FALSE(fs::exists(store.root() / job.requestId.uuidString()));
    for (const auto& file : files) EXPECT_TRUE(fs::exists(file.url));

    // The second move fails: no job folder, and the first input went with it.
    std::vector broken{received("a.png", "a"),
                       link::HostReceivedFile{{"b.png", "image/png", 1, "00"}, incoming / "gone"}};
    // Here the names are fine, but the second source does not exist. By then the first file has
    // already been moved into the job folder, and it is deleted with that folder, not put back.
    EXPECT_THROW(store.create(job, broken), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(store.root() / job.requestId.uuidString()));
    EXPECT_FALSE(fs::exists(broken[0].url));

    // A leftover folder without a record is replaced whole.
    writeFile(store.root() / job.requestId.uuidString() / "outputs" / "image.png", "stale");
    // What counts as an existing job is its record, not its folder. Without job.json there is
    // nothing to refuse for, and the old output must not turn up in the new job.
    store.create(job, {});
    EXPECT_FALSE(fs::exists(store.outputURL(job.requestId, "image.png")));
    EXPECT_EQ(store.loadAll().size(), 1u);
}

TEST_F(JobStoreTest, SaveReplacesTheRecordOnlyOfAStoredJob) {
    auto job = makeJob(HostJobKind::imageGenerate, phone);
    store.create(job, {});
    job.progress.fraction = 0.25;
    store.save(job);
    EXPECT_EQ(store.loadAll(), std::vector<HostMediaJob>{job});
    // Makes sure that the folder has entries; over an empty one the loop below would pass without
    // checking anything.
    EXPECT_EQ(fs::directory_iterator(store.root() / job.requestId.uuidString()) == fs::directory_iterator(),
              false);
    for (const auto& entry : fs::directory_iterator(store.root() / job.requestId.uuidString()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary left behind";

    auto purged = makeJob(HostJobKind::imageGenerate, phone);
    // Saving does not create. A late save for a job that has been purged is refused and does not
    // bring its folder back.
    EXPECT_EQ(storeError([&] { store.save(purged); }), HostMediaJobStoreError::unknown(purged.requestId));
    EXPECT_FALSE(fs::exists(store.root() / purged.requestId.uuidString()));
}

TEST_F(JobStoreTest, LoadAllIsOldestFirstAndSkipsWhatItCannotRead) {
    std::vector<HostMediaJob> jobs;
    // Created in the order 300, 100, 200, so the expected order is jobs[1], jobs[2], jobs[0],
    // which the order of creation would not give.
    for (double created : {300.0, 100.0, 200.0}) {
        jobs.push_back(makeJob(HostJobKind::imageGenerate, phone, assistant::JSONValue::object(), {created}));
        store.create(jobs.back(), {});
    }
    // A phase the record does not know, a broken file, a folder without record, a stray file.
    auto paused = makeJob(HostJobKind::videoGenerate, phone);
    store.create(paused, {});
    auto text = encodeJobRecord(paused);
    // Replaces the nine characters of "running" with its quotes; all other parts of the record
    // stay valid, so only the phase can be the reason for skipping it.
    text.replace(text.find("\"running\""), 9, "\"paused\"");
    writeFile(store.root() / paused.requestId.uuidString() / "job.json", text);
    writeFile(store.root() / UUID::random().uuidString() / "job.json", "{\"requestId\":");
    fs::create_directories(store.root() / UUID::random().uuidString() / "outputs");
    writeFile(store.root() / ".DS_Store", "x");

    const auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], jobs[1]);
    EXPECT_EQ(loaded[1], jobs[2]);
    EXPECT_EQ(loaded[2], jobs[0]);
    // Reading skips the folder but does not delete it; removal is left to the purge.
    EXPECT_TRUE(fs::exists(store.root() / paused.requestId.uuidString()));

    // The next purge takes the unreadable ones, reporting those named by a UUID.
    const auto removed = store.purge({400});
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_NE(std::find(removed.begin(), removed.end(), paused.requestId), removed.end());
    EXPECT_FALSE(fs::exists(store.root() / ".DS_Store"));
    EXPECT_EQ(store.loadAll().size(), 3u);
}

// The age counts from creation, and the limit itself is included: at 86,399 seconds a finished job
// stays, at 86,400 it goes, whether it succeeded or failed. An unfinished job stays even at
// 200,000.
TEST_F(JobStoreTest, PurgeTakesFinishedJobsOnceADayOld) {
    struct Case {
        double age;
        HostMediaJob::Phase phase;
        bool removed;
    };
    const Case cases[] = {
        {86'399, HostMediaJob::Phase::succeeded, false},
        {86'400, HostMediaJob::Phase::succeeded, true},
        {86'400, HostMediaJob::Phase::failed, true},
        {200'000, HostMediaJob::Phase::running, false},  // unfinished: the runner fails it first
    };
    const double now = 1'000'000;
    std::vector<UUID> expected;
    std::vector<HostMediaJob> kept;
    for (const auto& c : cases) {
        auto job = makeJob(HostJobKind::imageGenerate, phone, assistant::JSONValue::object(), {now - c.age});
        job.phase = c.phase;
        store.create(job, {});
        (c.removed ? expected.push_back(job.requestId) : kept.push_back(job));
    }
    auto removed = store.purge({now});
    // Both lists are sorted because the test sets no order in which the purge reports the removed
    // jobs.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    auto left = store.loadAll();
    EXPECT_EQ(left.size(), kept.size());
    for (const auto& id : expected) EXPECT_FALSE(fs::exists(store.root() / id.uuidString()));
}

}  // namespace
}  // namespace moravel::media
