/*
 * Keeps a segmented video job on disk so that it can be continued: state.json holds the progress,
 * and numbered body, tail and lead files hold the finished material. create writes the first
 * state, while open accepts a directory only if the state is consistent and the files it implies
 * exist. Changes to the state are made on a copy, written by atomic replacement, and only then
 * taken into memory. Finished segments are joined by saveVideo, and the last raw frame can be read
 * back from the lead file.
 */
#include "video/ltx_video_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mlx/mlx.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/uuid.h"
#include "videobase/video_assembler.h"
#include "videobase/video_frame_writer.h"

namespace moravel::video {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using longvideo::VideoJobState;

namespace {

// A state.json holds a storyboard and two latent tails; anything far larger is not ours.
constexpr std::int64_t kStateFileLimit = 64 * 1024 * 1024;

[[noreturn]] void throwJobFileError(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

std::int64_t framesPerSegmentOf(const VideoJobState& state) { return state.framesPerSegment.value_or(24); }

// Frames per segment over the generated frame rate; with the defaults, 24 / 12 = 2 seconds.
double storyboardSegmentSeconds(const VideoJobState& state) {
    return static_cast<double>(framesPerSegmentOf(state)) /
           static_cast<double>(state.generatedFrameRate.value_or(12));
}

// The whole file, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> readWholeFile(const fs::path& path, std::int64_t limit) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    struct stat info {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= limit;
    if (ok) {
        content.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A zero read before the expected size means the file shrank meanwhile; it counts as
            // unreadable, so partial content is not returned.
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return content;
}

}  // namespace

LTXVideoJob::JobError::JobError(std::string text)
    : text_(std::move(text)), what_("The video job could not be continued (" + text_ + ").") {}

void writeFileAtomically(const fs::path& target, const void* data, std::size_t size) {
    // The temporary sits in the target's own directory because rename replaces atomically only
    // within one file system. Readers see the old content or the new, not a mixture.
    const fs::path temporary =
        target.parent_path() / ("." + platform::UUID::random().uuidString() + ".tmp");
    // O_EXCL refuses an existing name, and mode 0600 limits the file to its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwJobFileError("cannot create", temporary, errno);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    int failure = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the target's name is not given to data that has yet to reach
    // the disk.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed even after a failure, but the first error is the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throwJobFileError("cannot replace", target, failure);
    }
}

LTXVideoJob::LTXVideoJob(fs::path directory, VideoJobState state, std::unique_ptr<LTXSegmentPipeline> pipeline)
    : directory_(std::move(directory)), state_(std::move(state)), pipeline_(std::move(pipeline)) {}

LTXVideoJob LTXVideoJob::create(const fs::path& directory, VideoJobState state,
                                std::unique_ptr<LTXSegmentPipeline> pipeline) {
    LTXVideoJob job(directory, std::move(state), std::move(pipeline));
    std::error_code ignored;
    // An existence check that itself fails also counts as occupied, so a job that cannot be seen
    // is not overwritten.
    if (!job.state_.isConsistent() || fs::exists(directory / "state.json", ignored) || ignored)
        throw JobError::unreadable("new job state or occupied job directory");
    // Owner-only permissions are set on a directory made here; one that already exists keeps its
    // own.
    if (!fs::is_directory(directory)) {
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    }
    job.writeState(job.state_);
    return job;
}

std::optional<LTXVideoJob> LTXVideoJob::open(const fs::path& directory, std::unique_ptr<LTXSegmentPipeline> pipeline) {
    // A missing, oversized, malformed or inconsistent state gives nullopt rather than an
    // exception, and so does a missing file further down.
    const auto text = readWholeFile(directory / "state.json", kStateFileLimit);
    if (!text) return std::nullopt;
    VideoJobState state;
    try {
        state = nlohmann::json::parse(*text).get<VideoJobState>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!state.isConsistent()) return std::nullopt;
    // The segment length follows from the frame counts, so a differing stored value is replaced
    // and the storyboard validated again. The correction stays in memory until the next
    // writeState.
    if (state.storyboard && state.storyboard->segmentSeconds != storyboardSegmentSeconds(state)) {
        state.storyboard->segmentSeconds = storyboardSegmentSeconds(state);
        try {
            state.storyboard->validate();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    LTXVideoJob job(directory, std::move(state), std::move(pipeline));
    const auto present = [&](const char* format, std::int64_t index) {
        std::error_code ignored;
        return fs::exists(job.fileURL(format, index), ignored);
    };
    const VideoJobState& s = job.state_;
    // Segments below baseSegments come from the base video and have no body here. With 3 base and
    // 5 done, body-0003, body-0004, tail-0005 and lead-0005 must exist.
    for (std::int64_t i = s.baseSegments; i < s.doneSegments; ++i)
        if (!present("body-%04d.mp4", i)) return std::nullopt;
    // A job that has added nothing to its base needs no tail, though it still needs a lead if
    // segments are done.
    if (s.doneSegments != s.baseSegments && !present("tail-%04d.mp4", s.doneSegments)) return std::nullopt;
    if (s.doneSegments == 0) return job;
    if (!present("lead-%04d.rgb", s.doneSegments)) return std::nullopt;
    return job;
}

void LTXVideoJob::writeState(const VideoJobState& state) const {
    const std::string text = nlohmann::json(state).dump();
    writeFileAtomically(directory_ / "state.json", text.data(), text.size());
}

void LTXVideoJob::removeDirectory() const { fs::remove_all(directory_); }

void LTXVideoJob::adoptStoryboard(const wire::VideoStoryboard& storyboard, bool sourceIsPhoto) {
    storyboard.validate();
    if (storyboard.startSegment > state_.doneSegments || storyboard.targetSegments != state_.targetSegments ||
        storyboard.segmentSeconds != storyboardSegmentSeconds(state_))
        throw JobError::unreadable("storyboard segment range");
    // Copy, write, then commit: if the write throws, state_ still matches the file on disk.
    VideoJobState copy = state_;
    copy.storyboard = storyboard;
    copy.sourceIsPhoto = sourceIsPhoto;
    writeState(copy);
    state_ = std::move(copy);
}

void LTXVideoJob::recordContinuity(const longvideo::VideoContinuityProgress& progress) {
    progress.validate();
    const auto& stored = state_.continuity;
    // Progress must concern the next segment to be made, whose index equals doneSegments. The
    // correction counts may not fall; with nothing stored they start from 0.
    if (progress.segment != state_.doneSegments ||
        progress.guideCorrections < (stored ? stored->guideCorrections : 0) ||
        progress.segmentCorrections < (stored ? stored->segmentCorrections : 0))
        throw JobError::unreadable("continuity attempt");
    // Compared before the commit, because stored refers into state_ and would show the new value
    // afterwards.
    const bool unchanged = stored && *stored == progress;
    VideoJobState copy = state_;
    copy.continuity = progress;
    writeState(copy);
    state_ = std::move(copy);
    if (!unchanged) {
        // A decision that changes the segment's inputs makes it start again from its first step.
        pipeline_->resetSampling();
        mx::clear_cache();
    }
}

platform::Picture LTXVideoJob::lastFrameImage() const {
    // Before the first segment there is no lead file, so the opening picture stands as the last
    // frame.
    if (state_.doneSegments == 0) return platform::loadPicture(directory_ / "opening.png");
    const std::int64_t frameSize = state_.width * state_.height * 3;
    const fs::path path = fileURL("lead-%04d.rgb", state_.doneSegments);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwJobFileError("cannot open", path, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frameSize));
    // The lead holds consecutive raw RGB frames, so the last one starts one frame size before the
    // end. With 10 frames in the lead, 9 are skipped.
    const off_t start = static_cast<off_t>(leadByteCount() - frameSize);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error leaves done short, which is reported after the descriptor is
        // closed.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) throw JobError::unreadable("last frame");
    platform::Picture picture;
    picture.width = static_cast<std::int32_t>(state_.width);
    picture.height = static_cast<std::int32_t>(state_.height);
    picture.pixels = std::move(bytes);
    return picture;
}

std::int64_t LTXVideoJob::saveVideo(const std::optional<fs::path>& baseVideo, const fs::path& output,
                                    const std::function<bool()>& isCancelled) const {
    using longvideo::VideoAssembler::Piece;
    std::vector<Piece> pieces;
    // Number of generated frames in the lead, the same 8p − 6 as in leadByteCount.
    const std::int64_t held = 8 * state_.prefixLatentFrames - 6;
    if (state_.baseSegments >= 1) {
        if (!baseVideo) throw JobError::unreadable("base video");
        // The base is counted without the held frames, at two saved frames per generated one. With
        // 3 base segments of 24 frames and p = 2, held is 10 and the count is 2·(72 + 1 − 10) =
        // 126.
        pieces.push_back({*baseVideo, 2 * (state_.baseSegments * framesPerSegmentOf(state_) + 1 - held)});
    }
    // Pieces are joined in list order: base, bodies by index, then the tail numbered by
    // doneSegments.
    for (std::int64_t i = state_.baseSegments; i < state_.doneSegments; ++i)
        pieces.push_back({fileURL("body-%04d.mp4", i), std::nullopt});
    pieces.push_back({fileURL("tail-%04d.mp4", state_.doneSegments), std::nullopt});
    return longvideo::VideoAssembler::assemble(pieces, 24, output, isCancelled);
}

void LTXVideoJob::writeFrames(const mx::array& frames, const fs::path& target,
                              const std::function<bool()>& isCancelled) const {
    if (frames.ndim() != 4 || frames.shape(3) != 3)
        throw std::invalid_argument("LTXVideoJob::writeFrames: frames must be [count, height, width, 3]");
    // The writer reads raw memory through a span, so the bytes must be densely packed and
    // evaluated before data() is taken. The cast does no scaling, so values must already lie in 0
    // … 255.
    mx::array bytes = mx::contiguous(mx::astype(frames, mx::uint8));
    mx::eval(bytes);
    // The writer encodes into a hidden "." + UUID + ".mp4" beside the target and renames it over
    // the target only when complete; on any failure the temporary goes and the target stays.
    longvideo::VideoFrameWriter::write(std::span<const std::uint8_t>(bytes.data<std::uint8_t>(), bytes.size()),
                                       frames.shape(0), frames.shape(2), frames.shape(1), 24, target,
                                       isCancelled);
}

fs::path LTXVideoJob::fileURL(const char* format, std::int64_t index) const {
    char name[64];
    // format must hold exactly one %d-style field, which is why the index is narrowed to int.
    // Index 7 with "body-%04d.mp4" gives body-0007.mp4.
    std::snprintf(name, sizeof name, format, static_cast<int>(index));
    return directory_ / name;
}

std::int64_t LTXVideoJob::leadByteCount(const VideoJobState& state) {
    // Three bytes per pixel over 8p − 6 frames: p = 2 at 768×512 gives 10 · 768 · 512 · 3 =
    // 11,796,480 bytes. lastFrameImage relies on this size to find its offset.
    return (8 * state.prefixLatentFrames - 6) * state.width * state.height * 3;
}

std::int64_t LTXVideoJob::leadByteCount() const { return leadByteCount(state_); }

}  // namespace moravel::video
