/*
 * Fetches one stored version, decrypts it and leaves it as a read-only file on local disk. open()
 * drives the work: it fills gaps in the caller's Environment, asks the store for the object and a
 * link, then sweeps old copies and makes a fresh folder before the first download. Each batch is
 * written out before the next is fetched. A failing step throws out of open(), while sweep()
 * passes over file system errors so that a stubborn leftover does not stop a new copy.
 */
#include "Tarnu/Versions/VersionCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "TarnuCore/Platform/DesktopOpen.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace fs = std::filesystem;

VersionCopyError::VersionCopyError(Case failure) : std::runtime_error(std::string(text(failure))), failure_(failure) {}

std::string_view VersionCopyError::text(Case failure) {
    switch (failure) {
        case Case::noStore:
            return "Sign in or connect storage first.";
        case Case::gone:
            return "That version isn't in the cloud anymore.";
        case Case::download:
            return "Couldn't download that version. Check your connection and try again.";
        case Case::notConnected:
            return "Connect this file's drive first.";
        case Case::noKey:
            return "This computer doesn't have the team key that version was saved with.";
    }
    return {};
}

namespace VersionCopy {

namespace {

constexpr std::size_t maxNameBytes = 255;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// At most `limit` bytes of `text`, never splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands in
    // front of a first byte. For "aé", bytes 61 C3 A9, and limit 2, text[2] is A9, end drops to 1
    // and "a" is returned.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string randomFolderName() { return UUID::random().lowercased().substr(0, 8); }

// A new folder inside `parent` that did not exist before; its name is drawn again on a clash.
fs::path makeFreshFolder(const fs::path& parent) {
    // Only a taken name earns another draw; any other mkdir error throws at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto folder = parent / randomFolderName();
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) throwErrno("Couldn't make a folder for the copy");
    }
    throw std::system_error(EEXIST, std::generic_category(), "Couldn't make a folder for the copy");
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        auto n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("Couldn't write the copy");
        written += static_cast<std::size_t>(n);
    }
}

Environment withDefaults(Environment environment) {
    if (!environment.fetch)
        environment.fetch = [](HTTPRequest request, std::stop_token stop) {
            return HTTPSession::shared().send(std::move(request), std::move(stop));
        };
    if (!environment.openFile) environment.openFile = [](const fs::path& file) { openWithDesktop(file.string()); };
    if (environment.folder.empty()) environment.folder = folderURL();
    if (!environment.now) environment.now = [] { return std::chrono::system_clock::now(); };
    return environment;
}

}  // namespace

fs::path folderURL() {
    fs::path caches;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        caches = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        caches = fs::path(home) / ".cache";
    else
        caches = fs::temp_directory_path();
    return caches / "Tarnu Versions";
}

void sweep(const fs::path& folder, Date now) {
    // With now at Tuesday noon the cutoff is Monday noon: an entry modified at 11:59 on Monday
    // goes, one modified exactly at noon stays.
    const auto cutoff = now - keepCopiesFor;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    if (error) return;
    std::vector<fs::path> old;
    for (; !error && it != end; it.increment(error)) {
        struct stat info {};
        Date created{};  // unreadable: the distant past
        if (::lstat(it->path().c_str(), &info) == 0)
            created = Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (created < cutoff) old.push_back(it->path());
    }
    for (const auto& entry : old) {
        std::error_code ignored;
        // symlink_status keeps a link from being taken for the folder it points at, so only real
        // folders are entered. Links inside are left out of the mode change, which would otherwise
        // land on their targets.
        if (fs::is_directory(fs::symlink_status(entry, ignored)))
            for (fs::directory_iterator inner(entry, ignored), innerEnd; !ignored && inner != innerEnd;
                 inner.increment(ignored))
                if (!fs::is_symlink(inner->symlink_status(ignored)))
                    fs::permissions(inner->path(), fs::perms(0644), fs::perm_options::replace, ignored);
        fs::remove_all(entry, ignored);
    }
}

std::string copyName(std::string_view name, Date saved, const DateStyle& style) {
    auto date = formatDateTime(saved, style);
    replaceAll(date, ":", ".");
    replaceAll(date, "/", "-");

    std::string base(name);
    // The result has to stay one path component: a '/' here or in the date would start another,
    // and a NUL would end the C string passed to ::open.
    for (auto& c : base)
        if (c == '/' || c == '\0') c = '-';
    // "a.tar.gz" splits at its last dot into "a.tar" and "gz" and becomes "a.tar (D).gz"; "notes."
    // has nothing behind the dot and becomes "notes. (D)".
    std::string extension;
    // A name starting with '.' keeps all of it before the date.
    if (auto dot = base.rfind('.'); !base.starts_with('.') && dot != std::string::npos && dot + 1 < base.size()) {
        extension = base.substr(dot + 1);
        base.resize(dot);
    }
    const std::string suffix = " (" + date + ")" + (extension.empty() ? "" : "." + extension);
    // Only the base is shortened, so date and extension survive. With D = "Mar 4, 2025, 3.04 PM"
    // and "pdf" the suffix has 27 bytes, which leaves 228 for the base.
    if (suffix.size() < maxNameBytes) return std::string(cut(base, maxNameBytes - suffix.size())) + suffix;
    // Reached when a very long extension makes the suffix fill the limit alone; then the end of
    // the whole name is cut.
    return std::string(cut(base + suffix, maxNameBytes));
}

fs::path open(const SyncVersion& version, std::string_view name, const DriveKeys& keys,
              const std::function<void(double)>& progress, const Environment& given, std::stop_token stop) {
    const auto environment = withDefaults(given);
    const auto contentKey = version.contentKey();

    // 1-4. Keys, object, link: nothing is made on disk before the store has the object.
    const auto candidates = keys.vaults(contentKey);
    if (candidates.empty()) throw VersionCopyError(VersionCopyError::Case::noKey);
    if (version.chunkSize < 1) throw VersionCopyError(VersionCopyError::Case::download);
    const auto objectKey = keys.objectKey(version.contentId, contentKey);
    const auto store = keys.workspace.store;
    if (!store->headObject(objectKey)) throw VersionCopyError(VersionCopyError::Case::gone);
    const auto link = store->downloadURL(objectKey, linkLifetime);

    // 5-7. A fresh folder and a file created there, never an existing one.
    sweep(environment.folder, environment.now());
    std::error_code error;
    fs::create_directories(environment.folder, error);
    if (error) throw std::system_error(error, "Couldn't make the versions folder");
    const auto file =
        makeFreshFolder(environment.folder) / copyName(name, CatalogClock::toSys(version.saved), environment.dateStyle);
    // O_EXCL with O_CREAT fails on any existing name, a dangling link included, and mode 0600
    // keeps the unfinished file to its owner.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwErrno("Couldn't create the copy");

    // 8-12. Batches of chunks, each opened and written in order.
    const ChunkLayout layout(version.size, version.chunkSize);
    auto cipherOf = [&](const Vault& vault) {
        return ChunkCipher(vault.fileKey(version.contentId), version.contentId, layout);
    };
    ChunkCipher cipher = cipherOf(candidates.front());
    const auto count = layout.chunkCount();
    double reported = -1;
    // `last` is inclusive: 10 chunks are fetched as 0-3, 4-7 and 8-9 and report 0.4, 0.8 and 1.
    // With no chunks the loop is skipped and the copy stays empty.
    for (std::uint64_t first = 0; first < count; first += batchChunks) {
        const auto last = std::min(count, first + batchChunks) - 1;
        const auto lower = layout.ciphertextRange(first).lower;
        const auto upper = layout.ciphertextRange(last).upper;
        HTTPRequest request;
        request.url = link;
        // The layout's ranges exclude their upper end while HTTP's include it, hence upper - 1: a
        // batch from 0 up to 100 asks for "bytes=0-99".
        request.headers.emplace_back("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1));
        request.timeout = std::chrono::seconds(60);
        const auto answer = environment.fetch(std::move(request), stop);
        // A 200 carries the object from its first byte, so it fits only a batch starting at 0. A
        // body shorter than the range is refused, as the slices below would run past its end;
        // extra bytes are ignored.
        if (!(answer.status == 206 || (answer.status == 200 && lower == 0)) || answer.body.size() < upper - lower)
            throw VersionCopyError(VersionCopyError::Case::download);

        for (auto chunk = first; chunk <= last; ++chunk) {
            const auto range = layout.ciphertextRange(chunk);
            const ByteView sealed(answer.body.data() + (range.lower - lower), range.upper - range.lower);
            // The vault is chosen once, on chunk 0, and its cipher serves the later chunks too.
            // Trials work on copies, and the chosen cipher opens chunk 0 again below. If no trial
            // succeeds, cipher is still the front candidate's, and that second open() is left to
            // report the error.
            if (chunk == 0 && candidates.size() > 1) {
                // The key's own vault comes first; a read-only vault of the
                // same version may be the one that sealed this content.
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    auto trial = i == 0 ? cipher : cipherOf(candidates[i]);
                    try {
                        trial.open(sealed, 0);
                        cipher = trial;
                        break;
                    } catch (const std::exception&) {
                    }
                }
            }
            const auto plaintext = cipher.open(sealed, chunk);
            writeAll(fd.get(), plaintext.data(), plaintext.size());
        }
        const double share = static_cast<double>(last + 1) / static_cast<double>(count);
        if (share != reported && progress) progress(share);
        reported = share;
    }

    // 13. Close, make read-only, open.
    if (::close(fd.release()) != 0) throwErrno("Couldn't finish the copy");
    // close() comes first and is checked because a file system may report a write error only then.
    // The write bits go after the last byte is written, and a copy that failed earlier does not
    // reach openFile.
    if (::chmod(file.c_str(), 0444) != 0) throwErrno("Couldn't make the copy read-only");
    environment.openFile(file);
    return file;
}

}  // namespace VersionCopy
}  // namespace tarnu
