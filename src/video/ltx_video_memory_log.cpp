/*
 * Takes one reading of process, mlx and system memory per call and turns it into a snapshot and a
 * single text line. `record` runs the probe's callbacks, adds mlx's own counters and the uptime,
 * formats the line, and sends it to standard output, the system log and, when a path was given,
 * the file. Only the file append runs under the lock, which keeps the size check, the deletion and
 * the write of one call together. A figure that could not be read travels as an empty optional:
 * the line shows "-" for it and the JSON leaves its key out.
 */
#include "video/ltx_video_memory_log.h"

#include <fcntl.h>
#include <mlx/memory.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/system_log.h"

namespace moravel::video {

namespace {

constexpr std::uint64_t largestLogBytes = 1'000'000;
constexpr std::string_view logCategory = "video-memory";

// Whole megabytes by integer division: 1,999,999 bytes give "1" and 999,999 give "0", which stays
// distinct from the "-" of an absent figure.
std::string megabytes(const std::optional<std::uint64_t>& bytes) {
    return bytes ? std::to_string(*bytes / 1'000'000) : "-";
}

// CLOCK_BOOTTIME also counts the time the machine spends suspended, so the distance between two
// lines includes sleep. A failed read gives 0.
double uptimeSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A field of /proc/meminfo in bytes.
std::optional<std::uint64_t> memInfoField(std::string_view name) {
    std::ifstream file("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    std::string unit;
    // getline drops the unit so that the next read starts at a key. For "MemFree: 2048 kB" the key
    // is one character longer than the name, and the result is 2048 · 1024 = 2,097,152 bytes. A
    // line without a number in second place ends the loop, and the field counts as absent.
    while (file >> key >> kilobytes) {
        std::getline(file, unit);
        if (key.size() == name.size() + 1 && key.compare(0, name.size(), name) == 0 && key.back() == ':')
            return kilobytes * 1024;
    }
    return std::nullopt;
}

// Calling an empty std::function throws; an unset callback gives an empty value here instead, so a
// probe may fill in only some of its figures.
template <typename T>
auto call(const std::function<T()>& callback) -> T {
    return callback ? callback() : T{};
}

}  // namespace

LTXVideoMemoryLog::Probe LTXVideoMemoryLog::Probe::current() {
    Probe probe;
    probe.footprint = []() -> std::optional<std::uint64_t> {
        const auto memory = platform::currentProcessMemory();
        if (!memory) return std::nullopt;
        return memory->footprintBytes;
    };
    probe.available = []() -> std::optional<std::uint64_t> {
        const auto bytes = platform::availableMemory();
        // A negative count would turn into a huge number in the unsigned cast, so it is reported
        // as absent.
        if (!bytes || *bytes < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*bytes);
    };
    probe.system = []() -> std::optional<SystemMemory> {
        const auto free = memInfoField("MemFree");
        if (!free) return std::nullopt;
        return SystemMemory{std::nullopt, free};
    };
    return probe;
}

LTXVideoMemoryLog::LTXVideoMemoryLog(Probe probe, std::optional<std::filesystem::path> file)
    : probe_(std::move(probe)), file_(std::move(file)) {}

LTXVideoMemoryLog::Snapshot LTXVideoMemoryLog::record(std::int64_t segment, const std::string& stage) {
    const auto system = call(probe_.system);
    Snapshot snapshot;
    snapshot.segment = segment;
    snapshot.stage = stage;
    snapshot.uptime = uptimeSeconds();
    snapshot.footprintBytes = call(probe_.footprint);
    snapshot.availableBytes = call(probe_.available);
    snapshot.mlxActiveBytes = static_cast<std::int64_t>(mlx::core::get_active_memory());
    snapshot.mlxCacheBytes = static_cast<std::int64_t>(mlx::core::get_cache_memory());
    snapshot.mlxPeakBytes = static_cast<std::int64_t>(mlx::core::get_peak_memory());
    // Linux gives a process no thermal state of its own.
    snapshot.thermal = "unknown";
    if (system) {
        snapshot.systemWiredBytes = system->wiredBytes;
        snapshot.systemFreeBytes = system->freeBytes;
    }

    const std::string line = logLine(snapshot);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    platform::systemLog(line, logCategory);
    if (file_) {
        std::lock_guard guard(lock_);
        appendLine(line);
    }
    return snapshot;
}

std::string LTXVideoMemoryLog::logLine(const Snapshot& snapshot) {
    char uptime[64];
    std::snprintf(uptime, sizeof uptime, "%.1f", snapshot.uptime);
    std::string line =
        "VIDEO_MEMORY t=" + std::string(uptime) + " segment=" + std::to_string(snapshot.segment) +
        " stage=" + snapshot.stage + " footprintMB=" + megabytes(snapshot.footprintBytes) +
        " availableMB=" + megabytes(snapshot.availableBytes) +
        " mlxActiveMB=" + std::to_string(snapshot.mlxActiveBytes / 1'000'000) +
        " mlxCacheMB=" + std::to_string(snapshot.mlxCacheBytes / 1'000'000) +
        " mlxPeakMB=" + std::to_string(snapshot.mlxPeakBytes / 1'000'000) + " thermal=" + snapshot.thermal;
    // One known figure brings in both fields: with only the free memory known the line ends in "
    // wiredMB=- freeMB=…".
    if (snapshot.systemWiredBytes || snapshot.systemFreeBytes)
        line += " wiredMB=" + megabytes(snapshot.systemWiredBytes) +
                " freeMB=" + megabytes(snapshot.systemFreeBytes);
    return line;
}

void LTXVideoMemoryLog::appendLine(const std::string& line) {
    if (!file_) return;
    const std::filesystem::path& path = *file_;
    struct stat status {};
    // The size is checked before the append, so the file can pass the limit by one line. lstat
    // looks at a link itself, so a link or folder at this path is not deleted.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > largestLogBytes)
        ::unlink(path.c_str());
    std::error_code error;
    if (::lstat(path.c_str(), &status) != 0 && path.has_parent_path() &&
        !std::filesystem::exists(path.parent_path(), error)) {
        try {
            platform::makePrivateDirectory(path.parent_path());
        } catch (const std::exception&) {
        }
    }
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // or zero drops the rest of the line.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void to_json(nlohmann::json& json, const LTXVideoMemoryLog::Snapshot& snapshot) {
    json = nlohmann::json::object();
    json["segment"] = snapshot.segment;
    json["stage"] = snapshot.stage;
    json["uptime"] = snapshot.uptime;
    if (snapshot.footprintBytes) json["footprintBytes"] = *snapshot.footprintBytes;
    if (snapshot.availableBytes) json["availableBytes"] = *snapshot.availableBytes;
    json["mlxActiveBytes"] = snapshot.mlxActiveBytes;
    json["mlxCacheBytes"] = snapshot.mlxCacheBytes;
    json["mlxPeakBytes"] = snapshot.mlxPeakBytes;
    json["thermal"] = snapshot.thermal;
    if (snapshot.systemWiredBytes) json["systemWiredBytes"] = *snapshot.systemWiredBytes;
    if (snapshot.systemFreeBytes) json["systemFreeBytes"] = *snapshot.systemFreeBytes;
}

}  // namespace moravel::video
