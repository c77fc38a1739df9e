/*
 * Decides whether a movie deserves a smaller proxy and writes that proxy as a QuickTime file. The
 * probe only opens the input and applies the frame-size and bit-rate rules; making applies the
 * same rules after a deeper analysis, then decodes, scales and re-encodes the first video stream
 * while the first audio stream is copied packet by packet. Each packet read is pushed through
 * decoder, scaler, encoder and writer before the next one is read, so little is held in memory.
 * Libav objects sit in small owners that free them on every exit, and an output that was not
 * finished is deleted.
 */
#include "Tarnu/Proxies/Transcoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "Tarnu/Proxies/MediaInput.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Finds the timecode track by its codec tag. The result is a stream index, or -1 when the movie
// has none.
int timecodeStream(const AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd')) return static_cast<int>(i);
    return -1;
}

// An empty result means the rules want no proxy for this frame size; both the probe and the maker
// then stop without an error.
std::optional<ProxyRules::FrameSize> frameOf(const AVStream* video) {
    // The stored frame, before the display matrix: a portrait clip recorded
    // as a turned landscape frame is judged, and scaled, as landscape.
    return ProxyRules::proxySize(video->codecpar->width, video->codecpar->height);
}

// Chooses between the 10-bit and the 8-bit encoder. Any one sign is enough: more than 8 raw bits,
// a pixel format whose first component is deeper than 8 bits, or an HLG or PQ transfer curve,
// which counts even if the depth is not known. The descriptor is null for an unknown pixel format,
// hence the test.
bool isDeep(const AVCodecParameters* codec) {
    if (codec->bits_per_raw_sample > 8) return true;
    if (const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(codec->format)))
        if (pixels->comp[0].depth > 8) return true;
    return codec->color_trc == AVCOL_TRC_ARIB_STD_B67 || codec->color_trc == AVCOL_TRC_SMPTE2084;
}

// Frees a libav object at the end of its scope. Free takes the address of the pointer, as the
// av*_free functions do; the two functions below give the output and the scaler the same shape.
template <typename T, void (*Free)(T**)>
struct Owned {
    T* value = nullptr;
    ~Owned() {
        if (value) Free(&value);
    }
};

void freeOutput(AVFormatContext** format) {
    if (!*format) return;
    // avformat_free_context does not close the file, so it is closed first. After a successful run
    // pb is already null here and this step is skipped.
    if ((*format)->pb) avio_closep(&(*format)->pb);
    avformat_free_context(*format);
    *format = nullptr;
}

void freeScaler(SwsContext** scaler) {
    sws_freeContext(*scaler);
    *scaler = nullptr;
}

}  // namespace

// A failed read yields unreadable rather than notNeeded, so that the caller can tell "could not
// look" from "looked, and no proxy is wanted".
ClipProbe::Need ClipProbe::probe(int fd) {
    MediaInput input(fd);
    if (!input.opened()) return input.readFailed() ? Need::unreadable : Need::notNeeded;
    const int index = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (index < 0) return input.readFailed() ? Need::unreadable : Need::notNeeded;
    const AVStream* video = input.format()->streams[index];
    if (!frameOf(video)) return Need::notNeeded;
    return ProxyRules::worthIt(static_cast<double>(video->codecpar->bit_rate)) ? Need::needed : Need::notNeeded;
}

// Returns nothing when the clip needs no proxy, the size in bytes when one was written, and throws
// Failure when reading or writing breaks. The progress callback may be empty; otherwise it gets
// fractions from 0 to 1.
std::optional<std::uint64_t> ProxyMaker::make(int source, const std::filesystem::path& destination,
                                              std::stop_token stop, const Progress& progress) {
    MediaInput input(source);
    // Not a QuickTime or MP4 movie: there is nothing to make a proxy of.
    // A failed read is another matter: nothing is known of the clip.
    if (!input.opened()) {
        if (input.readFailed()) throw Failure("reading failed: " + errorText(input.result()));
        return std::nullopt;
    }
    AVFormatContext* in = input.format();
    // The limit counts in microseconds, so this is five seconds of media. It must be set before
    // the stream analysis that obeys it.
    in->max_analyze_duration = 5 * AV_TIME_BASE;
    if (int found = avformat_find_stream_info(in, nullptr); found < 0) {
        if (input.readFailed()) throw Failure("reading failed: " + errorText(found));
        return std::nullopt;
    }

    const int videoIndex = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (videoIndex < 0) return std::nullopt;
    AVStream* inVideo = in->streams[videoIndex];
    const auto frame = frameOf(inVideo);
    if (!frame) return std::nullopt;
    const double rate = static_cast<double>(inVideo->codecpar->bit_rate);
    // The rate is judged again here because the analysis above may have filled in or changed it; a
    // clip the probe found worth a proxy can still end without one.
    if (!ProxyRules::worthIt(rate)) return std::nullopt;
    const bool deep = isDeep(inVideo->codecpar);
    const int audioIndex = input.firstStream(AVMEDIA_TYPE_AUDIO);
    const int timecodeIndex = timecodeStream(in);
    const int width = static_cast<int>(frame->width);
    const int height = static_cast<int>(frame->height);
    const std::string size = std::to_string(width) + "\u00d7" + std::to_string(height);

    std::error_code ignored;
    // An older file at the destination goes only now, after the checks that return nothing, so
    // those returns leave it alone.
    std::filesystem::remove(destination, ignored);
    bool written = false;
    // Deletes the partial file unless written was set. It is declared before the output owner and
    // so is destroyed after it: the file is closed by the time it is removed.
    struct Cleanup {
        const std::filesystem::path& path;
        bool& keep;
        ~Cleanup() {
            if (keep) return;
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } cleanup{destination, written};

    // Decoder.
    const AVCodec* decoderCodec = avcodec_find_decoder(inVideo->codecpar->codec_id);
    if (!decoderCodec) throw Failure("can't read the video track");
    Owned<AVCodecContext, avcodec_free_context> decoder{avcodec_alloc_context3(decoderCodec)};
    if (!decoder.value || avcodec_parameters_to_context(decoder.value, inVideo->codecpar) < 0)
        throw Failure("can't read the video track");
    decoder.value->thread_count = 0;
    decoder.value->pkt_timebase = inVideo->time_base;
    if (avcodec_open2(decoder.value, decoderCodec, nullptr) < 0) throw Failure("can't read the video track");

    // Encoder.
    const AVCodec* encoderCodec = avcodec_find_encoder_by_name(deep ? "libx265" : "libx264");
    if (!encoderCodec) throw Failure("can't write a " + size + " video track");
    Owned<AVCodecContext, avcodec_free_context> encoder{avcodec_alloc_context3(encoderCodec)};
    AVCodecContext* enc = encoder.value;
    if (!enc) throw Failure("can't write a " + size + " video track");
    AVRational fps = av_guess_frame_rate(in, inVideo, nullptr);
    // Used when no frame rate can be guessed; the key frame distance below needs a positive one.
    if (fps.num <= 0 || fps.den <= 0) fps = {30, 1};
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = deep ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Sharing the clip's time base lets decoded timestamps go to the encoder unchanged, which also
    // keeps a variable frame rate.
    enc->time_base = inVideo->time_base;
    enc->framerate = fps;
    enc->sample_aspect_ratio = {1, 1};
    enc->bit_rate = ProxyRules::videoBitRate;
    // Key frames at most half a second apart, so an editor seeks quickly.
    enc->gop_size = std::max(1, static_cast<int>(std::floor(av_q2d(fps) / 2)));
    enc->thread_count = 0;
    const AVCodecParameters* clip = inVideo->codecpar;
    // The colour tags are carried over only as a full set of three.
    if (clip->color_primaries != AVCOL_PRI_UNSPECIFIED && clip->color_trc != AVCOL_TRC_UNSPECIFIED &&
        clip->color_space != AVCOL_SPC_UNSPECIFIED) {
        enc->color_primaries = clip->color_primaries;
        enc->color_trc = clip->color_trc;
        enc->colorspace = clip->color_space;
    }
    enc->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(enc->priv_data, "profile", deep ? "main10" : "high", 0);
    if (deep) av_opt_set(enc->priv_data, "x265-params", "log-level=error", 0);

    Owned<AVFormatContext, freeOutput> output;
    if (avformat_alloc_output_context2(&output.value, nullptr, "mov", nullptr) < 0 || !output.value)
        throw Failure("writing failed: no QuickTime writer");
    AVFormatContext* out = output.value;
    // The writer wants the codec headers in the stream description, not in the packets. The
    // encoder reads this flag when it opens, so the output context has to exist before that.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int opened = avcodec_open2(enc, encoderCodec, nullptr); opened < 0)
        throw Failure("can't write a " + size + " video track");

    AVStream* outVideo = avformat_new_stream(out, nullptr);
    if (!outVideo || avcodec_parameters_from_context(outVideo->codecpar, enc) < 0)
        throw Failure("can't write a " + size + " video track");
    outVideo->time_base = enc->time_base;
    outVideo->avg_frame_rate = fps;
    // QuickTime players expect HEVC under this tag, with its parameter sets in the sample
    // description.
    if (deep) outVideo->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    std::size_t matrixSize = 0;
    // The frames are encoded as stored, unturned, so the display matrix must come along or a
    // portrait clip would play on its side. A matrix is nine 32-bit values, 36 bytes; shorter data
    // is ignored.
    if (const std::uint8_t* matrix = av_stream_get_side_data(inVideo, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
        matrix && matrixSize >= 9 * sizeof(std::int32_t)) {
        if (std::uint8_t* copy = av_stream_new_side_data(outVideo, AV_PKT_DATA_DISPLAYMATRIX, matrixSize))
            std::memcpy(copy, matrix, matrixSize);
    }
    // The timecode track is rebuilt from its start value, tied to the video.
    const AVDictionaryEntry* timecode = nullptr;
    // The start value is looked up on the timecode track first, then on the video stream. Set on
    // the output video stream, it makes the mov writer create the track.
    if (timecodeIndex >= 0) timecode = av_dict_get(in->streams[timecodeIndex]->metadata, "timecode", nullptr, 0);
    if (!timecode) timecode = av_dict_get(inVideo->metadata, "timecode", nullptr, 0);
    if (timecode) av_dict_set(&outVideo->metadata, "timecode", timecode->value, 0);

    AVStream* outAudio = nullptr;
    if (audioIndex >= 0) {
        // Left out silently when the writer cannot carry it as stored.
        AVStream* inAudio = in->streams[audioIndex];
        // Only 1 means the writer can store the codec; 0 and negative "unknown" answers both leave
        // the audio out.
        if (avformat_query_codec(out->oformat, inAudio->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
            outAudio = avformat_new_stream(out, nullptr);
            if (outAudio && avcodec_parameters_copy(outAudio->codecpar, inAudio->codecpar) >= 0) {
                // Zero lets the writer pick its own tag, as the source container's tag may not be
                // valid here.
                outAudio->codecpar->codec_tag = 0;
                outAudio->time_base = inAudio->time_base;
                av_dict_copy(&outAudio->metadata, inAudio->metadata, 0);
            }
        }
    }
    av_dict_copy(&out->metadata, in->metadata, 0);

    if (int opened = avio_open(&out->pb, destination.c_str(), AVIO_FLAG_WRITE); opened < 0)
        throw Failure("writing failed: " + errorText(opened));
    if (int header = avformat_write_header(out, nullptr); header < 0)
        throw Failure("writing failed: " + errorText(header));

    Owned<AVPacket, av_packet_free> packet{av_packet_alloc()};
    Owned<AVPacket, av_packet_free> encoded{av_packet_alloc()};
    Owned<AVFrame, av_frame_free> decoded{av_frame_alloc()};
    Owned<AVFrame, av_frame_free> scaled{av_frame_alloc()};
    Owned<SwsContext, freeScaler> scaler;
    if (!packet.value || !encoded.value || !decoded.value || !scaled.value) throw Failure("encoding failed: no memory");
    scaled.value->format = enc->pix_fmt;
    scaled.value->width = width;
    scaled.value->height = height;
    if (av_frame_get_buffer(scaled.value, 0) < 0) throw Failure("encoding failed: no memory");

    const std::int64_t start = inVideo->start_time == AV_NOPTS_VALUE ? 0 : inVideo->start_time;
    // Length in seconds, from the stream or else from the whole file. The floor of 0.001 keeps the
    // progress division valid when neither length is known.
    const double duration =
        std::max(0.001, inVideo->duration > 0 ? static_cast<double>(inVideo->duration) * av_q2d(inVideo->time_base)
                                              : static_cast<double>(in->duration) / AV_TIME_BASE);

    // Writes out what the encoder has ready. EAGAIN means it wants another frame, EOF that it has
    // been flushed. Emptying it after each frame guarantees that it accepts the next one.
    auto drain = [&] {
        for (;;) {
            const int got = avcodec_receive_packet(enc, encoded.value);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) throw Failure("encoding failed: " + errorText(got));
            // The writer may have replaced the stream's time base when it wrote the header, so the
            // timestamps are converted again here.
            av_packet_rescale_ts(encoded.value, enc->time_base, outVideo->time_base);
            encoded.value->stream_index = outVideo->index;
            // The call takes over the packet's data and leaves the packet blank, ready for reuse.
            if (int wrote = av_interleaved_write_frame(out, encoded.value); wrote < 0)
                throw Failure("encoding failed: " + errorText(wrote));
        }
    };
    auto encode = [&](AVFrame* picture) {
        if (int sent = avcodec_send_frame(enc, picture); sent < 0) throw Failure("encoding failed: " + errorText(sent));
        drain();
    };
    // One packet may give no frame, one or several, so this loops until the decoder asks for more.
    auto decodeFrames = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(decoder.value, decoded.value);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) throw Failure("reading failed: " + errorText(got));
            AVFrame* picture = decoded.value;
            // Returns the same scaler while size and format stay the same, and frees and replaces
            // it when they change in mid-stream; the owner must therefore take the returned
            // pointer each time.
            scaler.value = sws_getCachedContext(scaler.value, picture->width, picture->height,
                                                static_cast<AVPixelFormat>(picture->format), width, height,
                                                enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (!scaler.value) throw Failure("encoding failed: can't scale the frames");
            // The encoder may still hold a reference to the previous picture. This gives the frame
            // a fresh buffer in that case, so scaling does not overwrite a picture waiting to be
            // encoded.
            if (av_frame_make_writable(scaled.value) < 0) throw Failure("encoding failed: no memory");
            sws_scale(scaler.value, picture->data, picture->linesize, 0, picture->height, scaled.value->data,
                      scaled.value->linesize);
            const std::int64_t pts = picture->best_effort_timestamp;
            scaled.value->pts = pts;
            // Leaves the choice of frame type to the encoder and its key frame distance.
            scaled.value->pict_type = AV_PICTURE_TYPE_NONE;
            av_frame_unref(picture);
            encode(scaled.value);
            if (progress && pts != AV_NOPTS_VALUE) {
                // With a time base of 1/600, a start of 0 and a length of 10 s, timestamp 3000 is
                // 5 s and gives 0.5. The clamp catches timestamps outside the stated length.
                const double done = static_cast<double>(pts - start) * av_q2d(inVideo->time_base) / duration;
                progress(std::clamp(done, 0.0, 1.0));
            }
        }
    };

    for (;;) {
        // Checked once per packet; when it throws, the owners unwind and the partial file is
        // deleted.
        throwIfCancelled(stop);
        const int read = av_read_frame(in, packet.value);
        if (read == AVERROR_EOF) break;
        if (read < 0) throw Failure("reading failed: " + errorText(read));
        if (packet.value->stream_index == videoIndex) {
            const int sent = avcodec_send_packet(decoder.value, packet.value);
            av_packet_unref(packet.value);
            if (sent < 0 && sent != AVERROR(EAGAIN)) throw Failure("reading failed: " + errorText(sent));
            decodeFrames();
        } else if (outAudio && packet.value->stream_index == audioIndex) {
            av_packet_rescale_ts(packet.value, in->streams[audioIndex]->time_base, outAudio->time_base);
            packet.value->stream_index = outAudio->index;
            // The byte position belonged to the source file and means nothing in the new one.
            packet.value->pos = -1;
            const int wrote = av_interleaved_write_frame(out, packet.value);
            if (wrote < 0) throw Failure("audio failed: " + errorText(wrote));
        } else {
            // Packets of other streams are dropped, those of the source's timecode track included.
            av_packet_unref(packet.value);
        }
    }
    // The null packet makes the decoder release the frames it held back for reordering, and the
    // null picture below does the same for the encoder. Both must happen before the trailer, which
    // writes the index of all samples.
    avcodec_send_packet(decoder.value, nullptr);
    decodeFrames();
    encode(nullptr);
    if (int trailer = av_write_trailer(out); trailer < 0) throw Failure("finishing failed: " + errorText(trailer));
    // Closing flushes the last buffered bytes, so a full disk may show only here. The file is kept
    // only after this has succeeded.
    if (int closed = avio_closep(&out->pb); closed < 0) throw Failure("finishing failed: " + errorText(closed));
    written = true;
    struct stat info {};
    // The proxy is complete at this point, so a failed size query returns 0 and keeps the file.
    if (::stat(destination.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace tarnu
