/*
 * Loads the built Nautilus extension module with dlopen and drives it through the extension
 * interfaces, with the test program in the place of the file manager. A small GObject type stands
 * in for the file objects and records the emblems and invalidations it receives. The fixture
 * prepares catalogues, mounts and a mount table file once for the whole suite, and fopen is taken
 * over so that the module reads that table. Answers from the module arrive through the GLib main
 * loop, so a test has to spin the loop until what it waits for has happened.
 */
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Fontconfig, which GTK starts on a thread of its own, keeps its
// configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "tests/Tarnu/Store/StoreFixture.h"

// ---- The kernel's mount table, as the module reads it --------------------

// The module trusts only drives the kernel has mounted, and the tests' team
// folders are plain ones: while this names a file, the process's own mount
// table reads as that file instead. (The C++ library opens files through
// fopen64, which the test program's definition here takes over.)
namespace {
// A plain pointer is null before any constructor runs, so files opened early in the program's
// start go through unchanged. The fixture sets it before it loads the module.
std::string* fakeMountInfo = nullptr;

using Open = FILE* (*)(const char*, const char*);
// RTLD_NEXT finds the definition that follows the test program's own, which is the C library's.
// Calling fopen by name here would come straight back to this function and never end. Only the
// exact path of the process's mount table is swapped.
FILE* openRedirected(const char* next, const char* path, const char* mode) {
    auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, next));
    if (fakeMountInfo && path && std::strcmp(path, "/proc/self/mountinfo") == 0) path = fakeMountInfo->c_str();
    return real(path, mode);
}
}  // namespace

// Each wrapper passes its own name, so a call reaches the real function it was meant for.
extern "C" FILE* fopen64(const char* path, const char* mode) { return openRedirected("fopen64", path, mode); }
extern "C" FILE* fopen(const char* path, const char* mode) { return openRedirected("fopen", path, mode); }

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using State = DriveEntry::State;

// ---- A file info of our own, as Nautilus's NautilusFile would be ---------

struct TestFileInfo {
    // GObject casts between the instance and its parent, so the parent has to be the first member.
    GObject parent;
    char* uri;
    // GObject allocates the instance as zeroed raw memory and runs no C++ constructors, so the
    // vector sits behind a pointer: testFileInfoInit creates it and testFileInfoFinalize deletes
    // it. The zeroed memory also starts invalidations at 0.
    std::vector<std::string>* emblems;
    int invalidations;
};
struct TestFileInfoClass {
    GObjectClass parent;
};

void testFileInfoFinalize(GObject* object) {
    auto* self = reinterpret_cast<TestFileInfo*>(object);
    g_free(self->uri);
    delete self->emblems;
    // The parent's finalize has to run as well, after our own fields are released. Taking the
    // parent of the object's class is right as long as no type derives from this one.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void testFileInfoInit(GTypeInstance* instance, gpointer) {
    auto* self = reinterpret_cast<TestFileInfo*>(instance);
    self->emblems = new std::vector<std::string>;
}

void testFileInfoIface(gpointer g_iface, gpointer) {
    auto* iface = static_cast<NautilusFileInfoInterface*>(g_iface);
    // The caller frees the string it gets, so it is given a copy and the object keeps its own.
    iface->get_uri = [](NautilusFileInfo* info) { return g_strdup(reinterpret_cast<TestFileInfo*>(info)->uri); };
    iface->get_location = [](NautilusFileInfo* info) {
        return g_file_new_for_uri(reinterpret_cast<TestFileInfo*>(info)->uri);
    };
    iface->add_emblem = [](NautilusFileInfo* info, const char* emblem) {
        reinterpret_cast<TestFileInfo*>(info)->emblems->push_back(emblem);
    };
    // Dropping the emblems here lets a later request start from an empty list, so a test sees the
    // new emblem alone and not the old one beside it.
    iface->invalidate_extension_info = [](NautilusFileInfo* info) {
        auto* self = reinterpret_cast<TestFileInfo*>(info);
        ++self->invalidations;
        self->emblems->clear();
    };
}

GType testFileInfoType() {
    // A type name can be registered once in a process, so the static keeps the first result for
    // later calls.
    static GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(TestFileInfoClass);
        info.class_init = [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = testFileInfoFinalize; };
        info.instance_size = sizeof(TestFileInfo);
        info.instance_init = testFileInfoInit;
        GType t = g_type_register_static(G_TYPE_OBJECT, "TarnuTestFileInfo", &info, GTypeFlags(0));
        static const GInterfaceInfo iface{testFileInfoIface, nullptr, nullptr};
        g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &iface);
        return t;
    }();
    return type;
}

// The caller owns the one reference and drops it with g_object_unref. The URI is escaped, so "a
// é.txt" is handed to the module as a%20%C3%A9.txt and the module has to turn it back into a path.
TestFileInfo* fileInfo(const fs::path& path) {
    auto* info = static_cast<TestFileInfo*>(g_object_new(testFileInfoType(), nullptr));
    GFile* file = g_file_new_for_path(path.c_str());
    info->uri = g_file_get_uri(file);
    g_object_unref(file);
    return info;
}

// Takes the URI as it stands, for files that have no local path.
TestFileInfo* fileInfoForURI(const char* uri) {
    auto* info = static_cast<TestFileInfo*>(g_object_new(testFileInfoType(), nullptr));
    info->uri = g_strdup(uri);
    return info;
}

// A mount point as the kernel writes it in a mount table.
std::string escapedMountPoint(const fs::path& path) {
    std::string result;
    for (char c : path.string()) {
        // A table row is split at spaces, so these characters are written as a backslash and three
        // octal digits: "Team Drive" becomes Team\040Drive.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // Room for the backslash, three digits and the ending null.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            result += octal;
        } else {
            result += c;
        }
    }
    return result;
}

// ---- The module, loaded into a type module as Nautilus does -------------

struct TestTypeModule {
    GTypeModule parent;
};
struct TestTypeModuleClass {
    GTypeModuleClass parent;
};

GType testTypeModuleType() {
    static GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(TestTypeModuleClass);
        info.class_init = [](gpointer klass, gpointer) {
            // g_type_module_use calls load and fails unless it returns TRUE. There is nothing to
            // do in either function, because the fixture opens the library itself.
            G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean { return TRUE; };
            G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
        };
        info.instance_size = sizeof(TestTypeModule);
        return g_type_register_static(G_TYPE_TYPE_MODULE, "TarnuTestTypeModule", &info, GTypeFlags(0));
    }();
    return type;
}

// Runs the main loop on the calling thread until done() holds, and gives up with false after 20
// seconds. The iteration doesn't block, so done() and the deadline are looked at again even when
// no event comes; the 2 ms sleep keeps an idle wait from using up the processor. If done() already
// holds, the loop isn't run at all.
bool spinUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

const DriveScope team{*UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0")};
const DriveScope archive{*UUID::parse("AE984725-C51C-4BF4-9960-E1C80E27ABA0")};
const UUID fileA = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID fileB = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID fileC = *UUID::parse("33333333-3333-4333-8333-333333333333");
// Has a catalogue and an entry in the mount list but no row in the mount table, so its files must
// be treated as ordinary ones.
const DriveScope stale{*UUID::parse("5E984725-C51C-4BF4-9960-E1C80E27ABA0")};

// The tests here write no cached chunks, so an uploaded file is expected to show the cloud emblem.
DriveEntry entry(const UUID& id, const char* name, State state) {
    auto e = DriveEntry::newFile(id, name, std::nullopt, {});
    e.state = state;
    e.size = 10;
    e.chunkSize = 4;
    return e;
}

// The module, its provider and the container are shared by the tests of the suite, so changes to a
// catalogue stay for the next test. The emblem test ends with fileA uploaded, which the menu test
// relies on when it pins that file.
class NautilusModule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        container_ = new test::TemporaryFolder;
        ::setenv("TARNU_CONTAINER", (container_->path() / "container").c_str(), 1);
        ::setenv("TARNU_HELPER_ROOT", (container_->path() / "media").c_str(), 1);
        ::setenv("HOME", (container_->path() / "home").c_str(), 1);
        // The folder name holds a space on purpose, so that the escaping in the mount table and in
        // the URIs is exercised.
        teamRoot_ = new fs::path(container_->path() / "Team Drive");
        archiveRoot_ = new fs::path(container_->path() / "Archive");
        DriveCatalog{{entry(fileA, "a é.txt", State::uploaded), entry(fileB, "b.txt", State::uploaded)}}.save(team);
        DriveCatalog{{entry(fileC, "c.txt", State::uploaded)}}.save(archive);
        DriveCatalog{{entry(fileC, "c.txt", State::uploaded)}}.save(stale);
        DriveMounts::save({{team.id, "Team", teamRoot_->string(), std::nullopt},
                           {archive.id, "Archive", archiveRoot_->string(), true},
                           {stale.id, "Stale", staleRoot().string(), std::nullopt}},
                          DriveMounts::url());
        CommentBadges::save({}, {team.id}, CommentBadges::url());
        // Both drives mounted, and a third listed whose folder is not.
        fakeMountInfo = new std::string((container_->path() / "mountinfo").string());
        // In each row the mount point is the fifth field, and the file system type is the first
        // one after the lone dash. The stale drive gets no row.
        std::string table;
        for (const auto* root : {teamRoot_, archiveRoot_})
            table += "90 30 0:50 / " + escapedMountPoint(*root) +
                     " rw,nosuid,nodev,relatime shared:1 - fuse.tarnu tarnu rw,user_id=1000,group_id=1000\n";
        test::writeText(*fakeMountInfo, table);

        // RTLD_NOW makes a missing symbol fail here, with a message from dlerror, and not later in
        // the middle of a test. RTLD_LOCAL keeps the module's names to itself, so its entry points
        // are fetched with dlsym.
        library_ = ::dlopen(TARNU_NAUTILUS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        typeModule_ = G_TYPE_MODULE(g_object_new(testTypeModuleType(), nullptr));
        // Puts the type module in use before the module's initialize function receives it to
        // register its types.
        g_type_module_use(typeModule_);
        auto initialize = reinterpret_cast<void (*)(GTypeModule*)>(::dlsym(library_, "nautilus_module_initialize"));
        auto listTypes =
            reinterpret_cast<void (*)(const GType**, int*)>(::dlsym(library_, "nautilus_module_list_types"));
        ASSERT_TRUE(initialize && listTypes);
        initialize(typeModule_);
        const GType* types = nullptr;
        int count = 0;
        listTypes(&types, &count);
        // A single type serves as both the info provider and the menu provider, so one object is
        // enough for the calls below.
        ASSERT_EQ(count, 1);
        provider_ = g_object_new(types[0], nullptr);
    }

    static void TearDownTestSuite() {
        // The provider goes first, then the module shuts down, and only then do the mount table's
        // name and the container disappear, so the module still finds them while it stops. The
        // checks cover a setup that ended early. The library is left open, since the types it
        // registered refer to its code.
        if (provider_) g_object_unref(provider_);
        if (library_) {
            auto shutdown = reinterpret_cast<void (*)()>(::dlsym(library_, "nautilus_module_shutdown"));
            shutdown();
        }
        ::unsetenv("TARNU_CONTAINER");
        delete fakeMountInfo;
        fakeMountInfo = nullptr;
        delete teamRoot_;
        delete archiveRoot_;
        delete container_;
    }

    static fs::path staleRoot() { return container_->path() / "Stale"; }

    struct Update {
        bool completed = false;
        // Starts as failed, so a result of complete can only come from the callback.
        NautilusOperationResult result = NAUTILUS_OPERATION_FAILED;
    };

    static void updateComplete(NautilusInfoProvider*, NautilusOperationHandle*, NautilusOperationResult result,
                               gpointer data) {
        // The Update lives on the stack of the test, so it must outlast the request or the request
        // must be cancelled.
        auto* update = static_cast<Update*>(data);
        update->completed = true;
        update->result = result;
    }

    // Asks for the file's info as Nautilus does; true once it completed.
    static NautilusOperationResult ask(TestFileInfo* file, Update& update, NautilusOperationHandle** handle) {
        GClosure* closure = g_cclosure_new(G_CALLBACK(updateComplete), &update, nullptr);
        g_closure_set_marshal(closure, g_cclosure_marshal_generic);
        // A new closure has a floating reference. Ref and sink turn it into one owned here, and
        // the unref after the call gives it up, so the closure lives on only if the provider took
        // a reference of its own.
        g_closure_ref(closure);
        g_closure_sink(closure);
        auto result = nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider_),
                                                              NAUTILUS_FILE_INFO(file), closure, handle);
        g_closure_unref(closure);
        return result;
    }

    // Expects the provider to answer later rather than within the call. Emblems add up on the file
    // info until it is invalidated, so asking twice without an invalidation in between would list
    // both answers.
    static std::vector<std::string> emblemsOf(TestFileInfo* file) {
        Update update;
        NautilusOperationHandle* handle = nullptr;
        EXPECT_EQ(ask(file, update, &handle), NAUTILUS_OPERATION_IN_PROGRESS);
        EXPECT_TRUE(spinUntil([&] { return update.completed; }));
        EXPECT_EQ(update.result, NAUTILUS_OPERATION_COMPLETE);
        return *file->emblems;
    }

    // The list borrows the files, so only its nodes are freed. If items is given, the caller takes
    // over the menu and frees it with g_object_unref for each item; otherwise it is freed here. An
    // empty menu is a null list and gives no labels.
    static std::vector<std::string> menuFor(const std::vector<TestFileInfo*>& files, GList** items = nullptr) {
        GList* list = nullptr;
        for (auto* file : files) list = g_list_append(list, file);
        GList* menu = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider_), list);
        g_list_free(list);
        std::vector<std::string> labels;
        for (GList* node = menu; node; node = node->next) {
            char* label = nullptr;
            g_object_get(node->data, "label", &label, nullptr);
            labels.push_back(label);
            g_free(label);
        }
        if (items)
            *items = menu;
        else
            g_list_free_full(menu, g_object_unref);
        return labels;
    }

    static void activate(GList* items, const std::string& wanted) {
        for (GList* node = items; node; node = node->next) {
            char* label = nullptr;
            g_object_get(node->data, "label", &label, nullptr);
            bool match = wanted == label;
            g_free(label);
            // Stops at the first item with this label. The label is a copy and has been freed by
            // now, which is why the comparison is kept in match.
            if (match) return nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(node->data));
        }
        ADD_FAILURE() << "no item " << wanted;
    }

    static inline test::TemporaryFolder* container_ = nullptr;
    static inline fs::path* teamRoot_ = nullptr;
    static inline fs::path* archiveRoot_ = nullptr;
    static inline void* library_ = nullptr;
    static inline GTypeModule* typeModule_ = nullptr;
    static inline gpointer provider_ = nullptr;
};

TEST_F(NautilusModule, EmblemsFollowTheCatalogue) {
    auto* a = fileInfo(*teamRoot_ / "a é.txt");
    auto* outside = fileInfo(container_->path() / "elsewhere.txt");
    auto* unmounted = fileInfo(staleRoot() / "c.txt");
    EXPECT_EQ(emblemsOf(a), std::vector<std::string>{"emblem-tarnu-cloud"});
    EXPECT_TRUE(emblemsOf(outside).empty());
    // Listed as a drive, but a plain folder.
    EXPECT_TRUE(emblemsOf(unmounted).empty());
    g_object_unref(unmounted);

    // A catalogue change reaches the held file info, which is asked again.
    DriveCatalog{{entry(fileA, "a é.txt", State::pending), entry(fileB, "b.txt", State::uploaded)}}.save(team);
    // The saved file reaches the module outside the main loop's control, so the test spins until
    // the invalidation has come through.
    EXPECT_TRUE(spinUntil([&] { return a->invalidations > 0; }));
    EXPECT_EQ(emblemsOf(a), std::vector<std::string>{"emblem-tarnu-uploading"});
    EXPECT_EQ(outside->invalidations, 0);

    // A cancelled request completes nothing and sets nothing.
    auto* b = fileInfo(*teamRoot_ / "b.txt");
    Update update;
    NautilusOperationHandle* handle = nullptr;
    ASSERT_EQ(ask(b, update, &handle), NAUTILUS_OPERATION_IN_PROGRESS);
    nautilus_info_provider_cancel_update(NAUTILUS_INFO_PROVIDER(provider_), handle);
    // Keeps the loop running for another 300 ms, so that a completion sent in spite of the cancel
    // would have time to arrive and be noticed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    spinUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_FALSE(update.completed);
    EXPECT_TRUE(b->emblems->empty());

    // Let go by "Nautilus": later changes no longer reach it (and nothing
    // touches the freed object).
    g_object_unref(a);
    g_object_unref(b);
    g_object_unref(outside);
    DriveCatalog{{entry(fileA, "a é.txt", State::uploaded), entry(fileB, "b.txt", State::pending)}}.save(team);
    auto later = fileInfo(*teamRoot_ / "b.txt");
    EXPECT_EQ(emblemsOf(later), std::vector<std::string>{"emblem-tarnu-uploading"});
    g_object_unref(later);
}

TEST_F(NautilusModule, MenuItemsPerSelection) {
    auto* a = fileInfo(*teamRoot_ / "a é.txt");
    auto* b = fileInfo(*teamRoot_ / "b.txt");
    auto* c = fileInfo(*archiveRoot_ / "c.txt");
    auto* outside = fileInfo(container_->path() / "elsewhere.txt");
    auto* remote = fileInfoForURI("sftp://host/a.txt");
    auto* unmounted = fileInfo(staleRoot() / "c.txt");
    // Labels expected for any selection with at least one file in a mounted drive, in menu order.
    // The entries that depend on the selection go in front, which is what with() does.
    const std::vector<std::string> always{"Keep on this computer", "Free up space", "Copy share link",
                                          "Previous versions…", "Copy path"};
    auto with = [&](std::vector<std::string> first) {
        first.insert(first.end(), always.begin(), always.end());
        return first;
    };
    // The comments entry needs a single file, here in the drive that the setup passed to
    // CommentBadges; adding b takes it away.
    EXPECT_EQ(menuFor({a}), with({"Comments…"}));
    EXPECT_EQ(menuFor({a, b}), always);
    // The file c lies in the archive, which is mounted read-only, and that brings in the copy
    // entry.
    EXPECT_EQ(menuFor({b, c}), with({"Make a copy in my drive"}));
    EXPECT_TRUE(menuFor({outside}).empty());
    EXPECT_EQ(menuFor({outside, b}), always);
    // Two selected, though only one is a local file.
    EXPECT_EQ(menuFor({a, remote}), always);
    EXPECT_TRUE(menuFor({unmounted}).empty());

    // Keep, as the application then carries it out.
    GList* items = nullptr;
    menuFor({a, outside}, &items);
    activate(items, "Keep on this computer");
    g_list_free_full(items, g_object_unref);
    auto requests = *requestsFolder();
    // Written under a temporary name, then renamed to its own.
    EXPECT_TRUE(spinUntil([&] {
        // The folder may not exist yet. The error code turns that into an empty listing, and the
        // next round looks again.
        std::error_code error;
        for (fs::directory_iterator it(requests, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".json") return true;
        return false;
    }));
    // Carries out the request file as the application would. The file outside the drives must not
    // have got into it, so fileA is the only one pinned.
    FinderRequestProcessing::processRequests({});
    EXPECT_EQ(PinnedFiles::read(team).fileIds, std::set<UUID>{fileA});

    for (auto* file : {a, b, c, outside, remote, unmounted}) g_object_unref(file);
}

// Copy path writes to the display's clipboard, so this one runs an X server
// of its own.
TEST_F(NautilusModule, CopyPathPutsThePathsOnTheClipboard) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // A display number of this process's own, taken once its socket appears.
    std::string display;
    pid_t server = -1;
    for (int attempt = 0; attempt < 20 && server < 0; ++attempt) {
        // Gives a number from 100 to 899. Process 1000 starts at 700, since 7000 % 800 is 600, and
        // tries 701 next; parallel runs thus tend to start at different numbers.
        int number = 100 + (::getpid() * 7 + attempt) % 800;
        auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
        auto lock = "/tmp/.X" + std::to_string(number) + "-lock";
        // A socket or lock file means that the number is taken, perhaps by a server that has ended
        // without tidying up, so the next attempt tries another one.
        if (fs::exists(socket) || fs::exists(lock)) continue;
        display = ":" + std::to_string(number);
        pid_t child = ::fork();
        // The exec replaces the child. If it fails, _exit ends the child at once, without running
        // the exit handlers it inherited from the test program.
        if (child == 0) {
            ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool exited = false;
        // Ends when the server's socket appears or the child has exited. A successful waitpid also
        // reaps the child, so exited keeps the code below from signalling or waiting for a process
        // id that may by then belong to another process.
        spinUntil([&] { return fs::exists(socket) || (exited = ::waitpid(child, nullptr, WNOHANG) == child); });
        if (!exited && fs::exists(socket)) {
            server = child;
        } else if (!exited) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }
    ASSERT_GT(server, 0) << "Xvfb did not start";
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
#if defined(__SANITIZE_ADDRESS__)
    // What GTK and fontconfig keep for the life of the process is theirs.
    __lsan::ScopedDisabler gtkKeepsItsOwn;
#endif
    // Comes after the environment is set, because GTK opens its display here and takes the name
    // and the backend from there.
    ASSERT_TRUE(gtk_init_check());

    auto* a = fileInfo(*teamRoot_ / "a é.txt");
    auto* outside = fileInfo(container_->path() / "elsewhere.txt");
    GList* items = nullptr;
    // The file outside the drives is selected too and its path is expected on the clipboard as
    // well: copying paths isn't limited to files in a drive.
    menuFor({a, outside}, &items);
    activate(items, "Copy path");
    g_list_free_full(items, g_object_unref);

    struct Read {
        bool done = false;
        std::string text;
    } read;
    // The text arrives through the main loop, so read has to stay in scope until done is set. A
    // failed read gives a null text, stored as an empty string, and the comparison below then
    // fails instead of the test crashing.
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* read = static_cast<Read*>(data);
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            read->text = text ? text : "";
            g_free(text);
            read->done = true;
        },
        &read);
    EXPECT_TRUE(spinUntil([&] { return read.done; }));
    // Plain paths, one a line, spaces and accents as they are.
    EXPECT_EQ(read.text, (*teamRoot_ / "a é.txt").string() + "\n" + (container_->path() / "elsewhere.txt").string());

    g_object_unref(a);
    g_object_unref(outside);
    // Closed while the server still runs, because GDK ends the process when its X connection
    // breaks.
    gdk_display_close(gdk_display_get_default());
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace tarnu
