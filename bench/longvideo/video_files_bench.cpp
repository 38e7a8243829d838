// The frame writer and the assembler against the ffmpeg program doing the same work on the
// same frames and files, in one run: frames per second of writing 48 frames of 768×512 with
// the writer's encoder settings, and of joining ten 48-frame pieces by stream copy
// (ffmpeg -f concat -c copy). Prints both ratios after the table. Files go to
// $MORAVEL_BENCH_SCRATCH (else a private folder in /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "videobase/video_assembler.h"
#include "videobase/video_frame_writer.h"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace {

namespace VideoFrameWriter = moravel::longvideo::VideoFrameWriter;
namespace VideoAssembler = moravel::longvideo::VideoAssembler;

// One clip is 2 seconds (48 frames at 24 a second) and 768 * 512 * 3 * 48 = 56,623,104 bytes of
// raw RGB.
constexpr int width = 768, height = 512, frameCount = 48, frameRate = 24, pieceCount = 10;

// Set by main before anything else runs, because every input and output path here is built from
// it.
std::filesystem::path scratch;
std::vector<std::uint8_t> frames;

// Runs a program found on PATH and waits for it. Any failure ends the whole benchmark, so a
// command that stops early can't be counted as a fast one. The arguments are taken by value
// because argv points into their writable buffers, which must outlive the spawn call.
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads an empty standard input, so it can't wait on or consume the terminal's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is only valid to wait for once rc is 0, and the status macros only
    // mean something after waitpid succeeds. A child killed by a signal fails WIFEXITED and counts
    // as a failure too.
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
}

void makeFrames() {
    frames.resize(std::size_t(frameCount) * width * height * 3);
    // The fixed seed gives the same frames on every run, so results can be compared between runs.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grain(-10, 10);
    std::size_t at = 0;
    for (int f = 0; f < frameCount; ++f)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // One noise value is shared by the three channels of a pixel.
                const int n = grain(random);
                // The clamp is needed at the bright end: x = 767, n = 10, f = 47 gives 40 + 159 +
                // 10 + 47 = 256, which would wrap to 0 as a byte.
                frames[at++] = std::uint8_t(std::clamp(40 + 160 * x / width + n + f, 0, 255));
                frames[at++] = std::uint8_t(std::clamp(30 + 180 * y / height + n, 0, 255));
                // The 4 * f term shifts the diagonal stripes by four pixels a frame, so the
                // encoders have motion to code.
                frames[at++] = std::uint8_t(std::clamp(90 + (x + y + 4 * f) % 64 + n, 0, 255));
            }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg reads it. It holds the same bytes that the frame writer takes from memory.
    std::ofstream(scratch / "frames.rgb", std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), std::streamsize(frames.size()));
}

void BM_frameWriter(benchmark::State& state) {
    for (auto _ : state)
        VideoFrameWriter::write(frames, frameCount, width, height, frameRate, scratch / "writer.mp4");
    // This flag multiplies the value by the iterations and divides by the elapsed time: 30
    // iterations in 3 seconds give 48 * 30 / 3 = 480 frames a second.
    state.counters["frames_per_second"] =
        benchmark::Counter(double(frameCount), benchmark::Counter::kIsIterationInvariantRate);
}

// The same encoder settings: x264 veryfast, High, CABAC, no B-frames, a key frame a second,
// the writer's bit rate and buffer, BT.709 limited range.
void BM_ffmpegEncode(benchmark::State& state) {
    const std::string rate = std::to_string(*VideoFrameWriter::averageBitRate(width, height));
    // Half the bit rate as buffer size is half a second of data at the maximum rate.
    const std::string buffer = std::to_string(*VideoFrameWriter::averageBitRate(width, height) / 2);
    for (auto _ : state)
        run({"ffmpeg",
             "-v",
             "error",
             "-nostdin",
             "-y",
             "-f",
             "rawvideo",
             "-pix_fmt",
             "rgb24",
             "-s",
             std::to_string(width) + "x" + std::to_string(height),
             "-r",
             std::to_string(frameRate),
             "-i",
             (scratch / "frames.rgb").string(),
             "-vf",
             "scale=out_color_matrix=bt709:out_range=tv:flags=bilinear",
             "-pix_fmt",
             "yuv420p",
             "-c:v",
             "libx264",
             "-preset",
             "veryfast",
             "-profile:v",
             "high",
             "-coder",
             "cabac",
             "-bf",
             "0",
             "-g",
             std::to_string(frameRate),
             "-b:v",
             rate,
             "-maxrate",
             rate,
             "-bufsize",
             buffer,
             "-color_primaries",
             "bt709",
             "-color_trc",
             "bt709",
             "-colorspace",
             "bt709",
             (scratch / "cli.mp4").string()});
    state.counters["frames_per_second"] =
        benchmark::Counter(double(frameCount), benchmark::Counter::kIsIterationInvariantRate);
}

// The single source of the piece paths: main writes the files, and both joining benchmarks read
// them, so all three must agree on the names.
std::vector<VideoAssembler::Piece> pieces() {
    std::vector<VideoAssembler::Piece> list;
    for (int i = 0; i < pieceCount; ++i)
        list.push_back({scratch / ("piece-" + std::to_string(i) + ".mp4"), {}});
    return list;
}

void BM_assembler(benchmark::State& state) {
    const auto list = pieces();
    for (auto _ : state) VideoAssembler::assemble(list, frameRate, scratch / "joined.mp4");
    state.counters["frames_per_second"] =
        benchmark::Counter(double(frameCount * pieceCount), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ffmpegConcat(benchmark::State& state) {
    {
        // The inner block closes the list file, and so flushes it, before ffmpeg opens it.
        std::ofstream list(scratch / "pieces.txt");
        for (const auto& piece : pieces()) list << "file '" << piece.url.string() << "'\n";
    }
    // The list can hold absolute paths, which the concat demuxer refuses unless -safe is 0.
    for (auto _ : state)
        run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
             (scratch / "pieces.txt").string(), "-c", "copy", (scratch / "concat.mp4").string()});
    state.counters["frames_per_second"] =
        benchmark::Counter(double(frameCount * pieceCount), benchmark::Counter::kIsIterationInvariantRate);
}

// Wall-clock time is needed for a fair ratio: ffmpeg works in a child process, whose CPU time the
// default clock of this process would not count.
BENCHMARK(BM_frameWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ffmpegEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_assembler)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ffmpegConcat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Saves each run's finished rate under its full name, then lets the base class print the usual
    // table. Runs without the counter are left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("frames_per_second");
            if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Matches by prefix because the library appends settings such as the minimum time and
    // real_time to the registered name. Returns 0 when no such run was recorded.
    double of(const std::string& prefix) const {
        for (const auto& [name, value] : rate)
            if (name.starts_with(prefix)) return value;
        return 0;
    }
    std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* base = std::getenv("MORAVEL_BENCH_SCRATCH");
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/moravel-video-bench-XXXXXX";
    // A folder given by the caller gets a subfolder of its own, so the remove_all at the end
    // deletes only that and not the caller's folder.
    scratch =
        base && *base ? std::filesystem::path(base) / "longvideo" : std::filesystem::path(::mkdtemp(pattern));
    std::filesystem::create_directories(scratch);
    makeFrames();
    // The pieces must exist before the joining benchmarks start. All ten hold the same 48 frames.
    for (const auto& piece : pieces())
        VideoFrameWriter::write(frames, frameCount, width, height, frameRate, piece.url);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Gives 0 instead of dividing by zero when a side did not run, for example because a benchmark
    // filter left it out. Otherwise 120 against 100 frames a second gives 1.2.
    const auto ratio = [&](const char* ours, const char* theirs) {
        const double a = reporter.of(ours), b = reporter.of(theirs);
        return a > 0 && b > 0 ? a / b : 0.0;
    };
    std::printf("frame writer / ffmpeg libx264 frames per second: %.3f (768x512, 48 frames)\n",
                ratio("BM_frameWriter", "BM_ffmpegEncode"));
    std::printf("assembler / ffmpeg concat copy frames per second: %.3f (ten 48-frame pieces)\n",
                ratio("BM_assembler", "BM_ffmpegConcat"));
    std::filesystem::remove_all(scratch);
    benchmark::Shutdown();
    return 0;
}
