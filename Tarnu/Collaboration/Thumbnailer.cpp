/*
 * Finds a picture for a file in falling order of quality: a cached or newly made thumbnail, the
 * image itself, a theme icon, a drawn page. The bus class first looks for a fresh cache file and
 * otherwise queues one request on its own session bus connection, pumping that connection until
 * the end signal, a stop or the deadline. Signal handlers report through a Request on the caller's
 * stack, so they run on the calling thread from within the pump. Each image file is decoded
 * through one bounded reader.
 */
#include "Tarnu/Collaboration/Thumbnailer.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr const char* serviceName = "org.freedesktop.thumbnails.Thumbnailer1";
constexpr const char* objectPath = "/org/freedesktop/thumbnails/Thumbnailer1";
constexpr const char* interfaceName = "org.freedesktop.thumbnails.Thumbnailer1";

// Thumbnails and images are outside input: a header claiming a huge picture
// must not allocate it.
constexpr qint64 maxPixels = 40'000'000;
// A second bound beside the pixel count: 40 million pixels at 4 bytes each are about 153 MiB, so a
// picture can pass the pixel check and still be refused while decoding.
constexpr int allocationLimitMB = 128;

// Flushes before closing, so messages still waiting to be sent are written out.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// One queued request as its signals report it.
struct Request {
    // Zero until the Queue reply is read. The handlers compare each signal's handle with it,
    // because the service's signals also concern requests of other programs.
    std::uint32_t handle = 0;
    std::string uri;
    bool ready = false;
    bool finished = false;
};

// Reads the handle first and the URI list second, as reading moves through the message in order. A
// ready signal counts only if it lists our URI.
int onReady(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& request = *static_cast<Request*>(userdata);
    std::uint32_t handle = 0;
    if (sd_bus_message_read(message, "u", &handle) < 0 || handle != request.handle) return 0;
    char** uris = nullptr;
    if (sd_bus_message_read_strv(message, &uris) < 0) return 0;
    for (char** uri = uris; uri && *uri; ++uri) {
        if (request.uri == *uri) request.ready = true;
        // sd-bus hands over the strings and their array, so each is freed, matching or not.
        std::free(*uri);
    }
    std::free(uris);
    return 0;
}

// Serves both the "Error" and the "Finished" signal: both begin with the handle, and nothing after
// it is read.
int onFinished(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& request = *static_cast<Request*>(userdata);
    std::uint32_t handle = 0;
    if (sd_bus_message_read(message, "u", &handle) >= 0 && handle == request.handle) request.finished = true;
    return 0;
}

// The picture in `file`, scaled to fit `side`, or none when it is not one Qt
// reads or claims more pixels than the bound.
std::optional<QImage> readBounded(const fs::path& file, int side) {
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAllocationLimit(allocationLimitMB);
    const QSize size = reader.size();
    // The size comes from the header, before any pixels are decoded; a format that gives none is
    // refused. Widening first matters: 100,000 by 100,000 is 10 billion, too much for an int.
    if (!size.isValid() || qint64(size.width()) * size.height() > maxPixels) return std::nullopt;
    // Only ever scales down, keeping the shape: 4000 by 3000 at side 256 becomes 256 by 192, while
    // a small picture keeps its size.
    if (size.width() > side || size.height() > side) reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

// Whether the cached thumbnail was made of this file as it is now.
bool fresh(const fs::path& thumbnail, const QString& uri, std::int64_t mtime) {
    std::error_code error;
    if (!fs::is_regular_file(thumbnail, error)) return false;
    const std::optional<QImage> image = readBounded(thumbnail, 1024);
    // The thumbnail carries its source's URI and modification time, in whole seconds, as text
    // entries. Both must match, or the thumbnail is made again.
    return image && image->text("Thumb::URI") == uri && image->text("Thumb::MTime") == QString::number(mtime);
}

}  // namespace

// An unset, empty or relative XDG_CACHE_HOME falls back to .cache under HOME, which must be
// absolute too; with neither there is no path.
std::optional<fs::path> BusThumbnailer::cachedPath(const QString& uri) {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        cache = fs::path(home) / ".cache";
    else
        return std::nullopt;
    // The hash covers the URI's exact bytes, so a different escaping of the same path would name
    // another file.
    const QByteArray digest = QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex();
    return cache / "thumbnails" / "large" / (digest.toStdString() + ".png");
}

std::optional<fs::path> BusThumbnailer::thumbnail(const fs::path& file, const QString& mimeType, std::stop_token stop) {
    // Percent-encoded, so a space becomes %20. This one string names the cache file, goes into the
    // request and is compared with the signals, so all three must use the same form.
    const QString uri = QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded());
    const std::optional<fs::path> cached = cachedPath(uri);
    struct stat status {};
    if (!cached || ::stat(file.c_str(), &status) != 0) return std::nullopt;
    if (fresh(*cached, uri, status.st_mtime)) return cached;

    sd_bus* raw = nullptr;
    // Opens a connection of its own instead of sharing one, so this thread alone processes its
    // messages.
    if (sd_bus_open_user(&raw) < 0) return std::nullopt;
    std::unique_ptr<sd_bus, BusClose> bus(raw);
    Request request;
    request.uri = uri.toStdString();
    sd_bus_slot *ready = nullptr, *failed = nullptr, *finished = nullptr;
    // Subscribed before the request is queued, so no answer is missed; a
    // failure for our handle ends the request like its end does.
    if (sd_bus_match_signal(bus.get(), &ready, serviceName, objectPath, interfaceName, "Ready", onReady, &request) <
            0 ||
        sd_bus_match_signal(bus.get(), &failed, serviceName, objectPath, interfaceName, "Error", onFinished, &request) <
            0 ||
        sd_bus_match_signal(bus.get(), &finished, serviceName, objectPath, interfaceName, "Finished", onFinished,
                            &request) < 0) {
        // No smart pointer owns the slots yet. The third is still null here, as its match is the
        // last to be tried, and releasing a null slot does nothing.
        sd_bus_slot_unref(ready);
        sd_bus_slot_unref(failed);
        return std::nullopt;
    }
    // Declared after the bus and the request, so the slots go first and no handler can outlive the
    // data it writes to.
    std::unique_ptr<sd_bus_slot, SlotUnref> readySlot(ready), failedSlot(failed), finishedSlot(finished);

    // The whole request, the Queue call included, keeps to one deadline: a
    // service that is slow to start or never answers holds the worker no
    // longer than that (sd-bus would otherwise wait 25 s for the call).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // sd-bus counts in microseconds: 10,000 ms become 10,000,000.
    if (sd_bus_set_method_call_timeout(bus.get(), std::uint64_t(timeoutMilliseconds) * 1000) < 0) return std::nullopt;
    const std::string mime = mimeType.toStdString();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The signature stands for two string arrays of one entry each (URI and MIME type), the
    // flavour, the scheduler and a handle to unqueue, 0 for none. Signals that arrive during this
    // call stay queued until sd_bus_process runs, when the handle is already known.
    const int called = sd_bus_call_method(bus.get(), serviceName, objectPath, interfaceName, "Queue", &error, &reply,
                                          "asasssu", 1, request.uri.c_str(), 1, mime.c_str(), "large", "default", 0u);
    sd_bus_error_free(&error);
    std::unique_ptr<sd_bus_message, MessageUnref> answer(reply);
    if (called < 0 || sd_bus_message_read(reply, "u", &request.handle) < 0) return std::nullopt;

    while (!request.finished && !stop.stop_requested()) {
        int processed;
        // Handles everything already received before sleeping, one message at a time.
        while (!request.finished && (processed = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (request.finished) break;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // Short waits, so a stop is seen soon.
        const auto wait = std::min<std::chrono::microseconds>(
            std::chrono::duration_cast<std::chrono::microseconds>(left), std::chrono::milliseconds(100));
        if (sd_bus_wait(bus.get(), std::uint64_t(wait.count())) < 0) break;
    }
    // A ready signal is enough even if the end signal never came in time; the file itself must
    // still exist.
    if (!request.ready) return std::nullopt;
    std::error_code missing;
    if (!fs::is_regular_file(*cached, missing)) return std::nullopt;
    return cached;
}

namespace FilePicture {

QString mimeType(const std::string& name, bool folder) {
    if (folder) return QStringLiteral("inode/directory");
    // By the name alone: the file may not be on this computer.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
    return type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
}

bool wantsThumbnail(const QString& mimeType) {
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    // A name the MIME database does not know is turned down, even one that begins with "image/".
    if (!type.isValid()) return false;
    return type.inherits(QStringLiteral("application/pdf")) || mimeType.startsWith(QStringLiteral("image/")) ||
           mimeType.startsWith(QStringLiteral("video/"));
}

std::optional<fs::path> localFile(const fs::path& mount, const std::string& path) {
    return containedJoinPath(mount, path);
}

std::optional<QImage> thumbnail(const fs::path& file, const QString& mimeType, Thumbnailer* thumbnailer, int side,
                                std::stop_token stop) {
    // A thumbnail that cannot be decoded within the bounds counts as none, and the search goes on
    // below.
    if (thumbnailer)
        if (auto made = thumbnailer->thumbnail(file, mimeType, stop))
            if (auto image = readBounded(*made, side)) return image;
    // Without the service only images have a picture of their own; a PDF or
    // a video keeps its icon.
    if (mimeType.startsWith(QStringLiteral("image/"))) return readBounded(file, side);
    return std::nullopt;
}

QImage icon(const QString& mimeType, int side) {
    // Icons and pixmaps need a QGuiApplication; in a process with just a core application the cast
    // gives null and the page is drawn, which needs only QImage.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
        // Tries the exact type's icon and then its family's: for a PDF "application-pdf", then
        // "x-office-document".
        QIcon themed = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (!themed.isNull()) {
            QImage image = themed.pixmap(side, side).toImage();
            if (!image.isNull()) return image;
        }
    }
    // A page with a folded corner.
    QImage page(side, side, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::transparent);
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = side * 0.62, h = side * 0.8, x = (side - w) / 2, y = (side - h) / 2, fold = side * 0.18;
    QPainterPath outline;
    outline.moveTo(x, y);
    outline.lineTo(x + w - fold, y);
    outline.lineTo(x + w, y + fold);
    outline.lineTo(x + w, y + h);
    outline.lineTo(x, y + h);
    outline.closeSubpath();
    painter.fillPath(outline, QColor(0xF2, 0xF4, 0xF7));
    painter.setPen(QPen(QColor(0x66, 0x70, 0x85), side / 44.0));
    painter.drawPath(outline);
    QPainterPath corner;
    corner.moveTo(x + w - fold, y);
    corner.lineTo(x + w - fold, y + fold);
    corner.lineTo(x + w, y + fold);
    painter.drawPath(corner);
    return page;
}

}  // namespace FilePicture

}  // namespace tarnu
