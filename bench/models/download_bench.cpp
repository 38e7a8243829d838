// Downloading one 2 GiB model file from an HTTPS server on loopback into its partial file,
// against `curl -o FILE` of the same file from the same server into the same folder, synced to
// disk as our download syncs its partial file, in one run (and, to tell the disk from the
// transfer, `curl -o /dev/null`); and the resident memory while it arrives (it must not grow
// with the file). The size can be lowered with MORAVEL_DOWNLOAD_BENCH_BYTES. Files go to
// $MORAVEL_BENCH_SCRATCH (else $TMPDIR, else /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "models/https_test_server.h"
#include "models/second_source.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using moravel::models::SecondSource;
using moravel::testing::HttpsTestServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDigest(64, 'a');  // the transfer does not hash; any well-formed digest names it

std::int64_t fileBytes() {
    const char* text = std::getenv("MORAVEL_DOWNLOAD_BENCH_BYTES");
    return text && *text ? std::atoll(text) : (std::int64_t{2} << 30);
}

fs::path scratchFolder() {
    const char* scratch = std::getenv("MORAVEL_BENCH_SCRATCH");
    if (!scratch || !*scratch) scratch = std::getenv("TMPDIR");
    const fs::path folder = fs::path(scratch && *scratch ? scratch : "/tmp") /
                            ("moravel-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

void writeServedFile(const fs::path& path, std::int64_t size) {
    std::vector<char> block(4 << 20);
    std::mt19937 random(11);
    for (auto& c : block) c = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t left = size; left > 0;) {
        const auto n = static_cast<std::streamsize>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), n);
        left -= n;
    }
}

std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

// Seconds for curl to fetch the file into `output` and, for a real file, for its data to reach
// the disk; 0 when it fails.
double runCurl(const HttpsTestServer& server, const std::string& output) {
    const std::string url = server.baseURL() + kDigest;
    const std::string header = std::string("X-Moravel-App: ") + kToken;
    std::vector<std::string> args{"curl", "-sS",  "--fail", "--cacert", server.caFile().string(),
                                  "-H",   header, "-o",     output,     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    if (output != "/dev/null") {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        const bool synced = ::fdatasync(fd) == 0;
        ::close(fd);
        if (!synced) return 0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SecondSourceDownload(benchmark::State& state) {
    const std::int64_t size = fileBytes();
    const fs::path folder = scratchFolder();
    const fs::path served = folder / "served.bin";
    writeServedFile(served, size);
    HttpsTestServer server(
        folder, [&](const HttpsTestServer::Request& r) { return HttpsTestServer::serveFile(r, served); });
    const SecondSource source({server.baseURL(), kToken, server.caFile(), std::chrono::seconds(60),
                               std::chrono::milliseconds(500)});

    double ours = 0;
    double curlFile = 0;  // the reference
    double curlNull = 0;
    std::int64_t baseline = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        // Each transfer starts with no dirty pages of the one before, so none pays for another's
        // writeback; the file reference runs first.
        ::sync();
        curlFile = runCurl(server, (folder / "curl.bin").string());
        fs::remove(folder / "curl.bin");
        fs::remove(SecondSource::partialURL(kDigest, folder));
        ::sync();
        baseline = residentBytes();
        peak = baseline;
        const auto start = Clock::now();
        source.download(kDigest, size, folder, [&](std::int64_t) { peak = std::max(peak, residentBytes()); });
        ours = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(ours);
        ::sync();
        curlNull = runCurl(server, "/dev/null");
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    state.counters["MiB"] = mib;
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["curl_MiBps"] = curlFile > 0 ? mib / curlFile : 0;
    state.counters["vs_curl"] = curlFile > 0 ? curlFile / ours : 0;  // > 1: faster than curl
    state.counters["curl_null_MiBps"] = curlNull > 0 ? mib / curlNull : 0;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - baseline) / (1 << 20);
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_SecondSourceDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
