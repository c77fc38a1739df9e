#pragma once

// Where the service's messages (invitations by e-mail) go: through SMTP when
// the host names a server, otherwise into an outbox folder, one file a
// message, announced with one line that names the recipient and the file
// and never what the message says.

#include <functional>
#include <string>

#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu {

// The message in RFC 5322 form. Header values lose any line break, so text
// from a team's name cannot add a header of its own; a subject beyond ASCII
// is encoded (RFC 2047).
std::string mailText(const MailMessage& message, const std::string& from, std::int64_t date);

// Writes each message to `folder` (made 0700; files 0600, whole or not at
// all) and calls `announce` with one line.
std::function<void(const MailMessage&)> outboxMailer(std::string folder,
                                                     std::function<void(const std::string&)> announce);

// Sends each message through the SMTP server of `url` (smtp:// or smtps://,
// with user and password in it when the server wants them) from `from`.
std::function<void(const MailMessage&)> smtpMailer(std::string url, std::string from);

}  // namespace tarnu
