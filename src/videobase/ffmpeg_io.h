#pragma once

// Small owners and helpers around FFmpeg's C structures, shared by the frame writer and the
// assembler. Not part of the folder's public surface.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace moravel::longvideo::detail {

struct FormatInputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using InputPointer = std::unique_ptr<AVFormatContext, FormatInputCloser>;
using CodecPointer = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePointer = std::unique_ptr<AVFrame, FrameFree>;
using PacketPointer = std::unique_ptr<AVPacket, PacketFree>;
using SwsPointer = std::unique_ptr<SwsContext, SwsFree>;

// FFmpeg's text for an error code, prefixed with the call that returned it.
std::string ffmpegErrorText(const char* call, int code);

// Process-wide FFmpeg set-up, done once: quiet logging, and a cap on any single allocation
// so that a damaged file claiming gigabytes of tables cannot make FFmpeg ask for them.
void prepareFFmpeg();

// Opens an MP4 (or QuickTime) file for reading with the MP4 demuxer only and the file
// protocol only, so a file's content can never make the reader pick another format, follow
// a playlist or reach another URL. Returns null and sets `error` when it cannot be opened.
InputPointer openMP4Input(const std::filesystem::path& path, std::string& error);

// The hidden temporary MP4 beside a target: "." + a new UUID + ".mp4" in the target's folder,
// created 0600 with O_EXCL|O_NOFOLLOW and written through FFmpeg's muxer. commit() flushes it
// to disk and renames it over the target; a file that is never committed is removed, so the
// target keeps its old content on every failure.
class AtomicMP4Output {
public:
    explicit AtomicMP4Output(const std::filesystem::path& target);
    ~AtomicMP4Output();
    AtomicMP4Output(const AtomicMP4Output&) = delete;
    AtomicMP4Output& operator=(const AtomicMP4Output&) = delete;

    // The muxer context, with its "mp4" output format and I/O attached. The caller adds
    // streams and writes the header, packets and trailer.
    AVFormatContext* context() const { return context_; }

    // Throws std::filesystem::filesystem_error when the file cannot be synced or renamed.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* context_ = nullptr;
    bool committed_ = false;
};

}  // namespace moravel::longvideo::detail
