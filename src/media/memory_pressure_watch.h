#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace moravel::media {

// Tells when the system runs short of memory: through the kernel's pressure-stall trigger on
// /proc/pressure/memory where the kernel has it, else by reading MemAvailable of /proc/meminfo
// at an interval. The callback runs on the watch's own thread.
class MemoryPressureWatch {
public:
    enum class Source { psi, polling };

    struct Options {
        std::filesystem::path psiFile = "/proc/pressure/memory";
        std::filesystem::path meminfoFile = "/proc/meminfo";
        // The trigger: tasks stalled on memory this long within the window.
        std::chrono::microseconds stall{150'000};
        std::chrono::microseconds window{2'000'000};
        std::chrono::milliseconds pollInterval{2000};
        // Polling reports pressure when MemAvailable falls below this share of MemTotal, once
        // per fall.
        double lowShare = 0.10;
    };

    MemoryPressureWatch(std::function<void()> onPressure, Options options);
    explicit MemoryPressureWatch(std::function<void()> onPressure);
    ~MemoryPressureWatch();
    MemoryPressureWatch(const MemoryPressureWatch&) = delete;
    MemoryPressureWatch& operator=(const MemoryPressureWatch&) = delete;

    Source source() const { return source_; }

    // Whether `meminfo` (in /proc/meminfo form) shows less available memory than `lowShare`
    // of the total; none when either figure is missing.
    static std::optional<bool> isLow(const std::filesystem::path& meminfo, double lowShare);

private:
    void runPSI(int trigger);
    void runPolling();

    const std::function<void()> onPressure_;
    const Options options_;
    Source source_ = Source::polling;
    int stopFd_ = -1;  // an eventfd that wakes the thread to end
    std::thread thread_;
};

}  // namespace moravel::media
