/*
 * Exercises the app's folder lookup, the creation of private folders and the atomic replacement of
 * files against a real file system. Tests that touch files work inside a temporary folder, and
 * those that depend on environment variables set them through an EnvGuard. Results are judged from
 * outside, by permission bits, file contents and the number of entries left in a folder, so a
 * forgotten temporary file is noticed without knowing its name.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "env_guard.h"
#include "support/temp_dir.h"

namespace moravel::platform {
namespace {
namespace fs = std::filesystem;
using moravel::testing::EnvGuard;
using moravel::testing::TempDir;

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // lstat looks at the path itself and does not follow a link. After a failed call the zeroed
    // struct makes the mode 0, alongside the recorded failure.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0700 also fails on those.
    return st.st_mode & 07777;
}

using moravel::testing::readFile;

void writePlainFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

size_t entryCount(const fs::path& folder) {
    size_t n = 0;
    // Hidden names are counted too, which matters because the temporary copies begin with a dot.
    // Subfolders count as one entry each.
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(PlatformPaths, AppFoldersAreMadePrivateBelowTheirXdgBase) {
    TempDir root("xdg");
    EnvGuard env;
    struct Case {
        const char* variable;
        std::function<fs::path()> folder;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", configDirectory},
        {"XDG_DATA_HOME", dataDirectory},
        {"XDG_STATE_HOME", stateDirectory},
        {"XDG_CACHE_HOME", cacheDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The base itself does not exist yet: both levels are made 0700.
        const fs::path base = root.path() / c.variable / "base";
        env.set(c.variable, base.string());
        const fs::path folder = c.folder();
        EXPECT_EQ(folder, base / "MoravelHost");
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(modeOf(folder), 0700);
        EXPECT_EQ(modeOf(base), 0700);
        // A second call finds the folder and keeps it.
        EXPECT_EQ(c.folder(), folder);
    }
}

TEST(PlatformPaths, UnsetOrRelativeXdgVariablesFallBackBelowHome) {
    TempDir home("home");
    EnvGuard env;
    // Points the fallback at a temporary home, so the folders are not made in the real one.
    env.set("HOME", home.path().string());
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        std::function<fs::path()> folder;
        const char* expectedBelowHome;
    };
    // The rows cover a variable that is unset, one that is empty and one with a relative path; all
    // three lead to the default below HOME.
    const Case cases[] = {
        {"XDG_CONFIG_HOME", std::nullopt, configDirectory, ".config/MoravelHost"},
        {"XDG_DATA_HOME", "", dataDirectory, ".local/share/MoravelHost"},
        {"XDG_STATE_HOME", "relative/state", stateDirectory, ".local/state/MoravelHost"},
        {"XDG_CACHE_HOME", std::nullopt, cacheDirectory, ".cache/MoravelHost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        env.set(c.variable, c.value);
        const fs::path folder = c.folder();
        EXPECT_EQ(folder, home.path() / c.expectedBelowHome);
        EXPECT_EQ(modeOf(folder), 0700);
    }
    // A relative value must not have created a folder below the working directory either.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST(PlatformPaths, RuntimeFolderPrefersXdgRuntimeDirThenTmpdirThenTmp) {
    EnvGuard env;
    struct Case {
        std::optional<std::string> runtimeDir;
        std::optional<std::string> tmpdir;
        const char* expected;
    };
    // An empty or relative XDG_RUNTIME_DIR is passed over just like an unset one. Only the
    // returned path is compared, so these folders need not exist.
    const Case cases[] = {
        {"/run/user/1", "/var/tmp/x", "/run/user/1"},
        {std::nullopt, "/var/tmp/x", "/var/tmp/x"},
        {"", "/var/tmp/x", "/var/tmp/x"},
        {"not/absolute", std::nullopt, "/tmp"},
        {std::nullopt, std::nullopt, "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Both variables are set again in each row, so nothing carries over from the row before.
        env.set("XDG_RUNTIME_DIR", c.runtimeDir);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(runtimeDirectory(), fs::path(c.expected));
    }
}

TEST(PlatformPaths, PrivateDirectoryMakesEveryNewLevelPrivateAndNarrowsAnExistingOne) {
    TempDir root("private");
    const fs::path deep = root / "a/b/c";
    makePrivateDirectory(deep);
    for (const fs::path& p : {root / "a", root / "a/b", deep}) EXPECT_EQ(modeOf(p), 0700) << p;

    const fs::path open = root / "open";
    // The umask limits the mode given at creation, so the chmod that follows is what makes the
    // folder exactly 0777.
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    makePrivateDirectory(open);
    EXPECT_EQ(modeOf(open), 0700);
    // The parent that existed before is left alone.
    ::chmod(root.path().c_str(), 0755);
    makePrivateDirectory(root / "child");
    EXPECT_EQ(modeOf(root.path()), 0755);
}

TEST(PlatformPaths, PrivateDirectoryRefusesAFileOrSomeoneElsesFolder) {
    TempDir root("private");
    writePlainFile(root / "file", "x");
    // A file is refused both as the folder itself and as a parent on the way to it, and its
    // contents must survive both attempts.
    EXPECT_THROW(makePrivateDirectory(root / "file"), fs::filesystem_error);
    EXPECT_THROW(makePrivateDirectory(root / "file/below"), fs::filesystem_error);
    EXPECT_EQ(readFile(root / "file"), "x");

    // A folder planted by another user is not taken over (only root can stage this).
    const fs::path foreign = root / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0777);
    // Without the right to change the owner, the test ends here as skipped; the checks on the
    // plain file above have already run.
    if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to chown";
    EXPECT_THROW(makePrivateDirectory(foreign), fs::filesystem_error);
    // The wide mode is still there, so the refusal left the folder's permissions alone.
    EXPECT_EQ(modeOf(foreign), 0777);
}

TEST(PlatformPaths, PrivateTemporaryDirectoriesAreFreshAndPrivate) {
    TempDir root("tmp");
    const fs::path a = makePrivateTemporaryDirectory(root.path(), "MoravelHost-");
    const fs::path b = makePrivateTemporaryDirectory(root.path(), "MoravelHost-");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), root.path());
    // rfind with start position 0 can only match at the beginning, which makes this a prefix test.
    EXPECT_EQ(a.filename().string().rfind("MoravelHost-", 0), 0u);
    EXPECT_EQ(modeOf(a), 0700);
    // A slash in the prefix would place the new folder outside the given parent.
    EXPECT_THROW(makePrivateTemporaryDirectory(root.path(), "../escape-"), fs::filesystem_error);
}

TEST(PlatformAtomicWrite, CreatesAndReplacesWithMode0600AndNoLeftovers) {
    TempDir root("write");
    const fs::path target = root / "state.json";
    writeFileAtomically(target, "first");
    EXPECT_EQ(readFile(target), "first");
    EXPECT_EQ(modeOf(target), 0600);

    ::chmod(target.c_str(), 0644);
    // The explicit length is needed because a bare literal would end at the NUL byte: 6 + 1 + 8 =
    // 15.
    writeFileAtomically(target, std::string("second\0with nul", 15));
    EXPECT_EQ(readFile(target), std::string("second\0with nul", 15));
    // The replacement does not inherit the 0644 of the file it replaces.
    EXPECT_EQ(modeOf(target), 0600);

    writeFileAtomically(target, "");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(entryCount(root.path()), 1u);
}

TEST(PlatformAtomicWrite, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
    TempDir root("write");
    const fs::path elsewhere = root / "elsewhere";
    writePlainFile(elsewhere, "untouched");
    // The link leads to an existing file, so a write that followed it would change "elsewhere".
    fs::create_symlink(elsewhere, root / "target");
    writeFileAtomically(root / "target", "new");
    EXPECT_EQ(readFile(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(root / "target"));
    EXPECT_EQ(readFile(root / "target"), "new");
}

TEST(PlatformAtomicWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir root("write");
    const fs::path target = root / "data.bin";
    writeFileAtomically(target, "old contents");

    // The file-size limit makes write(2) fail part-way (EFBIG) without a full disk.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignoring it lets the write return an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. The 65536 bytes
    // written below are well past 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked only after the limit and the handler are restored,
    // because both apply to the whole process.
    bool threw = false;
    try {
        writeFileAtomically(target, std::string(64 * 1024, 'x'));
    } catch (const fs::filesystem_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(readFile(target), "old contents");
    EXPECT_EQ(entryCount(root.path()), 1u);
}

TEST(PlatformAtomicWrite, AFolderInTheWayIsAnErrorAndStaysAsItWas) {
    TempDir root("write");
    const fs::path target = root / "taken";
    fs::create_directory(target);
    writePlainFile(target / "inside", "kept");
    EXPECT_THROW(writeFileAtomically(target, "data"), fs::filesystem_error);
    EXPECT_EQ(readFile(target / "inside"), "kept");
    // The only entry is the folder itself, so the temporary copy was removed after the failure.
    EXPECT_EQ(entryCount(root.path()), 1u);
    // A missing folder is an error too, not a silent success.
    EXPECT_THROW(writeFileAtomically(root / "missing/file", "data"), fs::filesystem_error);
}

// A write cut short by a killed process leaves its temporary copy; the next start removes
// those of its own file and nothing else.
TEST(PlatformAtomicWrite, LeftoversOfKilledWritesAreRemoved) {
    TempDir root("write");
    const fs::path target = root / "keys.json";
    writeFileAtomically(target, "kept");
    // Names that must go: a dot, the target's file name and ".tmp-", with any ending, even an
    // empty one.
    for (const char* name : {".keys.json.tmp-a1b2c3", ".keys.json.tmp-"}) writePlainFile(root / name, "secret");
    // Near misses that must stay: another file's temporary copy, a name without the leading dot,
    // and one without the ".tmp-" part.
    for (const char* name : {".other.json.tmp-a1b2c3", "keys.json.tmp-a1b2c3", ".keys.json"})
        writePlainFile(root / name, "other");
    removeAtomicWriteLeftovers(target);
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_FALSE(fs::exists(root / ".keys.json.tmp-a1b2c3"));
    EXPECT_FALSE(fs::exists(root / ".keys.json.tmp-"));
    // The four are the target and the three near misses.
    EXPECT_EQ(entryCount(root.path()), 4u);
    // Without the file, its leftovers go too; a missing folder is no error.
    fs::remove(target);
    writePlainFile(root / ".keys.json.tmp-d4e5f6", "secret");
    removeAtomicWriteLeftovers(target);
    // The target was deleted by the test and its new leftover by the call, which leaves the three
    // near misses.
    EXPECT_EQ(entryCount(root.path()), 3u);
    removeAtomicWriteLeftovers(root / "missing" / "keys.json");
}

}  // namespace
}  // namespace moravel::platform
