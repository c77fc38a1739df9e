/*
 * Replaces files whole by writing a temporary sibling and renaming it, and reads files whole
 * through a descriptor of their folder. The path versions open the parent folder and pass on to
 * the At versions; both At writers share replaceFileAt and differ only in whether it flushes.
 * Failures come back as error codes, not exceptions.
 */
#include "TarnuCore/Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string temporaryName(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string suffix(12, '0');
    for (auto& c : suffix) c = digits[generator() % 36];
    // Keeps the whole name within the usual 255-byte limit for long targets.
    auto stem = name.substr(0, 200);
    // The longest result is 1 + 200 + 5 + 12 = 218 bytes.
    return "." + std::string(stem) + ".tmp-" + suffix;
}

// write may take fewer bytes than offered: if 4096 of 10000 go out, the loop goes on with the
// remaining 5904. A call interrupted by a signal is repeated.
std::error_code writeAll(int fd, ByteView data) {
    while (!data.empty()) {
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code splitPath(const std::filesystem::path& path, UniqueFd& directory, std::string& name) {
    name = path.filename().string();
    auto parent = path.parent_path();
    // A bare file name has no parent part and means the current folder.
    if (parent.empty()) parent = ".";
    directory.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory ? std::error_code() : lastError();
}

// Writes a temporary file and renames it over `name`; `durable`: the file
// is flushed before the rename and the folder after it.
std::error_code replaceFileAt(int directory, std::string_view name, ByteView data, mode_t mode, bool durable) {
    if (!isSafePathComponent(name)) return std::make_error_code(std::errc::invalid_argument);
    std::error_code error;
    std::string temporary;
    UniqueFd file;
    // O_EXCL keeps an existing file from being opened, so a name already taken leads to a new
    // random one, while other errors return at once. After eight clashes the last file_exists
    // error is returned.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporaryName(name);
        file = openAt(directory, temporary, O_WRONLY | O_CREAT | O_EXCL, mode, error);
        if (!file && error != std::errc::file_exists) return error;
    }
    if (!file) return error;
    // The cause is worked out before unlinkat runs, which could change errno.
    auto discard = [&](std::error_code cause) {
        ::unlinkat(directory, temporary.c_str(), 0);
        return cause;
    };
    // open applies the umask to `mode`; fchmod then sets the exact bits.
    if (::fchmod(file.get(), mode) != 0) return discard(lastError());
    if (auto e = writeAll(file.get(), data)) return discard(e);
    if (durable && ::fsync(file.get()) != 0) return discard(lastError());
    file.reset();
    // Once this succeeds the new content is in place, so an error from the folder's flush below
    // does not mean that the old file is still there.
    if (auto e = renameAt(directory, temporary, directory, name)) return discard(e);
    // The rename is durable only once the folder's entry is on disk.
    if (durable && ::fsync(directory) != 0) return lastError();
    return {};
}

}  // namespace

std::error_code writeFileAtomicallyAt(int directory, std::string_view name, ByteView data, mode_t mode) {
    return replaceFileAt(directory, name, data, mode, true);
}

std::error_code placeFileAt(int directory, std::string_view name, ByteView data, mode_t mode) {
    return replaceFileAt(directory, name, data, mode, false);
}

std::error_code writeFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode) {
    UniqueFd directory;
    std::string name;
    if (auto e = splitPath(path, directory, name)) return e;
    return writeFileAtomicallyAt(directory.get(), name, data, mode);
}

std::optional<Bytes> readFileAt(int directory, std::string_view name, std::error_code& error) {
    auto file = openRegularAt(directory, name, O_RDONLY, 0, error);
    if (!file) return std::nullopt;
    Bytes content;
    std::uint8_t buffer[16384];
    for (;;) {
        auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return std::nullopt;
        }
        if (got == 0) break;
        content.insert(content.end(), buffer, buffer + got);
    }
    // An empty file gives empty Bytes, not nullopt, so callers can tell it from a failure.
    error.clear();
    return content;
}

std::optional<Bytes> readFile(const std::filesystem::path& path, std::error_code& error) {
    UniqueFd directory;
    std::string name;
    if ((error = splitPath(path, directory, name))) return std::nullopt;
    return readFileAt(directory.get(), name, error);
}

}  // namespace tarnu
