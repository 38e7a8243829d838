/*
 * Drives ConnectionInputFiles directly, without a server or a connection. A test announces files
 * with begin, feeds their bytes with handleBinary, and then looks at the messages collected in
 * sent, at what the deliver action was given, and at the folders left below a temporary base. The
 * action runs on the fixture's pool, so its findings come back through a promise, and it must read
 * the files itself, since their folder is removed after it returns. Call deliver() before
 * waitForHandOver(), because deliver() sets up the future that the other one reads.
 */
#include "link/connection_input_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "link/connection_fakes.h"
#include "runtime/thread_pools.h"
#include "support/temp_dir.h"

namespace moravel::link {

namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view content) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    return lowercaseHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Size and digest are worked out from the content and so agree with it; a test that wants a
// damaged file changes one of them afterwards.
HostFileInfo announce(std::string name, std::string_view content) {
    return {std::move(name), "application/octet-stream", static_cast<std::int64_t>(content.size()),
            sha256Hex(content)};
}

using moravel::testing::readFile;

// Gives the permission bits without the file type. A path that cannot be examined gives 0, which
// no check here expects, so a vanished file fails the comparison.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// What the deliver action saw, taken while the folder still existed.
struct Handed {
    std::vector<HostReceivedFile> files;
    std::vector<std::string> contents;
    std::vector<unsigned> modes;
    unsigned folderMode = 0;
};

// Checks up to 500 times, 10 ms apart, so for about five seconds, and once more after the last
// pause. A condition that already holds returns without a pause.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class InputFilesTest : public ::testing::Test {
protected:
    InputFilesTest() { fs::create_directories(base.path()); }

    // The intake goes first so that it starts nothing more on the pool. The join has to come
    // before the members are destroyed, because a running action still writes to handOvers through
    // this.
    ~InputFilesTest() override {
        intake.reset();
        pool.join();
    }

    ConnectionInputFiles::Deliver deliver() {
        // A promise can be set once, so each deliver() makes a new one and points handed at it.
        // Shared ownership keeps the action copyable and the promise alive until the action has
        // run.
        auto promise = std::make_shared<std::promise<Handed>>();
        handed = promise->get_future().share();
        return [this, promise](std::vector<HostReceivedFile> files) -> boost::asio::awaitable<void> {
            ++handOvers;
            Handed seen;
            // The mode is taken inside the action, while the folder exists, and stays 0 when there
            // are no files to lead to a folder.
            if (!files.empty()) seen.folderMode = modeOf(files.front().url.parent_path());
            for (const auto& file : files) {
                seen.contents.push_back(readFile(file.url));
                seen.modes.push_back(modeOf(file.url));
            }
            seen.files = std::move(files);
            promise->set_value(std::move(seen));
            co_return;
        };
    }

    Handed waitForHandOver() {
        EXPECT_EQ(handed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return handed.get();
    }

    std::vector<fs::path> foldersLeft() const {
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(base.path())) left.push_back(entry.path());
        return left;
    }

    // Polls because the folder is removed on the pool after the action returns, possibly later
    // than the test sees the hand-over. Where removal must be finished when a call returns, tests
    // use foldersLeft() directly.
    bool noFolderLeft() const {
        return eventually([this] { return foldersLeft().empty(); });
    }

    // Looks at the newest message alone. No message, or one of another type, gives a default
    // HostError, so the comparison fails without a null pointer being read.
    HostError lastError() const {
        if (sent.empty()) return {};
        const auto* error = sent.back().get<HostError>();
        return error ? *error : HostError{};
    }

    const UUID requestId = UUID::random();
    moravel::testing::TempDir base{"runtime"};
    runtime::IoPool pool{1};
    std::vector<HostMessage> sent;
    std::atomic<int> handOvers{0};
    std::shared_future<Handed> handed;
    std::unique_ptr<ConnectionInputFiles> intake = std::make_unique<ConnectionInputFiles>(
        pool.executor(), [this](const HostMessage& message) { sent.push_back(message); },
        [this] { return base.path(); });
};

// While it lives, opening a file fails with "too many open files".
class NoMoreFiles {
public:
    NoMoreFiles() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // dup returns the lowest free descriptor, and a soft limit of that number forbids it and
        // all above. With 0 to 6 open it gives 7, and a limit of 7 allows no more than 0 to 6.
        // Files already open keep working, and the limit holds for the whole process.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit limit = saved_;
        // The hard limit stays as it was, so the destructor can raise the soft limit again without
        // privileges.
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(InputFileLocalName, MakesAnnouncedNamesSafe) {
    struct Case {
        std::size_t index;
        std::string announced;
        std::string expected;
    };
    const std::string longName(150, 'n');
    const std::string longDotName = "." + std::string(150, 'd');
    std::string thumbs;  // 101 characters of two code points (8 bytes) each
    for (int i = 0; i < 101; ++i) thumbs += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    std::string cjk;  // 85 characters of 3 bytes: the longest name a phone may have
    for (int i = 0; i < 85; ++i) cjk += "\xE5\x90\x8D";
    const std::string longestDotName = "." + std::string(254, 'd');
    // One character of 'e' and 150 combining acute accents: 301 bytes.
    std::string accents = "e";
    for (int i = 0; i < 150; ++i) accents += "\xCC\x81";
    // Two limits cut a name. The 150 letters stop at 100 characters, while the 151 of longDotName
    // stay whole behind "file". The 255 bytes count the prefix too: "3-" and 31 thumbs of 8 bytes
    // make 250, and a 32nd would make 258; "0-file" and 249 bytes make exactly 255. In "xyz" plus
    // accents the last character has 301 bytes and is dropped whole, but standing alone it is cut
    // to 1 + 126 * 2 bytes, 255 with "0-".
    const Case cases[] = {
        {0, "photo.jpg", "0-photo.jpg"},
        {0, "", "0-file"},
        {0, ".hidden", "0-file.hidden"},
        {0, ".profile", "0-file.profile"},
        {0, "a/b:c", "0-a_b_c"},
        {0, "../../x", "0-file.._.._x"},
        {0, "/etc/passwd", "0-_etc_passwd"},
        {12, std::string("a\0b", 3), "12-a_b"},
        {0, longName, "0-" + std::string(100, 'n')},
        {0, longDotName, "0-file" + longDotName},
        // Names are cut between characters to 255 bytes in all.
        {3, thumbs, "3-" + thumbs.substr(0, 31 * 8)},
        {0, cjk, "0-" + cjk.substr(0, 84 * 3)},
        {7, cjk.substr(0, 84 * 3), "7-" + cjk.substr(0, 84 * 3)},
        {0, longestDotName, "0-file" + longestDotName.substr(0, 249)},
        {0, "xyz" + accents, "0-xyz"},
        {0, accents, "0-" + accents.substr(0, 1 + 126 * 2)},  // whole code points of a too-long character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(inputFileLocalName(c.index, c.announced), c.expected);
        EXPECT_LE(inputFileLocalName(c.index, c.announced).size(), 255u);
    }
}

// Both names fill 255 bytes before the index is put in front, so the files on disk need shorter
// names than announced. The action is still given the announced name.
TEST_F(InputFilesTest, TheLongestLegalNamesArrive) {
    std::string cjk;  // 85 characters, 255 bytes
    for (int i = 0; i < 85; ++i) cjk += "\xE5\x90\x8D";
    const std::vector<HostFileInfo> files = {announce(cjk, "a"), announce("." + std::string(254, 'd'), "b")};
    intake->begin(files, requestId, deliver());
    intake->handleBinary("a");
    intake->handleBinary("b");
    const Handed seen = waitForHandOver();
    ASSERT_EQ(seen.files.size(), 2u);
    EXPECT_EQ(seen.contents, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen.files[0].file.name, cjk);
    EXPECT_TRUE(sent.empty());
}

TEST_F(InputFilesTest, ReceivesFilesInOrderAndRemovesTheFolderAfterHandOver) {
    const std::vector<std::string> contents = {"hello", "", "goodbye"};
    const std::vector<HostFileInfo> files = {announce("first.txt", contents[0]),
                                             announce("../second", contents[1]),
                                             announce("third.bin", contents[2])};
    intake->begin(files, requestId, deliver());
    ASSERT_TRUE(intake->pending());
    const fs::path folder = *intake->pendingDirectory();
    EXPECT_EQ(folder.parent_path(), base.path());
    EXPECT_TRUE(folder.filename().string().starts_with("MoravelHost-"));

    // The announced size ends a file, not the frame: 3 and 2 bytes make up the 5 of "hello".
    intake->handleBinary("hel");
    intake->handleBinary("lo");
    // The empty second file is verified at once: this frame belongs to the third.
    intake->handleBinary("goodbye");
    EXPECT_FALSE(intake->pending());

    const Handed seen = waitForHandOver();
    ASSERT_EQ(seen.files.size(), 3u);
    EXPECT_EQ(seen.contents, contents);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.files[i].file, files[i]);  // announced names reach the service unchanged
        EXPECT_EQ(seen.files[i].url.parent_path(), folder);
        EXPECT_EQ(seen.modes[i], 0600u);
    }
    EXPECT_EQ(seen.files[0].url.filename(), "0-first.txt");
    EXPECT_EQ(seen.files[1].url.filename(), "1-file.._second");
    EXPECT_EQ(seen.files[2].url.filename(), "2-third.bin");
    EXPECT_EQ(seen.folderMode, 0700u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(noFolderLeft());
}

TEST_F(InputFilesTest, NothingAnnouncedIsHandedOverAtOnce) {
    intake->begin({}, requestId, deliver());
    EXPECT_FALSE(intake->pending());
    EXPECT_TRUE(waitForHandOver().files.empty());
    EXPECT_TRUE(noFolderLeft());

    intake->begin({announce("empty", "")}, requestId, deliver());
    const Handed seen = waitForHandOver();
    ASSERT_EQ(seen.files.size(), 1u);
    EXPECT_EQ(seen.contents[0], "");
    EXPECT_TRUE(noFolderLeft());
}

// Every way a file can arrive damaged abandons the request: one reply with its id, the folder
// gone, the action never called, and later frames unexpected.
TEST_F(InputFilesTest, DamagedFilesAbandonTheRequest) {
    struct Case {
        const char* name;
        std::vector<HostFileInfo> files;
        std::vector<std::string> frames;
    };
    HostFileInfo wrongDigest = announce("a", "abcd");
    wrongDigest.sha256 = sha256Hex("abce");
    HostFileInfo emptyWrongDigest = announce("e", "");
    emptyWrongDigest.sha256 = sha256Hex("x");
    // One byte over the limit, with size and digest true, so that the frame's length is the one
    // reason to refuse.
    const std::string tooBig(static_cast<std::size_t>(hostFileFrameLimit) + 1, 'z');
    HostFileInfo bigFile = announce("big", tooBig);
    // In the third case 2 bytes are still due for the first file and 3 arrive; in the fourth 1 is
    // due and 2 arrive. The surplus is not carried over to another file.
    const std::vector<Case> cases = {
        {"digest", {wrongDigest}, {"abcd"}},
        {"empty file digest", {emptyWrongDigest}, {}},
        {"frame spanning two files", {announce("a", "ab"), announce("b", "cd")}, {"abc"}},
        {"bytes beyond the size", {announce("a", "ab")}, {"a", "bc"}},
        {"frame over the limit", {bigFile}, {tooBig}},
        // Out of descriptors (below) when the copy is to be made.
        {"copy cannot be opened", {announce("a", "ab")}, {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        // Descriptors run out for begin alone; the limit is lifted afterwards so the later checks
        // can list directories. One reply is expected in all, so begin must leave the request
        // pending and let the frame "ab" end it: had begin replied and dropped it, the frame would
        // bring a second message.
        std::optional<NoMoreFiles> full;
        if (std::string_view(c.name) == "copy cannot be opened") full.emplace();
        intake->begin(c.files, requestId, deliver());
        full.reset();
        for (const auto& frame : c.frames) intake->handleBinary(frame);
        EXPECT_FALSE(intake->pending());
        EXPECT_EQ(lastError(),
                  HostError(HostErrorCode::badRequest, "A file did not arrive intact.", requestId));
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_TRUE(noFolderLeft());

        intake->handleBinary("more");
        EXPECT_EQ(lastError(), HostError(HostErrorCode::badRequest, "Unexpected file data."));
    }
    pool.join();
    EXPECT_EQ(handOvers, 0);
}

TEST_F(InputFilesTest, RefusesAtTheDoor) {
    // Nothing pending: a frame is unexpected and carries no request id.
    intake->handleBinary("x");
    EXPECT_EQ(lastError(), HostError(HostErrorCode::badRequest, "Unexpected file data."));

    // A negative size is refused before any folder is made.
    HostFileInfo negative = announce("n", "");
    negative.bytes = -1;
    intake->begin({negative}, requestId, deliver());
    EXPECT_FALSE(intake->pending());
    EXPECT_EQ(lastError(), HostError(HostErrorCode::badRequest, "A file did not arrive intact.", requestId));
    EXPECT_TRUE(foldersLeft().empty());

    // No folder can be made: the temporary directory is a plain file.
    std::ofstream(base / "plain") << "x";
    ConnectionInputFiles nowhere(
        pool.executor(), [this](const HostMessage& message) { sent.push_back(message); },
        [this] { return base.path() / "plain"; });
    nowhere.begin({announce("a", "a")}, requestId, deliver());
    EXPECT_FALSE(nowhere.pending());
    EXPECT_EQ(lastError(), HostError(HostErrorCode::internal, "No room for the files.", requestId));
}

TEST_F(InputFilesTest, MissingParentsOfTheTemporaryDirectoryAreMade) {
    const fs::path missing = base.path() / "not" / "yet";
    ConnectionInputFiles intakeBelow(
        pool.executor(), [this](const HostMessage& message) { sent.push_back(message); },
        [&missing] { return missing; });
    intakeBelow.begin({announce("a", "a")}, requestId, deliver());
    ASSERT_TRUE(intakeBelow.pending());
    EXPECT_EQ(intakeBelow.pendingDirectory()->parent_path(), missing);
    EXPECT_EQ(modeOf(missing), 0700u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(InputFilesTest, ASecondRequestWhileReceivingIsRefusedAndItsBytesSpoilTheFirst) {
    intake->begin({announce("a", "abcd")}, requestId, deliver());
    intake->handleBinary("ab");
    const UUID second = UUID::random();
    intake->begin({announce("b", "zz")}, second,
                  [](std::vector<HostReceivedFile>) -> boost::asio::awaitable<void> {
                      ADD_FAILURE() << "the refused request was handed over";
                      co_return;
                  });
    EXPECT_EQ(lastError(), HostError(HostErrorCode::busy, "Still receiving files.", second));
    EXPECT_TRUE(intake->pending());

    // Frames carry no request id: the second request's bytes land in the first file.
    intake->handleBinary("zz");
    // "ab" and "zz" add up to the 4 announced bytes, so the file looks complete and it is the
    // digest that gives it away.
    EXPECT_FALSE(intake->pending());
    EXPECT_EQ(lastError(), HostError(HostErrorCode::badRequest, "A file did not arrive intact.", requestId));
    EXPECT_TRUE(noFolderLeft());
}

TEST_F(InputFilesTest, ResetAndDestructionLeaveNoFolder) {
    intake->begin({announce("a", "abcd")}, requestId, deliver());
    intake->handleBinary("ab");
    // This gives up the request without a reply and leaves the intake ready for another begin,
    // while intake.reset() further down destroys the object itself. In both cases the folder must
    // be gone when the call returns.
    intake->reset();
    EXPECT_FALSE(intake->pending());
    EXPECT_TRUE(foldersLeft().empty());

    intake->begin({announce("a", "abcd")}, requestId, deliver());
    intake->handleBinary("ab");
    intake.reset();
    EXPECT_TRUE(foldersLeft().empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(InputFilesTest, TheFolderGoesAfterTheActionReturnsEvenWhenItFails) {
    intake->begin({announce("a", "abc")}, requestId,
                  [](std::vector<HostReceivedFile>) -> boost::asio::awaitable<void> {
                      throw std::runtime_error("the service failed");
                      // Not reached, but co_return makes the lambda a coroutine, so the exception
                      // comes when the action is awaited and not when it is called.
                      co_return;
                  });
    intake->handleBinary("abc");
    EXPECT_TRUE(noFolderLeft());
}

}  // namespace
}  // namespace moravel::link
