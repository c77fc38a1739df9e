#pragma once

// The agent's side of a folder given to it, as commands of the `tarnu`
// program that need no account, no sign-in and no display:
//
//   tarnu agent join [--service URL] TOKEN
//                             joins with the one-time token, prints this
//                             computer's key and waits to be let in; URL
//                             names the owner's service, kept for the
//                             commands below
//   tarnu agent sync FOLDER   keeps FOLDER in step with the given folder
//                             until stopped or until access ends
//   tarnu ls [PATH]           one name a line, folders end in "/"
//   tarnu get PATH [DEST]     DEST: the file's name in the current folder
//   tarnu put SOURCE PATH
//
// Everything the computer keeps (its keys, its session and what the last
// sync saw) lives in Tarnu's container of the user running the command; the
// service is the one the join named, else the one the container's
// "apiBaseURL" setting names.

#include <atomic>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::AgentCommand {

// Whether the first argument names one of these commands.
bool handles(std::string_view first);

// Runs the command `arguments` gives (the program's arguments without the
// program itself). Failures print "tarnu: " and the sentence on `err` and
// answer 1; a wrong use prints the usage and answers 2. `stop` ends a
// waiting join or a sync between rounds (answer 0).
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, const std::atomic<bool>& stop);

// Runs it for the program's main: SIGINT and SIGTERM end it cleanly.
int main(const std::vector<std::string>& arguments);

}  // namespace tarnu::AgentCommand
