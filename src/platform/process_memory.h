#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace moravel::platform {

// Memory figures of this process from /proc/self/status, in bytes; 0 where the kernel
// gives no value.
struct ProcessMemory {
    // VmRSS: pages resident now.
    std::uint64_t residentBytes = 0;
    // VmHWM: the highest resident size since the process started.
    std::uint64_t peakResidentBytes = 0;
    // What the process itself holds in memory or swap (RssAnon + RssShmem + VmSwap): the
    // nearest Linux figure to a physical footprint; file-backed pages the kernel can drop
    // are left out.
    std::uint64_t footprintBytes = 0;

    bool operator==(const ProcessMemory&) const = default;
};

// Reads /proc/self/status; nullopt when it cannot be read.
std::optional<ProcessMemory> currentProcessMemory();
// Parses a status file in /proc/<pid>/status form; nullopt when it cannot be read.
std::optional<ProcessMemory> readProcessMemory(const std::filesystem::path& statusFile);

// MemAvailable of /proc/meminfo in bytes (signed, as callers compare it with signed sums);
// nullopt when the file or the field cannot be read.
std::optional<std::int64_t> availableMemory();
std::optional<std::int64_t> availableMemory(const std::filesystem::path& meminfoFile);

// MemTotal of /proc/meminfo in bytes; nullopt when unreadable.
std::optional<std::int64_t> physicalMemory();

// The process's peak resident size from getrusage(RUSAGE_SELF) in bytes; 0 when the query
// fails.
std::uint64_t peakResidentBytesFromUsage();

// Hands memory that the allocator keeps after a burst back to the system (malloc_trim).
// Takes a few milliseconds: call it off any queue that others wait on.
void releaseFreeMemory();

}  // namespace moravel::platform
