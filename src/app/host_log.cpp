/*
 * hostLog sends a message to the system log and to a file, which a background thread writes.
 * append stamps the line and queues it under the mutex; run takes the queue as a batch and writes
 * it with the lock released; flush waits until the queue is empty and no batch is in progress. The
 * file is looked up and opened at the first line written, and lines are dropped if that fails.
 */
#include "app/host_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/host_log_writer.h"
#include "platform/paths.h"
#include "platform/system_log.h"

namespace moravel::app {

namespace {

HostLogWriter& processWriter() {
    // Never destroyed: lines may be logged from other threads while the process exits.
    static HostLogWriter* writer = new HostLogWriter([] { return hostLogFilePath(); });
    return *writer;
}

}  // namespace

std::string hostLogTimestamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

std::filesystem::path hostLogFilePath() {
    try {
        return platform::stateDirectory() / "host.log";
    } catch (...) {
        // An empty path tells openFile to do without a file.
        return {};
    }
}

void hostLog(std::string message) {
    try {
        platform::systemLog(message);
        processWriter().append(message);
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void flushHostLog() {
    processWriter().flush();
}

HostLogWriter::HostLogWriter(std::filesystem::path file, Clock clock)
    : HostLogWriter([file = std::move(file)] { return file; }, std::move(clock)) {}

HostLogWriter::HostLogWriter(std::function<std::filesystem::path()> locate, Clock clock)
    : locate_(std::move(locate)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    thread_ = std::thread([this] { run(); });
}

HostLogWriter::~HostLogWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that run cannot miss it between testing its condition and going
        // to sleep. run still writes the queued lines before it returns, and fd_ is closed after
        // the join.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void HostLogWriter::append(std::string_view message) {
    std::string line = hostLogTimestamp(clock_());
    line.reserve(line.size() + message.size() + 2);
    line += ' ';
    line += message;
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void HostLogWriter::flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void HostLogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping with nothing left to write
        std::deque<std::string> batch;
        // Empties the queue in one step, so append can add lines while the file is being written.
        batch.swap(queue_);
        // Without this flag flush would return while the swapped-out batch is still being written.
        busy_ = true;
        lock.unlock();
        for (const std::string& line : batch) writeLine(line);
        lock.lock();
        busy_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
}

void HostLogWriter::openFile() {
    // Set before the attempt, so a failure is final: fd_ stays -1 and the file is not tried again.
    opened_ = true;
    std::filesystem::path file;
    try {
        file = locate_();
    } catch (...) {
        return;
    }
    if (file.empty()) return;
    try {
        platform::makePrivateDirectory(file.parent_path());
    } catch (...) {
        // Opening the file decides.
    }
    // O_APPEND keeps every line at the end even if another writer shares the file.
    fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void HostLogWriter::writeLine(const std::string& line) {
    if (!opened_) openFile();
    if (fd_ < 0) return;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // May take fewer bytes than asked; of 100 bytes with 60 written, the loop goes on with the
        // last 40.
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a failed write costs this line only
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace moravel::app
