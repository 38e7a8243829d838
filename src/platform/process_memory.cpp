/*
 * Reads memory figures from the kernel's line-based text files under /proc and from getrusage, and
 * hands them out in bytes. One line parser serves both file readers: the status reader scans the
 * whole file to gather several fields, while the meminfo reader stops at the first match. A file
 * that cannot be opened gives nullopt.
 */
#include "platform/process_memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace moravel::platform {
namespace {

// A "Name:   1234 kB" line's value in bytes; nullopt when the line is another field.
std::optional<std::uint64_t> fieldBytes(std::string_view line, std::string_view name) {
    // The length test keeps the index in range, and the colon rejects longer names that merely
    // begin with the wanted one.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':')
        return std::nullopt;
    std::string_view rest = line.substr(name.size() + 1);
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A value without leading digits, or too large for 64 bits, counts as no field.
    if (error != std::errc()) return std::nullopt;
    std::string_view unit(end, rest.data() + rest.size() - end);
    // With nothing after the number the search returns npos, and substr would throw on that, so it
    // is capped to the length.
    unit = unit.substr(std::min(unit.find_first_not_of(" \t"), unit.size()));
    // "1234 kB" becomes 1234 * 1024 = 1263616; a number without this unit is returned as it
    // stands.
    if (unit.substr(0, 2) == "kB") return value * 1024;
    return value;
}

std::optional<std::int64_t> meminfoField(const std::filesystem::path& file, std::string_view name) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (auto bytes = fieldBytes(line, name))
            return static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX));
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessMemory> readProcessMemory(const std::filesystem::path& statusFile) {
    std::ifstream in(statusFile);
    if (!in) return std::nullopt;
    ProcessMemory memory;
    std::uint64_t anon = 0, shmem = 0, swap = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (auto v = fieldBytes(line, "VmRSS"))
            memory.residentBytes = *v;
        else if (auto v = fieldBytes(line, "VmHWM"))
            memory.peakResidentBytes = *v;
        else if (auto v = fieldBytes(line, "RssAnon"))
            anon = *v;
        else if (auto v = fieldBytes(line, "RssShmem"))
            shmem = *v;
        else if (auto v = fieldBytes(line, "VmSwap"))
            swap = *v;
    }
    // Fields absent from the file count as zero. With 1000, 200 and 300 kB the sum is 1500 kB, or
    // 1536000 bytes; file-backed resident pages are not included.
    memory.footprintBytes = anon + shmem + swap;
    return memory;
}

std::optional<ProcessMemory> currentProcessMemory() {
    return readProcessMemory("/proc/self/status");
}

std::optional<std::int64_t> availableMemory(const std::filesystem::path& meminfoFile) {
    return meminfoField(meminfoFile, "MemAvailable");
}

std::optional<std::int64_t> availableMemory() {
    return availableMemory("/proc/meminfo");
}

std::optional<std::int64_t> physicalMemory() {
    return meminfoField("/proc/meminfo", "MemTotal");
}

std::uint64_t peakResidentBytesFromUsage() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

}  // namespace moravel::platform
