#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace moravel::video {

// Records the memory a long-video job uses at each stage of each segment: one line to
// standard output, the system log and optionally a file, and the snapshot to the caller.
class LTXVideoMemoryLog {
public:
    // The system's wired and free memory; a figure the system does not give is absent.
    struct SystemMemory {
        std::optional<std::uint64_t> wiredBytes;
        std::optional<std::uint64_t> freeBytes;
    };

    // Where the figures come from; every callback may be called from any thread.
    struct Probe {
        std::function<std::optional<std::uint64_t>()> footprint;
        std::function<std::optional<std::uint64_t>()> available;
        std::function<std::optional<SystemMemory>()> system;

        // This machine's figures: the footprint from /proc/self/status, MemAvailable and
        // MemFree from /proc/meminfo. Linux has no wired-memory figure; it stays absent.
        static Probe current();
    };

    struct Snapshot {
        std::int64_t segment = 0;
        std::string stage;
        double uptime = 0;  // seconds since the system started
        std::optional<std::uint64_t> footprintBytes;
        std::optional<std::uint64_t> availableBytes;
        std::int64_t mlxActiveBytes = 0;
        std::int64_t mlxCacheBytes = 0;
        std::int64_t mlxPeakBytes = 0;
        std::string thermal;  // "nominal", "fair", "serious", "critical" or "unknown"
        std::optional<std::uint64_t> systemWiredBytes;
        std::optional<std::uint64_t> systemFreeBytes;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    explicit LTXVideoMemoryLog(Probe probe, std::optional<std::filesystem::path> file = std::nullopt);

    // Never fails: file problems are ignored.
    Snapshot record(std::int64_t segment, const std::string& stage);

    // "VIDEO_MEMORY t=… segment=… stage=… footprintMB=… availableMB=… mlxActiveMB=…
    // mlxCacheMB=… mlxPeakMB=… thermal=…", with " wiredMB=… freeMB=…" when a system figure is
    // present; decimal megabytes, remainder dropped, "-" for an absent figure.
    static std::string logLine(const Snapshot& snapshot);

    // Appends the line and a newline to the file, first deleting a file grown past
    // 1,000,000 bytes and creating a missing file with its folders. Failures are ignored.
    void appendLine(const std::string& line);

private:
    Probe probe_;
    std::optional<std::filesystem::path> file_;
    std::mutex lock_;
};

void to_json(nlohmann::json& json, const LTXVideoMemoryLog::Snapshot& snapshot);

}  // namespace moravel::video
