/*
 * Decodes pictures within fixed bounds, cuts the JPEG for an upload, and keeps people's photos in
 * memory and in cache files. A lookup goes through memory, then the sets of running and failed
 * fetches, then the cache file, and only then starts a fetch. The worker downloads and decodes;
 * its completion stores the picture or marks the key as missing. Every change of the pictures in
 * memory is announced to the observers, whose repaint asks for the picture again and now finds it.
 */
#include "Tarnu/Account/PhotoStore.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <algorithm>
#include <cstdlib>

#include "Tarnu/Account/AccountTasks.h"

namespace tarnu {

namespace {

std::optional<QImage> readBounded(QImageReader& reader) {
    reader.setAllocationLimit(photoAllocationLimitMB);
    // The header's claim is checked before anything is decoded.
    const QSize claimed = reader.size();
    // The size is invalid when a format does not tell it up front, so the decoded image is
    // measured again below. The product is taken in 64 bits: 50,000 × 50,000 is 2.5 billion, more
    // than an int holds.
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > maxPhotoPixels) return std::nullopt;
    QImage image = reader.read();
    if (image.isNull() || qint64(image.width()) * image.height() > maxPhotoPixels) return std::nullopt;
    return image;
}

}  // namespace

std::optional<QImage> decodePhoto(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readBounded(reader);
}

std::optional<QImage> loadPhotoFile(const std::filesystem::path& file) {
    QFile device(QString::fromStdString(file.string()));
    if (!device.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&device);
    return readBounded(reader);
}

std::optional<Bytes> squarePhotoJPEG(const QImage& image, std::size_t maxBytes) {
    if (image.isNull()) return std::nullopt;
    const int side = std::min(image.width(), image.height());
    if (side <= 0) return std::nullopt;
    // A 400 × 300 picture gives a side of 300 and a crop that starts at (50, 0), losing 50 columns
    // on the left and right.
    const QImage crop = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    if (crop.isNull()) return std::nullopt;
    QImage square(256, 256, QImage::Format_RGB32);
    square.fill(Qt::white);
    {
        QPainter painter(&square);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, 256, 256), crop);
    }
    for (int quality : {85, 70, 50, 30}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        // A failed write is treated like a result that is too large: the next lower quality gets
        // its turn.
        if (!writer.write(square)) continue;
        if (static_cast<std::size_t>(bytes.size()) <= maxBytes) return Bytes(bytes.begin(), bytes.end());
    }
    return std::nullopt;
}

PhotoStore::PhotoStore(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)), self_(std::make_shared<PhotoStore*>(this)) {}

PhotoStore::~PhotoStore() { *self_ = nullptr; }

PhotoStore& PhotoStore::shared() {
    // Created on first use and never deleted, so its destructor does not run while the process
    // exits.
    static PhotoStore* store = new PhotoStore(cachesDirectory());
    return *store;
}

std::optional<std::filesystem::path> PhotoStore::cachesDirectory() {
    if (const char* caches = std::getenv("XDG_CACHE_HOME"); caches && caches[0] == '/')
        return std::filesystem::path(caches) / "tarnu" / "Photos";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".cache" / "tarnu" / "Photos";
    return std::nullopt;
}

QString PhotoStore::key(const QString& userID, const QString& photo) { return userID + QLatin1Char('-') + photo; }

std::optional<std::filesystem::path> PhotoStore::fileURL(const QString& key) const {
    if (!directory_ || key.isEmpty()) return std::nullopt;
    // Dots and slashes fail this test, so neither ".." nor a subfolder can get into the path. Such
    // a key still works in memory.
    for (QChar c : key) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex && u != '-') return std::nullopt;
    }
    return *directory_ / key.toStdString();
}

std::optional<QImage> PhotoStore::image(const QString& userID, const QString& photo) {
    const QString k = key(userID, photo);
    if (auto found = images_.find(k); found != images_.end()) return found->second;
    if (loading_.count(k) || missing_.count(k)) return std::nullopt;
    if (auto file = fileURL(k)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(*file, error)) {
            // A cache file that does not decode is passed over and the photo is fetched again;
            // storing the result then replaces the file.
            if (auto picture = loadPhotoFile(*file)) {
                images_[k] = *picture;
                return picture;
            }
        }
    }
    if (!fetch_) return std::nullopt;
    fetch(userID, k);
    return std::nullopt;
}

void PhotoStore::fetch(const QString& userID, const QString& key) {
    // Marked before the task starts, because image() is called on each paint and would otherwise
    // start another fetch for the same key.
    loading_.insert(key);
    struct Fetched {
        std::optional<Bytes> bytes;
        std::optional<QImage> image;
    };
    auto result = std::make_shared<Fetched>();
    runAccountTask(
        [fetch = fetch_, id = userID.toStdString(), result](std::stop_token stop) {
            result->bytes = fetch(id, stop);
            if (result->bytes)
                result->image = decodePhoto(QByteArray(reinterpret_cast<const char*>(result->bytes->data()),
                                                       static_cast<qsizetype>(result->bytes->size())));
        },
        [weak = std::weak_ptr<PhotoStore*>(self_), key, result](std::exception_ptr error) {
            // The destructor clears the shared pointer to the store, so the completion must find
            // both the holder and a store in it before it touches anything.
            auto alive = weak.lock();
            if (!alive || !*alive) return;
            PhotoStore& store = **alive;
            store.loading_.erase(key);
            // A throw, no bytes and bytes that do not decode all end as missing, and nothing here
            // takes a key out of that set again. A later store() still wins, since image() looks
            // in memory first.
            if (!error && result->bytes && result->image)
                store.store(*result->bytes, *result->image, key);
            else
                store.missing_.insert(key);
        });
}

void PhotoStore::store(const Bytes& bytes, const QImage& image, const QString& key) {
    images_[key] = image;
    notify();
    auto file = fileURL(key);
    if (!file) return;
    std::error_code error;
    std::filesystem::create_directories(*directory_, error);
    // Other users of the computer have no business with these pictures.
    ::chmod(directory_->c_str(), 0700);
    // QSaveFile writes to a temporary file and puts it in place on commit, so an interrupted write
    // leaves no half picture under the key. A failure here costs only the cache file; the picture
    // is already in memory.
    QSaveFile out(QString::fromStdString(file->string()));
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    out.commit();
}

void PhotoStore::setImages(std::map<QString, QImage> images) {
    // The sizes are compared first because std::equal reads as many entries from the second map as
    // the first one has.
    const bool same = images.size() == images_.size() &&
                      std::equal(images.begin(), images.end(), images_.begin(), [](const auto& a, const auto& b) {
                          return a.first == b.first && a.second == b.second;
                      });
    if (same) return;
    images_ = std::move(images);
    notify();
}

void PhotoStore::observe(QObject* context, std::function<void()> changed) {
    // Views come and go with every list drawn: the gone ones leave here too.
    std::erase_if(observers_, [](const auto& each) { return each.first.isNull(); });
    observers_.emplace_back(QPointer<QObject>(context), std::move(changed));
}

void PhotoStore::notify() {
    std::erase_if(observers_, [](const auto& each) { return each.first.isNull(); });
    // A copy: an observer may add another while it runs.
    auto observers = observers_;
    // Tested right before each call, as an earlier observer may have deleted this one's context.
    for (auto& [context, changed] : observers)
        if (context) changed();
}

}  // namespace tarnu
