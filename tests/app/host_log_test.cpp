/*
 * Exercises the host log from the text of a timestamp up to the process-wide hostLog call. Lines
 * reach the file through a writer thread, so tests that read the file flush first, and cases that
 * need exact stamps pass in a clock of their own. Together they fix the line form, the private
 * modes of folder and file, the order kept for each caller, and that append neither throws when
 * the file cannot be opened nor waits while opening blocks.
 */
#include "app/host_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/host_log_writer.h"
#include "support/temp_dir.h"

namespace moravel::app {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

using moravel::testing::readFile;

// The mask drops the file type but keeps the set-id and sticky bits, so an unexpected special bit
// fails a comparison with 0600 too. If stat fails, that is reported and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// sys_days counts days from 1970-01-01 in UTC, so the instant does not depend on the zone set by
// the test.
system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second,
                             std::chrono::milliseconds fraction = {}) {
    using namespace std::chrono;
    const sys_days date =
        year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    return system_clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
}

TEST(HostLogTimestamp, IsUtcWithoutFractionWhateverTheLocalZone) {
    const char* oldTz = std::getenv("TZ");
    // Copied because the setenv below may invalidate the text that getenv points to; afterwards
    // oldTz is only tested for null.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local formatter would show another day
    ::tzset();
    struct Case {
        system_clock::time_point when;
        const char* text;
    };
    // The last row lies 750 ms before the epoch. Rounding toward zero would print
    // 1970-01-01T00:00:00Z, so the fraction has to be cut by rounding down.
    const Case cases[] = {
        {utc(2026, 3, 7, 9, 5, 1), "2026-03-07T09:05:01Z"},
        {utc(2026, 3, 7, 9, 5, 1, std::chrono::milliseconds(999)), "2026-03-07T09:05:01Z"},  // truncated
        {utc(2025, 12, 31, 23, 59, 59, std::chrono::milliseconds(500)), "2025-12-31T23:59:59Z"},
        {utc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
        {utc(1969, 12, 31, 23, 59, 59, std::chrono::milliseconds(250)), "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hostLogTimestamp(c.when), c.text);
    }
    // A variable that was unset is removed again, not set to a blank one. The tzset that follows
    // makes the restored zone take effect for later tests in the process.
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(HostLogWriter, CreatesPrivateFolderAndFileAndAppendsStampedLines) {
    testing::TempDir dir;
    // Neither Logs nor MoravelHost exists yet, so the writer has to create both levels.
    const fs::path file = dir / "Logs" / "MoravelHost" / "host.log";
    {
        // The stamp is the time of the call: the clock moves on before the write.
        auto now = utc(2026, 3, 7, 9, 5, 1, std::chrono::milliseconds(400));
        HostLogWriter writer(file, [&now] { return now; });
        writer.append("host starting");
        now += std::chrono::seconds(61);
        // A newline inside the text is written as it is, so this call fills two lines and only the
        // first carries a stamp. Its time is 09:05:01.4 plus 61 s, printed as 09:06:02.
        writer.append("two\nlines");
        writer.flush();
    }
    EXPECT_EQ(readFile(file), "2026-03-07T09:05:01Z host starting\n2026-03-07T09:06:02Z two\nlines\n");
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // A later writer (the next run) appends after what is there.
    HostLogWriter next(file, [] { return utc(2026, 3, 8, 0, 0, 0); });
    next.append("again");
    next.flush();
    EXPECT_EQ(
        readFile(file),
        "2026-03-07T09:05:01Z host starting\n2026-03-07T09:06:02Z two\nlines\n2026-03-08T00:00:00Z again\n");
}

TEST(HostLogWriter, FolderInPlaceOfTheFileCostsOnlyTheFileCopy) {
    testing::TempDir dir;
    const fs::path file = dir / "host.log";
    fs::create_directory(file);
    HostLogWriter writer(file);
    // flush has to return although the queued lines cannot be written, or a bad path would hang
    // its caller.
    EXPECT_NO_THROW({
        writer.append("first");
        writer.append("second");
        writer.flush();
    });
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
}

TEST(HostLogWriter, TwoThreadsWriteWholeLinesEachOnce) {
    testing::TempDir dir;
    const fs::path file = dir / "host.log";
    constexpr int perThread = 2000;
    {
        HostLogWriter writer(file);
        auto work = [&writer](char name) {
            for (int i = 0; i < perThread; ++i)
                writer.append(std::string(1, name) + "-" + std::to_string(i) + "-" + std::string(40, name));
        };
        std::thread a(work, 'a'), b(work, 'b');
        a.join();
        b.join();
        writer.flush();
    }
    // The 40-letter tail exposes spliced writes: a mix of two lines breaks the pattern or
    // disagrees with the leading letter checked below.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ([ab])-(\d+)-(a{40}|b{40}))");
    std::istringstream in(readFile(file));
    std::set<std::string> seen;
    int next[2] = {0, 0};
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        ASSERT_EQ(m[3].str()[0], m[1].str()[0]) << text;
        // Each caller's lines keep their order.
        const int who = m[1].str()[0] - 'a';
        // next holds the number due from each caller, so a gap, a repeat or a swap fails here, and
        // the totals after the loop show that none is missing at the end.
        EXPECT_EQ(std::stoi(m[2].str()), next[who]++) << text;
        // The stamp takes 20 characters and the space one, so the rest starts at 21. Without the
        // stamp, a line written twice is caught even if its second differs.
        EXPECT_TRUE(seen.insert(text.substr(21)).second) << text;
    }
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
}

TEST(HostLogWriter, CallerDoesNotWaitForTheFile) {
    // A pipe whose open blocks until a reader comes: the writer thread is stuck on it
    // while the caller carries on.
    testing::TempDir dir;
    const fs::path fifo = dir / "host.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    HostLogWriter writer(fifo, [] { return utc(2026, 1, 2, 3, 4, 5); });
    for (int i = 0; i < 100; ++i) writer.append("queued " + std::to_string(i));

    // Reached only if all 100 appends returned while the pipe had no reader. Opening the read end
    // is what lets the blocked open go on.
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string received;
    char buffer[4096];
    const std::string last = "2026-01-02T03:04:05Z queued 99\n";
    // Stops at the last expected line and not at end of file, which does not come while the writer
    // holds the pipe open. A read may end in mid-line, so the tail is compared after each one; the
    // size test keeps the subtraction from wrapping.
    while (received.size() < last.size() ||
           received.compare(received.size() - last.size(), last.size(), last) != 0) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reader);
    // rfind with position 0 looks only at the start, so this checks that the first line queued
    // came out first.
    EXPECT_EQ(received.rfind("2026-01-02T03:04:05Z queued 0\n", 0), 0u);
}

TEST(HostLog, AppendsToHostLogInTheStateFolder) {
    const fs::path expected = fs::path(std::getenv("XDG_STATE_HOME")) / "MoravelHost" / "host.log";
    EXPECT_EQ(hostLogFilePath(), expected);
    hostLog("host 1B4E28BA-2FA1-11D2-883F-0016D3CCA427 starting");
    hostLog("models ready: ");
    flushHostLog();
    const std::regex expectedText(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ host 1B4E28BA-2FA1-11D2-883F-0016D3CCA427 starting\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ models ready: \n)");
    // regex_match must cover the whole file, so nothing else may have been logged to this state
    // folder beforehand.
    EXPECT_TRUE(std::regex_match(readFile(expected), expectedText)) << readFile(expected);
    EXPECT_EQ(modeOf(expected.parent_path()), 0700u);
    EXPECT_EQ(modeOf(expected), 0600u);
}

}  // namespace
}  // namespace moravel::app
