#include "Tarnu/Proxies/MediaInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace tarnu {

namespace {

// Enough for the header of any camera clip; a file that needs more to show a
// stream is not one a proxy is made of.
constexpr std::int64_t probeBytes = 32 * 1024 * 1024;
constexpr unsigned maxStreams = 32;
constexpr int ioBufferBytes = 256 * 1024;

// FFmpeg writes its notes to the process's standard error, and every file
// that is not a movie would leave one there; what matters reaches the log
// through our own messages. Once, as the level is a plain global the
// library reads from any thread.
void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace

MediaInput::MediaInput(int fd) : fd_(fd) {
    quietLibraries();
    if (::lseek(fd_, 0, SEEK_SET) < 0 && errno != ESPIPE) {
        lastErrno_ = errno;
        result_ = AVERROR(errno);
        return;
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferBytes));
    io_ = avio_alloc_context(buffer, ioBufferBytes, 0, this, &MediaInput::read, nullptr, &MediaInput::seek);
    AVFormatContext* format = avformat_alloc_context();
    if (!io_ || !format) {
        if (!io_) av_free(buffer);
        avformat_free_context(format);
        result_ = AVERROR(ENOMEM);
        return;
    }
    format->pb = io_;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->probesize = probeBytes;
    format->max_streams = static_cast<int>(maxStreams);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    // External data references would open files the clip names.
    av_dict_set(&options, "enable_drefs", "0", 0);
    result_ = avformat_open_input(&format, "", av_find_input_format("mov"), &options);
    av_dict_free(&options);
    // avformat_open_input frees the context on failure and nulls it.
    if (result_ >= 0) {
        format_ = format;
        result_ = 0;
    }
}

MediaInput::~MediaInput() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

bool MediaInput::readFailed() const { return lastErrno_ == EIO || lastErrno_ == ENOTCONN || lastErrno_ == ETIMEDOUT; }

int MediaInput::firstStream(AVMediaType type) const {
    if (!format_) return -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        const AVStream* stream = format_->streams[i];
        if (stream->codecpar->codec_type != type) continue;
        if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        return static_cast<int>(i);
    }
    return -1;
}

int MediaInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<MediaInput*>(opaque);
    for (;;) {
        const ssize_t got = ::read(self->fd_, buffer, static_cast<std::size_t>(size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            self->lastErrno_ = errno;
            return AVERROR(errno);
        }
        if (got == 0) return AVERROR_EOF;
        return static_cast<int>(got);
    }
}

std::int64_t MediaInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MediaInput*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(self->fd_, &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (at < 0) {
        self->lastErrno_ = errno;
        return AVERROR(errno);
    }
    return at;
}

}  // namespace tarnu
