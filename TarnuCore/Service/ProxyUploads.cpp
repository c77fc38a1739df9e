/*
 * Keeps a process-wide set of object keys behind one mutex, which both functions hold for their
 * whole access.
 */
#include "TarnuCore/Service/ProxyUploads.h"

#include <mutex>
#include <set>

namespace tarnu::ProxyUploads {

namespace {

std::mutex marksMutex;
// Built on first use, so marking works even during static initialization elsewhere.
std::set<std::string>& marks() {  // guarded by marksMutex
    static std::set<std::string> keys;
    return keys;
}

}  // namespace

void mark(const std::string& key) {
    std::lock_guard lock(marksMutex);
    marks().insert(key);
}

std::optional<bool> flag(const std::string& key) {
    std::lock_guard lock(marksMutex);
    if (marks().count(key)) return true;
    return std::nullopt;
}

}  // namespace tarnu::ProxyUploads
