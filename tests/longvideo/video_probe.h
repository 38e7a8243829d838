#pragma once

// An independent reader of the MP4 files under test: FFmpeg's own command-line tools.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace moravel::longvideo::testing {

// What ffprobe reports of a file's first video stream, with every frame counted.
struct ProbedVideo {
    std::string codec;    // "h264"
    std::string profile;  // "High"
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frames = 0;  // counted by decoding
    std::string frameRate;    // "24/1"
    std::int64_t bitRate = 0;
    std::string colorPrimaries, colorTransfer, colorSpace;
    bool cabac = false;                     // from the encoder's settings in the stream
    std::vector<double> times;              // presentation time of every packet, seconds
    std::vector<bool> keyFrames;            // per packet
    std::vector<std::string> pictureTypes;  // per decoded frame: "I", "P", "B"
    std::optional<double> rotation;         // from the display matrix, when the file has one
};

// Runs ffprobe on `file`; nothing when ffprobe cannot read it.
std::optional<ProbedVideo> probeVideo(const std::filesystem::path& file);

// Decodes every frame to packed RGB with the ffmpeg program.
std::vector<std::uint8_t> decodeRGB(const std::filesystem::path& file);

// Runs a program with arguments (no shell) and returns its standard output; nothing when it
// cannot be started or exits with a failure.
std::optional<std::string> runProgram(const std::vector<std::string>& arguments);

// PSNR in dB of `decoded` against `original` (same size); infinity when equal.
double psnr(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& decoded);

// `count` frames of w × h RGB: smooth gradients, a moving square and fine texture, so the
// encoder has real work and motion to code.
std::vector<std::uint8_t> testFrames(int count, int width, int height, std::uint32_t seed = 1);

}  // namespace moravel::longvideo::testing
