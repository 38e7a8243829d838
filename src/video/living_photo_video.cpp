/*
 * Encodes packed RGB frames into an H.264 or HEVC MP4 through FFmpeg. The constructor does all the
 * setup and writes the container header, so a sink that exists is ready for frames. Each append
 * converts one picture to YUV, sends it to the encoder and moves whatever packets are ready into
 * the muxer. finish flushes the encoder, writes the trailer and commits the output, in that order,
 * and must come last. The failures raised here are thrown as exportFailed with a short reason.
 */
#include <limits>

extern "C" {
#include <libavutil/opt.h>
}

#include "videobase/ffmpeg_io.h"
#include "video/living_photo_renderer.h"

namespace moravel::video {
namespace {

namespace detail = longvideo::detail;
using Case = LivingPhotoFailure::Case;

[[noreturn]] void fail(const char* call, int code) {
    throw LivingPhotoFailure(Case::exportFailed, detail::ffmpegErrorText(call, code));
}

class FFmpegSink final : public LivingPhotoVideoSink {
public:
    FFmpegSink(const std::filesystem::path& target, const LivingPhotoRenderer::Plan& plan)
        : output_(openOutput(target)), width_(plan.width), height_(plan.height) {
        const bool hevc = plan.codec == LivingPhotoRenderer::Codec::hevc;
        // The encoder is looked up by library name and is null when this FFmpeg was built without
        // it.
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) throw LivingPhotoFailure(Case::exportFailed, "no video track");
        AVFormatContext* muxer = output_->context();
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) throw std::bad_alloc();
        AVCodecContext* c = codec_.get();
        c->width = plan.width;
        c->height = plan.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, so a frame's index serves directly as its timestamp.
        c->time_base = AVRational{1, plan.framesPerSecond};
        c->framerate = AVRational{plan.framesPerSecond, 1};
        c->bit_rate = plan.averageBitRate;
        c->gop_size = plan.framesPerSecond;
        // Without B-frames packets leave in display order, though the encoder may still hold some
        // back.
        c->max_b_frames = 0;
        // These fields only label the stream; the conversion set up below has to produce matching
        // values.
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        // This must be set before avcodec_open2, because MP4 keeps the codec headers in the track
        // description and not in the stream.
        if (muxer->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        // x265 prints its banner and statistics to the standard error on its own.
        if (hevc) av_opt_set(c->priv_data, "x265-params", "log-level=none", 0);
        if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) fail("avcodec_open2", rc);

        stream_ = avformat_new_stream(muxer, nullptr);
        // Copied after the encoder is open, when its headers exist. The copy also overwrites
        // codec_tag, so the tag below has to follow it.
        if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, c) < 0)
            throw LivingPhotoFailure(Case::exportFailed, "no video track");
        // Players on the phone take HEVC in MP4 only under the "hvc1" tag.
        if (hevc) stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        stream_->time_base = c->time_base;
        stream_->avg_frame_rate = c->framerate;
        // The muxer may replace the stream's time base here, which is why drain rescales to the
        // stream's value and not to the encoder's.
        if (const int rc = avformat_write_header(muxer, nullptr); rc < 0) fail("avformat_write_header", rc);

        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) throw LivingPhotoFailure(Case::exportFailed, "no frame buffers");
        AVFrame* f = frame_.get();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = plan.width;
        f->height = plan.height;
        f->color_primaries = AVCOL_PRI_BT709;
        f->color_trc = AVCOL_TRC_BT709;
        f->colorspace = AVCOL_SPC_BT709;
        f->color_range = AVCOL_RANGE_MPEG;
        if (av_frame_get_buffer(f, 0) < 0) throw LivingPhotoFailure(Case::exportFailed, "no frame buffers");
        convert_.reset(sws_getContext(plan.width, plan.height, AV_PIX_FMT_RGB24, plan.width, plan.height,
                                      AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range RGB becomes limited-range BT.709, so black 0 maps to luma 16 and white 255 to
        // 235. Left at its default matrix, swscale would not match the BT.709 labels. Brightness 0
        // and 1 << 16, which is 1.0 in fixed point, leave the picture unadjusted.
        if (!convert_ || sws_setColorspaceDetails(convert_.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0)
            throw LivingPhotoFailure(Case::exportFailed, "no frame buffer");
    }

    void append(const std::uint8_t* rgb, std::int64_t index) override {
        AVFrame* f = frame_.get();
        // The encoder may still hold a reference to the previous picture; this gives the frame a
        // buffer of its own before it is overwritten.
        if (av_frame_make_writable(f) < 0) throw LivingPhotoFailure(Case::exportFailed, "no frame buffer");
        const int stride = width_ * 3;
        if (sws_scale(convert_.get(), &rgb, &stride, 0, height_, f->data, f->linesize) != height_)
            throw LivingPhotoFailure(Case::exportFailed, "a frame was not accepted");
        // At 30 frames a second, index 45 is shown at 1.5 seconds.
        f->pts = index;
        if (const int rc = avcodec_send_frame(codec_.get(), f); rc < 0) fail("avcodec_send_frame", rc);
        drain();
    }

    void finish() override {
        // A null frame starts the flush, after which the encoder accepts no more pictures.
        if (const int rc = avcodec_send_frame(codec_.get(), nullptr); rc < 0) fail("avcodec_send_frame", rc);
        drain();
        if (const int rc = av_write_trailer(output_->context()); rc < 0) fail("av_write_trailer", rc);
        try {
            output_->commit();
        } catch (const std::exception& error) {
            throw LivingPhotoFailure(Case::exportFailed, error.what());
        }
    }

private:
    // Static because it runs in the initializer list, before the other members exist.
    static std::unique_ptr<detail::AtomicMP4Output> openOutput(const std::filesystem::path& target) {
        detail::prepareFFmpeg();
        try {
            return std::make_unique<detail::AtomicMP4Output>(target);
        } catch (const LivingPhotoFailure&) {
            throw;
        } catch (const std::exception& error) {
            throw LivingPhotoFailure(Case::exportFailed, error.what());
        }
    }

    void drain() {
        for (;;) {
            int rc = avcodec_receive_packet(codec_.get(), packet_.get());
            // EAGAIN means the encoder wants another frame, AVERROR_EOF that the flush is
            // complete; both end the loop normally.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail("avcodec_receive_packet", rc);
            AVPacket* p = packet_.get();
            // One tick of the encoder's time base, so it has to be set before the rescale.
            if (p->duration == 0) p->duration = 1;
            av_packet_rescale_ts(p, codec_->time_base, stream_->time_base);
            p->stream_index = stream_->index;
            // The muxer takes over the packet's data and leaves the packet blank, ready for the
            // next round.
            rc = av_interleaved_write_frame(output_->context(), p);
            if (rc < 0) fail("av_interleaved_write_frame", rc);
        }
    }

    // Declared first so that it is released last, after the encoder that writes into it.
    std::unique_ptr<detail::AtomicMP4Output> output_;
    detail::CodecPointer codec_;
    detail::FramePointer frame_;
    detail::PacketPointer packet_;
    detail::SwsPointer convert_;
    AVStream* stream_ = nullptr;
    int width_;
    int height_;
};

}  // namespace

std::unique_ptr<LivingPhotoVideoSink> openLivingPhotoVideo(const std::filesystem::path& output,
                                                           const LivingPhotoRenderer::Plan& plan) {
    return std::make_unique<FFmpegSink>(output, plan);
}

LivingPhotoRenderer::Codec LivingPhotoRenderer::preferredCodec() {
    // Asks for the same name the sink's constructor uses, so a choice of hevc here is found there.
    return avcodec_find_encoder_by_name("libx265") ? Codec::hevc : Codec::h264;
}

}  // namespace moravel::video
