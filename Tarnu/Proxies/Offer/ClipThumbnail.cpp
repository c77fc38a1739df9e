/*
 * Turns a video file into one small RGB picture. The file is opened as a descriptor, MediaInput
 * demuxes it, and a decoder for its first video stream is fed packets until a frame at or past the
 * one-second mark comes out. toImage shrinks that frame, and the display matrix then turns it by
 * quarter turns. Nothing is kept between calls, the FFmpeg objects are released by scope, and a
 * failure along the way ends in an empty optional.
 */
#include "Tarnu/Proxies/Offer/ClipThumbnail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>

#include <QTransform>
#include <algorithm>
#include <cmath>
#include <memory>

#include "Tarnu/Proxies/MediaInput.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace {

constexpr int maxSide = 256;
// A camera clip has a key frame every few seconds; a file that gives none
// within this many packets is not worth a thumbnail.
constexpr int maxPackets = 2000;

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The scale is capped at 1, so small frames are not enlarged. A 3840 x 2160 frame gets 256 / 3840
// and becomes 256 x 144.
QImage toImage(const AVFrame* frame) {
    const double scale = std::min(1.0, double(maxSide) / std::max(frame->width, frame->height));
    // The floor of 1 matters for very thin frames: at 4000 x 4 the height works out as 0.256 and
    // would round to 0.
    const int width = std::max(1, static_cast<int>(std::lround(frame->width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(frame->height * scale)));
    SwsContext* scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                        height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!scaler) return {};
    QImage image(width, height, QImage::Format_RGB888);
    std::uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    // QImage pads its rows to four bytes, so the stride is not simply width * 3: a row 255 pixels
    // wide holds 765 bytes but takes 768.
    int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    const int rows = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(scaler);
    return rows == height ? image : QImage();
}

}  // namespace

std::optional<QImage> clipThumbnail(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The
    // descriptor is declared before the input, so it is closed after the input is gone.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    MediaInput input(fd.get());
    if (!input.opened()) return std::nullopt;
    AVFormatContext* format = input.format();
    if (avformat_find_stream_info(format, nullptr) < 0) return std::nullopt;

    const int index = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (index < 0) return std::nullopt;
    AVStream* video = format->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(video->codecpar->codec_id);
    if (!decoder) return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), video->codecpar) < 0) return std::nullopt;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

    // One second in, or from the start when the clip is shorter.
    const std::int64_t target = av_rescale_q(1, AVRational{1, 1}, video->time_base);
    const double duration = format->duration > 0 ? double(format->duration) / AV_TIME_BASE : 0;
    // The seek lands on a key frame at or before the target, because decoding can't begin between
    // key frames. The frames from there up to the target are decoded and dropped in the loop
    // below.
    if (duration > 1 && av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(codec.get());

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!frame || !packet) return std::nullopt;
    QImage image;
    bool draining = false;
    // The count rises with packets of the chosen stream alone, so long runs of audio packets don't
    // use it up.
    for (int packets = 0; packets < maxPackets && image.isNull();) {
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) {
            // A frame without a timestamp can't be compared with the target and is taken as it is.
            const bool reached = duration <= 1 || frame->best_effort_timestamp == AV_NOPTS_VALUE ||
                                 frame->best_effort_timestamp >= target;
            if (reached) image = toImage(frame.get());
            av_frame_unref(frame.get());
            continue;
        }
        if (received == AVERROR_EOF || draining) break;
        if (received != AVERROR(EAGAIN)) break;
        const int read = av_read_frame(format, packet.get());
        // A failed read counts as the end of the file. The null packet makes the decoder hand out
        // frames it still holds for reordering, and `draining` stops the loop once those run out.
        if (read < 0) {
            avcodec_send_packet(codec.get(), nullptr);
            draining = true;
            continue;
        }
        if (packet->stream_index == index) {
            avcodec_send_packet(codec.get(), packet.get());
            ++packets;
        }
        av_packet_unref(packet.get());
    }
    if (image.isNull()) return std::nullopt;

    // The display matrix turns the stored picture into the one people see.
    if (const std::uint8_t* matrix = av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        const double rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        if (std::isfinite(rotation)) {
            // FFmpeg gives the angle counterclockwise while QTransform turns clockwise on screen,
            // hence the minus sign. A matrix angle of -90 gives 90, and a 256 x 144 picture
            // becomes 144 x 256. Rounding to quarter turns keeps the result within the size limit.
            const int quarter = static_cast<int>(std::lround(-rotation / 90.0)) * 90;
            if (quarter % 360 != 0) image = image.transformed(QTransform().rotate(quarter));
        }
    }
    return image;
}

}  // namespace tarnu
