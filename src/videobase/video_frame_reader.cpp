/*
 * Decodes only as far as needed to get one RGB picture out of an MP4. readFirstVideoFrame checks
 * the size the container declares, opens a decoder and feeds it packets until a frame comes out.
 * swscale then converts that frame to RGB24, and the track's display matrix decides how turned()
 * reorders the pixels. Refusals pass through failFrameRead, which puts the file's path in the
 * message.
 */
#include "videobase/video_frame_reader.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include "videobase/ffmpeg_io.h"

namespace moravel::longvideo {

namespace {

// Bounds the pixel buffer: 16,384 × 16,384 × 3 bytes is 805,306,368, and a row of 49,152 bytes
// fits an int stride.
constexpr int largestFrameSide = 16'384;
// A frame at time zero comes out of the decoder after a few packets; a file that needs more is
// damaged, and reading on would cost time without bound.
constexpr int packetsBeforeFirstFrame = 1'024;

[[noreturn]] void failFrameRead(const std::filesystem::path& file, const std::string& text) {
    throw VideoFrameReadError("unreadable video " + file.string() + ": " + text);
}

// Quarter turns clockwise that the display matrix asks for: 0 to 3.
int displayQuarterTurns(const AVStream* stream) {
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit integers; side data shorter than 36 bytes counts as no matrix, and
    // the picture stays unturned.
    if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
    const double degrees = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(degrees)) return 0;
    // av_display_rotation_get gives the counter-clockwise angle that undoes the transform.
    const long turns = std::lround(-degrees / 90.0);
    // Brings negative turns into 0 to 3: 90 degrees gives -1 and then 3, 180 gives -2 and then 2.
    // An angle of 30 has already rounded to 0.
    return static_cast<int>(((turns % 4) + 4) % 4);
}

platform::Picture turned(const platform::Picture& picture, int quarterTurns) {
    if (quarterTurns == 0) return picture;
    const int w = picture.width;
    const int h = picture.height;
    platform::Picture out;
    out.width = quarterTurns == 2 ? w : h;
    out.height = quarterTurns == 2 ? h : w;
    out.pixels.resize(picture.pixels.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tx = 0;
            int ty = 0;
            // In a picture 3 wide and 2 high, the top-left pixel (0, 0) moves to (1, 0), the top
            // right, for one turn, to (2, 1) for two, and to (0, 2), the bottom left, for three.
            if (quarterTurns == 1) {
                tx = h - 1 - y;
                ty = x;
            } else if (quarterTurns == 2) {
                tx = w - 1 - x;
                ty = h - 1 - y;
            } else {
                tx = y;
                ty = w - 1 - x;
            }
            std::memcpy(&out.pixels[(static_cast<std::size_t>(ty) * out.width + tx) * 3],
                        &picture.pixels[(static_cast<std::size_t>(y) * w + x) * 3], 3);
        }
    }
    return out;
}

}  // namespace

platform::Picture readFirstVideoFrame(const std::filesystem::path& file) {
    std::string error;
    detail::InputPointer input = detail::openMP4Input(file, error);
    if (!input) failFrameRead(file, error);
    const int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (streamIndex < 0) failFrameRead(file, "no video track");
    const AVStream* stream = input->streams[streamIndex];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->width < 1 || parameters->height < 1 || parameters->width > largestFrameSide ||
        parameters->height > largestFrameSide)
        failFrameRead(file, "frame size out of bounds");
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) failFrameRead(file, "no decoder for its video");
    detail::CodecPointer decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw std::bad_alloc();
    int rc = avcodec_parameters_to_context(decoder.get(), parameters);
    if (rc < 0) failFrameRead(file, detail::ffmpegErrorText("avcodec_parameters_to_context", rc));
    decoder->thread_count = 1;
    rc = avcodec_open2(decoder.get(), codec, nullptr);
    if (rc < 0) failFrameRead(file, detail::ffmpegErrorText("avcodec_open2", rc));

    detail::PacketPointer packet(av_packet_alloc());
    detail::FramePointer frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    bool draining = false;
    for (int packets = 0;;) {
        rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) break;
        if (rc == AVERROR_EOF) failFrameRead(file, "no frame");
        if (rc != AVERROR(EAGAIN)) failFrameRead(file, detail::ffmpegErrorText("avcodec_receive_frame", rc));
        if (draining) failFrameRead(file, "no frame");
        // Counts the packets of every track, so audio stored ahead of the video uses up the limit
        // too; the 1,025th read is refused.
        if (++packets > packetsBeforeFirstFrame) failFrameRead(file, "no frame near its start");
        rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) {
            draining = true;
            // A null packet makes the decoder give up frames it holds back for reordering, so a
            // very short file can still yield its picture; the next round gets it or AVERROR_EOF.
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        if (rc < 0) failFrameRead(file, detail::ffmpegErrorText("av_read_frame", rc));
        if (packet->stream_index == streamIndex) rc = avcodec_send_packet(decoder.get(), packet.get());
        // The decoder keeps its own reference, so the packet is released here for every track. For
        // a packet of another track, rc still holds the success of av_read_frame.
        av_packet_unref(packet.get());
        if (rc < 0 && rc != AVERROR(EAGAIN))
            failFrameRead(file, detail::ffmpegErrorText("avcodec_send_packet", rc));
    }
    // The bounds were checked on the container's size, so the decoded frame has to match it before
    // a buffer is sized from it.
    if (frame->width != parameters->width || frame->height != parameters->height)
        failFrameRead(file, "a frame of another size");

    detail::SwsPointer scaler(
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                       frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) failFrameRead(file, "its pixel format cannot be converted");
    // The colours as the file tags them (our writer tags BT.709), into full-range RGB.
    const int colorSpace = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
    // Any range tag but JPEG, a missing one included, is read as limited range. 1 << 16 is 1.0 in
    // fixed point, so contrast and saturation stay unchanged.
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colorSpace),
                             frame->color_range == AVCOL_RANGE_JPEG, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);
    platform::Picture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.pixels.resize(static_cast<std::size_t>(frame->width) * frame->height * 3);
    std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
    // Rows carry no padding, because turned() finds a pixel at (y * w + x) * 3.
    int strides[4] = {frame->width * 3, 0, 0, 0};
    rc = sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (rc != frame->height) failFrameRead(file, "its frame could not be converted");
    return turned(picture, displayQuarterTurns(stream));
}

}  // namespace moravel::longvideo
