/*
 * Exercises the share inbox against a real temporary folder: saving, listing, reading and deleting
 * records, and refusing bad input or unexpected directory entries. Payload helpers build the
 * input, the fixture's save() passes it to a new store, and tree() lists what is then on disk, so
 * a test can compare before and after. Because that store is not kept, later reads have to find
 * the result in the files. Records that a save would not produce are written by hand with plant(),
 * and failing disk calls come from FailingFiles, handed to the store in place of its usual file
 * operations.
 */
#include "tools/inbox/share_inbox_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/picture_samples.h"
#include "support/temp_dir.h"

namespace moravel::tools {
namespace {

namespace fs = std::filesystem;
using Case = ShareInboxError::Case;
// A 64-bit type, so that sums such as 10 * MiB + 1 stay in std::int64_t until a helper or string
// constructor takes them as a size.
constexpr std::int64_t MiB = 1024 * 1024;

ShareInboxPayload text(std::string name, std::string content) {
    return {std::move(name), ShareInboxPayload::Text{std::move(content)}};
}
// The optional base is the address a relative link is resolved against; without it the address has
// to stand on its own.
ShareInboxPayload link(std::string name, std::string address,
                       std::optional<std::string> base = std::nullopt) {
    return {std::move(name), ShareInboxPayload::WebURL{URL{std::move(address), std::move(base)}}};
}
// The size must be at least 8, because the eight characters of the signature are copied over the
// start of the buffer. The rest stays 'x', which makes it easy to hit a size limit exactly.
ShareInboxPayload pdf(std::string name, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 'x');
    const std::string signature = "%PDF-1.7";
    std::copy(signature.begin(), signature.end(), bytes.begin());
    return {std::move(name), ShareInboxPayload::PDF{std::move(bytes)}};
}
ShareInboxPayload picture(std::string name) {
    return {std::move(name), ShareInboxPayload::Image{platform::testing::pngHeaderClaiming(4, 3)}};
}

// Fails the chosen call (counted from 1) of the save's disk changes with EIO.
class FailingFiles : public ShareInboxFiles {
public:
    // A failAt above the number of calls made lets the whole save succeed, which turns the object
    // into a plain call counter.
    explicit FailingFiles(int failAt) : failAt_(failAt) {}
    // A chosen call returns EIO without reaching the base class, so the failed step itself changes
    // nothing on disk. The two overrides below work the same way.
    int makeFolder(int parent, const std::string& name) override {
        return fail() ? EIO : ShareInboxFiles::makeFolder(parent, name);
    }
    int writeNewFile(int folder, const std::string& name, std::span<const std::uint8_t> bytes) override {
        return fail() ? EIO : ShareInboxFiles::writeNewFile(folder, name, bytes);
    }
    int moveFolder(int parent, const std::string& from, const std::string& to) override {
        return fail() ? EIO : ShareInboxFiles::moveFolder(parent, from, to);
    }
    // Public so that a test can check how many disk changes a save made, counting a failed one as
    // well.
    int calls = 0;

private:
    // Counts first and compares afterwards, so exactly one call fails. With failAt 3, calls 1 and
    // 2 go through, call 3 fails and call 4 goes through again.
    bool fail() { return ++calls == failAt_; }
    int failAt_;
};

// Passes when run() throws a ShareInboxError equal to the expected one. An exception of another
// type is not caught here and reaches GoogleTest, which fails the test.
void expectError(const std::function<void()>& run, const ShareInboxError& expected) {
    try {
        run();
        ADD_FAILURE() << "no error; expected: " << expected.description();
    } catch (const ShareInboxError& error) {
        EXPECT_EQ(error, expected) << error.description();
    }
}

class ShareInboxStoreTest : public ::testing::Test {
protected:
    // The fixture does not create this folder. Tests rely on that to see whether a refused save
    // made it, and to put a link in its place.
    fs::path root() const { return dir_ / "ShareInbox"; }
    // Without files the store still writes to disk, which the save() helper depends on. Limits are
    // the defaults, so the numbers in the tests below are the default limits.
    ShareInboxStore store(std::shared_ptr<ShareInboxFiles> files = nullptr) const {
        return ShareInboxStore(root(), ShareInboxLimits{}, std::move(files));
    }
    ShareInboxRecord save(const std::vector<ShareInboxPayload>& payloads, double createdAt = 1000,
                          std::optional<double> preparation = std::nullopt) const {
        return store().save(payloads, ShareInboxAction::summarize, assistant::Date{createdAt}, preparation);
    }
    // Every entry below the root with its kind, so that any change shows.
    std::set<std::string> tree() const {
        std::set<std::string> entries;
        // symlink_status looks at the root itself and not at a link's target, so a dangling link
        // counts as present. Returning early matters because the iterator throws on a missing
        // folder; a missing root and an empty one both give an empty set.
        if (!fs::exists(fs::symlink_status(root()))) return entries;
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            entries.insert(fs::relative(entry.path(), root()).string() + (entry.is_directory() ? "/" : ""));
        return entries;
    }
    // A record folder written by hand.
    fs::path plant(const platform::UUID& id, const std::string& json) const {
        const fs::path folder = root() / id.uuidString();
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a store reads it.
        std::ofstream(folder / "record.json") << json;
        return folder;
    }
    // The items text goes in unchanged, so callers can pass an array that is valid, empty or wrong
    // in some detail.
    static std::string recordJSON(const platform::UUID& id, const std::string& items) {
        return R"({"id":")" + id.uuidString() + R"(","createdAt":5,"action":"explain","items":)" + items +
               "}";
    }

    testing::TempDir dir_;
};

// lstat reports on the entry itself instead of following a link. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0700 also requires those to be
// clear.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Saves one item of each kind and follows the record through its whole life: the returned value,
// the reread record, the files with their modes, then deletion.
TEST_F(ShareInboxStoreTest, SavesEveryKindAndReadsItBack) {
    const auto saved = save({text(" Notes\n", "Hello"), link("Site", "HTTPS://Example.com/a?b#c"),
                             pdf("Paper.pdf", 300), picture("Photo")},
                            700, 1.5);
    ASSERT_EQ(saved.items.size(), 4u);
    const auto& items = saved.items;
    EXPECT_EQ(items[0].kind, ShareInboxItemKind::text);
    EXPECT_EQ(items[0].displayName, "Notes");
    // File numbers follow the item's position in the share. The link at position 1 gets no file,
    // so the PDF is item-2 and the picture item-3, with no item-1 on disk.
    EXPECT_EQ(items[0].fileName, "item-0.txt");
    EXPECT_EQ(items[0].byteCount, 5);
    EXPECT_FALSE(items[0].urlString || items[0].pixelWidth || items[0].pixelHeight);
    EXPECT_EQ(items[1].kind, ShareInboxItemKind::webURL);
    EXPECT_EQ(items[1].fileName, std::nullopt);
    EXPECT_EQ(items[1].urlString, "HTTPS://Example.com/a?b#c");
    // A link's byte count is the length of its text: 8 for the scheme and slashes, 11 for the host
    // and 6 for "/a?b#c" make 25.
    EXPECT_EQ(items[1].byteCount, 25);
    EXPECT_EQ(items[2].fileName, "item-2.pdf");
    EXPECT_EQ(items[2].byteCount, 300);
    EXPECT_EQ(items[3].fileName, "item-3.png");
    EXPECT_EQ(items[3].pixelWidth, 4);
    EXPECT_EQ(items[3].pixelHeight, 3);
    EXPECT_EQ(saved.preparationSeconds, 1.5);
    EXPECT_EQ(saved.createdAt, assistant::Date{700});

    const auto s = store();
    EXPECT_EQ(s.record(saved.id), saved);
    EXPECT_EQ(s.records(), std::vector<ShareInboxRecord>{saved});
    EXPECT_EQ(s.itemText(items[0], saved.id), "Hello");
    EXPECT_EQ(s.itemData(items[2], saved.id), std::get<ShareInboxPayload::PDF>(pdf("", 300).content).bytes);

    const fs::path folder = root() / saved.id.uuidString();
    // Comparing the full set also proves that no staging folder is left behind.
    EXPECT_EQ(tree(), (std::set<std::string>{
                          saved.id.uuidString() + "/", saved.id.uuidString() + "/record.json",
                          saved.id.uuidString() + "/item-0.txt", saved.id.uuidString() + "/item-2.pdf",
                          saved.id.uuidString() + "/item-3.png"}));
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "record.json"), 0600u);
    EXPECT_EQ(modeOf(folder / "item-0.txt"), 0600u);

    s.deleteRecord(saved.id);
    EXPECT_TRUE(tree().empty());
    // After deletion, reading and deleting again both report notFound, so a second delete does not
    // pass silently.
    expectError([&] { s.record(saved.id); }, ShareInboxError(Case::notFound));
    expectError([&] { s.deleteRecord(saved.id); }, ShareInboxError(Case::notFound));
}

TEST_F(ShareInboxStoreTest, RefusedSharesLeaveNoTrace) {
    const std::string longLink = "https://example.com/" + std::string(2048 - 20 + 1, 'a');
    // Most limits are passed by the smallest step, such as 4 MiB + 1 byte of text. In the last
    // case 9, 9 and 3 MiB each fit their own limit and just their sum is too large. The blank
    // second text shows that one bad item refuses the whole share, valid first item included.
    struct Refusal {
        const char* name;
        std::vector<ShareInboxPayload> payloads;
        ShareInboxError error;
    } refusals[] = {
        {"nothing", {}, ShareInboxError(Case::empty)},
        {"six items", std::vector<ShareInboxPayload>(6, text("t", "x")), ShareInboxError::tooManyItems(5)},
        {"blank second text", {text("a", "x"), text("b", " \n\t ")}, ShareInboxError(Case::empty)},
        {"text over its limit",
         {text("Big", std::string(4 * MiB + 1, 'x'))},
         ShareInboxError::itemTooLarge("Big")},
        {"ill-formed text", {text("t", "a\xC3(")}, ShareInboxError(Case::invalidText)},
        {"ftp link", {link("l", "ftp://example.com/file")}, ShareInboxError(Case::unsupportedURL)},
        {"https without a host", {link("l", "https:///path")}, ShareInboxError(Case::unsupportedURL)},
        {"no scheme", {link("l", "example.com")}, ShareInboxError(Case::unsupportedURL)},
        {"link over its limit", {link("Long", longLink)}, ShareInboxError::itemTooLarge("Long")},
        {"PDF over its limit", {pdf("P", 10 * MiB + 1)}, ShareInboxError::itemTooLarge("P")},
        {"not a PDF",
         {{"Doc", ShareInboxPayload::PDF{{'%', 'P', 'D', 'F'}}}},
         ShareInboxError::unsupported("\u201CDoc\u201D is not a PDF and")},
        {"not a picture",
         {{"photo.webp", ShareInboxPayload::Image{{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}}}},
         ShareInboxError::unsupported("\u201Cphoto.webp\u201D is not a JPEG, PNG or HEIC image and")},
        {"9 + 9 + 3 MiB",
         {pdf("a", 9 * MiB), pdf("b", 9 * MiB), text("c", std::string(3 * MiB, 'x'))},
         ShareInboxError(Case::totalTooLarge)},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        expectError([&] { save(refusal.payloads); }, refusal.error);
        // The root must not even have been created, so a refusal has to come before the first disk
        // change. This works because no save in this test succeeds before the loop ends.
        EXPECT_FALSE(fs::exists(root()));
    }
    EXPECT_EQ(ShareInboxError::tooManyItems(5).description(), "Share at most 5 items at once.");
    // Limits are inclusive: five items pass, and so do 9 + 9 + 2 = 20 MiB in total.
    EXPECT_EQ(save(std::vector<ShareInboxPayload>(5, text("t", "x"))).items.size(), 5u);
    EXPECT_EQ(save({pdf("a", 9 * MiB), pdf("b", 9 * MiB), text("c", std::string(2 * MiB, 'x'))}).items.size(),
              3u);
}

TEST_F(ShareInboxStoreTest, CleansNamesAndResolvesLinks) {
    const auto saved = save({
        text("\x01/ \\\u200B\n", "x"),
        text(std::string(130, 'n'), "x"),
        text("a/b\\c\u200Bd\u0007e \u00E9", "x"),
        link("", "../b?q", "https://h.example/a/c/d"),
        link("", "HTTPS://h.example:8443"),
    });
    // The first name holds nothing but a control character, slashes, a space, a zero-width space
    // and a line feed. With those gone nothing is left, so the fallback name is used.
    EXPECT_EQ(saved.items[0].displayName, "Shared item");
    EXPECT_EQ(saved.items[1].displayName, std::string(120, 'n'));
    // Slashes, the zero-width space and the bell are removed without a replacement, while the
    // space inside the name stays.
    EXPECT_EQ(saved.items[2].displayName, "abcde \u00E9");
    // The base path /a/c/d has the folder /a/c/, and "../b?q" climbs from there to /a/ and gives
    // /a/b?q. The absolute link after it keeps its spelling, capitals included.
    EXPECT_EQ(saved.items[3].urlString, "https://h.example/a/b?q");
    EXPECT_EQ(saved.items[4].urlString, "HTTPS://h.example:8443");
}

// A negative, infinite or NaN time is dropped, but the share is still saved. Zero is a usable time
// and must not be taken for a missing one.
TEST_F(ShareInboxStoreTest, KeepsOnlyAUsablePreparationTime) {
    const struct {
        std::optional<double> given;
        std::optional<double> stored;
    } cases[] = {{-1.0, std::nullopt},
                 {std::numeric_limits<double>::infinity(), std::nullopt},
                 {std::nan(""), std::nullopt},
                 {std::nullopt, std::nullopt},
                 {0.0, 0.0},
                 {2.25, 2.25}};
    for (const auto& c : cases) {
        const auto saved = save({text("t", "x")}, 1, c.given);
        EXPECT_EQ(saved.preparationSeconds, c.stored);
        // The record is read again because a value could be right in the returned record and still
        // be wrong in the file.
        EXPECT_EQ(store().record(saved.id).preparationSeconds, c.stored);
    }
}

TEST_F(ShareInboxStoreTest, FullAtFiftyRecordFoldersCountingNothingElse) {
    // The staging folder, the folder with a lower-case id and the plain file must not use up
    // places. The 49 empty folders with upper-case ids do count, although they hold no
    // record.json, so one more save reaches 50.
    fs::create_directories(root() / (".staging-" + platform::UUID::random().uuidString()));
    std::string lower = platform::UUID::random().uuidString();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fs::create_directories(root() / lower);
    std::ofstream(root() / "notes.txt") << "x";
    for (int i = 0; i < 49; ++i) fs::create_directories(root() / platform::UUID::random().uuidString());
    const auto saved = save({text("t", "x")});  // the fiftieth
    EXPECT_EQ(store().recordIDs().size(), 50u);
    const auto before = tree();
    // The next save would make 51 and is refused, with the tree unchanged, so no staging folder
    // remains either.
    expectError([&] { save({text("t", "x")}); }, ShareInboxError(Case::inboxFull));
    EXPECT_EQ(tree(), before);
    // The unreadable folders are left out of the list.
    EXPECT_EQ(store().records(), std::vector<ShareInboxRecord>{saved});
}

TEST_F(ShareInboxStoreTest, AFailedWriteLeavesTheInboxAsItWas) {
    // This save also creates the root, so making the root is not among the calls counted below.
    const auto kept = save({text("kept", "x")});
    const auto before = tree();
    // Four items but three files, since the link is stored in the record itself. That gives 1 + 3
    // + 1 + 1 = 6 disk changes.
    const std::vector<ShareInboxPayload> share{text("t", "x"), link("l", "https://a.example"), pdf("p", 64),
                                               picture("i")};
    // Staging folder, three item files, "record.json", the move.
    constexpr int writes = 6;
    for (int failAt = 1; failAt <= writes; ++failAt) {
        SCOPED_TRACE(failAt);
        // A new object per round restarts the count. At failAt 6 the files are complete and just
        // the final move fails, yet the tree must still equal the one from before, so the staged
        // folder has to be removed.
        auto files = std::make_shared<FailingFiles>(failAt);
        expectError([&] { store(files).save(share, ShareInboxAction::explain, {}, std::nullopt); },
                    ShareInboxError::writeFailed("Input/output error"));
        EXPECT_EQ(tree(), before);
    }
    // Failing at call 7 is out of reach, so this save succeeds. The count of exactly 6 confirms
    // that the loop covered each step; if a save gains a disk change, writes has to grow with it.
    auto files = std::make_shared<FailingFiles>(writes + 1);
    EXPECT_NO_THROW(store(files).save(share, ShareInboxAction::explain, {}, std::nullopt));
    EXPECT_EQ(files->calls, writes);
    EXPECT_EQ(store().record(kept.id), kept);
}

TEST_F(ShareInboxStoreTest, AFailureToCreateTheRootIsAWriteFailure) {
    // There is no root yet, so the first disk change is creating it, unlike in the test above.
    expectError([&] { store(std::make_shared<FailingFiles>(1)).save({text("t", "x")}, {}, {}, {}); },
                ShareInboxError::writeFailed("Input/output error"));
    EXPECT_FALSE(fs::exists(root()));
    // A missing root lists as an empty inbox and not as an error.
    EXPECT_EQ(store().records(), std::vector<ShareInboxRecord>{});
}

TEST_F(ShareInboxStoreTest, RefusesLinksAndEntriesOfTheWrongKind) {
    const auto saved = save({text("t", "hello"), pdf("p", 64)});
    const fs::path folder = root() / saved.id.uuidString();
    const auto s = store();
    const auto unsafe = ShareInboxError(Case::unsafePath);

    // A record folder that is a link to a complete record elsewhere.
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    // A complete copy whose item-0.txt is readable, so following a link to it would succeed and
    // the refusal must come from noticing the link.
    fs::copy(folder, elsewhere / saved.id.uuidString(), fs::copy_options::recursive);
    const auto linked = platform::UUID::random();
    // This copy still holds the saved record's id inside a folder named after another. Reading
    // through the link would give corruptRecord, so unsafePath shows that the link is refused
    // before its content is judged.
    fs::copy(folder, elsewhere / linked.uuidString(), fs::copy_options::recursive);
    fs::create_directory_symlink(elsewhere / linked.uuidString(), root() / linked.uuidString());
    expectError([&] { s.record(linked); }, unsafe);
    expectError([&] { s.deleteRecord(linked); }, unsafe);
    // A refused delete must not have reached through the link and removed the target.
    EXPECT_TRUE(fs::exists(elsewhere / linked.uuidString() / "record.json"));
    EXPECT_EQ(s.records(), std::vector<ShareInboxRecord>{saved});

    // Item files replaced by a link, a dangling link, a folder; a missing one.
    struct Replacement {
        const char* name;
        std::function<void(const fs::path&)> plant;
        ShareInboxError error;
    } replacements[] = {
        {"link",
         [&](const fs::path& p) { fs::create_symlink(elsewhere / saved.id.uuidString() / "item-0.txt", p); },
         unsafe},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }, unsafe},
        {"folder", [&](const fs::path& p) { fs::create_directory(p); }, unsafe},
        {"fifo", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, unsafe},
        {"missing", [](const fs::path&) {}, ShareInboxError(Case::notFound)},
    };
    // The item loop runs first because reading an item needs an intact record.json. fs::remove
    // takes away the previous replacement, and for a link it removes the link and not its target.
    // A dangling link gives unsafePath while a missing file gives notFound. A plain blocking open
    // of the fifo would wait for a writer, so a mistake there would hang the test.
    for (const auto& replacement : replacements) {
        SCOPED_TRACE(replacement.name);
        fs::remove(folder / "item-0.txt");
        replacement.plant(folder / "item-0.txt");
        expectError([&] { s.itemText(saved.items[0], saved.id); }, replacement.error);
    }
    for (const auto& replacement : replacements) {
        SCOPED_TRACE(std::string("record.json as ") + replacement.name);
        fs::remove(folder / "record.json");
        replacement.plant(folder / "record.json");
        expectError([&] { s.record(saved.id); }, replacement.error);
    }
}

TEST_F(ShareInboxStoreTest, ARootThatIsALinkIsRefused) {
    fs::create_directories(dir_ / "real");
    // The store is built while the root is absent and the link appears afterwards, so the refusal
    // has to come from the calls themselves.
    const ShareInboxStore s(root());
    fs::create_directory_symlink(dir_ / "real", root());
    expectError([&] { s.save({text("t", "x")}, {}, {}, {}); }, ShareInboxError(Case::unsafePath));
    // Unlike a missing root, a linked one makes the listing throw instead of returning an empty
    // list.
    expectError([&] { s.records(); }, ShareInboxError(Case::unsafePath));
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
    fs::remove(root());
    // The target does not exist, yet this must not be treated as a missing root that a save may
    // create.
    fs::create_symlink(dir_ / "nowhere", root());
    expectError([&] { s.save({text("t", "x")}, {}, {}, {}); }, ShareInboxError(Case::unsafePath));
}

TEST_F(ShareInboxStoreTest, ReadsRecordFilesWithinTheirRules) {
    const auto id = platform::UUID::random();
    // The number 7 does not match the item's position 0, and the record is still valid.
    const std::string item =
        R"({"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N",)"
        R"("byteCount":1,"fileName":"item-7.txt"})";
    // Supplies the id, name and byte count; the caller adds the kind and the fields that make the
    // case good or bad.
    const auto withItem = [&](const std::string& fields) {
        return recordJSON(
            id, R"([{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","displayName":"N","byteCount":1,)" + fields +
                    "}]");
    };
    const auto corrupt = ShareInboxError(Case::corruptRecord);
    const auto unsafe = ShareInboxError(Case::unsafePath);
    std::string padded = recordJSON(id, "[" + item + "]");
    // Spaces after the closing brace are legal JSON, so the content stays valid and size alone
    // decides: 65,536 bytes pass and one more is refused.
    padded.resize(65'536, ' ');
    // A file item with a bad, missing or mismatched file name, or with a link added, is an
    // unsafePath. A web link with a file name, a wrong scheme or no text is a corruptRecord, as is
    // a bad id or item count.
    const struct {
        const char* name;
        std::string json;
        std::optional<ShareInboxError> error;
    } cases[] = {
        {"valid", recordJSON(id, "[" + item + "]"), std::nullopt},
        {"exactly 65,536 bytes", padded, std::nullopt},
        {"65,537 bytes", padded + " ", ShareInboxError::itemTooLarge("record.json")},
        {"not JSON", "{", corrupt},
        {"empty", "", corrupt},
        {"another id", recordJSON(platform::UUID::random(), "[" + item + "]"), corrupt},
        {"no items", recordJSON(id, "[]"), corrupt},
        {"six items",
         recordJSON(id, "[" + item + "," + item + "," + item + "," + item + "," + item + "," + item + "]"),
         corrupt},
        {"text named as a PDF", withItem(R"("kind":"text","fileName":"item-7.pdf")"), unsafe},
        {"three digits", withItem(R"("kind":"text","fileName":"item-123.txt")"), unsafe},
        {"a letter", withItem(R"("kind":"text","fileName":"item-a.txt")"), unsafe},
        {"a path", withItem(R"("kind":"pdf","fileName":"../item-1.pdf")"), unsafe},
        {"record.json as an item", withItem(R"("kind":"text","fileName":"record.json")"), unsafe},
        {"file without a name", withItem(R"("kind":"pdf")"), unsafe},
        {"file with a link", withItem(R"("kind":"image","fileName":"item-1.heic","urlString":"https://a.b")"),
         unsafe},
        {"link with a file", withItem(R"("kind":"webURL","fileName":"item-1.txt","urlString":"https://a.b")"),
         corrupt},
        {"ftp link", withItem(R"("kind":"webURL","urlString":"ftp://a.b")"), corrupt},
        {"link without its text", withItem(R"("kind":"webURL")"), corrupt},
        {"link in capitals", withItem(R"("kind":"webURL","urlString":"HTTP://a.b")"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        plant(id, c.json);
        if (c.error) {
            expectError([&] { store().record(id); }, *c.error);
            // Asking for the record by id throws, while the listing just leaves it out, so one bad
            // folder does not hide the others.
            EXPECT_EQ(store().records(), std::vector<ShareInboxRecord>{});
        } else {
            // Just record.json was planted, so reading a record does not require its item files to
            // exist.
            EXPECT_EQ(store().record(id).id, id);
            EXPECT_EQ(store().records().size(), 1u);
        }
    }
    EXPECT_EQ(ShareInboxError::itemTooLarge("record.json").description(),
              "\u201Crecord.json\u201D is too large to save to Moravel.");
}

TEST_F(ShareInboxStoreTest, ItemReadsCheckTheItemAgainstItsRecord) {
    const auto saved = save({text("t", "hello"), picture("p")});
    const auto s = store();
    // Item 1 is the picture, and asking for its text is refused because of its kind.
    expectError([&] { s.itemText(saved.items[1], saved.id); }, ShareInboxError(Case::corruptRecord));
    // The id still matches but the name does not. An item has to agree with the one in the record,
    // so a changed copy is as unknown as one with a strange id.
    auto renamed = saved.items[0];
    renamed.displayName = "other";
    expectError([&] { s.itemText(renamed, saved.id); }, ShareInboxError(Case::notFound));
    auto stranger = saved.items[0];
    stranger.id = platform::UUID::random();
    expectError([&] { s.itemData(stranger, saved.id); }, ShareInboxError(Case::notFound));
    EXPECT_EQ(s.itemData(saved.items[1], saved.id), platform::testing::pngHeaderClaiming(4, 3));

    // The file now has 10 bytes where the record says 5, and the byte FF can't occur in UTF-8. The
    // error reported is the one for the text.
    std::ofstream(root() / saved.id.uuidString() / "item-0.txt", std::ios::trunc) << "bad \xFF byte";
    expectError([&] { s.itemText(saved.items[0], saved.id); }, ShareInboxError(Case::invalidText));
}

TEST_F(ShareInboxStoreTest, ListsNewestFirstKeepingTheListingOrderForEqualDates) {
    const auto old = save({text("t", "x")}, 10);
    const auto newest = save({text("t", "x")}, 30);
    std::vector<platform::UUID> tied;
    for (int i = 0; i < 4; ++i) tied.push_back(save({text("t", "x")}, 20).id);
    std::vector<platform::UUID> listed;
    // Directory order need not be the order of creation, so the expected order of the four equal
    // dates is taken from recordIDs() and not from tied.
    for (const auto& id : store().recordIDs())
        if (std::find(tied.begin(), tied.end(), id) != tied.end()) listed.push_back(id);

    std::vector<platform::UUID> order;
    for (const auto& record : store().records()) order.push_back(record.id);
    // The expected list is date 30, the four with date 20 in listing order, then date 10. The
    // oldest was saved first, so plain creation order would fail.
    std::vector<platform::UUID> expected{newest.id};
    expected.insert(expected.end(), listed.begin(), listed.end());
    expected.push_back(old.id);
    EXPECT_EQ(order, expected);
}

TEST(ShareInboxStoreNames, AcceptsOnlyTheItemFileNames) {
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"record.json", true}, {"item-0.txt", true},   {"item-42.heic", true},  {"item-07.jpg", true},
        {"item-9.png", true},  {"item-1.pdf", true},   {"item-123.txt", false}, {"item-a.txt", false},
        {"item-.txt", false},  {"item-1", false},      {"item-1.gif", false},   {"../item-1.txt", false},
        {"Item-1.txt", false}, {"record.JSON", false}, {"item-1.txt/", false},  {"", false}};
    for (const auto& c : cases) EXPECT_EQ(ShareInboxStore::isSafeItemFileName(c.name), c.safe) << c.name;
}

TEST(ShareInboxStoreContainer, LivesInThePerUserDataFolder) {
    const auto s = ShareInboxStore::inSharedContainer();
    EXPECT_EQ(s.root().filename(), "ShareInbox");
    EXPECT_EQ(s.root().parent_path().filename(), ShareInboxStore::appGroupIdentifier);
    // Asking for the location must not create the folder, so this check needs a per-user data
    // folder that has no inbox yet.
    EXPECT_FALSE(fs::exists(s.root()));
}

}  // namespace
}  // namespace moravel::tools
