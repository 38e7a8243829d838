/*
 * Turns a block of RGB frames into an H.264 MP4 in one blocking call. write() checks the input,
 * opens the encoder, copies its parameters to the muxer's stream and writes the header; then it
 * converts and sends one frame at a time, with drainPackets moving finished packets to the muxer
 * after each. A flush, the trailer and the commit follow in that order. Failures leave by
 * exception, so commit is reached only when every step before it succeeded.
 */
#include "videobase/video_frame_writer.h"

#include <cmath>
#include <limits>
#include <optional>

extern "C" {
#include <libavutil/opt.h>
}

#include "videobase/ffmpeg_io.h"
#include "runtime/cancellation.h"

namespace moravel::longvideo::VideoFrameWriter {

namespace {

std::string caseText(WriterError::Case c, std::int64_t frameIndex) {
    using Case = WriterError::Case;
    switch (c) {
        case Case::appendFailed:
            return "appending frame " + std::to_string(frameIndex) + " failed";
        case Case::invalidInput:
            return "invalid frames, size or frame rate";
        case Case::cannotAddInput:
            return "the video input could not be added";
        case Case::noPixelBufferPool:
            return "no frame buffer";
        case Case::pixelBufferUnavailable:
            return "a frame could not be converted";
        case Case::failed:
            return "the video could not be written";
    }
    // The switch has no default, so a compiler can warn when a new case lacks a text; only a value
    // outside the enum gets here.
    return {};
}

// The product a·b·c·d when every factor is positive and it fits a signed 64-bit integer.
std::optional<std::int64_t> checkedProduct(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (factor < 1 || __builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

// Encoder and muxer state of one call; the destructor releases everything on every path.
struct Encoder {
    detail::CodecPointer codec;
    detail::FramePointer frame;
    detail::PacketPointer packet;
    detail::SwsPointer convert;
    // Belongs to the muxer, so it is not released here.
    AVStream* stream = nullptr;
};

detail::CodecPointer openEncoder(std::int64_t width, std::int64_t height, std::int32_t frameRate,
                                 std::int64_t bitRate, bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw WriterError(WriterError::Case::cannotAddInput, 0, "libx264 is not available");
    detail::CodecPointer context(avcodec_alloc_context3(codec));
    if (!context) throw std::bad_alloc();
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, frameRate};
    context->framerate = AVRational{frameRate, 1};
    context->bit_rate = bitRate;
    // A half-second buffer that starts a quarter full holds the average over two-second
    // segments too; plain ABR overshoots them by half and more while it learns the content.
    const std::int64_t buffer = std::min<std::int64_t>(bitRate / 2, std::numeric_limits<int>::max());
    // For 768 × 512 the rate is 16,800,000, which gives a buffer of 8,400,000 bits, 2,100,000 of
    // them filled at the start.
    context->rc_max_rate = bitRate;
    context->rc_buffer_size = static_cast<int>(buffer);
    context->rc_initial_buffer_occupancy = static_cast<int>(buffer / 4);
    context->gop_size = frameRate;
    context->max_b_frames = 0;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    // The muxer wants the parameter sets once in the file's header; the flag makes the encoder put
    // them in its extradata instead of in front of key frames.
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // x264's frame threads let rate control see frames in a varying order, so the same frames
    // gave different files; a resumed job must write the part it makes again byte for byte.
    context->thread_count = 1;
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
    av_opt_set(context->priv_data, "profile", "high", 0);
    av_opt_set(context->priv_data, "coder", "cabac", 0);
    const int rc = avcodec_open2(context.get(), codec, nullptr);
    if (rc < 0)
        throw WriterError(WriterError::Case::cannotAddInput, 0, detail::ffmpegErrorText("avcodec_open2", rc));
    return context;
}

// Hands every packet the encoder has ready to the muxer.
void drainPackets(Encoder& encoder, AVFormatContext* muxer, std::int64_t frameIndex) {
    for (;;) {
        int rc = avcodec_receive_packet(encoder.codec.get(), encoder.packet.get());
        // EAGAIN means the encoder wants another frame, AVERROR_EOF that a flush is complete;
        // neither is a failure.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0)
            throw WriterError(WriterError::Case::appendFailed, frameIndex,
                              detail::ffmpegErrorText("avcodec_receive_packet", rc));
        AVPacket* packet = encoder.packet.get();
        // The encoder leaves the duration unset; without it the file is a frame short.
        if (packet->duration == 0) packet->duration = 1;
        // avformat_write_header may have replaced the stream's time base, so it is read here and
        // not assumed. With 1/24 and 1/12288, pts 3 becomes 1536. The duration set above counts in
        // encoder units and must come before this.
        av_packet_rescale_ts(packet, encoder.codec->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        // Takes over the packet's data and leaves the packet blank, so the next round can reuse it
        // without an unref.
        rc = av_interleaved_write_frame(muxer, packet);
        if (rc < 0)
            throw WriterError(WriterError::Case::appendFailed, frameIndex,
                              detail::ffmpegErrorText("av_interleaved_write_frame", rc));
    }
}

}  // namespace

WriterError::WriterError(Case c, std::int64_t frameIndex, std::string detail)
    : case_(c), frameIndex_(frameIndex), detail_(std::move(detail)), text_(caseText(c, frameIndex)) {
    // For example "the video input could not be added (libx264 is not available)"; without a
    // detail the case text stands alone.
    if (!detail_.empty()) text_ += " (" + detail_ + ")";
}

std::optional<std::int64_t> averageBitRate(std::int64_t width, std::int64_t height) {
    const double rate = static_cast<double>(width) * static_cast<double>(height) * 7'000'000.0 / 163'840.0;
    // The limit lies just below 2^63, about 9.223e18, so the cast below cannot overflow. 512 × 320
    // gives exactly 7,000,000.
    if (!std::isfinite(rate) || rate < 0 || rate >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(rate);
}

void write(std::span<const std::uint8_t> frames, std::int64_t count, std::int64_t width, std::int64_t height,
           std::int32_t frameRate, const std::filesystem::path& url,
           const std::function<bool()>& isCancelled) {
    using Case = WriterError::Case;
    const auto bytes = checkedProduct({width, height, count, 3});
    const auto bitRate = averageBitRate(width, height);
    // The buffer must match exactly: two frames of 4 × 2 need 48 bytes, and a longer span is
    // refused too. The width limit keeps the row stride of width * 3 within an int.
    if (frameRate < 1 || !bytes || !bitRate || *bytes != static_cast<std::int64_t>(frames.size()) ||
        width > std::numeric_limits<int>::max() / 3 || height > std::numeric_limits<int>::max())
        throw WriterError(Case::invalidInput);
    detail::prepareFFmpeg();

    detail::AtomicMP4Output output(url);
    AVFormatContext* muxer = output.context();
    Encoder encoder;
    encoder.codec =
        openEncoder(width, height, frameRate, *bitRate, (muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0);
    encoder.stream = avformat_new_stream(muxer, nullptr);
    // The order is fixed: opening the encoder produces the extradata, this copies it to the
    // stream, and the header is written from the stream.
    if (!encoder.stream || avcodec_parameters_from_context(encoder.stream->codecpar, encoder.codec.get()) < 0)
        throw WriterError(Case::cannotAddInput);
    encoder.stream->time_base = encoder.codec->time_base;
    encoder.stream->avg_frame_rate = AVRational{frameRate, 1};
    int rc = avformat_write_header(muxer, nullptr);
    if (rc < 0) throw WriterError(Case::failed, 0, detail::ffmpegErrorText("avformat_write_header", rc));

    encoder.frame.reset(av_frame_alloc());
    encoder.packet.reset(av_packet_alloc());
    if (!encoder.frame || !encoder.packet) throw WriterError(Case::noPixelBufferPool);
    AVFrame* frame = encoder.frame.get();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) throw WriterError(Case::noPixelBufferPool);

    // RGB to limited-range BT.709 Y'CbCr, matching the tags the stream carries.
    encoder.convert.reset(sws_getContext(frame->width, frame->height, AV_PIX_FMT_RGB24, frame->width,
                                         frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                         nullptr));
    if (!encoder.convert) throw WriterError(Case::pixelBufferUnavailable);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the RGB source as full range, the 0 the output as limited range.
    if (sws_setColorspaceDetails(encoder.convert.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0)
        throw WriterError(Case::pixelBufferUnavailable);

    // Cannot overflow, since the checked product above also included count, which is at least 1.
    // At 768 × 512 a frame is 1,179,648 bytes, so frame 2 starts at byte 2,359,296.
    const std::int64_t frameBytes = width * height * 3;
    const int sourceStride = static_cast<int>(width * 3);
    for (std::int64_t i = 0; i < count; ++i) {
        // An empty function means no cancellation; calling it would throw. After the last frame
        // nothing polls, so the flush and commit run to their end.
        if (isCancelled && isCancelled()) throw runtime::CancellationError();
        // The encoder may still hold a reference to the buffers of the frame sent before; this
        // then supplies fresh ones, so the conversion does not overwrite that frame.
        if (av_frame_make_writable(frame) < 0) throw WriterError(Case::pixelBufferUnavailable);
        const std::uint8_t* source = frames.data() + i * frameBytes;
        if (sws_scale(encoder.convert.get(), &source, &sourceStride, 0, frame->height, frame->data,
                      frame->linesize) != frame->height)
            throw WriterError(Case::pixelBufferUnavailable);
        frame->pts = i;
        rc = avcodec_send_frame(encoder.codec.get(), frame);
        if (rc < 0)
            throw WriterError(Case::appendFailed, i, detail::ffmpegErrorText("avcodec_send_frame", rc));
        drainPackets(encoder, muxer, i);
    }
    // A null frame starts the flush. The encoder can hold frames back for rate control, and
    // without this the end of the video would be missing.
    rc = avcodec_send_frame(encoder.codec.get(), nullptr);
    if (rc < 0) throw WriterError(Case::failed, 0, detail::ffmpegErrorText("avcodec_send_frame", rc));
    drainPackets(encoder, muxer, count - 1);
    // Writes the index that players need to find the frames, so it has to precede the commit.
    rc = av_write_trailer(muxer);
    if (rc < 0) throw WriterError(Case::failed, 0, detail::ffmpegErrorText("av_write_trailer", rc));
    output.commit();
}

}  // namespace moravel::longvideo::VideoFrameWriter
