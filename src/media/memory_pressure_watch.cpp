/*
 * Watches for memory shortage on a background thread and calls back from that thread. The
 * constructor tries a kernel pressure trigger first and falls back to comparing available with
 * total memory at intervals. Both loops also wait on one eventfd, which the destructor writes to
 * end them. The thread and the watch object share ownership of the callback, options and eventfd,
 * so these outlast a watch destroyed inside its own callback.
 */
#include "media/memory_pressure_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/process_memory.h"

namespace moravel::media {

namespace {

// A PSI trigger file descriptor, or -1 when the kernel has no PSI or refuses the trigger.
int openTrigger(const MemoryPressureWatch::Options& options) {
    const int fd = ::open(options.psiFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::string trigger =
        "some " + std::to_string(options.stall.count()) + " " + std::to_string(options.window.count());
    // The terminating zero is sent too, because the kernel overwrites the last byte it receives
    // with a zero and would otherwise cut the final digit. The trigger lives only as long as this
    // descriptor stays open.
    if (::write(fd, trigger.c_str(), trigger.size() + 1) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MemTotal in bytes.
std::optional<std::int64_t> totalMemory(const std::filesystem::path& meminfo) {
    std::ifstream in(meminfo);
    std::string key;
    std::int64_t kilobytes = 0;
    while (in >> key >> kilobytes) {
        if (key == "MemTotal:") return kilobytes * 1024;
        // Skips the unit after the number so that the next read starts at a key.
        in.ignore(1 << 10, '\n');
    }
    return std::nullopt;
}

}  // namespace

MemoryPressureWatch::MemoryPressureWatch(std::function<void()> onPressure)
    : MemoryPressureWatch(std::move(onPressure), Options{}) {}

struct MemoryPressureWatch::Shared {
    std::function<void()> onPressure;
    Options options;
    int stopFd = -1;  // an eventfd that wakes the thread to end

    ~Shared() {
        if (stopFd >= 0) ::close(stopFd);
    }
};

MemoryPressureWatch::MemoryPressureWatch(std::function<void()> onPressure, Options options)
    : shared_(std::make_shared<Shared>()) {
    shared_->onPressure = std::move(onPressure);
    shared_->options = std::move(options);
    shared_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Opened before the thread starts, so the source is already settled when the constructor
    // returns.
    const int trigger = openTrigger(shared_->options);
    source_ = trigger >= 0 ? Source::psi : Source::polling;
    thread_ = std::thread([shared = shared_, trigger] {
        if (trigger >= 0) {
            runPSI(*shared, trigger);
            ::close(trigger);
        } else {
            runPolling(*shared);
        }
    });
}

MemoryPressureWatch::~MemoryPressureWatch() {
    const std::uint64_t one = 1;
    if (::write(shared_->stopFd, &one, sizeof one) < 0) {
        // The thread then ends at its next wake; nothing else can be done here.
    }
    if (thread_.joinable()) {
        // A thread cannot join itself, which would happen when the callback destroys the watch.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // it sees the stop signal once the callback returns
        } else {
            thread_.join();
        }
    }
}

void MemoryPressureWatch::runPSI(Shared& shared, int trigger) {
    for (;;) {
        pollfd fds[2] = {{trigger, POLLPRI, 0}, {shared.stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is tested before pressure, so when both arrive together the callback is not run.
        // The eventfd is not read here, so it stays readable once signalled.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLERR) return;  // the file went away
        if (fds[0].revents & POLLPRI) shared.onPressure();
    }
}

void MemoryPressureWatch::runPolling(Shared& shared) {
    bool wasLow = false;
    for (;;) {
        const bool low = isLow(shared.options.meminfoFile, shared.options.lowShare).value_or(false);
        // Fires only on the change to low: readings of low, low, fine, low give two calls. A
        // failed reading counts as fine, so the next low one fires again.
        if (low && !wasLow) shared.onPressure();
        wasLow = low;
        pollfd stop{shared.stopFd, POLLIN, 0};
        // Serves as both the pause between readings and the wait for stop; a timeout returns 0 and
        // leads to another reading.
        const int ready = ::poll(&stop, 1, static_cast<int>(shared.options.pollInterval.count()));
        if (ready > 0) return;
    }
}

std::optional<bool> MemoryPressureWatch::isLow(const std::filesystem::path& meminfo, double lowShare) {
    const auto available = platform::availableMemory(meminfo);
    const auto total = totalMemory(meminfo);
    if (!available || !total) return std::nullopt;
    // With a share of 0.1 and 16 GB in total, memory is low below 1.6 GB; exactly at the limit is
    // not low.
    return static_cast<double>(*available) < lowShare * static_cast<double>(*total);
}

}  // namespace moravel::media
