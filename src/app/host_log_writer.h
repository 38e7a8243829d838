#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace moravel::app {

// One serial writer appending time-stamped lines to one file. hostLog owns the process's
// writer; tests make their own with a fixed clock and a file of their choice.
class HostLogWriter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit HostLogWriter(std::filesystem::path file, Clock clock = {});
    // The file is located by `locate` on the writer thread when the first line is written;
    // an empty path means no file.
    explicit HostLogWriter(std::function<std::filesystem::path()> locate, Clock clock = {});
    ~HostLogWriter();
    HostLogWriter(const HostLogWriter&) = delete;
    HostLogWriter& operator=(const HostLogWriter&) = delete;

    // Stamps the line with the time of the call and queues it; never blocks on the file.
    void append(std::string_view message);
    // Waits until the lines queued so far are written.
    void flush();

private:
    void run();
    void openFile();
    void writeLine(const std::string& line);

    const std::function<std::filesystem::path()> locate_;
    const Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    // Touched only by the writer thread: opened once, on the first line, and kept open.
    bool opened_ = false;
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace moravel::app
