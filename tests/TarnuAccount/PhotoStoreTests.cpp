/*
 * Turns pictures into small square JPEGs, refuses bytes that are no picture or claim too much, and
 * follows a photo from the service into the cache. The helpers make and read image bytes in
 * memory, so the tests of cutting and decoding need no service. The fixture signs in to a fake
 * service and gives its stores a fetch through the client; a store is asked for an image, answers
 * empty at first and has it, or marks it missing, later. Counting the recorded requests tells a
 * cached answer from a download.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <fstream>

#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Account/PhotoStore.h"
#include "TarnuAccount/AccountPaneTest.h"
#include "TarnuCrypto/Base64.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, format).write(image);
    return bytes;
}

// The CRC-32 of PNG chunks.
std::uint32_t crc32(const char* data, int size) {
    // Works bit by bit: when the low bit is 1, 0u - 1u is all ones and the constant is mixed in;
    // when it is 0, the mask is 0 and the step is a plain shift.
    std::uint32_t crc = 0xffffffffu;
    for (int i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Bytes asBytes(const QByteArray& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Dereferences the result unasked, so pass it bytes that are known to decode, such as the output
// of squarePhotoJPEG.
QImage decoded(const Bytes& bytes) {
    return *decodePhoto(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

// Colours far apart, compared with room for JPEG's rounding.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

TEST(SquarePhoto, CropsTheCentredSquareOnWhite) {
    // A wide picture: red outside its central square, blue inside.
    QImage wide(4000, 3000, QImage::Format_RGB32);
    wide.fill(Qt::red);
    // The central square starts at (4000 − 3000) / 2 = 500. The temporary painter ends with this
    // statement, so the picture is finished before it is copied into the table.
    QPainter(&wide).fillRect(500, 0, 3000, 3000, Qt::blue);
    // 3 × 2: the square is the two left columns (the remainder is dropped).
    QImage small(3, 2, QImage::Format_RGB32);
    small.fill(Qt::green);
    // (3 − 2) / 2 rounds down to 0, so columns 0 and 1 stay; an offset of 1 would bring this red
    // column into the right-hand corner.
    small.setPixelColor(2, 0, Qt::red);
    small.setPixelColor(2, 1, Qt::red);
    // Transparency comes out white.
    QImage clear(40, 40, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const struct {
        const char* name;
        QImage image;
        QColor corner, centre;
    } cases[] = {
        {"4000x3000", wide, Qt::blue, Qt::blue},
        {"3x2", small, Qt::green, Qt::green},
        {"transparent", clear, Qt::white, Qt::white},
    };
    for (const auto& each : cases) {
        auto jpeg = squarePhotoJPEG(each.image);
        ASSERT_TRUE(jpeg) << each.name;
        EXPECT_LE(jpeg->size(), maxPhotoJPEGBytes);
        const QImage out = decoded(*jpeg);
        EXPECT_EQ(out.size(), QSize(256, 256)) << each.name;
        EXPECT_TRUE(near(out.pixelColor(2, 2), each.corner)) << each.name;
        // Mirrors the sample at (2, 2), since 255 − 2 = 253: a crop shifted to either side shows
        // the wrong colour in one of the two.
        EXPECT_TRUE(near(out.pixelColor(253, 253), each.corner)) << each.name;
        EXPECT_TRUE(near(out.pixelColor(128, 128), each.centre)) << each.name;
    }
    EXPECT_FALSE(squarePhotoJPEG(QImage()));
}

TEST(SquarePhoto, LowersTheQualityUntilItFits) {
    // Noise compresses badly, so each lower quality is smaller.
    QImage noise(256, 256, QImage::Format_RGB32);
    // A fixed seed gives the same noise on each run. The unsigned product wraps, and the OR keeps
    // every pixel opaque.
    std::uint32_t seed = 7;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) noise.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) | 0xff000000u);
    auto best = squarePhotoJPEG(noise);
    ASSERT_TRUE(best);
    // The second argument is the limit in bytes. One below the first result rules that result out,
    // so a smaller encoding has to be found.
    auto smaller = squarePhotoJPEG(noise, best->size() - 1);
    ASSERT_TRUE(smaller);
    EXPECT_LT(smaller->size(), best->size());
    // No quality brings this noise down to 100 bytes, and then there is no value at all rather
    // than one over the limit.
    EXPECT_FALSE(squarePhotoJPEG(noise, 100));
}

TEST(PhotoDecoding, RefusesFilesThatAreNoPictureOrClaimTooMuch) {
    TemporaryFolder folder;
    const fs::path text = folder.path() / "notes.txt";
    std::ofstream(text) << "not a picture at all";
    // A PNG header claiming 100000 × 100000 pixels, with nothing behind it.
    QByteArray forged = encoded(QImage(1, 1, QImage::Format_RGB32), "png");
    // Width and height lie at offsets 16 and 20 of a PNG, big-endian: 100000 is 0x000186A0, hence
    // the bytes 00 01 86 A0.
    for (int i : {16, 20}) {
        forged[i] = 0;
        forged[i + 1] = 0x01;
        forged[i + 2] = char(0x86);
        forged[i + 3] = char(0xA0);
    }
    // With a correct checksum, so only the size gives it away.
    const std::uint32_t crc = crc32(forged.constData() + 12, 17);
    for (int i = 0; i < 4; ++i) forged[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
    const fs::path huge = folder.path() / "huge.png";
    std::ofstream(huge, std::ios::binary).write(forged.data(), forged.size());
    EXPECT_FALSE(loadPhotoFile(text));
    EXPECT_FALSE(loadPhotoFile(huge));
    EXPECT_FALSE(loadPhotoFile(folder.path() / "absent.jpg"));
    EXPECT_FALSE(decodePhoto(forged));
    EXPECT_FALSE(decodePhoto(QByteArray("GIF89a")));
    EXPECT_TRUE(decodePhoto(encoded(QImage(8, 8, QImage::Format_RGB32), "jpeg")));
}

TEST(PhotoFiles, OnlyHexadecimalKeysNameAFile) {
    TemporaryFolder folder;
    PhotoStore store(folder.path());
    // A key is used as a file name: "../8c2e" would lead out of the folder and "8c2e/0a1b" into a
    // subfolder, so neither may give a file.
    const struct {
        QString key;
        bool file;
    } cases[] = {
        {"8c2e-0a1b", true},
        {"8C2E-0A1B", true},
        {"user_1-0a1b", false},
        {"../8c2e", false},
        {"8c2e/0a1b", false},
        // Full-width digits are hexadecimal too, but stay in memory only.
        {QString::fromUtf8("\uff18c2e-0a1b"), false},
        {"", false},
    };
    for (const auto& each : cases) {
        auto file = store.fileURL(each.key);
        EXPECT_EQ(file.has_value(), each.file) << each.key.toStdString();
        if (file) {
            EXPECT_EQ(file->parent_path(), folder.path());
        }
    }
    // Without a folder even a well-formed key has no file.
    EXPECT_FALSE(PhotoStore(std::nullopt).fileURL("8c2e-0a1b"));
}

// Gives user ab12 a real JPEG and leaves cd34 without picture bytes, so that one serves for
// successful fetches and the other for photos that cannot be shown.
class PhotoFetchTest : public AccountPaneTest {
  protected:
    void SetUp() override {
        AccountPaneTest::SetUp();
        signIn();
        account.servePhoto("ab12");
        account.servePhoto("cd34");
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        jpeg = encoded(red, "jpeg");
        std::lock_guard lock(account.mutex);
        account.photos["ab12"] = base64Encode(asBytes(jpeg));
    }
    // Stores made here share the folder but not their memory, so a second one finds earlier photos
    // through the files alone.
    std::unique_ptr<PhotoStore> newStore() {
        auto store = std::make_unique<PhotoStore>(caches.path() / "Photos");
        store->setFetch(
            [client = api](const std::string& id, std::stop_token stop) { return client->photo(id, stop); });
        return store;
    }
    // The look keeps a plain pointer to the store, which therefore has to outlive the views made
    // from it.
    PersonPhoto::Look look(const char* user, const char* photo, PhotoStore& store) {
        PersonPhoto::Look look;
        look.userID = QString::fromUtf8(user);
        look.photo = QString::fromUtf8(photo);
        look.initial = "A";
        look.size = 32;
        look.ink = Palette::onSolid;
        look.fill = Palette::solid;
        look.store = &store;
        return look;
    }
    std::size_t fetches(const char* user) {
        return fake.requests("GET", std::string("/v1/users/") + user + "/photo").size();
    }

    TemporaryFolder caches;
    QByteArray jpeg;
};

TEST_F(PhotoFetchTest, TwoViewsOfOnePersonFetchOnceAndTheNextStartReadsTheFile) {
    auto store = newStore();
    PersonPhoto first(look("ab12", "0f", *store));
    PersonPhoto second(look("ab12", "0f", *store));
    EXPECT_FALSE(first.picture());
    EXPECT_FALSE(second.picture());
    ASSERT_TRUE(eventually([&] { return first.picture().has_value(); }));
    EXPECT_TRUE(second.picture());
    // Both views asked before the picture was there; a count of one shows that they shared the
    // fetch.
    EXPECT_EQ(fetches("ab12"), 1u);
    // The bytes as received, in a folder only this user opens.
    const fs::path file = caches.path() / "Photos" / "ab12-0f";
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), jpeg.toStdString());
    EXPECT_EQ(fs::status(caches.path() / "Photos").permissions() & fs::perms::all, fs::perms::owner_all);

    // A user without a photo identifier draws the initial and asks nothing.
    PersonPhoto none(
        {QString("cd34"), std::nullopt, "C", 32, Palette::onSolid, Palette::solid, std::nullopt, store.get()});
    EXPECT_FALSE(none.picture());

    auto later = newStore();
    // The new store's memory is empty, so an answer on the first call comes from the file.
    EXPECT_TRUE(later->image("ab12", "0f"));
    EXPECT_EQ(fetches("ab12"), 1u);
}

TEST_F(PhotoFetchTest, AMissingOrBrokenPhotoIsAskedForOnceARun) {
    auto store = newStore();
    EXPECT_FALSE(store->image("cd34", "01"));
    ASSERT_TRUE(eventually([&] { return store->isMissing("cd34-01"); }));
    EXPECT_FALSE(store->image("cd34", "01"));
    // Lets a second fetch, had one been started, reach the service before the requests are
    // counted.
    waitForAccountTasks();
    drain();
    EXPECT_EQ(fetches("cd34"), 1u);

    // Bytes that are no picture count as missing too.
    {
        std::lock_guard lock(account.mutex);
        account.photos["cd34"] = base64Encode(toBytes("this is not a jpeg"));
    }
    // Another photo identifier makes another key, so the mark on "cd34-01" does not stand in the
    // way of this fetch.
    EXPECT_FALSE(store->image("cd34", "02"));
    ASSERT_TRUE(eventually([&] { return store->isMissing("cd34-02"); }));
    EXPECT_FALSE(fs::exists(caches.path() / "Photos" / "cd34-02"));

    // A broken cache file is read past and the photo fetched.
    fs::create_directories(caches.path() / "Photos");
    std::ofstream(caches.path() / "Photos" / "ab12-0e") << "broken";
    EXPECT_FALSE(store->image("ab12", "0e"));
    ASSERT_TRUE(eventually([&] { return store->image("ab12", "0e").has_value(); }));
}

}  // namespace
}  // namespace tarnu::test
