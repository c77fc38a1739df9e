#pragma once

// The made-up people and companies of the demo's sample data. The demo team
// service fills its teams with them and the demo collaboration service finds
// the first sample team and its people by these names, ids and addresses, so
// that member look-ups, mentions and badges agree.

#include <string_view>

namespace tarnu::PreviewSample {

struct Person {
    std::string_view id;
    std::string_view email;
    std::string_view fingerprint;
};

// The first team, which the demo user owns.
inline constexpr std::string_view firstTeam = "Halden & Moss";
inline constexpr Person admin{"u-ada", "ada@haldenmoss.example", "3B9F 61C2 0AD4 E875"};
inline constexpr Person member{"u-bo", "bo@haldenmoss.example", "7E24 D0A9 5C13 8F6B"};
inline constexpr Person viewer{"u-cyd", "cyd@haldenmoss.example", "A1C8 4F7D 92E0 3B56"};
// The invites the first team has sent: by link, by e-mail to a viewer, and
// the e-mailed member invite whose joiner waits for approval.
inline constexpr std::string_view linkInvite = "fen@haldenmoss.example";
inline constexpr std::string_view viewerInvite = "gil@haldenmoss.example";
inline constexpr Person invitee{"u-dai", "dai@haldenmoss.example", ""};

// The second team, where the demo user is a plain member.
inline constexpr std::string_view secondTeam = "Kestrel Works";
inline constexpr Person secondOwner{"u-eve", "eve@kestrelworks.example", "C6D2 08B1 7F4A E93D"};

// The team whose link invitation waits for the demo user.
inline constexpr std::string_view invitingTeam = "Ostrava Labs";
inline constexpr std::string_view inviter = "ivo@ostravalabs.example";

}  // namespace tarnu::PreviewSample
