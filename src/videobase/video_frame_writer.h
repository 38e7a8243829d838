#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace moravel::longvideo {

// Packed 8-bit RGB frames to an H.264 MP4 file (High profile, CABAC, no B-frames, a key
// frame every second, BT.709 colour tags).
namespace VideoFrameWriter {

class WriterError : public std::exception {
public:
    enum class Case {
        appendFailed,
        invalidInput,
        cannotAddInput,
        noPixelBufferPool,
        pixelBufferUnavailable,
        failed
    };

    explicit WriterError(Case c, std::int64_t frameIndex = 0, std::string detail = {});

    Case errorCase() const { return case_; }
    std::int64_t frameIndex() const { return frameIndex_; }  // appendFailed
    // FFmpeg's own account of the failure, when it gave one; for the log only.
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Case case_;
    std::int64_t frameIndex_;
    std::string detail_;
    std::string text_;
};

// Average bit rate of a width × height video: width × height × 7,000,000 / 163,840, truncated
// (16,800,000 for 768 × 512). Nothing when it does not fit a signed 64-bit integer.
std::optional<std::int64_t> averageBitRate(std::int64_t width, std::int64_t height);

// Writes `count` frames of `width` × `height` RGB pixels (frame i at byte i·w·h·3, rows from
// the top, no padding) at `frameRate` frames per second to `url`, frame i at time
// i / frameRate. The input is checked before any file is touched (invalidInput). The video
// goes to a hidden temporary file in the same folder that replaces `url` only when complete,
// so on any failure an older file at `url` stays as it was. Blocking; `isCancelled` is polled
// before every frame and a cancellation throws runtime::CancellationError. File errors are
// std::filesystem::filesystem_error.
void write(std::span<const std::uint8_t> frames, std::int64_t count, std::int64_t width, std::int64_t height,
           std::int32_t frameRate, const std::filesystem::path& url,
           const std::function<bool()>& isCancelled = {});

}  // namespace VideoFrameWriter
}  // namespace moravel::longvideo
