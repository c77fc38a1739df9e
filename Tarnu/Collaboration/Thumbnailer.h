#pragma once

// The picture of a file in the comments panel: a thumbnail of a file that is
// on this computer, from the desktop's thumbnail service, else (for images)
// read with Qt's image reader; otherwise the file type's icon from the shared
// MIME database and the icon theme, else a drawn page.

#include <QImage>
#include <QString>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace tarnu {

// Makes thumbnails of local files. Called on worker threads.
class Thumbnailer {
  public:
    virtual ~Thumbnailer() = default;
    // The thumbnail file of `file` (a PNG in the thumbnail cache), or none
    // when the service is missing, cannot make one or takes too long.
    virtual std::optional<std::filesystem::path> thumbnail(const std::filesystem::path& file, const QString& mimeType,
                                                           std::stop_token stop) = 0;
};

// The freedesktop thumbnail service (org.freedesktop.thumbnails.Thumbnailer1,
// tumbler on Debian) on the session bus, asked for its "large" flavour. A
// thumbnail already in the cache for the file's current modification time is
// used without asking.
class BusThumbnailer final : public Thumbnailer {
  public:
    // How long one file may take.
    static constexpr int timeoutMilliseconds = 10'000;
    std::optional<std::filesystem::path> thumbnail(const std::filesystem::path& file, const QString& mimeType,
                                                   std::stop_token stop) override;
    // Where the cache keeps the "large" thumbnail of a file's URI:
    // $XDG_CACHE_HOME/thumbnails/large/<MD5 of the URI>.png.
    static std::optional<std::filesystem::path> cachedPath(const QString& uri);
};

namespace FilePicture {

// The MIME type the name's extension stands for ("inode/directory" for a
// folder, "application/octet-stream" when the name says nothing).
QString mimeType(const std::string& name, bool folder);
// Whether a thumbnail is worth asking for: images, videos and PDFs.
bool wantsThumbnail(const QString& mimeType);
// The file of a drive path under its mount point, each component checked;
// none when any component is unsafe ("..", empty, ...).
std::optional<std::filesystem::path> localFile(const std::filesystem::path& mount, const std::string& path);
// The thumbnail of a local file at `side` pixels at most: the service's, else
// for an image the image itself, bounded in size; none otherwise. Worker.
std::optional<QImage> thumbnail(const std::filesystem::path& file, const QString& mimeType, Thumbnailer* thumbnailer,
                                int side, std::stop_token stop = {});
// The type's icon from the theme (only in an application with screens), else
// a drawn page, `side` pixels across. Main thread.
QImage icon(const QString& mimeType, int side);

}  // namespace FilePicture

}  // namespace tarnu
