// tarnu-service: the service Tarnu signs in to.
//
//   tarnu-service [--data DIR] [--listen ADDR:PORT] [--tls-cert F --tls-key F]
//                 [--make-certificate] [--database URL] [--store-keys F]
//                 [--web-address URL] [--smtp URL [--mail-from ADDRESS]]
//                 [--store-owner ADDRESS]
//   tarnu-service approve CODE --email ADDRESS [--data DIR] [--database URL]
//
// DIR (default $XDG_DATA_HOME/tarnu-service) holds service.db, the SQLite
// database, unless --database names a postgresql:// one; it is made 0700 and
// refused when open to group or others. It listens on ADDR:PORT (default
// 127.0.0.1:0, the kernel choosing the port); plain HTTP only on a loopback
// address, any other needs --tls-cert and --tls-key, a pair that
// --make-certificate makes when they are missing (it prints the
// certificate's SHA-256 fingerprint, which the client trusts through its
// extra-certificate file). --store-keys names the KEY=VALUE file of the one
// S3-compatible store it hands out links for (tarnu-store on this computer,
// or any S3 service); without it the object routes answer 503 "no_store".
// --web-address is the address people's browsers reach it at (share and
// invitation links point there); by default the one it listens on, which
// must then be one address (0.0.0.0 or :: names none a browser can reach).
// --store-owner names the account whose computers also hold the store's
// keys and write its own files at the bucket's root: the service reaches
// that account's files there rather than under a prefix of its own.
// Invitations by e-mail go through the SMTP server of --smtp URL
// (smtp://HOST:PORT or smtps://, user and password in the URL when needed),
// from --mail-from; without it each message is one file in DIR/outbox/
// (0700) and one line on stderr naming its recipient and file.
//
// Once it accepts requests it prints exactly one line,
//   tarnu-service listening on http://ADDR:PORT   (https with TLS)
// SIGTERM or SIGINT stop it cleanly: no connection is taken from then on,
// requests in flight are answered (for up to 5 s) and a kept connection's
// next request is refused with 503, then the database is closed (exit
// status 0). Every answer that said 2xx is
// committed first, so a kill -9 loses none of them.
//
// `approve` approves, on the host, the sign-in code shown by an account's
// first computer, making the account with that e-mail address when needed.
//
// The log (stderr) names the route, never its ids, query, headers or body:
// no token, code, link or secret reaches it (ServiceFront).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ServiceServer/Front/ServiceFront.h"
#include "ServiceServer/Server/EmailDigest.h"
#include "ServiceServer/Server/Mailer.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/StoredObjects.h"
#include "TarnuCore/Net/URL.h"

using namespace tarnu;

namespace {

constexpr const char* usage =
    "usage: tarnu-service [--data DIR] [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--make-certificate]\n"
    "                     [--database URL] [--store-keys FILE] [--web-address URL] [--sign-ins-per-minute N]\n"
    "                     [--smtp URL [--mail-from ADDRESS]]\n"
    "       tarnu-service approve CODE --email ADDRESS [--data DIR] [--database URL]\n"
    "\n"
    "  --data DIR           the service's folder (default $XDG_DATA_HOME/tarnu-service), holding service.db\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:0); plain HTTP only on a loopback address\n"
    "  --tls-cert FILE      the certificate (PEM) to serve HTTPS with, with --tls-key FILE its key\n"
    "  --make-certificate   make the certificate and key when they are missing (default DIR/tls-cert.pem and\n"
    "                       DIR/tls-key.pem) and print the certificate's SHA-256 fingerprint\n"
    "  --database URL       postgresql://... to keep everything in PostgreSQL instead of DIR/service.db\n"
    "  --store-keys FILE    the object store's keys (R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET,\n"
    "                       R2_ENDPOINT or R2_ACCOUNT_ID, one NAME=value a line; mode 0600)\n"
    "  --web-address URL    https://host[:port] that browsers reach the service at, for share and invitation\n"
    "                       links (default: the address it listens on; needed when that is 0.0.0.0 or ::)\n"
    "  --store-owner ADDRESS  the account whose files are at the store's root, written with the store's keys\n"
    "  --sign-ins-per-minute N  sign-ins one address may start each minute (default 10); raise it where many\n"
    "                       people reach the service through one address\n"
    "  --smtp URL           send invitations through this SMTP server (else into DIR/outbox/)\n"
    "  --mail-from ADDRESS  the sender of those messages (default tarnu-service@localhost)\n"
    "  approve CODE         approve the sign-in showing CODE for the account of --email ADDRESS\n";

[[noreturn]] void refuse(const std::string& text) {
    std::fprintf(stderr, "tarnu-service: %s\n", text.c_str());
    std::exit(2);
}

struct Options {
    std::string data;
    std::string listen = "127.0.0.1:0";
    std::string tlsCert;
    std::string tlsKey;
    bool makeCertificate = false;
    std::string database;
    std::string storeKeys;
    std::string webAddress;
    std::string storeOwner;
    int signInsPerMinute = ServiceConfig{}.startsPerWindow;
    std::string smtp;
    std::string mailFrom = "tarnu-service@localhost";
    std::string approveCode;
    std::string email;
    bool approve = false;
};

std::string defaultDataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/tarnu-service";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') refuse("neither XDG_DATA_HOME nor HOME is set; give --data DIR");
    return std::string(home) + "/.local/share/tarnu-service";
}

Options parseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    if (argc > 1 && std::string(argv[1]) == "approve") {
        options.approve = true;
        if (argc < 3 || argv[2][0] == '-') refuse("approve needs the code the other computer shows");
        options.approveCode = argv[2];
        i = 3;
    }
    for (; i < argc; ++i) {
        std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) refuse(name + " needs a value");
            return argv[++i];
        };
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (name == "--data") {
            options.data = value();
        } else if (name == "--database") {
            options.database = value();
        } else if (name == "--email" && options.approve) {
            options.email = value();
        } else if (name == "--listen" && !options.approve) {
            options.listen = value();
        } else if (name == "--tls-cert" && !options.approve) {
            options.tlsCert = value();
        } else if (name == "--tls-key" && !options.approve) {
            options.tlsKey = value();
        } else if (name == "--make-certificate" && !options.approve) {
            options.makeCertificate = true;
        } else if (name == "--store-keys" && !options.approve) {
            options.storeKeys = value();
        } else if (name == "--web-address" && !options.approve) {
            options.webAddress = value();
            auto parts = parseURL(options.webAddress);
            if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && isLoopbackHost(parts->host))) ||
                (!parts->path.empty() && parts->path != "/") || parts->query ||
                options.webAddress.find('#') != std::string::npos)
                refuse("--web-address takes https://host[:port] (http only on this computer)");
            while (options.webAddress.back() == '/') options.webAddress.pop_back();
        } else if (name == "--store-owner" && !options.approve) {
            options.storeOwner = value();
            // As accounts keep their addresses.
            for (char& c : options.storeOwner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (name == "--sign-ins-per-minute" && !options.approve) {
            const std::string text = value();
            char* end = nullptr;
            const long number = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || number < 1 || number > 1000000)
                refuse("--sign-ins-per-minute takes a number from 1 to 1000000");
            options.signInsPerMinute = static_cast<int>(number);
        } else if (name == "--smtp" && !options.approve) {
            options.smtp = value();
        } else if (name == "--mail-from" && !options.approve) {
            options.mailFrom = value();
        } else {
            std::fputs(usage, stderr);
            refuse("unknown option " + name);
        }
    }
    if (options.approve && options.email.empty()) refuse("approve needs --email ADDRESS");
    if (options.data.empty()) options.data = defaultDataFolder();
    if (options.tlsCert.empty() != options.tlsKey.empty() && !options.makeCertificate)
        refuse("--tls-cert and --tls-key go together");
    if (options.makeCertificate) {
        if (options.tlsCert.empty()) options.tlsCert = options.data + "/tls-cert.pem";
        if (options.tlsKey.empty()) options.tlsKey = options.data + "/tls-key.pem";
    }
    return options;
}

// The data folder: made 0700 (with its parents) when missing; an existing
// one must be ours and closed to group and others.
void checkDataFolder(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        refuse("cannot create " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) refuse(path + " is not a folder");
    if (info.st_uid != ::geteuid()) refuse(path + " belongs to another user");
    if (info.st_mode & 077) refuse(path + " is open to group or others (chmod 700 it)");
}

std::string readPrivateFile(const std::string& path, const char* what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) refuse(std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) refuse(path + " is not a file");
    if (info.st_uid != ::geteuid()) refuse(path + " belongs to another user");
    if (info.st_mode & 077) refuse(path + " must not be open to group or others (chmod 600 it)");
    if (info.st_size > 1 << 20) refuse(path + " is too large");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(done);
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ListenAddress {
    sockaddr_storage address{};
    std::string host;  // as shown in the URL
    bool loopback = false;
    bool wildcard = false;  // every address of the host: none a link can name
};

ListenAddress parseListen(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) refuse("--listen takes ADDR:PORT");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || number < 0 || number > 65535) refuse("--listen takes a port from 0 to 65535");
    ListenAddress listen;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (sockaddr_in v4{}; ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(number));
        std::memcpy(&listen.address, &v4, sizeof v4);
        listen.host = host;
        listen.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        listen.wildcard = v4.sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (sockaddr_in6 v6{}; ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(number));
        std::memcpy(&listen.address, &v6, sizeof v6);
        listen.host = "[" + host + "]";
        listen.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        listen.wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    } else {
        refuse("--listen takes an IPv4 or IPv6 address and a port");
    }
    return listen;
}

// ---- The certificate -------------------------------------------------------

std::string fingerprintOf(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) refuse("the certificate is not PEM");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    X509_free(certificate);
    std::string text;
    char byte[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", digest[i]);
        text += byte;
    }
    return text;
}

void writePrivate(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) refuse("cannot create " + path + ": " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) refuse("cannot write " + path);
}

// A self-signed P-256 certificate for the listen host, ten years.
void makeCertificate(const Options& options, const ListenAddress& listen) {
    if (::access(options.tlsCert.c_str(), F_OK) == 0 && ::access(options.tlsKey.c_str(), F_OK) == 0) return;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) refuse("cannot make a key");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarnu-service"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    std::string host = listen.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string names = "DNS:localhost,IP:127.0.0.1";
    if (host != "0.0.0.0" && host != "::" && host != "127.0.0.1") names += ",IP:" + host;
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str())) {
        X509_add_ext(certificate, san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(certificate, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return text;
    };
    const std::string keyText =
        pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    const std::string certificateText = pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
    X509_free(certificate);
    EVP_PKEY_free(key);
    writePrivate(options.tlsKey, keyText, 0600);
    writePrivate(options.tlsCert, certificateText, 0644);
}

int approveCommand(const Options& options) {
    // Opening a missing SQLite file would make an empty service, in which no
    // code is valid: the host's service keeps its data elsewhere (another
    // folder, or PostgreSQL), and the owner hears where this looked.
    if (options.database.empty()) {
        const std::string file = options.data + "/service.db";
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            std::fprintf(stderr,
                         "tarnu-service: no service data at %s, so nothing was approved: give the running service's "
                         "--data DIR, or --database URL when it keeps its data in PostgreSQL\n",
                         file.c_str());
            return 1;
        }
    }
    try {
        auto database =
            ServiceDatabase::open(options.database.empty() ? options.data + "/service.db" : options.database);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        DeviceApproval approval = approveOnHost(*database, options.approveCode, options.email, now);
        std::printf("tarnu-service: approved the sign-in of \"%s\" for %s\n", approval.deviceName.c_str(),
                    options.email.c_str());
        return 0;
    } catch (const ServiceRefusal& refusal) {
        auto body = nlohmann::json::parse(refusal.response().body, nullptr, false);
        std::fprintf(stderr, "tarnu-service: %s\n",
                     body.is_object() ? body.value("message", refusal.what()).c_str() : refusal.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarnu-service: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    // The folder holds the SQLite database, a made certificate and the outbox.
    if (options.database.empty() || options.makeCertificate || (options.smtp.empty() && !options.approve))
        checkDataFolder(options.data);
    if (options.approve) return approveCommand(options);

    const ListenAddress listen = parseListen(options.listen);
    // Links name the listen address when no web address is given.
    if (listen.wildcard && options.webAddress.empty())
        refuse("--listen " + options.listen +
               " is every address of this host; give --web-address, the https address "
               "people's browsers reach the service at");
    if (options.makeCertificate) makeCertificate(options, listen);
    const bool tls = !options.tlsCert.empty();
    if (!tls && !listen.loopback)
        refuse(
            "plain HTTP is served only on a loopback address; give --tls-cert and --tls-key (or --make-certificate)");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<ObjectBroker> objects;
    if (!options.storeKeys.empty()) {
        try {
            objects =
                std::make_shared<S3ObjectBroker>(parseStoreKeys(readPrivateFile(options.storeKeys, "store keys")));
        } catch (const std::invalid_argument& error) {
            refuse(options.storeKeys + ": " + error.what());
        }
    }
    std::shared_ptr<ServiceDatabase> database;
    try {
        database = ServiceDatabase::open(options.database.empty() ? options.data + "/service.db" : options.database);
    } catch (const std::exception& error) {
        refuse(std::string("cannot open the database: ") + error.what());
    }
    ServiceConfig config;
    try {
        if (!options.smtp.empty()) {
            if (options.smtp.rfind("smtp://", 0) != 0 && options.smtp.rfind("smtps://", 0) != 0)
                refuse("--smtp takes an smtp:// or smtps:// URL");
            config.mail = smtpMailer(options.smtp, options.mailFrom);
        } else {
            config.mail = outboxMailer(options.data + "/outbox",
                                       [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        }
    } catch (const std::exception& error) {
        refuse(error.what());
    }
    config.startsPerWindow = options.signInsPerMinute;
    config.storeOwner = options.storeOwner;
    auto server = std::make_shared<ServiceServer>(database, objects, config);

    std::string certificate;
    std::string key;
    if (tls) {
        certificate = readFile(options.tlsCert);
        key = readPrivateFile(options.tlsKey, "TLS key");
        if (options.makeCertificate)
            std::printf("tarnu-service certificate SHA-256 fingerprint %s\n", fingerprintOf(certificate).c_str());
    }

    FrontOptions frontOptions;
    frontOptions.address = listen.address;
    frontOptions.certificatePEM = certificate;
    frontOptions.keyPEM = key;
    std::unique_ptr<ServiceFront> front;
    try {
        front = std::make_unique<ServiceFront>(server, frontOptions);
    } catch (const std::exception& error) {
        refuse("cannot listen on " + options.listen + ": " + error.what());
    }
    const std::string listening =
        std::string(tls ? "https" : "http") + "://" + listen.host + ":" + std::to_string(front->port());
    server->setWebAddress(options.webAddress.empty() ? listening : options.webAddress);
    std::printf("tarnu-service listening on %s\n", listening.c_str());
    std::fflush(stdout);

    // The e-mail digest and the sweep of deleted accounts' and teams'
    // objects, a pass a minute; it ends before the database closes.
    std::jthread digests([server](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            try {
                EmailDigest::sendDue(*server);
            } catch (const std::exception&) {
                // A busy database or a failing mailer: the next pass tries again.
            }
            if (auto* store = server->objects()) StoredObjects::sweep(server->database(), *store, 20000);
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
        }
    });

    while (true) {
        int caught = ::sigwaitinfo(&signals, nullptr);
        if (caught == SIGTERM || caught == SIGINT) break;
    }
    // Stop taking connections, answer the requests in flight, then close
    // the database.
    front.reset();
    digests.request_stop();
    digests.join();
    server.reset();
    database.reset();
    return 0;
}
