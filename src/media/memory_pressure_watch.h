#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    // What the thread reads. It is shared because the last owner of the watch may go on the
    // watch's own thread, from inside the callback: the thread then ends on its own and keeps
    // the callback and the stop signal alive until it does.
    struct Shared;
    static void runPSI(Shared& shared, int trigger);
    static void runPolling(Shared& shared);

    std::shared_ptr<Shared> shared_;
    Source source_ = Source::polling;
    std::thread thread_;
};

}  // namespace moravel::media
