/*
 * Reads the MP4 files under test by running ffprobe and ffmpeg as child processes and turning what
 * they print into values. runProgram starts the processes; probeVideo and decodeRGB build their
 * results on its captured output. testFrames makes repeatable source pixels, and psnr measures how
 * far the pixels from decodeRGB are from such a source. A failed run travels on as an empty
 * optional or an empty vector, which psnr scores as 0.
 */
#include "longvideo/video_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

extern char** environ;

namespace moravel::longvideo::testing {

std::optional<std::string> runProgram(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    // Both ends close in the child at exec; only the copy made by adddup2 stays open there, as its
    // standard output.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv needs writable char pointers, so they point into this copy, which must stay unchanged
    // until the spawn.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // The parent's own write end is closed by now. While it stayed open, read would never report
    // the end of the output.
    std::string output;
    if (rc == 0) {
        char buffer[1 << 16];
        // The pipe is drained before waitpid, because a child blocked on a full pipe would never
        // exit.
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    }
    ::close(pipeEnds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    // Output of a child that was killed or returned non-zero is dropped, however much of it
    // arrived.
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::optional<ProbedVideo> probeVideo(const std::filesystem::path& file) {
    const auto streams =
        runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_streams",
                    "-show_frames", "-show_packets", "-of", "json", file.string()});
    if (!streams) return std::nullopt;
    // With exceptions switched off, bad JSON comes back as a discarded value.
    const auto json = nlohmann::json::parse(*streams, nullptr, false);
    if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) return std::nullopt;
    const auto& s = json["streams"][0];
    ProbedVideo video;
    video.codec = s.value("codec_name", "");
    video.profile = s.value("profile", "");
    video.width = s.value("width", 0);
    video.height = s.value("height", 0);
    // ffprobe prints this count and the bit rate as JSON strings, hence the conversion from text.
    video.frames = std::stoll(s.value("nb_read_frames", "0"));
    video.frameRate = s.value("r_frame_rate", "");
    video.bitRate = std::stoll(s.value("bit_rate", "0"));
    video.colorPrimaries = s.value("color_primaries", "");
    video.colorTransfer = s.value("color_transfer", "");
    video.colorSpace = s.value("color_space", "");
    if (s.contains("side_data_list"))
        for (const auto& side : s["side_data_list"])
            if (side.contains("rotation")) video.rotation = side["rotation"].get<double>();
    // Asked for packets and frames together, ffprobe mixes both in one array, told apart by type.
    // Packets come in file order, so with B-frames their times need not rise, and pictureTypes
    // does not line up with times by index.
    for (const auto& entry : json.value("packets_and_frames", nlohmann::json::array())) {
        if (entry.value("type", "") == "packet") {
            video.times.push_back(std::stod(entry.value("pts_time", "0")));
            video.keyFrames.push_back(entry.value("flags", "").find('K') != std::string::npos);
        } else if (entry.value("type", "") == "frame") {
            video.pictureTypes.push_back(entry.value("pict_type", ""));
        }
    }

    // The entropy coder as the stream's picture parameter set declares it.
    const auto trace = runProgram(
        {"sh", "-c", "ffmpeg -hide_banner -nostdin -i \"$0\" -c copy -bsf:v trace_headers -f null - 2>&1",
         file.string()});
    // The trace goes to standard error, which the shell joins to standard output; the path is
    // passed as $0 and is never parsed as shell text. The run of spaces is part of the match.
    video.cabac = trace && trace->find("entropy_coding_mode_flag                                    1") !=
                               std::string::npos;
    return video;
}

std::vector<std::uint8_t> decodeRGB(const std::filesystem::path& file) {
    const auto raw = runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "rawvideo",
                                 "-pix_fmt", "rgb24", "-"});
    return raw ? std::vector<std::uint8_t>(raw->begin(), raw->end()) : std::vector<std::uint8_t>{};
}

double psnr(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& decoded) {
    if (original.size() != decoded.size() || original.empty()) return 0;
    double squared = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        const double d = double(original[i]) - double(decoded[i]);
        squared += d * d;
    }
    if (squared == 0) return std::numeric_limits<double>::infinity();
    // If every byte is off by 5, the mean square is 25 and the result is 10 * log10(65025 / 25),
    // about 34.15 dB.
    return 10 * std::log10(255.0 * 255.0 / (squared / double(original.size())));
}

std::vector<std::uint8_t> testFrames(int count, int width, int height, std::uint32_t seed) {
    std::vector<std::uint8_t> frames(std::size_t(count) * width * height * 3);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    std::size_t at = 0;
    for (int f = 0; f < count; ++f) {
        // The square moves 7 pixels a frame and wraps before it leaves the picture: at width 64 it
        // is 16 wide and starts at 0 to 47, so frame 7 puts it at 49 % 48 = 1.
        const int squareX = (f * 7) % std::max(1, width - width / 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool square =
                    x >= squareX && x < squareX + width / 4 && y >= height / 3 && y < height / 3 + height / 4;
                int r = square ? 230 : 40 + 160 * x / std::max(1, width - 1);
                int g = square ? 60 : 30 + 180 * y / std::max(1, height - 1);
                int b = square ? 40 : 90 + 60 * ((x + y + 3 * f) % 64) / 64;
                // One draw serves all three channels, so the grain changes brightness more than
                // hue.
                const int n = grain(random);
                frames[at++] = std::uint8_t(std::clamp(r + n, 0, 255));
                frames[at++] = std::uint8_t(std::clamp(g + n, 0, 255));
                frames[at++] = std::uint8_t(std::clamp(b + n, 0, 255));
            }
    }
    return frames;
}

}  // namespace moravel::longvideo::testing
