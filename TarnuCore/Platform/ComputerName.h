#pragma once

// This computer's own name as a person gave it: the "pretty" host name the
// desktop's settings set (PRETTY_HOSTNAME of /etc/machine-info), else the
// host name, else "Computer".

#include <filesystem>
#include <string>

namespace tarnu {

std::string computerName();
// The same read from `machineInfo` and with `hostName` standing in for the
// system's (tests).
std::string computerName(const std::filesystem::path& machineInfo, const std::string& hostName);

}  // namespace tarnu
