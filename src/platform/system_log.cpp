#include "platform/system_log.h"

#include <syslog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace moravel::platform {
namespace {

// syslog(3) sends a datagram on a blocking socket: a stalled log daemon would stall the
// caller. Lines go to one writer thread through a bounded queue instead, and are dropped
// when the queue is full, so callers never wait on the daemon.
class SystemLogWriter {
public:
    static SystemLogWriter& shared() {
        // Never destroyed: the writer thread may still wait on it while the process exits.
        static SystemLogWriter* writer = new SystemLogWriter();
        return *writer;
    }

    void post(std::string line) {
        {
            std::lock_guard guard(lock_);
            if (queue_.size() >= kCapacity) return;
            queue_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

private:
    static constexpr size_t kCapacity = 4096;
    static constexpr char kIdent[] = "com.vestrandforge.pocketlex.moravelhost";
    static_assert(std::string_view(kIdent) == applicationIdentifier);

    SystemLogWriter() {
        ::openlog(kIdent, LOG_PID | LOG_NDELAY, LOG_USER);
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            ready_.wait(guard, [this] { return !queue_.empty(); });
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            ::syslog(LOG_INFO, "%s", line.c_str());
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
};

}  // namespace

void systemLog(std::string_view message, std::string_view category) {
    std::string line;
    line.reserve(category.size() + message.size() + 3);
    line += '[';
    line += category;
    line += "] ";
    line += message;
    // syslog takes a C string: an embedded NUL would cut the line short.
    for (char& c : line)
        if (c == '\0') c = ' ';
    SystemLogWriter::shared().post(std::move(line));
}

}  // namespace moravel::platform
