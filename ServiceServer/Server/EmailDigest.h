#pragma once

// The e-mail an account's "Email when you're away" choice asks for: when
// something is unread for 15 minutes, one message, at most one an hour,
// that tells how much is waiting and nothing of what (no team, file names
// or text). "mentions" counts what was aimed at the person (mentions,
// replies, the whole team called); "all" every notification; "off" none.
// A notification is mailed about once.

#include <cstddef>
#include <cstdint>

namespace tarnu {

class ServiceServer;

namespace EmailDigest {

constexpr std::int64_t unreadFor = 15 * 60;
constexpr std::int64_t atMostEvery = 3600;

// One pass over the accounts that have something due: each gets its
// message through the service's mailer (none without one). Safe beside
// other processes on the same database: an account is claimed by a
// conditional write before it is mailed. A message that cannot be sent is
// tried again at the next pass. The number of messages sent.
std::size_t sendDue(ServiceServer& server);

}  // namespace EmailDigest

}  // namespace tarnu
