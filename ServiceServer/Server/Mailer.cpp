/*
 * Turns a message into mail text and delivers it through one of two callables. Both build the text
 * with mailText at the current time; one then writes it to a file in a folder, the other streams
 * it to an SMTP server with libcurl. A failed delivery throws std::runtime_error. The callables
 * capture their settings by value, so they do not depend on the arguments they were made from.
 */
#include "ServiceServer/Server/Mailer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Each CR or LF becomes a space of its own, so the length stays the same and a CRLF leaves two
// spaces.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// The loop variable is unsigned because, where char is signed, a byte such as 0xC3 would be
// negative and never reach 0x80.
bool isASCII(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string mailText(const MailMessage& message, const std::string& from, std::int64_t date) {
    const std::string subject = oneLine(message.subject);
    char when[64];
    const std::time_t seconds = static_cast<std::time_t>(date);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string text;
    text += "From: " + oneLine(from) + "\r\n";
    text += "To: " + oneLine(message.to) + "\r\n";
    // A subject of the two bytes C3 A9 goes out as =?UTF-8?B?w6k=?=, while an ASCII one stays as
    // it is.
    text += "Subject: " +
            (isASCII(subject)
                 ? subject
                 : "=?UTF-8?B?" +
                       base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size())) +
                       "?=") +
            "\r\n";
    text += std::string("Date: ") + when + "\r\n";
    text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    text += message.body;
    return text;
}

std::function<void(const MailMessage&)> outboxMailer(std::string folder,
                                                     std::function<void(const std::string&)> announce) {
    // The folder is made when the mailer is set up, so an unusable path fails here and not at the
    // first message. A folder that exists already is accepted.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
    ::chmod(folder.c_str(), 0700);
    return [folder, announce](const MailMessage& message) {
        const std::string text = mailText(message, "tarnu-service@localhost", nowSeconds());
        const std::string name = std::to_string(nowSeconds()) + "-" + ServiceSecrets::identifier() + ".eml";
        // The dotted name keeps a half-written message apart from the finished ones, and lying in
        // the same folder lets rename put it in place in one step.
        const std::string temporary = folder + "/." + name + ".tmp";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot write to the outbox");
        // A short write counts as a failure. The fsync comes before the rename, so the final name
        // does not appear ahead of its data.
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write to the outbox");
        }
        if (announce) announce("tarnu-service: a message to " + oneLine(message.to) + " is in the outbox: " + name);
    };
}

namespace {

struct Upload {
    std::string text;
    std::size_t at = 0;
};

// libcurl calls this until it returns 0, which ends the message: 100 bytes of text and a 64-byte
// buffer give 64, 36 and 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, upload->text.size() - upload->at);
    std::memcpy(buffer, upload->text.data() + upload->at, n);
    upload->at += n;
    return n;
}

// A URL that cannot be parsed counts as remote, which selects the stricter TLS setting.
bool onLoopback(const std::string& url) {
    CURLU* parsed = curl_url();
    char* host = nullptr;
    bool loopback = false;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string name = host;
        loopback = name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0;
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return loopback;
}

}  // namespace

std::function<void(const MailMessage&)> smtpMailer(std::string url, std::string from) {
    return [url, from](const MailMessage& message) {
        // Must outlive curl_easy_perform, since the handle keeps only a pointer to it.
        Upload upload{mailText(message, from, nowSeconds())};
        CURL* curl = curl_easy_init();
        if (!curl) throw std::runtime_error("cannot start a mail transfer");
        // libcurl does not copy this list, so it is freed only after the transfer.
        curl_slist* recipients = curl_slist_append(nullptr, ("<" + oneLine(message.to) + ">").c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + oneLine(from) + ">").c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        // TLS (smtps://, or STARTTLS) for any server not on this computer, so
        // a password in the URL never crosses a network in the clear.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(onLoopback(url) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        const CURLcode result = curl_easy_perform(curl);
        curl_slist_free_all(recipients);
        curl_easy_cleanup(curl);
        // The URL may hold a password: the error names only what failed.
        if (result != CURLE_OK) throw std::runtime_error(std::string("mail not sent: ") + curl_easy_strerror(result));
    };
}

}  // namespace tarnu
