/*
 * Moves clip bytes both ways for the proxy pass: encrypted chunks are fetched, decrypted and
 * written to a local file, and a finished local file is copied into a folder on the mounted
 * volume. The drive-side functions split a drive path, open its folder beneath the root
 * descriptor, then act on one name inside that folder. New files on the drive are written under a
 * dotted temporary name and renamed into place, and the temporary is removed when a step fails.
 * publish relies on makeHiddenFolder, which relies on setInvisible; a failed list write is
 * swallowed there, while other failures reach the caller as exceptions.
 */
#include "Tarnu/Proxies/ProxySource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Tarnu/Proxies/RangedRead.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

[[noreturn]] void fail(const std::error_code& error, const std::string& what) { throw std::system_error(error, what); }
[[noreturn]] void failErrno(const std::string& what) { fail({errno, std::generic_category()}, what); }

// A single write may accept fewer bytes than asked, so the loop resumes at data + done until size
// is reached.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) failErrno("writing the original");
        done += static_cast<std::size_t>(wrote);
    }
}

// A drive path split at its last "/": the folder (empty at the top) and the name.
std::pair<std::string_view, std::string_view> split(std::string_view path) {
    // "A/B/clip.mov" gives "A/B" and "clip.mov"; "clip.mov" gives an empty folder. Both results
    // are views into the argument, so the caller's string must outlive them.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The folder of a drive path, opened beneath the mount; the mount itself for
// a path at the top.
struct Folder {
    // Stays empty when fd is borrowed from the caller's root, so destroying a Folder never closes
    // the mount's descriptor.
    UniqueFd owned;
    int fd = -1;
};

// Failure is reported through a negative fd and error, not by throwing, which lets setInvisible
// give up quietly while the others throw.
Folder openFolder(int root, std::string_view folder, std::error_code& error) {
    Folder result;
    if (folder.empty()) {
        result.fd = root;
        error = {};
        return result;
    }
    result.owned = openBeneath(root, folder, O_RDONLY | O_DIRECTORY, 0, error);
    result.fd = result.owned.get();
    return result;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // A list longer than this is not one we wrote; leave it alone.
        if (text.size() > 1'048'576) return {};
    }
    return text;
}

void replaceIn(int folder, std::string_view name, std::string_view bytes) {
    const std::string temporary = "." + std::string(name) + "." + UUID::random().lowercased() + ".tmp";
    std::error_code error;
    // The random name together with O_EXCL keeps two writers of the same file from sharing a
    // temporary.
    UniqueFd fd = openAt(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0644, error);
    if (!fd) fail(error, "writing " + std::string(name));
    try {
        writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (...) {
        removeAt(folder, temporary);
        throw;
    }
    fd.reset();
    if (auto renamed = renameAt(folder, temporary, folder, name)) {
        removeAt(folder, temporary);
        fail(renamed, "writing " + std::string(name));
    }
}

}  // namespace

bool ProxySource::isComplete(const std::filesystem::path& file, std::uint64_t size) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    if (static_cast<std::uint64_t>(info.st_size) != size) return false;
    // In integers, and without overflow for any 64-bit size.
    const std::uint64_t needed = size / 100 * 99 + size % 100 * 99 / 100;
    // st_blocks counts 512-byte units whatever the file system's block size. For a size of
    // 1,000,050, needed is 990,000 + 49 = 990,049, so 1,934 blocks pass and 1,933 do not.
    return static_cast<std::uint64_t>(info.st_blocks) * 512 >= needed;
}

void ProxySource::download(const Download& input, std::stop_token stop, const Environment& environment) {
    if (input.chunkSize < 1)
        throw Failure("the original's chunk size " + std::to_string(input.chunkSize) + " is below 1 byte");
    // Without O_CREAT the destination must already exist, and O_NOFOLLOW refuses a symbolic link
    // as its last component. O_TRUNC discards an earlier attempt's bytes.
    UniqueFd fd(::open(input.destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) failErrno("opening " + input.destination.string());
    const auto& clock = environment.clock ? environment.clock : Clock::system();

    std::string link = input.store->downloadURL(input.key, linkLifetime);
    auto linkAt = clock->now();
    const std::uint64_t size = input.plaintextSize;
    if (size == 0) return;

    const ChunkLayout layout(size, input.chunkSize);
    const auto chunkSize = static_cast<std::uint64_t>(input.chunkSize);
    std::optional<ChunkCipher> cipher;
    Bytes plain;
    std::uint64_t offset = 0;
    while (offset < size) {
        throwIfCancelled(stop);
        // Checked again before each window, so a busy drive delays the next request but does not
        // interrupt one under way.
        if (environment.lastActivity) {
            for (;;) {
                const auto last = environment.lastActivity();
                if (!last || clock->date() - *last >= quiet) break;
                clock->sleepFor(pause, stop);
            }
        }
        // Comes after the hold above because that wait can outlast the link. Renewing after 3000
        // of its 3600 seconds leaves more than the 120-second request timeout.
        if (clock->now() - linkAt > renewLinkAfter) {
            link = input.store->downloadURL(input.key, linkLifetime);
            linkAt = clock->now();
        }
        // Comparing the remainder first keeps offset + windowBytes from overflowing near the top
        // of the range.
        const std::uint64_t end = size - offset > windowBytes ? offset + windowBytes : size;
        const std::uint64_t first = offset / chunkSize;
        // The window is widened to whole chunks, since a chunk can only be opened complete. With 3
        // MiB chunks, the first 8 MiB window covers chunks 0 to 2, so 9 MiB is fetched and the
        // next offset is 9 MiB.
        const std::uint64_t last = (end - 1) / chunkSize;
        const std::uint64_t lower = layout.ciphertextRange(first).lower;
        const std::uint64_t upper = layout.ciphertextRange(last).upper;

        const RangedAnswer answer = rangedGet(environment.session, link, lower, upper, requestTimeout, stop);
        // A 200 carries the object from its start, so its bytes line up with the window only when
        // lower is 0.
        const bool statusOK = answer.status == 206 || (answer.status == 200 && lower == 0);
        if (!statusOK || answer.body.size() < upper - lower)
            throw BadResponse("the store's answer to a ranged read was not usable (HTTP " +
                              std::to_string(answer.status) + ", " + std::to_string(answer.received) + " bytes for " +
                              std::to_string(upper - lower) + ")");

        for (std::uint64_t k = first; k <= last; ++k) {
            const auto stored = layout.ciphertextRange(k);
            const ByteView sealed =
                ByteView(answer.body)
                    .subspan(static_cast<std::size_t>(stored.lower - lower), static_cast<std::size_t>(stored.count()));
            plain.resize(static_cast<std::size_t>(layout.plaintextLength(k)));
            // Only the first chunk chooses among the vaults; the cipher that opens it serves the
            // whole download. An empty vault list ends in the same Failure as a list in which none
            // fits.
            if (!cipher) {
                for (const auto& vault : input.vaults) {
                    ChunkCipher candidate(vault.fileKey(input.fileId), input.fileId, layout);
                    try {
                        candidate.open(sealed, k, plain);
                        cipher.emplace(std::move(candidate));
                        break;
                    } catch (const TarnuCryptoError&) {
                    }
                }
                if (!cipher) throw Failure("no key opens the original");
            } else {
                try {
                    cipher->open(sealed, k, plain);
                } catch (const TarnuCryptoError&) {
                    throw Failure("chunk " + std::to_string(k) + " didn't authenticate");
                }
            }
            // Reached only after open has returned, so a chunk that fails to authenticate is never
            // written.
            writeAll(fd.get(), plain.data(), plain.size());
        }
        // Keeps offset on a chunk boundary. After the last chunk it may pass size, which ends the
        // loop.
        offset = (last + 1) * chunkSize;
    }
}

void ProxySource::makeHiddenFolder(int root, std::string_view folderPath) {
    std::error_code error;
    // An existing folder returns here without touching the list, so a folder the user has made
    // visible again stays visible.
    if (openBeneath(root, folderPath, O_PATH, 0, error)) return;
    if (error != std::errc::no_such_file_or_directory) fail(error, "opening " + std::string(folderPath));
    // Missing folders above it first, one component at a time beneath the mount.
    std::string_view rest = folderPath;
    // For "A/B/Proxy" the prefixes are "A", "A/B" and "A/B/Proxy"; each parent exists by the time
    // its child is made.
    std::size_t at = 0;
    for (;;) {
        const auto slash = rest.find('/', at);
        const std::string_view prefix = rest.substr(0, slash);
        const auto [parent, name] = split(prefix);
        Folder folder = openFolder(root, parent, error);
        if (folder.fd < 0) fail(error, "opening " + std::string(parent));
        if (!isSafePathComponent(name)) fail(std::make_error_code(std::errc::invalid_argument), "making a folder");
        // EEXIST is expected for the ancestors already there, and also covers a folder someone
        // else creates meanwhile.
        if (::mkdirat(folder.fd, std::string(name).c_str(), 0755) != 0 && errno != EEXIST)
            failErrno("making " + std::string(prefix));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // Only the last component is hidden; ancestors made on the way stay visible.
    setInvisible(root, folderPath, true);
}

void ProxySource::setInvisible(int root, std::string_view path, bool on) {
    const auto [parent, name] = split(path);
    // The list holds one name per line, so a name containing a newline would read back as two
    // entries.
    if (!isSafePathComponent(name) || name.find('\n') != std::string_view::npos) return;
    std::error_code error;
    Folder folder = openFolder(root, parent, error);
    if (folder.fd < 0) return;
    std::string text;
    if (UniqueFd list = openRegularAt(folder.fd, hiddenList, O_RDONLY, 0, error)) text = readAll(list.get());
    std::vector<std::string> lines;
    bool listed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // With "Proxy", "x", "Proxy" listed, turning on keeps the first "Proxy" and "x"; turning
        // off keeps only "x".
        if (line == name) {
            if (listed || !on) continue;
            listed = true;
        }
        lines.push_back(std::move(line));
    }
    if (on && !listed) lines.emplace_back(name);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    // Avoids replacing a file on the drive for nothing, and creates no list when a name is removed
    // from a folder that has none.
    if (out == text) return;
    try {
        replaceIn(folder.fd, hiddenList, out);
    } catch (const std::exception&) {
    }
}

void ProxySource::publish(const std::filesystem::path& source, int root, std::string_view destinationPath) {
    const auto [parent, name] = split(destinationPath);
    if (!isSafePathComponent(name)) fail(std::make_error_code(std::errc::invalid_argument), "publishing a proxy");
    if (!parent.empty()) makeHiddenFolder(root, parent);
    std::error_code error;
    Folder folder = openFolder(root, parent, error);
    if (folder.fd < 0) fail(error, "opening " + std::string(parent));
    const std::string partial = "." + std::string(name) + ".partial";
    // The partial name is fixed, so a leftover from an interrupted publish is cleared here. It
    // also means one destination must be published by one caller at a time.
    removeAt(folder.fd, partial);

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) failErrno("reading the proxy");
    UniqueFd out = openAt(folder.fd, partial, O_WRONLY | O_CREAT | O_TRUNC, 0644, error);
    if (!out) fail(error, "writing " + partial);
    try {
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failErrno("reading the proxy");
            if (got == 0) break;
            writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got));
        }
        // Closed explicitly before the rename because a write error may surface only at close.
        // release gives up ownership first, so the handler below cannot close the descriptor a
        // second time.
        if (::close(out.release()) != 0) failErrno("writing " + partial);
        if (auto renamed = renameAt(folder.fd, partial, folder.fd, name)) fail(renamed, "placing the proxy");
    } catch (...) {
        // Half a proxy left on the drive would be uploaded and kept by no one.
        out.reset();
        removeAt(folder.fd, partial);
        throw;
    }
}

// Unlike publish, this creates no folders: the parent must already exist.
void ProxySource::replaceFile(int root, std::string_view path, std::string_view bytes) {
    const auto [parent, name] = split(path);
    if (!isSafePathComponent(name)) fail(std::make_error_code(std::errc::invalid_argument), "writing a file");
    std::error_code error;
    Folder folder = openFolder(root, parent, error);
    if (folder.fd < 0) fail(error, "opening " + std::string(parent));
    replaceIn(folder.fd, name, bytes);
}

}  // namespace tarnu
