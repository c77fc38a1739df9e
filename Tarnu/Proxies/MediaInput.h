#pragma once

// The one way a clip is opened with FFmpeg's libraries, for the proxy maker
// and the offer's thumbnail. Internal: only the sources that already see
// FFmpeg's headers include it.
//
// A clip is someone else's file: it is read only through the descriptor
// given (never by name), with the QuickTime/MP4 demuxer alone and the "file"
// protocol alone, and external data references off, so a ".mov" that is
// really a playlist, a concat list or a movie pointing at other files opens
// no other file or URL. The probe size and stream count are bounded.

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>

namespace tarnu {

class MediaInput {
  public:
    // Opens the demuxer over `fd` from its start (the offset is moved back
    // to 0 first and moves as FFmpeg reads). The descriptor stays the
    // caller's and must outlive this. Never throws; see `opened`.
    explicit MediaInput(int fd);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    bool opened() const { return format_ != nullptr; }
    // The failed open's FFmpeg error code; 0 once opened.
    int result() const { return result_; }
    // The open demuxer, or null. Owned here.
    AVFormatContext* format() const { return format_; }
    // Whether a read of the descriptor failed in a way that says the bytes
    // were not there (EIO, ENOTCONN, ETIMEDOUT: a store gone behind the
    // volume), as opposed to bytes that are no clip.
    bool readFailed() const;

    // The index of the first stream of `type`, cover pictures aside for
    // video; -1 when there is none.
    int firstStream(AVMediaType type) const;

  private:
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int fd_;
    int lastErrno_ = 0;
    int result_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

}  // namespace tarnu
