#pragma once

// The service commands for scripts that start Tarnu, each acting as the
// first argument and ending without the application's start-up:
//
//   tarnu --use-service URL [--service-certificate FILE]
//       points this computer at the service at URL (https, or http on this
//       computer), trusting FILE's certificate as well when the service's
//       own is self-made. Another service than before ends the stored
//       session, which belongs to that one. Refused while a copy runs.
//   tarnu --used-service
//       prints the service this computer is pointed at, or nothing.
//   tarnu --sign-in-with-code [--device-name NAME]
//       signs this computer in with a device code: it prints the code and
//       what to do on one line beginning "tarnu: sign-in code ", waits until
//       the code is approved, and says who is signed in ("tarnu: signed in
//       as WHO"). Signed in already, it only says so ("tarnu: signed in
//       already as WHO").
//
// Status 0 when done, 1 when refused or failed (with the reason), 2 for a
// malformed command line.

#include <string>
#include <string_view>

namespace tarnu::ServiceCommands {

inline constexpr std::string_view useServiceFlag = "--use-service";
inline constexpr std::string_view usedServiceFlag = "--used-service";
inline constexpr std::string_view signInWithCodeFlag = "--sign-in-with-code";
inline constexpr std::string_view certificateFlag = "--service-certificate";
inline constexpr std::string_view deviceNameFlag = "--device-name";

// The certificate copied into Tarnu's shared folder by --use-service.
inline constexpr std::string_view certificateFileName = "service-certificate.pem";

// What a person is told to do with the code this computer shows.
std::string approveInstruction(std::string_view code);

bool isCommand(std::string_view first);
int run(int argc, char** argv);

}  // namespace tarnu::ServiceCommands
