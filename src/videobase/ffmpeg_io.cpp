/*
 * Wraps FFmpeg's C calls for reading an MP4 and for writing one that appears under its final name
 * in a single step. On the write side the muxer's bytes pass through a custom I/O context to
 * writeToFile and seekInFile, which use the output object's descriptor. The caller writes header,
 * packets and trailer, then calls commit(). FFmpeg's process-wide limits are set before either
 * path allocates.
 */
#include "videobase/ffmpeg_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "platform/uuid.h"

namespace moravel::longvideo::detail {

namespace {

// No table of a video we make or join comes near this; larger claims are damage.
constexpr std::size_t largestAllocation = std::size_t{256} << 20;
constexpr int ioBufferBytes = 1 << 16;

int writeToFile(void* opaque, std::uint8_t* data, int size) {
    const int fd = *static_cast<int*>(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        written += static_cast<int>(n);
    }
    return written;
}

std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // FFmpeg asks here for the file's size, so the position is restored before writing goes on.
    if (whence == AVSEEK_SIZE) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (here < 0 || end < 0 || ::lseek(fd, here, SEEK_SET) < 0) return AVERROR(errno);
        return end;
    }
    const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

// Reads errno, so a caller must let no other call run between the failure and this one.
[[noreturn]] void throwSystemError(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string ffmpegErrorText(const char* call, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(call) + ": " + text;
}

void prepareFFmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_max_alloc(largestAllocation);
    });
}

InputPointer openMP4Input(const std::filesystem::path& path, std::string& error) {
    prepareFFmpeg();
    const AVInputFormat* format = av_find_input_format("mp4");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    AVFormatContext* context = nullptr;
    const int rc = avformat_open_input(&context, path.c_str(), format, &options);
    // avformat_open_input() leaves options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (rc < 0) {
        error = ffmpegErrorText("avformat_open_input", rc);
        return nullptr;
    }
    return InputPointer(context);
}

AtomicMP4Output::AtomicMP4Output(const std::filesystem::path& target) : target_(target) {
    prepareFFmpeg();
    // The same folder keeps the later rename within one filesystem, where it replaces the target
    // atomically.
    temporary_ = target.parent_path() / ("." + platform::UUID::random().uuidString() + ".mp4");
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throwSystemError("cannot create the video file", temporary_);

    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferBytes));
    if (buffer) io_ = avio_alloc_context(buffer, ioBufferBytes, 1, &fd_, nullptr, writeToFile, seekInFile);
    // A constructor that throws runs no destructor, so the failure branches release by hand what
    // was acquired.
    if (!io_) {
        av_free(buffer);
        ::close(fd_);
        ::unlink(temporary_.c_str());
        throw std::bad_alloc();
    }
    if (avformat_alloc_output_context2(&context_, nullptr, "mp4", nullptr) < 0 || !context_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        ::close(fd_);
        ::unlink(temporary_.c_str());
        throw std::bad_alloc();
    }
    context_->pb = io_;
}

AtomicMP4Output::~AtomicMP4Output() {
    avformat_free_context(context_);
    if (io_) {
        // avio_context_free() leaves the buffer alone, and FFmpeg may have replaced the one passed
        // in, so it is freed through io_.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void AtomicMP4Output::commit() {
    avio_flush(io_);
    // Earlier write failures are remembered here, so this check covers the packets as well as the
    // last flush.
    if (io_->error < 0) {
        errno = EIO;
        throwSystemError("cannot write the video file", temporary_);
    }
    if (::fsync(fd_) != 0) throwSystemError("cannot sync the video file", temporary_);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since belong to another file.
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        throwSystemError("cannot replace the video file", target_);
    committed_ = true;
    const auto folder = target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder makes the rename itself durable; a failure is ignored, as the new file is
    // already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace moravel::longvideo::detail
