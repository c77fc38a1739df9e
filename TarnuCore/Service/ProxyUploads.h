#pragma once

#include <optional>
#include <string>

namespace tarnu {

// The object keys this process uploads as editing proxies. The service
// accounts for proxy uploads apart from the user's files, so the stores that
// ask it for upload links say which keys are proxies. The marks live for the
// process and are never cleared. Thread-safe.
namespace ProxyUploads {

void mark(const std::string& key);
// true when the key was marked; nothing otherwise (never false).
std::optional<bool> flag(const std::string& key);

}  // namespace ProxyUploads

}  // namespace tarnu
