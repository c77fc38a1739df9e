#pragma once

// People's profile pictures: one process-wide cache in memory and on disk
// that fetches a person's photo from the service on first need and remembers
// the photos that do not exist, and the square JPEG a chosen picture is cut
// to before it is uploaded.
//
// Main thread only. A fetch runs on a worker and stores on the main thread.
// Everything decoded here (a chosen file, the service's bytes, a cache file)
// is outside input: it is decoded with an allocation limit and a pixel bound,
// so a header that claims a huge picture allocates nothing.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The largest picture decoded, in pixels, and the memory a decode may take.
inline constexpr qint64 maxPhotoPixels = 40'000'000;
inline constexpr int photoAllocationLimitMB = 256;

// The picture in `bytes`, or nothing when they are not a picture Qt reads or
// claim more than the bounds above.
std::optional<QImage> decodePhoto(const QByteArray& bytes);
// The same for a file, read through the decoder (never whole into memory).
std::optional<QImage> loadPhotoFile(const std::filesystem::path& file);

// The upload form of a picture: its centred square scaled to 256 × 256 on
// white (no transparency), as JPEG at quality 85, else 70, 50 or 30, the
// first of at most `maxBytes`; nothing for an empty picture or when every
// quality stays above the limit.
inline constexpr std::size_t maxPhotoJPEGBytes = 262'144;
std::optional<Bytes> squarePhotoJPEG(const QImage& image, std::size_t maxBytes = maxPhotoJPEGBytes);

class PhotoStore {
  public:
    // The service's photo of a user: its bytes, or nothing when the user has
    // none. Runs on a worker; a throw counts as no photo.
    using Fetch = std::function<std::optional<Bytes>(const std::string& userID, std::stop_token stop)>;

    // A store keeping its files in `directory` (nothing: memory only).
    explicit PhotoStore(std::optional<std::filesystem::path> directory);
    ~PhotoStore();
    PhotoStore(const PhotoStore&) = delete;
    PhotoStore& operator=(const PhotoStore&) = delete;

    // The process's store, in `cachesDirectory()`.
    static PhotoStore& shared();
    // "Photos" in the user's caches folder: $XDG_CACHE_HOME/tarnu/Photos,
    // else ~/.cache/tarnu/Photos; nothing without either.
    static std::optional<std::filesystem::path> cachesDirectory();

    // The service call of every fetch; without one nothing is fetched.
    void setFetch(Fetch fetch) { fetch_ = std::move(fetch); }

    // user id, a hyphen, photo identifier.
    static QString key(const QString& userID, const QString& photo);

    // The picture when it is in memory or in its cache file; otherwise starts
    // its one fetch (unless one runs or the photo is known to be missing) and
    // answers nothing.
    std::optional<QImage> image(const QString& userID, const QString& photo);
    // Puts the picture in memory and its bytes in the cache file.
    void store(const Bytes& bytes, const QImage& image, const QString& key);

    // The cache file of a key: only keys of ASCII hexadecimal digits and
    // hyphens have one, so a key the service made never names another path.
    std::optional<std::filesystem::path> fileURL(const QString& key) const;
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    const std::map<QString, QImage>& images() const { return images_; }
    // Replaces the pictures in memory (the render scenes' drawn ones);
    // observers hear of it only when something changed.
    void setImages(std::map<QString, QImage> images);
    bool isMissing(const QString& key) const { return missing_.count(key) > 0; }

    // Calls `changed` whenever the pictures in memory change, while
    // `context` lives.
    void observe(QObject* context, std::function<void()> changed);

  private:
    void fetch(const QString& userID, const QString& key);
    void notify();

    std::optional<std::filesystem::path> directory_;
    Fetch fetch_;
    std::map<QString, QImage> images_;
    std::set<QString> loading_;
    std::set<QString> missing_;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers_;
    // Lets a fetch that ends after the store is gone do nothing.
    std::shared_ptr<PhotoStore*> self_;
};

}  // namespace tarnu
