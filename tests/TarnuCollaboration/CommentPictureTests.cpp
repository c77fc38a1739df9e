// The picture of a commented file: a thumbnail from the desktop's thumbnail
// service (the test's own, on a private bus), Qt's image reader without one,
// and the icon for everything else, including a path another computer named
// with "..".

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QUrl>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Thumbnailer.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID folderF = *UUID::parse("FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF");
// The two colours tell the tests where a picture came from: this one at its centre means the file
// itself was read, the green one means the service's thumbnail was used.
const QColor fileColour(0xD0, 0x30, 0x30);
const QColor thumbnailColour(0x30, 0xA0, 0x40);

// The freedesktop thumbnail service as far as the panel asks it: every
// Queue writes a green "large" thumbnail for each URI into the cache, with
// the URI and modification time keys, then sends Ready and Finished.
class FakeThumbnailer {
  public:
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds the Queue method behind it. The thread starts last: from then on it alone uses the
    // connection, until the destructor has joined it.
    FakeThumbnailer(const std::string& address, fs::path cache)
        : cache_(std::move(cache)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        check(sd_bus_new(&bus_));
        check(sd_bus_set_address(bus_, address.c_str()));
        // The connection is opened from a bare address, so sd-bus must be told that a bus daemon
        // is at the other end. Without this it would not say hello to the daemon, and the name
        // request below needs that.
        check(sd_bus_set_bus_client(bus_, 1));
        check(sd_bus_start(bus_));
        check(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/thumbnails/Thumbnailer1",
                                       "org.freedesktop.thumbnails.Thumbnailer1", vtable, this));
        check(sd_bus_request_name(bus_, "org.freedesktop.thumbnails.Thumbnailer1", 0));
        server_ = std::thread([this] { serve(); });
    }
    // The flag is set before the eventfd is written, so the loop that the write wakes already sees
    // it. Without the write, joining could last until the poll's one-second timeout. The slot and
    // the connection are released only after the join, because the thread uses them.
    ~FakeThumbnailer() {
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        server_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_close_unref(bus_);
    }
    std::vector<std::string> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

  private:
    static void check(int result) {
        if (result < 0) throw std::runtime_error(std::strerror(-result));
    }
    // Runs on the server thread, inside sd_bus_process. It records the URIs, writes their
    // thumbnails, replies and then signals, so whoever hears Ready finds the files in place and
    // the URIs in asked(). Only the first of the five arguments is read.
    static int queue(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<FakeThumbnailer*>(userdata);
        char** uris = nullptr;
        int result = sd_bus_message_read_strv(message, &uris);
        // A negative result makes sd-bus answer the caller with that error.
        if (result < 0) return result;
        std::vector<std::string> got;
        // The array and each of its strings belong to this method after the read, so every string
        // is freed once copied and the array after the loop.
        for (char** uri = uris; uri && *uri; ++uri) {
            got.push_back(*uri);
            std::free(*uri);
        }
        std::free(uris);
        // Handles count from 1. The reply and both signals carry the same one, which lets a caller
        // match them to its request.
        const std::uint32_t handle = ++self.handles_;
        for (const auto& uri : got) {
            {
                // Locked just for the append, so asked() need not wait while the image is drawn
                // and saved.
                std::lock_guard guard(self.lock_);
                self.asked_.push_back(uri);
            }
            const QString text = QString::fromStdString(uri);
            const QString local = QUrl(text).toLocalFile();
            // The shape is that of the fixture's photo: 400 by 300 scaled to a width of 256 gives
            // a height of 300 * 256 / 400 = 192.
            QImage made(256, 192, QImage::Format_RGB32);
            made.fill(thumbnailColour);
            made.setText("Thumb::URI", text);
            made.setText("Thumb::MTime", QString::number(QFileInfo(local).lastModified().toSecsSinceEpoch()));
            // The cache names a thumbnail by the MD5 of its URI in hexadecimal. The text is hashed
            // exactly as it was received, since another encoding of the same path would give
            // another file name.
            const QByteArray name = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex();
            fs::create_directories(self.cache_ / "thumbnails" / "large");
            made.save(QString::fromStdString(
                (self.cache_ / "thumbnails" / "large" / (name.toStdString() + ".png")).string()));
        }
        // The reply goes out before the signals, so the caller knows its handle by the time Ready
        // names it.
        result = sd_bus_reply_method_return(message, "u", handle);
        if (result < 0) return result;
        // These pointers borrow from `got`, which must stay unchanged until the message is built.
        // The closing null marks the end of the list for sd-bus.
        std::vector<const char*> list;
        for (const auto& uri : got) list.push_back(uri.c_str());
        list.push_back(nullptr);
        sd_bus_message* ready = nullptr;
        sd_bus_message_new_signal(self.bus_, &ready, "/org/freedesktop/thumbnails/Thumbnailer1",
                                  "org.freedesktop.thumbnails.Thumbnailer1", "Ready");
        sd_bus_message_append(ready, "u", handle);
        sd_bus_message_append_strv(ready, const_cast<char**>(list.data()));
        sd_bus_send(self.bus_, ready, nullptr);
        sd_bus_message_unref(ready);
        return sd_bus_emit_signal(self.bus_, "/org/freedesktop/thumbnails/Thumbnailer1",
                                  "org.freedesktop.thumbnails.Thumbnailer1", "Finished", "u", handle);
    }
    // The table is static because sd-bus keeps a pointer to it for as long as the object is
    // registered. Queue takes two string lists, two strings and a number, and returns the handle.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Queue", "asasssu", "u", queue, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("Ready", "uas", 0), SD_BUS_SIGNAL("Finished", "u", 0), SD_BUS_VTABLE_END};

    void serve() {
        while (!stopping_) {
            int result;
            // Process until nothing is left before polling: sd-bus may already hold messages it
            // has read from the socket, and poll would not report those.
            while ((result = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (result < 0) return;
            // The events are asked for anew each time round, as they depend on the connection's
            // state, such as output still waiting to be sent.
            pollfd fds[2] = {{.fd = sd_bus_get_fd(bus_), .events = short(sd_bus_get_events(bus_))},
                             {.fd = wake_.get(), .events = POLLIN}};
            // An interrupted poll just goes round again. The eventfd is not read back, as its one
            // write means the loop is about to end.
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
        }
    }

    fs::path cache_;
    UniqueFd wake_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    // Started in the constructor's body, when the members declared below it, which serve() and
    // queue() use, already exist.
    std::thread server_;
    std::atomic<bool> stopping_ = false;
    std::uint32_t handles_ = 0;  // the server thread's
    std::mutex lock_;
    std::vector<std::string> asked_;  // guarded by lock_
};

// `folder` is declared first because the environment values and the mounter are built from its
// path, and it is destroyed after them.
class CommentPictureTest : public ::testing::Test {
  protected:
    CommentPictureTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()),
          cache("XDG_CACHE_HOME", (folder.path() / "cache").string()),
          mounter(folder.path() / "source") {
        for (const char* made : {"container", "source", "cache", "mount/Photos"})
            fs::create_directories(folder.path() / made);
        TeamWorkspace design;
        design.id = "t1";
        design.name = "Design";
        people->teams = {design};
        people->people["t1"] = {};
        QImage photo(400, 300, QImage::Format_RGB32);
        photo.fill(fileColour);
        photo.save(QString::fromStdString((folder.path() / "mount/Photos/cat.png").string()));
        std::ofstream(folder.path() / "mount/Photos/report.pdf") << "%PDF-1.4\n";
    }

    // Builds a fresh application and loads the thread of fileA. The two names go only into the
    // catalogue and change nothing on disk, so a test can describe a path such as "../cat.png"
    // below the mount while the real photo stays in mount/Photos.
    std::shared_ptr<CommentsModel> load(const std::string& folderName, const std::string& fileName) {
        app = std::make_unique<ThreadApp>(folder.path(), folder.path() / "container", mounter, people,
                                          std::make_shared<FolderMounts>(folder.path()), std::nullopt);
        app->collab->setOverride(CollabService::of(service));
        // The same drive id must key the mount and the saved catalogue, or the model could not
        // join the file's names to a folder on disk.
        const DriveFile file{DriveScope{TeamRules::driveScopeID("t1", DriveInfo::mainId)}, fileA};
        app->host->mounted[file.drive.id] = folder.path() / "mount";
        DriveEntry photos = DriveEntry::newFolder(folderF, folderName, std::nullopt, {});
        DriveEntry entry = DriveEntry::newFile(fileA, fileName, folderF, {});
        entry.state = DriveEntry::State::uploaded;
        DriveCatalog{{photos, entry}}.save(file.drive);
        // Options are passed even though one field is set: without them ThreadApp::load would turn
        // the thumbnailer off. Every entry counts as fully cached here.
        CommentsModel::Options options;
        options.fullyCached = [](const DriveEntry&) { return true; };
        return app->load(file, options);
    }
    static QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

    TemporaryFolder folder;
    ScopedEnvironment container, cache;
    IdleMounter mounter;
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ThreadService> service = std::make_shared<ThreadService>();
    std::unique_ptr<ThreadApp> app;
};

TEST_F(CommentPictureTest, ThumbnailFromTheServiceAndNoneForAPathWithDotDot) {
    PrivateBus bus;
    // The test's own bus; the one before (the tests' disabled address) comes
    // back after, so no later test reaches a real session.
    ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Declared after the bus and the environment, so it is destroyed, and its thread joined, while
    // the bus still runs.
    FakeThumbnailer thumbnailer(bus.address(), folder.path() / "cache");

    auto model = load("Photos", "cat.png");
    ASSERT_TRUE(model->preview());
    // Just the upper bound is checked, on the longer side. The colour below shows which source was
    // used.
    EXPECT_LE(std::max(model->preview()->width(), model->preview()->height()), CommentsModel::pictureSide);
    EXPECT_EQ(centre(*model->preview()), thumbnailColour);
    ASSERT_EQ(thumbnailer.asked().size(), 1u);
    EXPECT_EQ(thumbnailer.asked()[0],
              QUrl::fromLocalFile(QString::fromStdString((folder.path() / "mount/Photos/cat.png").string()))
                  .toEncoded()
                  .toStdString());

    // A second look finds the cached thumbnail still fresh: nothing is asked.
    load("Photos", "cat.png");
    EXPECT_EQ(thumbnailer.asked().size(), 1u);

    // The parent folder named ".." would reach outside the mount point.
    auto escaped = load("..", "cat.png");
    ASSERT_TRUE(escaped->preview());
    // The icon is compared whole, at the same side length. The unchanged count below shows that
    // the path with ".." was not handed to the service.
    EXPECT_EQ(*escaped->preview(),
              FilePicture::icon(FilePicture::mimeType("cat.png", false), CommentsModel::pictureSide));
    EXPECT_EQ(thumbnailer.asked().size(), 1u);
}

TEST_F(CommentPictureTest, WithoutTheServiceImagesAreReadAndOthersGetTheirIcon) {
    // The tests' session bus is disabled: no thumbnail service.
    auto image = load("Photos", "cat.png");
    ASSERT_TRUE(image->preview());
    EXPECT_EQ(centre(*image->preview()), fileColour);
    // The photo is wider than it is high, so its width is the side that must come out at exactly
    // pictureSide.
    EXPECT_EQ(image->preview()->width(), CommentsModel::pictureSide);

    auto pdf = load("Photos", "report.pdf");
    ASSERT_TRUE(pdf->preview());
    EXPECT_EQ(*pdf->preview(), FilePicture::icon(QStringLiteral("application/pdf"), CommentsModel::pictureSide));
}

}  // namespace
}  // namespace tarnu::test
