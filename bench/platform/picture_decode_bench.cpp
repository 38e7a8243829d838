// Decoding a 12-megapixel JPEG and HEIC to at most 1024 pixels on the longer side, against
// ImageMagick's `convert FILE -resize 1024x1024` of the same files, in one run. The files are
// made in $MORAVEL_BENCH_SCRATCH (else $TMPDIR, else /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/picture_codec.h"
#include "platform/picture_samples.h"

// Passed to posix_spawnp so that convert runs with this process's environment.
extern char** environ;

namespace {

using namespace moravel::platform;

struct Sample {
    std::string name;
    std::filesystem::path path;
    // The encoded file as made in memory. It is used to write the file at path; the timed work
    // reads that file back.
    std::vector<std::uint8_t> bytes;
};

// Filled once by makeSamples. The benchmarks get an index into it as their argument, so its order
// must not change after registration.
std::vector<Sample> samples;

// A photo-like picture: smooth gradients with noise, so the codecs have real work.
Picture photo(std::int32_t width, std::int32_t height) {
    // Three bytes a pixel with no row padding: 4000 x 3000 needs 36,000,000. Widening to size_t
    // first keeps the product out of 32-bit arithmetic.
    Picture picture{width, height, false,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::mt19937 random(7);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const int noise = static_cast<int>(random() % 24);
            // The mask wraps rather than clamps: at x = 3999 with noise 23, 254 + 23 = 277 becomes
            // 21, so the bright edge gets dark specks. Blue stays at 149 or below and never wraps.
            p[0] = static_cast<std::uint8_t>((x * 255 / width + noise) & 255);
            p[1] = static_cast<std::uint8_t>((y * 255 / height + noise) & 255);
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + noise) & 255);
        }
    }
    return picture;
}

void makeSamples() {
    const char* scratch = std::getenv("MORAVEL_BENCH_SCRATCH");
    // An empty variable counts as unset, both here and for the final fallback to /tmp.
    if (!scratch || !*scratch) scratch = std::getenv("TMPDIR");
    const std::filesystem::path folder(scratch && *scratch ? scratch : "/tmp");
    const Picture picture = photo(4000, 3000);
    // The process id keeps two runs at the same time from overwriting each other's files.
    const std::string stem = "moravel-picture-bench-" + std::to_string(::getpid());
    samples.push_back({"jpeg", folder / (stem + ".jpg"), testing::jpegFile(picture, 0, 90)});
    auto heic = testing::heicFile(picture);
    // An empty result means no HEIC file could be made. The sample is then left out, and
    // everything later loops over what is there, so the JPEG is still measured.
    if (!heic.empty()) samples.push_back({"heic", folder / (stem + ".heic"), std::move(heic)});
    for (const auto& sample : samples) {
        std::ofstream(sample.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(sample.bytes.data()),
                   static_cast<std::streamsize>(sample.bytes.size()));
    }
}

void runConvert(const std::filesystem::path& file) {
    // Writing uncompressed PPM to /dev/null makes convert decode and resize without the cost of
    // encoding or storing a result.
    std::vector<std::string> args{"convert", file.string(), "-resize", "1024x1024", "ppm:/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // Short-circuiting keeps waitpid from running on a pid that was never set, and the status is
    // read only after a successful wait.
    if (posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "convert failed\n");
        std::exit(1);
    }
}

void decode(const Sample& sample) {
    // Reading the file is part of both sides' work.
    std::ifstream in(sample.path, std::ios::binary);
    // The extra parentheses around the first iterator stop this line from being parsed as a
    // function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(decodePicture(bytes, 1024));
}

void BM_decodePicture(benchmark::State& state) {
    const Sample& sample = samples[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(sample.name);
    for (auto _ : state) decode(sample);
}

void BM_imageMagickConvert(benchmark::State& state) {
    const Sample& sample = samples[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(sample.name);
    for (auto _ : state) runConvert(sample.path);
}

template <typename F>
double bestSeconds(F&& work) {
    // Higher than any real run, so the first result always replaces it. The fastest of three is
    // the one least disturbed by other load.
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: the number of samples decides how many benchmarks are registered below.
    makeSamples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Registered at run time because the sample count is not known at compile time. Each
        // sample gets a decode and a convert benchmark next to each other, told apart by the
        // label.
        benchmark::RegisterBenchmark("BM_decodePicture", BM_decodePicture)
            ->Arg(static_cast<int>(i))
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_imageMagickConvert", BM_imageMagickConvert)
            ->Arg(static_cast<int>(i))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& sample : samples) {
        // Measured again here, apart from the table, so the summary is printed even if a filter
        // skipped the benchmarks.
        const double ours = bestSeconds([&] { decode(sample); });
        const double theirs = bestSeconds([&] { runConvert(sample.path); });
        // The ratio is their time over ours: 100 ms for convert against 50 ms for decodePicture
        // prints 2.00.
        std::printf(
            "%s 4000x3000 to 1024: decodePicture %.0f ms, convert -resize %.0f ms, ratio %.2f (>1: faster)\n",
            sample.name.c_str(), ours * 1e3, theirs * 1e3, theirs / ours);
        // Each file is removed only after its last use, since both the benchmarks and the two
        // timings above read it from disk.
        std::filesystem::remove(sample.path);
    }
    return 0;
}
