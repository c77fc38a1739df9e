#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnu {

// The errors of a drive client (also reachable as DriveClient::DriveError).
// A message about a path names the path first, then a fixed text after a
// colon; the messages about keys are whole sentences. Equal when case and
// payload are equal.
class DriveClientError : public std::runtime_error {
  public:
    enum class Case {
        notFound,
        notAFolder,
        isAFolder,
        exists,
        notEmpty,
        badPath,
        intoItself,
        noKey,
        otherVault,
        legacyManifest,
    };

    static DriveClientError notFound(const std::string& path) {
        return {Case::notFound, path, 0, path + ": no such file or folder"};
    }
    static DriveClientError notAFolder(const std::string& path) {
        return {Case::notAFolder, path, 0, path + ": not a folder"};
    }
    static DriveClientError isAFolder(const std::string& path) {
        return {Case::isAFolder, path, 0, path + ": is a folder"};
    }
    static DriveClientError exists(const std::string& path) {
        return {Case::exists, path, 0, path + ": already exists"};
    }
    static DriveClientError notEmpty(const std::string& path) {
        return {Case::notEmpty, path, 0, path + ": folder isn't empty (use --recursive)"};
    }
    static DriveClientError badPath(const std::string& path) {
        return {Case::badPath, path, 0, path + ": not a usable path"};
    }
    static DriveClientError intoItself(const std::string& path) {
        return {Case::intoItself, path, 0, path + ": can't move a folder into itself"};
    }
    static DriveClientError noKey(std::int64_t keyVersion) {
        return {Case::noKey,
                {},
                keyVersion,
                "This file was saved with key version " + std::to_string(keyVersion) +
                    ", which you don't have. Ask an admin of the team to add you again."};
    }
    static DriveClientError otherVault() {
        return {Case::otherVault, {}, 0, "manifest.enc was made with a different vault; not touching it."};
    }
    static DriveClientError legacyManifest() {
        return {Case::legacyManifest,
                {},
                0,
                "Your file list is still in the old format. Open Tarnu on this computer once to update it, then try "
                "again."};
    }

    Case kind() const { return case_; }
    // The path or name of the cases that carry one; empty otherwise.
    const std::string& path() const { return path_; }
    // The key version of noKey; 0 otherwise.
    std::int64_t keyVersion() const { return keyVersion_; }

    bool operator==(const DriveClientError& other) const {
        return case_ == other.case_ && path_ == other.path_ && keyVersion_ == other.keyVersion_;
    }

  private:
    DriveClientError(Case kind, std::string path, std::int64_t keyVersion, const std::string& text)
        : std::runtime_error(text), case_(kind), path_(std::move(path)), keyVersion_(keyVersion) {}

    Case case_;
    std::string path_;
    std::int64_t keyVersion_;
};

}  // namespace tarnu
