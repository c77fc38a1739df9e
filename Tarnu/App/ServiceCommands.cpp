/*
 * Carries out one service command against the shared container and turns its outcome into an exit
 * status. run finds the container and picks the handler from the first argument; handlers report
 * failure through refuse, which writes the reason to standard error. The stored address, the kept
 * certificate and the session all live under that container, so what useService writes is there
 * for a later signInWithCode. useService makes its checks before it writes anything.
 */
#include "Tarnu/App/ServiceCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/App/SingleInstance.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Service/TarnuService.h"

namespace fs = std::filesystem;

namespace tarnu::ServiceCommands {

namespace {

// Hands the status back so that a caller can report and leave in one statement; 1 is the default,
// and 2 is passed for a malformed command line.
int refuse(const std::string& reason, int status = 1) {
    std::fprintf(stderr, "tarnu: %s\n", reason.c_str());
    return status;
}

// Without a default socket path the answer is false, as when nobody listens.
bool copyRuns() {
    const auto socket = SingleInstance::defaultSocketPath();
    return socket && SingleInstance::isListening(*socket);
}

// The value after `flag` among argv[2..], when given.
std::optional<std::string> valueOf(int argc, char** argv, std::string_view flag, bool& malformed) {
    // Starts at 2 because argv[1] is the command itself. The first occurrence of the flag wins.
    for (int i = 2; i < argc; ++i) {
        if (argv[i] != flag) continue;
        // A flag in last place has no value. The result is empty, as for an absent flag, so
        // malformed is what tells them apart; it is never reset here, and the caller must start it
        // at false.
        if (i + 1 >= argc) {
            malformed = true;
            return std::nullopt;
        }
        return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

std::string hostName() {
    char name[256] = {};
    // Passing one byte less than the zeroed array's size keeps a final zero, so even a name cut
    // short is terminated. A failed call or an empty name gives the fallback.
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "Linux computer";
    return name;
}

// Copies the PEM file into the container, readable by this user only, so
// that a later move or edit of the original changes nothing Tarnu trusts.
bool keepCertificate(const fs::path& from, const fs::path& to, std::string& error) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "The certificate file " + from.string() + " cannot be read.";
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        error = "The file " + from.string() + " holds no PEM certificate.";
        return false;
    }
    // Written beside the target and then renamed over it, so a failed write leaves the certificate
    // kept earlier untouched.
    const fs::path partial = to.string() + ".new";
    {
        // The mask makes a newly created file 0600 (0666 without the bits of 077). It applies to
        // the whole process and matters only at creation, so it is put back right after the open.
        const mode_t old = ::umask(077);
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        ::umask(old);
        out << text;
        // A failed open or write leaves the stream in a failed state, so this one test catches
        // both as well as a failed flush.
        if (!out.flush()) {
            error = "The certificate cannot be kept in Tarnu's shared folder.";
            return false;
        }
    }
    std::error_code failed;
    fs::rename(partial, to, failed);
    if (failed) {
        error = "The certificate cannot be kept in Tarnu's shared folder.";
        return false;
    }
    return true;
}

int useService(int argc, char** argv, const fs::path& container) {
    // rfind with position 0 is a prefix test: a flag standing where the address belongs is
    // refused.
    if (argc < 3 || std::string_view(argv[2]).rfind("--", 0) == 0)
        return refuse("--use-service needs the service's address, such as https://HOST:PORT", 2);
    const std::string url = argv[2];
    bool malformed = false;
    const auto certificate = valueOf(argc, argv, certificateFlag, malformed);
    if (malformed) return refuse("--service-certificate needs the path of a PEM file", 2);
    if (!TarnuAPI::isAcceptableServiceAddress(url))
        return refuse("The service's address must be https://HOST:PORT (http only on this computer).", 2);
    if (copyRuns()) return refuse("Tarnu is running; stop it before pointing it at another service.");

    SharedDefaults defaults(container);
    const auto before = defaults.getString(TarnuService::baseURLKey);
    // The certificate comes first: if it cannot be kept, the command ends with the old address and
    // session still in place.
    if (certificate) {
        std::string error;
        // An empty stored address also differs from url, so a first use comes through here. Giving
        // the same address again without a certificate keeps the one already there.
        if (!keepCertificate(*certificate, container / TarnuService::certificateFileName, error)) return refuse(error);
    } else if (before != url) {
        // A certificate kept for another service trusts nothing this one needs.
        std::error_code ignored;
        fs::remove(container / TarnuService::certificateFileName, ignored);
    }
    // The session is cleared before the address is written. Stopping between the two leaves the
    // old address without a session, never the new address with the old tokens.
    if (before != url) {
        // The stored session was given by the other service: it means
        // nothing to this one, and its tokens must not be sent there.
        TarnuService::KeychainSession(container).save(std::nullopt);
        defaults.setString(TarnuService::baseURLKey, url);
    }
    // What was set, so that a person who typed it sees it took.
    const std::string trusting = certificate ? ", trusting the certificate in " + *certificate : std::string();
    std::printf("tarnu: %s the service at %s%s\n",
                before == url ? "this computer already signs in to" : "this computer now signs in to", url.c_str(),
                trusting.c_str());
    return 0;
}

// No stored address is not an error: nothing is printed and the status is still 0.
int usedService(const fs::path& container) {
    if (auto url = SharedDefaults(container).getString(TarnuService::baseURLKey)) std::printf("%s\n", url->c_str());
    return 0;
}

// Prefers the email, then the name; the id is the last resort because it is not optional.
std::string who(const TarnuAPI::Session::User& user) { return user.email.value_or(user.name.value_or(user.id)); }

int signInWithCode(int argc, char** argv, const fs::path& container) {
    bool malformed = false;
    const auto name = valueOf(argc, argv, deviceNameFlag, malformed);
    if (malformed) return refuse("--device-name needs a name", 2);
    // Renewals stay with the application; this only signs in.
    auto api = TarnuService::make(container, false);
    try {
        if (auto session = api->session(true)) {
            std::printf("tarnu: signed in already as %s\n", who(session->user).c_str());
            return 0;
        }
        const auto start = api->startDeviceSignIn(name.value_or(hostName()));
        std::printf("tarnu: sign-in code %s: %s\n", start.userCode.c_str(), approveInstruction(start.userCode).c_str());
        // Output to a pipe is normally held in a buffer, and the next call waits for approval.
        // Without the flush, a script could not read the code it has to show.
        std::fflush(stdout);
        const auto session = api->finishDeviceSignIn(start);
        std::printf("tarnu: signed in as %s\n", who(session.user).c_str());
        return 0;
    } catch (const std::exception& error) {
        // An exception from the session check, the start or the wait ends up here as status 1.
        return refuse("couldn't sign in: " + std::string(error.what()));
    }
}

}  // namespace

std::string approveInstruction(std::string_view code) { return SignInView::codeInstruction(std::string(code)); }

bool isCommand(std::string_view first) {
    return first == useServiceFlag || first == usedServiceFlag || first == signInWithCodeFlag;
}

int run(int argc, char** argv) {
    QCoreApplication core(argc, argv);
    const auto container = sharedContainerURL();
    if (!container) return refuse("Tarnu's shared folder isn't available");
    // Read without looking at argc, so the caller must have passed argv[1] to isCommand first. The
    // last return relies on that too: whatever is not one of the two flags tested is treated as a
    // sign-in.
    const std::string_view command = argv[1];
    if (command == useServiceFlag) return useService(argc, argv, *container);
    if (command == usedServiceFlag) return usedService(*container);
    return signInWithCode(argc, argv, *container);
}

}  // namespace tarnu::ServiceCommands
