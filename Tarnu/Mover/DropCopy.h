#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnu {

// Copying dropped files and folders into a mounted drive, off the main
// thread. Everything written goes through descriptors: the destination is
// opened beneath the drive's root (no "..", absolute or magic link in a
// folder path another computer named can leave it), and every new file and
// folder is created exclusively, so two drops that run at once never pick
// the same name nor write over a file that appeared meanwhile.
namespace DropCopy {

struct Outcome {
    enum class Kind {
        // Every item was copied.
        copied,
        // The destination folder cannot be opened beneath the root.
        gone,
        // An item failed; `message` is "Couldn't add " and its name. Items
        // before it stay copied; later ones are not tried.
        failed,
    };
    Kind kind = Kind::copied;
    std::string message;
    // The names the items took in the destination, in order.
    std::vector<std::string> names;
};

// Deeper folders than this fail their item rather than run the stack out.
inline constexpr int maxDepth = 256;

// Copies each item into `root`/`folderPath` (the drive's top when empty),
// under its own name or the first free numbered variant ("report 2.pdf",
// "Photos 2"). Only regular files and folders are copied, links never
// followed: a folder holding anything else (a FIFO, a socket, a device, a
// link) fails its item at once instead of hanging or looping. Never throws.
Outcome copyItems(const std::vector<std::filesystem::path>& items, const std::filesystem::path& root,
                  const std::string& folderPath, std::stop_token stop = {});

}  // namespace DropCopy
}  // namespace tarnu
