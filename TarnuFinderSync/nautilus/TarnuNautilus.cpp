// The Nautilus module over the file-manager extension's core. Nautilus calls
// in on its main thread; the core does all disk work on its own worker and
// answers through the default main context, so the main thread never waits on the
// disk. Nothing thrown here may leave a callback: Nautilus is C.

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <glib-object.h>

// The module entry points are declared without C linkage (GLib's own
// headers are in already, so only Nautilus's declarations are wrapped).
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "TarnuFinderSync/FinderSync.h"

namespace {

using tarnu::FinderSync;
namespace fs = std::filesystem;

// How long the menu waits for the worker before it offers nothing: the
// worker may be reading a large catalogue.
constexpr std::chrono::milliseconds menuBound{500};

struct HeldKey {
    std::string item;
};

struct Held {
    GObject* object;
    // The weak reference's data, freed with it.
    HeldKey* key;
};

struct Module {
    std::unique_ptr<FinderSync> core;
    // The file infos Nautilus asked about, by URI, held weakly: an entry
    // goes when Nautilus lets its file go. Main thread only.
    std::unordered_map<std::string, Held> held;
};
Module* module = nullptr;

GType providerType = 0;

// One badge request in flight.
struct Operation {
    GClosure* closure;
    NautilusInfoProvider* provider;
    NautilusFileInfo* file;
    bool cancelled = false;
};

struct Completion {
    Operation* operation;
    std::string identifier;
};

struct Change {
    std::string item;
};

// Runs `function` on the thread that iterates the default main context
// (Nautilus's main thread). A source attached to the context, rather than
// g_main_context_invoke, which runs the function at once on the calling
// worker whenever it can take a context nobody holds.
void onMain(GSourceFunc function, gpointer data, GDestroyNotify destroy) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, data, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// The local path of a file URI, through GLib; nothing for any other scheme.
std::optional<fs::path> localPath(GFile* location) {
    if (!location || !g_file_has_uri_scheme(location, "file")) return std::nullopt;
    char* path = g_file_get_path(location);
    if (!path) return std::nullopt;
    fs::path result(path);
    g_free(path);
    return result;
}

std::optional<fs::path> localPath(NautilusFileInfo* file) {
    GFile* location = nautilus_file_info_get_location(file);
    auto path = localPath(location);
    if (location) g_object_unref(location);
    return path;
}

std::string uriOf(NautilusFileInfo* file) {
    char* uri = nautilus_file_info_get_uri(file);
    std::string result = uri ? uri : "";
    g_free(uri);
    return result;
}

void fileGone(gpointer data, GObject* gone) {
    auto* key = static_cast<HeldKey*>(data);
    try {
        if (module) {
            auto found = module->held.find(key->item);
            if (found != module->held.end() && found->second.object == gone) {
                module->held.erase(found);
                if (module->core) module->core->forget(key->item);
            }
        }
    } catch (...) {
    }
    delete key;
}

void hold(const std::string& item, NautilusFileInfo* file) {
    auto* object = G_OBJECT(file);
    auto found = module->held.find(item);
    if (found != module->held.end()) {
        if (found->second.object == object) return;
        // The same URI under a new file object: follow the new one.
        g_object_weak_unref(found->second.object, fileGone, found->second.key);
        delete found->second.key;
        module->held.erase(found);
    }
    auto* key = new HeldKey{item};
    g_object_weak_ref(object, fileGone, key);
    module->held.emplace(item, Held{object, key});
}

void finish(Operation* operation) {
    g_closure_unref(operation->closure);
    g_object_unref(operation->provider);
    g_object_unref(operation->file);
    delete operation;
}

gboolean complete(gpointer data) {
    auto* completion = static_cast<Completion*>(data);
    auto* operation = completion->operation;
    try {
        if (!operation->cancelled) {
            if (!completion->identifier.empty()) {
                std::string emblem = "emblem-tarnu-" + completion->identifier;
                nautilus_file_info_add_emblem(operation->file, emblem.c_str());
            }
            nautilus_info_provider_update_complete_invoke(operation->closure, operation->provider,
                                                          reinterpret_cast<NautilusOperationHandle*>(operation),
                                                          NAUTILUS_OPERATION_COMPLETE);
        }
    } catch (...) {
    }
    finish(operation);
    return G_SOURCE_REMOVE;
}

gboolean invalidate(gpointer data) {
    auto* change = static_cast<Change*>(data);
    try {
        if (module) {
            auto found = module->held.find(change->item);
            // Nautilus asks again, and the new answer carries the new emblem.
            if (found != module->held.end())
                nautilus_file_info_invalidate_extension_info(NAUTILUS_FILE_INFO(found->second.object));
        }
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* updateComplete,
                                       NautilusOperationHandle** handle) {
    try {
        if (!module || !module->core) return NAUTILUS_OPERATION_COMPLETE;
        auto path = localPath(file);
        if (!path) return NAUTILUS_OPERATION_COMPLETE;
        std::string item = uriOf(file);
        hold(item, file);
        auto* operation = new Operation{g_closure_ref(updateComplete), NAUTILUS_INFO_PROVIDER(g_object_ref(provider)),
                                        NAUTILUS_FILE_INFO(g_object_ref(file))};
        *handle = reinterpret_cast<NautilusOperationHandle*>(operation);
        module->core->requestBadgeIdentifier(std::move(item), std::move(*path), [operation](const std::string& id) {
            onMain(complete, new Completion{operation, id},
                   [](gpointer data) { delete static_cast<Completion*>(data); });
        });
        return NAUTILUS_OPERATION_IN_PROGRESS;
    } catch (...) {
        return NAUTILUS_OPERATION_FAILED;
    }
}

void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
    // The completion still comes, on the main thread, and frees it.
    reinterpret_cast<Operation*>(handle)->cancelled = true;
}

enum class Command { comments, copyToMine, keep, freeUp, share, versions, copyPath };

struct Selection {
    Command command;
    std::vector<fs::path> paths;
};

void copyPaths(const std::vector<fs::path>& paths) {
    if (paths.empty()) return;
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty()) text += '\n';
        text += path.string();
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
}

void activate(NautilusMenuItem*, gpointer data) {
    try {
        auto* selection = static_cast<Selection*>(data);
        if (selection->command == Command::copyPath) return copyPaths(selection->paths);
        if (!module || !module->core) return;
        auto& core = *module->core;
        switch (selection->command) {
            case Command::comments:
                return core.openComments(selection->paths);
            case Command::copyToMine:
                return core.copyToMyDrive(selection->paths);
            case Command::keep:
                return core.keepOnMac(selection->paths);
            case Command::freeUp:
                return core.freeUpSpace(selection->paths);
            case Command::share:
                return core.copyShareLink(selection->paths);
            case Command::versions:
                return core.previousVersions(selection->paths);
            case Command::copyPath:
                return;
        }
    } catch (...) {
    }
}

GList* getFileItems(NautilusMenuProvider*, GList* files) {
    try {
        if (!module || !module->core) return nullptr;
        std::vector<fs::path> paths;
        for (GList* node = files; node; node = node->next)
            if (auto path = localPath(NAUTILUS_FILE_INFO(node->data))) paths.push_back(std::move(*path));
        if (paths.empty()) return nullptr;
        auto state = module->core->menuState(paths, menuBound);
        if (!state || !state->inDrive) return nullptr;
        // Comments take a single item: one left out above (not a local
        // file) still counts as selected.
        if (g_list_length(files) != 1) state->commentable = false;

        struct Item {
            Command command;
            const char* name;
            const char* label;
            bool shown;
        };
        const Item items[] = {
            {Command::comments, "TarnuFinderSync::comments", "Comments…", state->commentable},
            {Command::copyToMine, "TarnuFinderSync::copyToMine", "Make a copy in my drive", state->readOnly},
            {Command::keep, "TarnuFinderSync::keep", "Keep on this computer", true},
            {Command::freeUp, "TarnuFinderSync::freeUp", "Free up space", true},
            {Command::share, "TarnuFinderSync::share", "Copy share link", true},
            {Command::versions, "TarnuFinderSync::versions", "Previous versions…", true},
            {Command::copyPath, "TarnuFinderSync::copyPath", "Copy path", true},
        };
        GList* menu = nullptr;
        for (const auto& item : items) {
            if (!item.shown) continue;
            NautilusMenuItem* entry = nautilus_menu_item_new(item.name, item.label, nullptr, nullptr);
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(activate), new Selection{item.command, paths},
                [](gpointer data, GClosure*) { delete static_cast<Selection*>(data); }, GConnectFlags(0));
            menu = g_list_append(menu, entry);
        }
        return menu;
    } catch (...) {
        return nullptr;
    }
}

void infoProviderInit(gpointer iface, gpointer) {
    auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
    info->update_file_info = updateFileInfo;
    info->cancel_update = cancelUpdate;
}

void menuProviderInit(gpointer iface, gpointer) {
    static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = getFileItems;
}

void registerProvider(GTypeModule* typeModule) {
    static const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr, sizeof(GObject), 0, nullptr, nullptr,
    };
    providerType =
        g_type_module_register_type(typeModule, G_TYPE_OBJECT, "TarnuNautilusProvider", &info, GTypeFlags(0));
    static const GInterfaceInfo infoProvider = {infoProviderInit, nullptr, nullptr};
    static const GInterfaceInfo menuProvider = {menuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(typeModule, providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    g_type_module_add_interface(typeModule, providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
}

}  // namespace

extern "C" {

void nautilus_module_initialize(GTypeModule* typeModule) {
    try {
        registerProvider(typeModule);
        module = new Module;
        tarnu::FinderSyncOptions options;
        options.badgeChanged = [](const std::string& item, const std::string&) {
            onMain(invalidate, new Change{item}, [](gpointer data) { delete static_cast<Change*>(data); });
        };
        module->core = std::make_unique<FinderSync>(std::move(options));
    } catch (...) {
        if (module) module->core.reset();
    }
}

void nautilus_module_shutdown(void) {
    if (!module) return;
    try {
        // Joins the worker: no answer arrives after this.
        module->core.reset();
    } catch (...) {
    }
    for (auto& [item, held] : module->held) {
        g_object_weak_unref(held.object, fileGone, held.key);
        delete held.key;
    }
    delete module;
    module = nullptr;
}

void nautilus_module_list_types(const GType** types, int* count) {
    *types = &providerType;
    *count = providerType ? 1 : 0;
}

}  // extern "C"
