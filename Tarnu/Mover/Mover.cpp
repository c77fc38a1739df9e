#include "Tarnu/Mover/Mover.h"

#include <cstdlib>

namespace tarnu {

std::string Mover::Candidate::folderPath() const {
    std::string parent = url.parent_path().string();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string root = home;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (parent == root) return "~";
        if (parent.size() > root.size() && parent.compare(0, root.size(), root) == 0 && parent[root.size()] == '/')
            return "~" + parent.substr(root.size());
    }
    return parent;
}

void Mover::scan(bool) {}

std::string Mover::progressTitle() const { return "Moving files · 0 of 0"; }

void Mover::setLocalFiles(std::vector<Candidate> files, std::chrono::system_clock::time_point at) {
    localFiles_ = std::move(files);
    localFilesAt_ = at;
}

}  // namespace tarnu
