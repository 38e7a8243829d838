// Throughput of sha256HexOfFile against `openssl dgst -sha256` on the same file, in one run.
// MORAVEL_BENCH_FILE_BYTES sets the file size (default 1 GiB); the file is generated in
// $TMPDIR (else /tmp) and removed at the end. Prints the ratio of the two throughputs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "wire/host_file.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

// Set in main and writeFile before the benchmarks run; both benchmarks then read the same path and
// size.
std::filesystem::path benchFile;
std::int64_t benchBytes = 1LL << 30;

void writeFile() {
    const char* base = std::getenv("TMPDIR");
    benchFile = std::filesystem::path(base && *base ? base : "/tmp") / ("moravel-sha256-bench-" + std::to_string(::getpid()));
    // O_EXCL makes an existing file of that name an error rather than something to overwrite.
    const int fd = ::open(benchFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // A fixed seed gives the same bytes in each run. It must not be 0, because the xorshift steps
    // below would then yield zeros forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t written = 0; written < benchBytes;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last block may be short: a file of 1572864 bytes gets 1048576, then 524288.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(benchBytes - written, 1 << 20));
        if (::write(fd, block.data(), want) != static_cast<ssize_t>(want)) {
            std::perror("write");
            std::exit(1);
        }
        written += static_cast<std::int64_t>(want);
    }
    ::close(fd);
}

void runOpenssl() {
    std::vector<std::string> args{"openssl", "dgst", "-sha256", benchFile.string()};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failed spawn leaves no child to wait for, so rc is tested first. Ending the program keeps
    // a failed run, which may be very short, from counting as high throughput.
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "openssl dgst failed\n");
        std::exit(1);
    }
}

void BM_sha256HexOfFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(moravel::wire::sha256HexOfFile("", "", benchFile));
    // Yields the bytes_per_second counter that RatioReporter reads.
    state.SetBytesProcessed(state.iterations() * benchBytes);
}

void BM_opensslDgst(benchmark::State& state) {
    for (auto _ : state) runOpenssl();
    state.SetBytesProcessed(state.iterations() * benchBytes);
}

// Wall time, because openssl hashes in a child process whose CPU time is not counted in this
// one's.
BENCHMARK(BM_sha256HexOfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_opensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each benchmark's throughput to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) throughput[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* bytes = std::getenv("MORAVEL_BENCH_FILE_BYTES")) benchBytes = std::atoll(bytes);
    // std::atoll gives 0 for text that is not a number, which ends up at the default of 1 GiB,
    // like a negative size.
    if (benchBytes <= 0) benchBytes = 1LL << 30;
    benchmark::Initialize(&argc, argv);
    writeFile();
    moravel::wire::sha256HexOfFile("", "", benchFile);  // warm the page cache for both readers
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove(benchFile);
    double ours = 0, theirs = 0;
    for (const auto& [name, value] : reporter.throughput) {
        // Matches by prefix, since the library appends settings such as the minimum time to the
        // name.
        if (name.starts_with("BM_sha256HexOfFile")) ours = value;
        if (name.starts_with("BM_opensslDgst")) theirs = value;
    }
    // A benchmark left out by a filter keeps its 0, and no ratio is printed.
    if (ours > 0 && theirs > 0)
        std::printf("sha256HexOfFile / openssl dgst throughput: %.3f (%lld-byte file)\n", ours / theirs,
                    static_cast<long long>(benchBytes));
    benchmark::Shutdown();
    return 0;
}
