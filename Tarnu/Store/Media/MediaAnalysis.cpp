/*
 * Decodes still images and videos into packed RGB pictures and reads text lines from such
 * pictures. An image is loaded whole into memory and handed to FFmpeg through a read and seek
 * adapter; a video is opened by path and sampled at three points in time. Both then take the same
 * way: find the video stream, open its decoder, pull frames and scale one to a size limit. FFmpeg
 * objects sit in owning pointers, so their order of declaration settles the order of release.
 */
#include "Tarnu/Store/Media/MediaAnalysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::MediaAnalysis {
namespace {

// Pictures larger than this are not decoded: a thumbnail of a bigger one is
// not worth the memory, and the read engine would fetch it all.
constexpr std::size_t maxPictureBytes = 256 * 1024 * 1024;

// FFmpeg's free functions take the address of a pointer in order to null it, so this closer and
// those below pass the address of their own by-value copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// Frees the buffer through io->buffer, not the pointer first allocated, because FFmpeg may swap in
// another buffer while probing. It must go first: avio_context_free releases only the context.
struct IOCloser {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

// Errors that mean the bytes were not there, as opposed to bytes that are
// no picture.
bool isReadError(int error) {
    for (int code : {EIO, ENOTCONN, ENOENT, EACCES, EPERM, ETIMEDOUT, ENXIO, ESTALE, EHOSTDOWN, ECONNABORTED})
        if (error == AVERROR(code)) return true;
    return false;
}

std::optional<std::vector<std::uint8_t>> readWhole(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
        auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return data;
        if (data.size() + static_cast<std::size_t>(n) > maxPictureBytes) return data;
        data.insert(data.end(), buffer.data(), buffer.data() + n);
    }
}

// Fits width x height into limit x limit, keeping the aspect, never enlarging.
std::pair<int, int> fitted(int width, int height, int limit) {
    // With a limit of 1024, 4000 x 3000 gives a factor of 0.256 and so 1024 x 768. The lower bound
    // of 1 matters for very thin pictures: 5000 x 2 at limit 1000 would otherwise round 0.4 down
    // to a height of 0.
    int longer = std::max(width, height);
    if (longer <= limit) return {width, height};
    double factor = static_cast<double>(limit) / longer;
    return {std::max(1, static_cast<int>(std::lround(width * factor))),
            std::max(1, static_cast<int>(std::lround(height * factor)))};
}

std::optional<Picture> toPicture(const AVFrame* frame, int limit) {
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    auto [width, height] = fitted(frame->width, frame->height, limit);
    auto* context = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                   height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!context) return std::nullopt;
    // The cast comes first so that the product is not computed in int. RGB24 keeps all three
    // channels in plane 0, so the other planes stay null and a row takes width * 3 bytes.
    Picture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width * 3, 0, 0, 0};
    int rows = sws_scale(context, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(context);
    if (rows <= 0) return std::nullopt;
    return picture;
}

Codec openDecoder(AVFormatContext* format, int stream) {
    auto* parameters = format->streams[stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) return nullptr;
    Codec codec(avcodec_alloc_context3(decoder));
    // The container's parameters must be in the context before avcodec_open2, since many decoders
    // cannot start without the setup data stored there.
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) return nullptr;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return nullptr;
    return codec;
}

// The next decoded frame of the stream; `readError` tells a failed read
// apart from the end or undecodable data.
Frame nextFrame(AVFormatContext* format, AVCodecContext* codec, int stream, bool& readError) {
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet) return nullptr;
    for (;;) {
        // Asks for a frame before feeding data, because one packet may yield several frames and
        // some may be left from the last call. EAGAIN means more input is wanted; any other error,
        // including the end after draining, finishes the stream.
        int received = avcodec_receive_frame(codec, frame.get());
        if (received == 0) return frame;
        if (received != AVERROR(EAGAIN)) return nullptr;
        int status = av_read_frame(format, packet.get());
        if (status < 0) {
            if (isReadError(status)) {
                readError = true;
                return nullptr;
            }
            // The null packet makes the decoder give out frames it held back for reordering. Later
            // calls fetch the rest through the receive at the top of the loop until it reports the
            // end.
            avcodec_send_packet(codec, nullptr);  // drain
            if (avcodec_receive_frame(codec, frame.get()) == 0) return frame;
            return nullptr;
        }
        // The result of sending is ignored, so a damaged packet is passed over. Packets of other
        // streams need the unref too, since av_read_frame hands over a new reference each time.
        if (packet->stream_index == stream) avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
    }
}

struct Memory {
    const std::vector<std::uint8_t>* data;
    std::size_t offset = 0;
};

// Read callback for the AVIO context. The offset never passes the size, because seekMemory refuses
// such targets, so the subtraction cannot wrap.
int readMemory(void* opaque, std::uint8_t* out, int size) {
    auto* memory = static_cast<Memory*>(opaque);
    auto left = memory->data->size() - memory->offset;
    if (left == 0) return AVERROR_EOF;
    auto n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(out, memory->data->data() + memory->offset, n);
    memory->offset += n;
    return static_cast<int>(n);
}

// AVSEEK_SIZE asks for the length and must not move the offset. The mask drops extra flag bits
// such as AVSEEK_FORCE from whence. In 1000 bytes, SEEK_END with -100 goes to 900; 1000 itself is
// allowed and makes the next read report the end.
std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto* memory = static_cast<Memory*>(opaque);
    auto size = static_cast<std::int64_t>(memory->data->size());
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t base = (whence & 3) == SEEK_CUR   ? static_cast<std::int64_t>(memory->offset)
                        : (whence & 3) == SEEK_END ? size
                                                   : 0;
    auto target = base + offset;
    if (target < 0 || target > size) return -1;
    memory->offset = static_cast<std::size_t>(target);
    return target;
}

// Holds a space back until another character follows, which also drops white space at both ends: "
// Total:\n 12 \n" becomes "Total: 12".
std::string collapsedSpaces(const char* text) {
    std::string out;
    bool space = false;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r' || *c == '\f') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(*c);
    }
    return out;
}

}  // namespace

PictureResult thumbnail(const std::filesystem::path& file, int maxPixels) {
    auto data = readWhole(file);
    if (!data) return {Read::unreadable, std::nullopt};
    if (data->empty()) return {Read::ok, std::nullopt};
    // The order of these locals matters: data, memory, io, format and codec are destroyed in
    // reverse, so what FFmpeg still points to outlives its user.
    Memory memory{&*data, 0};
    constexpr int bufferSize = 65536;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    if (!buffer) return {Read::ok, std::nullopt};
    std::unique_ptr<AVIOContext, IOCloser> io(
        avio_alloc_context(buffer, bufferSize, 0, &memory, readMemory, nullptr, seekMemory));
    if (!io) {
        av_free(buffer);
        return {Read::ok, std::nullopt};
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return {Read::ok, std::nullopt};
    raw->pb = io.get();
    // Tells FFmpeg that pb belongs to the caller, so closing the format leaves it alone and
    // IOCloser is the one to free it.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context itself, so raw goes to Format only after
    // success; owning it earlier would free it twice.
    if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return {Read::ok, std::nullopt};
    Format format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return {Read::ok, std::nullopt};
    int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return {Read::ok, std::nullopt};
    auto codec = openDecoder(format.get(), stream);
    if (!codec) return {Read::ok, std::nullopt};
    bool readError = false;
    auto frame = nextFrame(format.get(), codec.get(), stream, readError);
    if (!frame) return {Read::ok, std::nullopt};
    return {Read::ok, toPicture(frame.get(), maxPixels)};
}

// A picture that already fits comes back as a copy. So does one for which swscale gives no
// context, and that copy can be larger than maxPixels.
Picture scaled(const Picture& picture, int maxPixels) {
    auto [width, height] = fitted(picture.width, picture.height, maxPixels);
    if (width == picture.width && height == picture.height) return picture;
    Picture out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    auto* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_RGB24,
                                   SWS_AREA, nullptr, nullptr, nullptr);
    if (!context) return picture;
    const std::uint8_t* in[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
    int inStrides[4] = {picture.width * 3, 0, 0, 0};
    std::uint8_t* outPlanes[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
    int outStrides[4] = {width * 3, 0, 0, 0};
    sws_scale(context, in, inStrides, 0, picture.height, outPlanes, outStrides);
    sws_freeContext(context);
    return out;
}

FramesResult videoFrames(const std::filesystem::path& file) {
    // A probe read first: a volume that is gone fails here, not as "no frames".
    {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        std::array<std::uint8_t, 4096> probe;
        if (!fd || ::read(fd.get(), probe.data(), probe.size()) < 0) return {Read::unreadable, {}};
    }
    AVFormatContext* raw = nullptr;
    int opened = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    if (opened < 0) return {isReadError(opened) ? Read::unreadable : Read::ok, {}};
    Format format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return {};
    int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return {};
    // The container's duration counts in AV_TIME_BASE units (microseconds); the stream's own, used
    // when that is absent, counts in the stream's time base. Without a positive length there is
    // nothing to take fractions of.
    double seconds = format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    auto* videoStream = format->streams[stream];
    if (!(seconds > 0) && videoStream->duration > 0) seconds = videoStream->duration * av_q2d(videoStream->time_base);
    if (!std::isfinite(seconds) || !(seconds > 0)) return {};
    auto codec = openDecoder(format.get(), stream);
    if (!codec) return {};

    FramesResult result;
    for (double fraction : {0.1, 0.5, 0.9}) {
        // Targets are in the stream's time base and include its start time. For 20 seconds at a
        // time base of 1/1000 the 10% mark is 2000, and a start time of 500 makes it 2500.
        auto target = static_cast<std::int64_t>(seconds * fraction / av_q2d(videoStream->time_base));
        if (videoStream->start_time != AV_NOPTS_VALUE) target += videoStream->start_time;
        if (av_seek_frame(format.get(), stream, target, AVSEEK_FLAG_BACKWARD) < 0) continue;
        // Frames and references from the previous position must go, and a decoder drained by an
        // earlier pass takes no packets until it is flushed.
        avcodec_flush_buffers(codec.get());
        bool readError = false;
        // Decode forward from the keyframe to the asked time.
        Frame chosen;
        for (;;) {
            auto frame = nextFrame(format.get(), codec.get(), stream, readError);
            if (!frame) break;
            auto time = frame->best_effort_timestamp;
            // Each frame replaces the one before, so if the stream ends short of the target the
            // last decoded frame is used. One without a timestamp cannot be compared and is taken
            // at once.
            chosen = std::move(frame);
            if (time == AV_NOPTS_VALUE || time >= target) break;
        }
        // A failed read drops the frames already gathered, so a partial set is not taken for the
        // full result.
        if (readError) return {Read::unreadable, {}};
        if (!chosen) continue;
        if (auto picture = toPicture(chosen.get(), 1024)) result.frames.push_back(std::move(*picture));
    }
    return result;
}

std::vector<std::string> recognizeText(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0) return {};
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng", tesseract::OEM_DEFAULT) != 0) return {};
    api.SetVariable("debug_file", "/dev/null");
    api.SetImage(picture.rgb.data(), picture.width, picture.height, 3, picture.width * 3);
    if (api.Recognize(nullptr) != 0) return {};
    std::vector<std::string> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return {};
    do {
        // GetUTF8Text returns a new[] array that the caller owns. The continue below still runs
        // the loop condition, so a line without text moves on to the next.
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        auto line = collapsedSpaces(text.get());
        if (!line.empty()) lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    api.End();
    return lines;
}

}  // namespace tarnu::MediaAnalysis
