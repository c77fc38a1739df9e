/*
 * Runs the developer flags that store, delete and compare keys while the application starts, and
 * turns each outcome into lines of a report. One loop walks the arguments from left to right and
 * each flag consumes its own operands, so a later flag sees the keychain as an earlier one left
 * it. The helpers add to the same list of lines, or hand back a status or refusal that the loop
 * words. The log is written only after the whole walk, in a single replacement.
 */
#include "Tarnu/App/ProbeFlags.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Tarnu/App/DeveloperUtilities.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

// Searched for in text that has passed through upper, so it must itself stay in capitals.
constexpr std::string_view recoveryPrefix = "TARNU-";
// Fifteen ASCII bytes, so a reader can tell the probe item from a real key.
constexpr std::string_view probeMarker = "tarnu-probe-ok!";
constexpr std::string_view probeFileText = "probe-file-ok";

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // can hold for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters at a time (one at the end of an odd-length text); a piece
// that is not hexadecimal is skipped.
Bytes parseHexPairs(std::string_view text) {
    Bytes out;
    // Pieces are cut by position, not by searching for digits: "zz10" gives the single byte 0x10,
    // and "0x10" does too, because "0x" is dropped as a pair. Text without a valid piece gives no
    // bytes.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        if (i + 1 >= text.size()) {
            // A lone last digit counts as a low digit: "abc" becomes 0xab, 0x0c.
            if (high >= 0) out.push_back(static_cast<std::uint8_t>(high));
            continue;
        }
        const int low = hexDigit(text[i + 1]);
        if (high >= 0 && low >= 0) out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// The result is a view into the caller's text, so callers copy it before that text goes away.
// Trimming the front matters for parseHexPairs, where one leading space would shift every pair.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The hex text of "--store-key": from standard input, or from a file only
// its owner can read, so the key never sits where others can see it.
std::optional<std::string> readKeyText(const std::string& source, std::istream& input, std::string& refusal) {
    // Reads to the end of the stream, so it waits until the input is closed, and a second "-" on
    // the same command line finds nothing left.
    if (source == "-") {
        std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        return std::string(trimmed(text));
    }
    struct stat info {};
    // stat follows symbolic links, so the type, owner and mode tested are those of the target. A
    // folder, pipe or device is refused with the same words as a missing file.
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        refusal = "key file unreadable";
        return std::nullopt;
    }
    // The mask 077 covers the group and other bits: 0640 leaves 040 and is refused, while 0600 and
    // 0400 leave 0 and pass.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        refusal = "key file refused (it must be yours with mode 0600)";
        return std::nullopt;
    }
    std::error_code error;
    auto bytes = readFile(source, error);
    if (!bytes) {
        refusal = "key file unreadable";
        return std::nullopt;
    }
    return std::string(trimmed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

std::string statusText(KeychainStatus status) { return SharedKeychain::describe(status); }

// When the item was last written, in the form "2026-12-18 08:10:00 +0000".
std::string itemDateText(const ProbeContext& context, std::string_view account) {
    // The date comes from the item's file, so this path has to match where the keychain keeps it.
    // With no container or no such file the answer is "?".
    if (!context.container) return "?";
    const auto path =
        *context.container / "keychain" / context.keychain.service() / SharedKeychain::encodeAccount(account);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "?";
    const auto when = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // The floor to whole seconds keeps a fraction out of %S. The system clock is formatted in UTC,
    // which is why the offset is a fixed text.
    return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000", std::chrono::floor<std::chrono::seconds>(when));
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. An "é"
    // stored as C3 A9 counts once.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

const char* matchWord(bool match) { return match ? "MATCH" : "NO MATCH"; }

bool sameKey(const std::optional<Bytes>& stored, const SymmetricKey& key) {
    // The form of std::equal with both ends also compares lengths, so a shorter stored key is no
    // match, and neither is a missing one.
    return stored && std::equal(stored->begin(), stored->end(), key.bytes().begin(), key.bytes().end());
}

// Tries the text in two ways, each line holding the prefix on its own and then the file as a
// whole, because a key may sit among other words. A failed parse becomes a report line and does
// not stop the remaining attempts.
void checkRecoveryFile(const std::string& file, const UUID& fileId, const std::optional<Bytes>& master,
                       const std::optional<Bytes>& perFile, std::vector<std::string>& lines) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) {
        lines.emplace_back("recovery file: unreadable");
        return;
    }
    const std::string text(bytes->begin(), bytes->end());
    std::vector<std::string> candidates;
    std::string line;
    std::istringstream stream(text);
    while (std::getline(stream, line)) {
        // getline leaves the carriage return of a CRLF line ending in place, and it would
        // otherwise become part of the candidate.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (upper(line).find(recoveryPrefix) != std::string::npos) candidates.push_back(line);
    }
    lines.push_back(fmt::format("recovery file: {} chars, {} line(s) containing {}", characterCount(text),
                                candidates.size(), recoveryPrefix));
    // The number reported counts candidates from 0; it is not the line's place in the file.
    for (std::size_t number = 0; number < candidates.size(); ++number) {
        const std::string& candidate = candidates[number];
        // The first word that starts with the prefix is tried, so "key: TARNU-AB" gives
        // "TARNU-AB". If the prefix only occurs inside a word, as in "(TARNU-AB)", the whole line
        // is tried.
        std::string piece = candidate;
        std::istringstream words(candidate);
        for (std::string word; std::getline(words, word, ' ');) {
            if (!word.empty() && upper(word).starts_with(recoveryPrefix)) {
                piece = word;
                break;
            }
        }
        try {
            const Vault vault = Vault::fromRecoveryKey(piece);
            const auto& key = vault.masterKey().bytes();
            const SymmetricKey fileKey = vault.fileKey(fileId);
            lines.push_back(
                fmt::format("  line {}: parses (fingerprint {}); file key vs per-file {}; master vs stored {}", number,
                            dataFingerprint(ByteView(key.data(), key.size())), matchWord(sameKey(perFile, fileKey)),
                            matchWord(sameKey(master, vault.masterKey()))));
        } catch (const std::exception& failure) {
            lines.push_back(fmt::format("  line {}: doesn't parse ({})", number, failure.what()));
        }
    }
    try {
        const Vault vault = Vault::fromRecoveryKey(text);
        lines.push_back(fmt::format("  whole file as pasted: parses; master vs stored {}",
                                    matchWord(sameKey(master, vault.masterKey()))));
    } catch (const std::exception&) {
        lines.emplace_back("  whole file as pasted: doesn't parse");
    }
}

// Answers how many arguments the check used (the flag included).
std::size_t checkVault(const LaunchArguments& arguments, std::size_t at, const UUID& fileId,
                       const ProbeContext& context, std::vector<std::string>& lines) {
    const auto master = context.keychain.read(masterKeyAccount).data;
    // The per-file item is looked up under the lowercase id, so the case typed on the command line
    // makes no difference.
    const std::string id = fileId.lowercased();
    const auto perFile = context.keychain.read(id).data;
    // The file key is derived afresh from the stored master and compared with the stored per-file
    // key. NO MATCH also appears when either is absent, which the present and missing words in the
    // same line tell apart.
    const auto derived = master ? probeFileKey(*master, fileId) : std::nullopt;
    lines.push_back(fmt::format("stored master: written {}, fingerprint {}", itemDateText(context, masterKeyAccount),
                                dataFingerprintOrDash(master)));
    lines.push_back(fmt::format("check-vault {}: master {}, per-file {}, {}", id, master ? "present" : "missing",
                                perFile ? "present" : "missing",
                                matchWord(derived && perFile && *derived == *perFile)));
    // The recovery file is optional. An argument that starts with "--" or names nothing that
    // exists is left unconsumed, and the caller's loop then looks at it as a possible flag.
    if (at + 2 < arguments.size()) {
        const std::string& file = arguments[at + 2];
        std::error_code error;
        if (!file.starts_with("--") && std::filesystem::exists(file, error)) {
            checkRecoveryFile(file, fileId, master, perFile, lines);
            return 3;
        }
    }
    return 2;
}

void probe(const ProbeContext& context, std::vector<std::string>& lines) {
    // A failed keychain write is only reported; the container is still tried. The item stays in
    // the keychain afterwards.
    const auto status = context.keychain.write(asBytes(probeMarker), "probe");
    lines.push_back("probe keychain: " + statusText(status));
    if (!context.container) {
        lines.emplace_back("probe app group: no container URL");
        return;
    }
    // A failure to create the folder is ignored here, because the write that follows then fails
    // and is reported.
    std::error_code ignored;
    std::filesystem::create_directories(*context.container, ignored);
    const auto path = *context.container / "probe.txt";
    const bool written = !writeFileAtomically(path, asBytes(probeFileText), 0600);
    lines.push_back(
        fmt::format("probe app group: {} write {}", context.container->string(), written ? "ok" : "FAILED"));
}

}  // namespace

void writeProbeReport(const std::vector<std::string>& lines, const std::optional<std::filesystem::path>& container,
                      std::string_view name) {
    if (lines.empty() || !container) return;
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    writeFileAtomically(*container / name, asBytes(text), 0600);
}

std::vector<std::string> probeFlagsReport(const LaunchArguments& arguments, const ProbeContext& context) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < arguments.size()) {
        const std::string& argument = arguments[at];
        // Arguments left after this one. A flag with too few operands matches no branch and is
        // passed over without a report line: "--store-key" with only an account has 1 here and
        // needs 2.
        const std::size_t after = arguments.size() - at - 1;
        if (argument == "--store-key" && after >= 2) {
            const std::string& account = arguments[at + 1];
            std::string refusal;
            if (auto hex = readKeyText(arguments[at + 2], context.standardInput, refusal)) {
                const auto status = context.keychain.write(parseHexPairs(*hex), account);
                lines.push_back("store-key " + account + ": " + statusText(status));
            } else {
                lines.push_back("store-key " + account + ": " + refusal);
            }
            // Both operands are consumed even after a refusal, so an account that happens to be
            // spelled like a flag is not acted on.
            at += 3;
        } else if (argument == "--delete-key" && after >= 1) {
            const std::string& account = arguments[at + 1];
            const auto status = context.keychain.remove(context.keychain.query(account));
            lines.push_back("delete-key " + account + ": " + statusText(status));
            at += 2;
        } else if (argument == "--check-vault" && after >= 1 && UUID::parse(arguments[at + 1])) {
            // The condition has already shown that the id parses, so the dereference holds. The
            // step is 2, or 3 when a recovery file was used.
            at += checkVault(arguments, at, *UUID::parse(arguments[at + 1]), context, lines);
        } else if (argument == "--probe") {
            probe(context, lines);
            at += 1;
        } else {
            at += 1;
        }
    }
    return lines;
}

void runProbeFlags(const LaunchArguments& arguments, const ProbeContext& context) {
    writeProbeReport(probeFlagsReport(arguments, context), context.container);
}

}  // namespace tarnu
