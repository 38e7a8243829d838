/*
 * Joins MP4 pieces in two passes over the same files. The first opens the pieces one after
 * another, counts the frames they contribute and compares the coding of those that contribute with
 * the first such piece, so a bad piece fails the call before any output exists. The second reopens
 * them and copies their packets behind a moving cursor in the output's time base. An input is
 * closed before the next is opened. The output replaces the target only in the commit after the
 * trailer.
 */
#include "videobase/video_assembler.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
}

#include "videobase/ffmpeg_io.h"
#include "runtime/cancellation.h"

namespace moravel::longvideo::VideoAssembler {

namespace {

using Case = AssemblerError::Case;

// One opened piece with its video track and the frames it contributes.
struct OpenedPiece {
    detail::InputPointer input;
    // Points into `input` and is valid only while that context is open.
    AVStream* stream = nullptr;
    std::int64_t start = 0;  // the track's first time, in its time base
    std::int64_t keep = 0;
};

OpenedPiece openPiece(const Piece& piece, std::int32_t frameRate) {
    std::string error;
    OpenedPiece opened;
    opened.input = detail::openMP4Input(piece.url, error);
    if (!opened.input) throw AssemblerError(Case::unreadablePiece, piece.url, error);
    AVFormatContext* input = opened.input.get();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = input->streams[i];
        // Cover art is also stored as a video stream, so attached pictures are passed over.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            opened.stream = stream;
            break;
        }
    }
    if (!opened.stream) throw AssemblerError(Case::noVideoTrack, piece.url, {});
    AVStream* stream = opened.stream;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i] != stream) input->streams[i]->discard = AVDISCARD_ALL;

    const AVRational base = stream->time_base;
    if (base.num <= 0 || base.den <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration < 0 ||
        stream->codecpar->codec_id == AV_CODEC_ID_NONE)
        throw AssemblerError(Case::unreadablePiece, piece.url, "no usable video duration");
    // With a time base of 1/15360, a duration of 38400 is 2.5 s; at 25 frames a second that is
    // 62.5, rounded to 63.
    const double seconds = static_cast<double>(stream->duration) * base.num / base.den;
    const double available = std::round(seconds * frameRate);
    if (!std::isfinite(available) || available > 1e12)
        throw AssemblerError(Case::unreadablePiece, piece.url, "no usable video duration");
    opened.keep = static_cast<std::int64_t>(available);
    // A zero or negative `frames` gives a count below 1, which assemble() skips.
    if (piece.frames) opened.keep = std::min(opened.keep, *piece.frames);
    opened.start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    return opened;
}

// The output has one track with one set of codec parameters, so packets made with other set-up
// bytes might not decode against it. The sizes are compared before memcmp, which keeps its read
// within both buffers.
bool sameCodingAs(const AVCodecParameters& a, const AVCodecParameters& b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height && a.format == b.format &&
           a.extradata_size == b.extradata_size &&
           (a.extradata_size == 0 ||
            std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0);
}

void copyDisplayMatrix(const AVStream* from, AVStream* to) {
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(std::int32_t)) return;
    std::uint8_t* copy = av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, matrix, 9 * sizeof(std::int32_t));
}

// Copies the piece's packets that fall in its kept frames, shifted to start at `cursor`
// (in the output stream's time base).
void copyPackets(OpenedPiece& piece, const std::filesystem::path& url, std::int32_t frameRate,
                 AVFormatContext* muxer, AVStream* out, std::int64_t cursor,
                 const std::function<bool()>& isCancelled) {
    const AVRational frameBase{1, frameRate};
    const AVRational inBase = piece.stream->time_base;
    const AVRational outBase = out->time_base;
    const std::int64_t length = av_rescale_q(piece.keep, frameBase, outBase);
    const std::int64_t oneFrame = std::max<std::int64_t>(1, av_rescale_q(1, frameBase, outBase));
    detail::PacketPointer packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    for (;;) {
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        const int rc = av_read_frame(piece.input.get(), packet.get());
        if (rc == AVERROR_EOF) return;
        if (rc < 0)
            throw AssemblerError(Case::unreadablePiece, url, detail::ffmpegErrorText("av_read_frame", rc));
        // Releases the packet's data on every way out of the iteration, `continue` and throw
        // included; av_write_frame() does not take it over.
        struct Unref {
            AVPacket* p;
            ~Unref() { av_packet_unref(p); }
        } unref{packet.get()};
        if (packet->stream_index != piece.stream->index || (packet->flags & AV_PKT_FLAG_DISCARD)) continue;
        if (packet->pts == AV_NOPTS_VALUE)
            throw AssemblerError(Case::unreadablePiece, url, "a frame without a time");
        const std::int64_t relative = packet->pts - piece.start;
        // Compares times across the two bases without rounding them first. Keeping 48 frames at 24
        // a second ends at 2 s: in a 1/12288 base, a relative time of 24064 is copied and 24576 is
        // not.
        if (relative < 0 || av_compare_ts(relative, inBase, piece.keep, frameBase) >= 0) continue;
        const std::int64_t pts = cursor + av_rescale_q(relative, inBase, outBase);
        const std::int64_t decodeTime = packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts;
        std::int64_t duration =
            packet->duration > 0 ? av_rescale_q(packet->duration, inBase, outBase) : oneFrame;
        // A frame may not run past the piece's end, where the next piece begins. With cursor 0,
        // length 1000 and pts 900, a duration of 200 becomes 100.
        duration = std::clamp<std::int64_t>(duration, 1, std::max<std::int64_t>(1, cursor + length - pts));
        packet->pts = pts;
        // Both times get the same shift, so apart from rounding the gap between decoding and
        // presentation survives the move.
        packet->dts = cursor + av_rescale_q(decodeTime - piece.start, inBase, outBase);
        packet->duration = duration;
        packet->stream_index = out->index;
        packet->pos = -1;
        const int written = av_write_frame(muxer, packet.get());
        if (written < 0)
            throw AssemblerError(Case::exportFailed, {}, detail::ffmpegErrorText("av_write_frame", written));
    }
}

std::string caseMessage(Case c, const std::filesystem::path& url, const std::string& text) {
    switch (c) {
        case Case::noVideoTrack:
            return "no video track in " + url.string();
        case Case::exportFailed:
            return "the video could not be joined: " + text;
        case Case::unreadablePiece:
            return "unreadable video " + url.string() + ": " + text;
        case Case::incompatiblePiece:
            return "the video " + url.string() + " is coded unlike the first piece";
    }
    return {};
}

}  // namespace

// message_ is built from the members, not the moved-from parameters, and relies on being declared
// after them.
AssemblerError::AssemblerError(Case c, std::filesystem::path url, std::string text)
    : case_(c), url_(std::move(url)), text_(std::move(text)), message_(caseMessage(case_, url_, text_)) {}

std::int64_t assemble(const std::vector<Piece>& pieces, std::int32_t frameRate,
                      const std::filesystem::path& url, const std::function<bool()>& isCancelled) {
    if (frameRate < 1)
        throw std::invalid_argument("VideoAssembler::assemble: the frame rate must be positive");

    // Every piece is read and checked before the output is started.
    std::optional<std::size_t> first;
    AVCodecParameters* coding = avcodec_parameters_alloc();
    if (!coding) throw std::bad_alloc();
    struct FreeParameters {
        AVCodecParameters** p;
        ~FreeParameters() { avcodec_parameters_free(p); }
    } freeCoding{&coding};
    std::vector<std::int64_t> keeps;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        const OpenedPiece piece = openPiece(pieces[i], frameRate);
        // Pushed before the skip below, so `keeps` has the same indices as `pieces`.
        keeps.push_back(piece.keep);
        // A piece that keeps nothing must still open and hold a video track, but its coding is not
        // compared.
        if (piece.keep < 1) continue;
        if (!first) {
            first = i;
            if (avcodec_parameters_copy(coding, piece.stream->codecpar) < 0) throw std::bad_alloc();
        } else if (!sameCodingAs(*coding, *piece.stream->codecpar)) {
            throw AssemblerError(Case::incompatiblePiece, pieces[i].url, {});
        }
    }
    if (!first) throw AssemblerError(Case::exportFailed, {}, "no track");

    detail::AtomicMP4Output output(url);
    AVFormatContext* muxer = output.context();
    AVStream* out = avformat_new_stream(muxer, nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, coding) < 0)
        throw AssemblerError(Case::exportFailed, {}, "no track");
    // The tag comes from the input container; zero lets the MP4 muxer choose its own.
    out->codecpar->codec_tag = 0;
    // A request only: avformat_write_header() may pick another base, so later code reads
    // out->time_base again.
    out->time_base = AVRational{1, frameRate};
    out->avg_frame_rate = AVRational{frameRate, 1};
    {
        // Track side data has to be in place before the header is written.
        const OpenedPiece opening = openPiece(pieces[*first], frameRate);
        copyDisplayMatrix(opening.stream, out);
    }
    int rc = avformat_write_header(muxer, nullptr);
    if (rc < 0)
        throw AssemblerError(Case::exportFailed, {}, detail::ffmpegErrorText("avformat_write_header", rc));

    // Position in out->time_base ticks where the next piece starts. It moves by kept frames rather
    // than by packets seen, so a piece's length matches its count: 48 frames at 24 a second move
    // it 2 s.
    std::int64_t cursor = 0;
    std::int64_t total = 0;
    for (std::size_t i = *first; i < pieces.size(); ++i) {
        if (keeps[i] < 1) continue;
        OpenedPiece piece = openPiece(pieces[i], frameRate);
        // The file was checked above; one that changed since is not joined.
        if (piece.keep != keeps[i] || !sameCodingAs(*coding, *piece.stream->codecpar))
            throw AssemblerError(Case::incompatiblePiece, pieces[i].url, {});
        copyPackets(piece, pieces[i].url, frameRate, muxer, out, cursor, isCancelled);
        cursor += av_rescale_q(piece.keep, AVRational{1, frameRate}, out->time_base);
        total += piece.keep;
    }
    // The trailer writes the index that makes the MP4 readable, so it has to come before the
    // commit.
    rc = av_write_trailer(muxer);
    if (rc < 0) throw AssemblerError(Case::exportFailed, {}, detail::ffmpegErrorText("av_write_trailer", rc));
    output.commit();
    return total;
}

}  // namespace moravel::longvideo::VideoAssembler
